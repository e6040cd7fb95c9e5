// Operations on URL texts: scheme and protocol, the parts of the authority, path and query, query rewriting,
// percent-encoding and registrable domains. Nothing is parsed into an object and nothing fails: a part that cannot be
// found is returned empty. Every operation may run on any thread.
//
// Terms: the scheme separator is the first "://"; the authority runs from just after it to the first "/", "?" or "#";
// user information ends at the last "@" of the authority; the host follows it (an IPv6 literal with its brackets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ovra::qel::utils {

enum eUrlProtocol : int32_t {
    URL_PROTOCOL_FILE = 0,
    URL_PROTOCOL_HTTP = 1,
    URL_PROTOCOL_RTMP = 2,
    URL_PROTOCOL_RTSP = 3,
    URL_PROTOCOL_TCP = 4,
    URL_PROTOCOL_UDP = 5,
    URL_PROTOCOL_SRT = 6,
    URL_PROTOCOL_FAKE = 7,
    URL_PROTOCOL_PLAY = 8,
    URL_PROTOCOL_SNAPSHOT = 9,
    URL_PROTOCOL_UNKNOWN = 10,
};

class cQelUrlParser {
public:
    using QueryMap = std::map<std::string, std::string>;
    using QueryList = std::vector<std::pair<std::string, std::string>>;

    // False for a URL holding a blank, a control character, a quote or a backslash: no valid URL holds one, and
    // written into a pipeline text or a log line it would change what they say.
    static bool IsSafeUrl(const std::string& url);

    // Scheme and protocol. The scheme is compared in lower case; "rtmp+x://" has the scheme "rtmp" and the
    // modificator "x".
    static std::string GetSchemeString(const std::string& url);
    static std::string GetSchemeModificatorString(const std::string& url);
    static int32_t GetProtocol(const std::string& url);

    // Components. The path is given without its leading "/". An SRT URL, a URL of an unknown scheme and a text
    // without "://" are their own full path (path index 0).
    static size_t GetPathIndex(const std::string& url);
    static std::string GetFullPath(const std::string& url);
    static std::string GetPath(const std::string& url);
    static std::string GetQuery(const std::string& url);
    static std::string GetQueryParameters(const std::string& url);
    static std::string StripParameters(const std::string& url);
    static std::string GetDirName(const std::string& url);
    static std::string GetHost(const std::string& url);
    // The port as written, or the protocol's default ("1935" RTMP, "554" RTSP, "443"/"80" HTTP(S)); empty otherwise.
    static std::string GetPort(const std::string& url);
    static int32_t GetPortInteger(const std::string& url);
    static std::string GetUsername(const std::string& url);
    static std::string GetPassword(const std::string& url);

    // Editing in place.
    static void ReplaceHost(std::string& url, const std::string& host);
    static void ReplacePort(std::string& url, const std::string& port);
    static void ReplaceFullPath(std::string& url, const std::string& path);
    static void StrCharEscape(std::string& text, char ch);
    static std::string StringLwr(std::string& text);
    static std::string StringUpr(std::string& text);

    // Queries: pieces separated by "&" or ";", no percent-decoding.
    static QueryMap GetQueryMap(const std::string& url);
    static QueryList GetOrderedQueryParameters(const std::string& url);
    static std::string GetExternalQuery(const std::string& url);
    static std::string AddQueryParameter(const std::string& url, const std::string& key, const std::string& value);
    static std::string AddQueryMap(const std::string& url, const QueryMap& map);
    static std::string RemoveQueryParameter(const std::string& url, const std::string& key);
    static void Tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters);

    // Percent-encoding.
    static std::string Escape(const std::string& url);
    static std::string Unescape(const std::string& text);

    // The registrable domain of a host name in lower case (the whole name when none is found), or "IP Address" for
    // an IPv4 or IPv6 literal (isIp true).
    static std::string GetDomain(const std::string& text, bool& isIp);
};

// For log lines: the URL with its secrets replaced by "***": the password of the user information (all of it when
// it has no password part), every query value except those of known transport settings (latency, mode, maxbw, ...),
// and an RTMP stream key (the path after the application name).
std::string maskUrlSecrets(const std::string& url);
// For log lines holding URLs and properties, such as a pipeline description: every URL in the text masked as above,
// and the values of the "streamid" and "passphrase" properties replaced by "***".
std::string maskSecretsInText(const std::string& text);

}  // namespace ovra::qel::utils
