/*
 * Parses and edits URL texts by position arithmetic. authority() locates user information, host
 * and port after "://", and GetPathIndex decides per protocol where the path begins. The getters,
 * replacers and escaping build on those two functions. The query helpers split on both "&" and
 * ";". GetDomain tells IP literals from names using lazily compiled regexes and a suffix pattern
 * built from the top-level domain table. maskUrlSecrets and maskSecretsInText replace credentials,
 * query values and RTMP stream keys with "***" for log lines.
 */
#include "UrlParser.h"

#include <glib.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <mutex>

namespace ovra::qel::utils {

namespace {

constexpr size_t npos = std::string::npos;

// ASCII-only case mapping that ignores the locale; bytes outside A–Z and a–z pass through
// unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string text) {
    for (auto& c : text) c = lowerAscii(c);
    return text;
}

// Where the parts of an authority lie; every position is npos when the URL has no scheme separator.
struct sAuthority {
    size_t start = npos;      // just after "://"
    size_t end = npos;        // first "/", "?" or "#" after start, or the URL's length
    size_t at = npos;         // the "@" that ends the user information, when there is one
    size_t hostStart = npos;  // after that "@", or start
    size_t hostEnd = npos;    // ":" before the port, or end
};

// Only the first "://" counts; a text shorter than three characters has none.
size_t schemeSeparator(const std::string& url) { return url.size() < 3 ? npos : url.find("://"); }

sAuthority authority(const std::string& url) {
    sAuthority a;
    size_t sep = schemeSeparator(url);
    if (sep == npos) return a;
    a.start = sep + 3;
    a.end = url.find_first_of("/?#", a.start);
    if (a.end == npos) a.end = url.size();
    // User information ends at the last "@" of the authority; an "@" in the path or query is not part of it.
    size_t at = url.rfind('@', a.end == 0 ? 0 : a.end - 1);
    // The range check drops an "@" found before the authority, so only one inside start..end
    // counts.
    a.at = at != npos && at >= a.start && at < a.end ? at : npos;
    a.hostStart = a.at == npos ? a.start : a.at + 1;
    a.hostEnd = a.end;
    if (a.hostStart < a.end && url[a.hostStart] == '[') {
        // An IPv6 literal keeps its brackets; its colons do not start the port.
        size_t close = url.find(']', a.hostStart);
        // A "[" without a closing "]" inside the authority falls through to the ordinary colon
        // search.
        if (close != npos && close < a.end) {
            a.hostEnd = close + 1;
            return a;
        }
    }
    // The first colon after the host starts the port, so in "h:80:90" the port text is "80:90".
    size_t colon = url.find(':', a.hostStart);
    if (colon != npos && colon < a.end) a.hostEnd = colon;
    return a;
}

// The pieces of a query cut at every "&" and ";", empty ones included.
std::vector<std::string> queryPieces(const std::string& query) {
    // Example: "a=1&&b;c" gives "a=1", "", "b" and "c"; an empty query gives one empty piece.
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t end = query.find_first_of("&;", start);
        pieces.push_back(query.substr(start, end == npos ? npos : end - start));
        if (end == npos) break;
        start = end + 1;
    }
    return pieces;
}

// What joins a new parameter to the URL: "?" when it has no query yet, nothing when it ends in "?" or "&".
std::string querySeparator(const std::string& url) {
    if (url.find('?') == npos) return "?";
    // url.back() is reached only when a "?" exists, so the text is never empty here.
    if (url.back() == '?' || url.back() == '&') return "";
    return "&";
}

std::string escapeWith(const std::string& text, const char* reserved) {
    // Characters listed in reserved stay as they are. FALSE means bytes outside ASCII are
    // percent-encoded too. A null list escapes every reserved character.
    gchar* escaped = g_uri_escape_string(text.c_str(), reserved, FALSE);
    std::string out = escaped ? escaped : "";
    g_free(escaped);
    return out;
}

// Returns references to function statics, so callers may keep them. HTTP gives 443 only when the
// raw text begins with "https". Protocols without a default give the empty string.
const std::string& defaultPort(int32_t protocol, const std::string& url) {
    static const std::string none;
    static const std::string rtsp = "554";
    static const std::string rtmp = "1935";
    static const std::string https = "443";
    static const std::string http = "80";
    switch (protocol) {
        case URL_PROTOCOL_RTSP: return rtsp;
        case URL_PROTOCOL_RTMP: return rtmp;
        case URL_PROTOCOL_HTTP: return url.compare(0, 5, "https") == 0 ? https : http;
        default: return none;
    }
}

}  // namespace

bool cQelUrlParser::IsSafeUrl(const std::string& url) {
    for (unsigned char c : url) {
        // Rejects control characters, space, DEL, both quote characters and backslash; bytes from
        // 0x80 up pass, and so does an empty text.
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

// --- scheme and protocol ---

std::string cQelUrlParser::GetSchemeString(const std::string& url) {
    size_t end = std::min(schemeSeparator(url), url.find('+'));
    return end == npos ? std::string() : lowered(url.substr(0, end));
}

std::string cQelUrlParser::GetSchemeModificatorString(const std::string& url) {
    size_t sep = schemeSeparator(url);
    size_t plus = url.find('+');
    if (sep == npos || plus == npos || plus > sep) return {};
    return lowered(url.substr(plus + 1, sep - plus - 1));
}

int32_t cQelUrlParser::GetProtocol(const std::string& url) {
    static const std::map<std::string, int32_t> protocols = {
        {"file", URL_PROTOCOL_FILE},  {"http", URL_PROTOCOL_HTTP},  {"https", URL_PROTOCOL_HTTP},
        {"rtmp", URL_PROTOCOL_RTMP},  {"rtmpe", URL_PROTOCOL_RTMP}, {"rtsp", URL_PROTOCOL_RTSP},
        {"rtspt", URL_PROTOCOL_RTSP}, {"rtspu", URL_PROTOCOL_RTSP}, {"rtsps", URL_PROTOCOL_RTSP},
        {"tcp", URL_PROTOCOL_TCP},    {"udp", URL_PROTOCOL_UDP},    {"srt", URL_PROTOCOL_SRT},
        {"fake", URL_PROTOCOL_FAKE},  {"play", URL_PROTOCOL_PLAY},  {"snapshot", URL_PROTOCOL_SNAPSHOT},
    };
    auto it = protocols.find(GetSchemeString(url));
    return it == protocols.end() ? URL_PROTOCOL_UNKNOWN : it->second;
}

// --- components ---

size_t cQelUrlParser::GetPathIndex(const std::string& url) {
    size_t sep = schemeSeparator(url);
    // A text without "://" is all path.
    if (sep == npos) return 0;
    int32_t protocol = GetProtocol(url);
    if (protocol == URL_PROTOCOL_FILE) return sep + 3;
    if (protocol == URL_PROTOCOL_UNKNOWN && !GetSchemeString(url).empty()) return 0;
    if (protocol == URL_PROTOCOL_SRT) return 0;
    sAuthority a = authority(url);
    if (a.end == url.size() || url[a.end] == '#') return npos;
    // A query straight after the authority: an empty path, then the query.
    return url[a.end] == '/' ? a.end + 1 : a.end;
}

std::string cQelUrlParser::GetFullPath(const std::string& url) {
    size_t index = GetPathIndex(url);
    return index == npos ? std::string() : url.substr(index);
}

std::string cQelUrlParser::GetPath(const std::string& url) {
    std::string full = GetFullPath(url);
    return full.substr(0, full.find('?'));
}

std::string cQelUrlParser::GetQuery(const std::string& url) {
    std::string full = GetFullPath(url);
    size_t q = full.find('?');
    return q == npos ? std::string() : full.substr(q + 1);
}

// Unlike GetQuery, this searches the whole text and keeps the "?", giving for instance "?x=1".
std::string cQelUrlParser::GetQueryParameters(const std::string& url) {
    size_t q = url.find('?');
    return q == npos ? std::string() : url.substr(q);
}

std::string cQelUrlParser::StripParameters(const std::string& url) { return url.substr(0, url.find('?')); }

std::string cQelUrlParser::GetDirName(const std::string& url) {
    std::string path = GetPath(url);
    // The path carries no leading slash, so "live/1" gives "live" and a single segment "live"
    // gives an empty text.
    size_t slash = path.rfind('/');
    return slash == npos ? std::string() : path.substr(0, slash);
}

std::string cQelUrlParser::GetHost(const std::string& url) {
    if (GetProtocol(url) == URL_PROTOCOL_FILE) return {};
    sAuthority a = authority(url);
    if (a.start == npos || a.hostEnd <= a.hostStart) return {};
    return url.substr(a.hostStart, a.hostEnd - a.hostStart);
}

std::string cQelUrlParser::GetPort(const std::string& url) {
    sAuthority a = authority(url);
    if (a.start != npos && a.hostEnd < a.end && url[a.hostEnd] == ':' && a.hostEnd + 1 < a.end)
        return url.substr(a.hostEnd + 1, a.end - a.hostEnd - 1);
    return defaultPort(GetProtocol(url), url);
}

int32_t cQelUrlParser::GetPortInteger(const std::string& url) {
    std::string port = GetPort(url);
    errno = 0;
    // An empty or non-numeric port reads as 0, and trailing characters are ignored, so "80abc"
    // gives 80.
    long long value = std::strtoll(port.c_str(), nullptr, 10);
    // A value out of range is no port; atoi would be undefined there.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

std::string cQelUrlParser::GetUsername(const std::string& url) {
    sAuthority a = authority(url);
    if (a.at == npos) return {};
    size_t colon = url.find(':', a.start);
    // The first colon after the start splits user from password, so "a:b:c@h" gives user "a" and
    // password "b:c"; with no colon the whole user information is the user name.
    size_t end = colon != npos && colon < a.at ? colon : a.at;
    return url.substr(a.start, end - a.start);
}

std::string cQelUrlParser::GetPassword(const std::string& url) {
    sAuthority a = authority(url);
    if (a.at == npos) return {};
    size_t colon = url.find(':', a.start);
    if (colon == npos || colon >= a.at) return {};
    return url.substr(colon + 1, a.at - colon - 1);
}

// --- editing in place ---

void cQelUrlParser::ReplaceHost(std::string& url, const std::string& host) {
    sAuthority a = authority(url);
    if (a.start == npos || a.hostEnd <= a.hostStart) return;
    // Replaces only the host bytes, brackets included for IPv6; a URL without a host is left
    // unchanged.
    url.replace(a.hostStart, a.hostEnd - a.hostStart, host);
}

void cQelUrlParser::ReplacePort(std::string& url, const std::string& port) {
    sAuthority a = authority(url);
    // Needs an existing port colon; a URL without one is left as it is, and no port is inserted.
    if (a.start == npos || a.hostEnd >= a.end || url[a.hostEnd] != ':') return;
    url.replace(a.hostEnd + 1, a.end - a.hostEnd - 1, port);
}

void cQelUrlParser::ReplaceFullPath(std::string& url, const std::string& path) {
    size_t index = GetPathIndex(url);
    // With neither path nor query, "/" + path is appended. Where GetPathIndex is 0, the last
    // branch replaces the whole text with the new path.
    if (index == npos) {
        url += "/" + path;
    } else if (index > 0 && url[index - 1] != '/' && url[index] == '?') {
        // No path yet, only a query: the new path takes the place of both, after its "/".
        url.replace(index, npos, "/" + path);
    } else {
        url.replace(index, npos, path);
    }
}

void cQelUrlParser::StrCharEscape(std::string& text, char ch) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Existing backslashes are not doubled; "a'b" escaped on "'" becomes a\'b.
        if (c == ch) out += '\\';
        out += c;
    }
    text = std::move(out);
}

// Changes the argument in place and also returns a copy of the result.
std::string cQelUrlParser::StringLwr(std::string& text) {
    for (auto& c : text) c = lowerAscii(c);
    return text;
}

std::string cQelUrlParser::StringUpr(std::string& text) {
    for (auto& c : text) c = upperAscii(c);
    return text;
}

// --- queries ---

cQelUrlParser::QueryMap cQelUrlParser::GetQueryMap(const std::string& url) {
    // Pieces without "=" or with an empty key are skipped, a later duplicate key replaces the
    // earlier value, and "a=" keeps key a with an empty value.
    QueryMap map;
    for (const auto& piece : queryPieces(GetQuery(url))) {
        size_t eq = piece.find('=');
        if (eq == npos || eq == 0) continue;
        map[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    return map;
}

cQelUrlParser::QueryList cQelUrlParser::GetOrderedQueryParameters(const std::string& url) {
    // Keeps order and duplicates. A piece without "=", with an empty key or with an empty value is
    // kept whole as the key, so "flag", "=x" and "a=" each become a key with an empty value.
    QueryList list;
    for (const auto& piece : queryPieces(GetQuery(url))) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == npos || eq == 0 || eq + 1 == piece.size())
            list.emplace_back(piece, std::string());
        else
            list.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    return list;
}

std::string cQelUrlParser::GetExternalQuery(const std::string& url) {
    std::string out;
    for (const auto& [key, value] : GetQueryMap(url)) {
        bool internal = false;
        // A key containing any of the four words anywhere, not only as the whole key, is left out.
        for (const char* word : {"sid", "dox", "qwor", "qwid"}) internal = internal || key.find(word) != npos;
        if (internal) continue;
        if (!out.empty()) out += '&';
        out += key + "=" + value;
    }
    return out;
}

std::string cQelUrlParser::AddQueryParameter(const std::string& url, const std::string& key, const std::string& value) {
    std::string out = url + querySeparator(url) + key;
    if (!value.empty()) out += "=" + value;
    return out;
}

std::string cQelUrlParser::AddQueryMap(const std::string& url, const QueryMap& map) {
    // An empty map leaves the URL as it is, without adding a "?".
    if (map.empty()) return url;
    std::string out = url + querySeparator(url);
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += '&';
        first = false;
        out += key + "=" + value;
    }
    return out;
}

std::string cQelUrlParser::RemoveQueryParameter(const std::string& url, const std::string& key) {
    size_t q = url.find('?');
    if (q == npos) return url;
    // Parameters may be separated by "&" and ";" in one query; the ones kept are joined with "&".
    std::vector<std::string> tokens;
    Tokenize(url.substr(q + 1), tokens, "&;");
    const std::string prefix = key + "=";
    std::string out = url.substr(0, q);
    bool first = true;
    for (const auto& token : tokens) {
        // Only tokens beginning with "key=" are dropped, every one of them; a bare "key" stays.
        // Example: "x?a=1;b=2&a=3" without a gives "x?b=2", and removing every token removes the
        // "?" as well.
        if (token.compare(0, prefix.size(), prefix) == 0) continue;
        out += first ? '?' : '&';
        first = false;
        out += token;
    }
    return out;
}

void cQelUrlParser::Tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters) {
    // Appends to tokens without clearing them; runs of delimiters, and leading or trailing ones,
    // produce no empty tokens.
    size_t start = text.find_first_not_of(delimiters);
    while (start != npos) {
        size_t end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end == npos ? npos : end - start));
        start = end == npos ? npos : text.find_first_not_of(delimiters, end);
    }
}

// --- encoding ---

std::string cQelUrlParser::Escape(const std::string& url) {
    size_t index = GetPathIndex(url);
    // Without a path (nor query) the URL has nothing to encode.
    if (index == npos) return url;
    // The prefix up to the path is kept as given; the path keeps "/" and the sub-delimiters, while
    // each query value is escaped fully.
    std::string out = url.substr(0, index);
    std::string path = GetPath(url);
    if (!path.empty()) out += escapeWith(path, "!$&'()*+,;=:@/");
    bool first = true;
    // The query is rebuilt from GetQueryMap, so pieces without "=" are dropped and keys are copied
    // unescaped.
    for (const auto& [key, value] : GetQueryMap(url)) {
        out += first ? '?' : '&';
        first = false;
        out += key + "=" + escapeWith(value, nullptr);
    }
    return out;
}

std::string cQelUrlParser::Unescape(const std::string& text) {
    // GLib returns NULL for an invalid escape such as "%zz", and that becomes an empty text here.
    gchar* unescaped = g_uri_unescape_string(text.c_str(), nullptr);
    std::string out = unescaped ? unescaped : "";
    g_free(unescaped);
    return out;
}

// --- domains ---

namespace {

// Top-level domains; the empty name ends the table.
const char* const kTopLevelDomains[] = {
    "AC",
    "AD",
    "AE",
    "AERO",
    "AF",
    "AG",
    "AI",
    "AL",
    "AM",
    "AN",
    "AO",
    "AQ",
    "AR",
    "ARPA",
    "AS",
    "ASIA",
    "AT",
    "AU",
    "AW",
    "AX",
    "AZ",
    "BA",
    "BB",
    "BD",
    "BE",
    "BF",
    "BG",
    "BH",
    "BI",
    "BIZ",
    "BJ",
    "BM",
    "BN",
    "BO",
    "BR",
    "BS",
    "BT",
    "BV",
    "BW",
    "BY",
    "BZ",
    "CA",
    "CAT",
    "CC",
    "CD",
    "CF",
    "CG",
    "CH",
    "CI",
    "CK",
    "CL",
    "CM",
    "CN",
    "CO",
    "COM",
    "COOP",
    "CR",
    "CU",
    "CV",
    "CW",
    "CX",
    "CY",
    "CZ",
    "DE",
    "DJ",
    "DK",
    "DM",
    "DO",
    "DZ",
    "EC",
    "EDU",
    "EE",
    "EG",
    "ER",
    "ES",
    "ET",
    "EU",
    "FI",
    "FJ",
    "FK",
    "FM",
    "FO",
    "FR",
    "GA",
    "GB",
    "GD",
    "GE",
    "GF",
    "GG",
    "GH",
    "GI",
    "GL",
    "GM",
    "GN",
    "GOV",
    "GP",
    "GQ",
    "GR",
    "GS",
    "GT",
    "GU",
    "GW",
    "GY",
    "HK",
    "HM",
    "HN",
    "HR",
    "HT",
    "HU",
    "ID",
    "IE",
    "IL",
    "IM",
    "IN",
    "INFO",
    "INT",
    "IO",
    "IQ",
    "IR",
    "IS",
    "IT",
    "JE",
    "JM",
    "JO",
    "JOBS",
    "JP",
    "KE",
    "KG",
    "KH",
    "KI",
    "KM",
    "KN",
    "KP",
    "KR",
    "KW",
    "KY",
    "KZ",
    "LA",
    "LB",
    "LC",
    "LI",
    "LK",
    "LR",
    "LS",
    "LT",
    "LU",
    "LV",
    "LY",
    "MA",
    "MC",
    "MD",
    "ME",
    "MG",
    "MH",
    "MIL",
    "MK",
    "ML",
    "MM",
    "MN",
    "MO",
    "MOBI",
    "MP",
    "MQ",
    "MR",
    "MS",
    "MT",
    "MU",
    "MUSEUM",
    "MV",
    "MW",
    "MX",
    "MY",
    "MZ",
    "NA",
    "NAME",
    "NC",
    "NE",
    "NET",
    "NF",
    "NG",
    "NI",
    "NL",
    "NO",
    "NP",
    "NR",
    "NU",
    "NZ",
    "OM",
    "ORG",
    "PA",
    "PE",
    "PF",
    "PG",
    "PH",
    "PK",
    "PL",
    "PM",
    "PN",
    "PR",
    "PRO",
    "PS",
    "PT",
    "PW",
    "PY",
    "QA",
    "RE",
    "RO",
    "RS",
    "RU",
    "RW",
    "SA",
    "SB",
    "SC",
    "SD",
    "SE",
    "SG",
    "SH",
    "SI",
    "SJ",
    "SK",
    "SL",
    "SM",
    "SN",
    "SO",
    "SR",
    "ST",
    "SU",
    "SV",
    "SX",
    "SY",
    "SZ",
    "TC",
    "TD",
    "TEL",
    "TF",
    "TG",
    "TH",
    "TJ",
    "TK",
    "TL",
    "TM",
    "TN",
    "TO",
    "TP",
    "TR",
    "TRAVEL",
    "TT",
    "TV",
    "TW",
    "TZ",
    "UA",
    "UG",
    "UK",
    "US",
    "UY",
    "UZ",
    "VA",
    "VC",
    "VE",
    "VG",
    "VI",
    "VN",
    "VU",
    "WF",
    "WS",
    "XN--0ZWM56D",
    "XN--11B5BS3A9AJ6G",
    "XN--3E0B707E",
    "XN--45BRJ9C",
    "XN--80AKHBYKNJ4F",
    "XN--80AO21A",
    "XN--90A3AC",
    "XN--9T4B11YI5A",
    "XN--CLCHC0EA0B2G2A9GCD",
    "XN--DEBA0AD",
    "XN--FIQS8S",
    "XN--FIQZ9S",
    "XN--FPCRJ9C3D",
    "XN--FZC2C9E2C",
    "XN--G6W251D",
    "XN--GECRJ9C",
    "XN--H2BRJ9C",
    "XN--HGBK6AJ7F53BBA",
    "XN--HLCJ6AYA9ESC7A",
    "XN--J6W193G",
    "XN--JXALPDLP",
    "XN--KGBECHTV",
    "XN--KPRW13D",
    "XN--KPRY57D",
    "XN--LGBBAT1AD8J",
    "XN--MGBAAM7A8H",
    "XN--MGBAYH7GPA",
    "XN--MGBBH1A71E",
    "XN--MGBC0A9AZCG",
    "XN--MGBERP4A5D4AR",
    "XN--O3CW4H",
    "XN--OGBPF8FL",
    "XN--P1AI",
    "XN--PGBS0DH",
    "XN--S9BRJ9C",
    "XN--WGBH1C",
    "XN--WGBL6A",
    "XN--XKC2AL3HYE2A",
    "XN--XKC2DL3A5EE0H",
    "XN--YFRO4I67O",
    "XN--YGBI2AMMX",
    "XN--ZCKZAH",
    "XXX",
    "YE",
    "YT",
    "ZA",
    "ZM",
    "ZW",
    "",
};

struct sDomainPatterns {
    boost::regex ipv4;
    boost::regex ipv6;
    boost::regex suffix;
};

// The patterns are compiled on the first call under the mutex. Every call takes the lock, and the
// returned reference stays valid because patterns is never reset.
const sDomainPatterns& domainPatterns() {
    static std::mutex mutex;
    static std::unique_ptr<sDomainPatterns> patterns;
    std::lock_guard lock(mutex);
    if (!patterns) {
        auto p = std::make_unique<sDomainPatterns>();
        p->ipv4.assign(
            R"re(^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$)re");
        // Accepts lower-case hex groups only, which is why GetDomain lowers the text first; full,
        // compressed and IPv4-tailed forms match, bracketed ones do not.
        p->ipv6.assign(
            R"re((\A([0-9a-f]{1,4}:){1,1}(:[0-9a-f]{1,4}){1,6}\Z)|(\A([0-9a-f]{1,4}:){1,2}(:[0-9a-f]{1,4}){1,5}\Z)|(\A([0-9a-f]{1,4}:){1,3}(:[0-9a-f]{1,4}){1,4}\Z)|(\A([0-9a-f]{1,4}:){1,4}(:[0-9a-f]{1,4}){1,3}\Z)|(\A([0-9a-f]{1,4}:){1,5}(:[0-9a-f]{1,4}){1,2}\Z)|(\A([0-9a-f]{1,4}:){1,6}(:[0-9a-f]{1,4}){1,1}\Z)|(\A(([0-9a-f]{1,4}:){1,7}|:):\Z)|(\A:(:[0-9a-f]{1,4}){1,7}\Z)|(\A([0-9a-f]{1,4}:){7,7}[0-9a-f]{1,4}\Z)|(\A((([0-9a-f]{1,4}:){6})(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3})\Z)|(\A(([0-9a-f]{1,4}:){5}[0-9a-f]{1,4}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3})\Z)|(\A([0-9a-f]{1,4}:){5}:[0-9a-f]{1,4}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z)|(\A([0-9a-f]{1,4}:){1,1}(:[0-9a-f]{1,4}){1,4}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z)|(\A([0-9a-f]{1,4}:){1,2}(:[0-9a-f]{1,4}){1,3}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z)|(\A([0-9a-f]{1,4}:){1,3}(:[0-9a-f]{1,4}){1,2}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z)|(\A([0-9a-f]{1,4}:){1,4}(:[0-9a-f]{1,4}){1,1}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z)|(\A(([0-9a-f]{1,4}:){1,5}|:):(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z)|(\A:(:[0-9a-f]{1,4}){1,5}:(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}\Z))re");
        // Every label of one to three letters counts as a suffix label; longer suffixes come from the table.
        const boost::regex shortName("^[A-Z][A-Z]?[A-Z]?$", boost::regex::icase);
        // Example: "COM" already matches the one-to-three-letter part and is skipped, while "AERO"
        // and "MUSEUM" are added as alternatives.
        std::string suffix = "^([A-Z][A-Z]?[A-Z]?";
        // Stops at the table's empty last name.
        for (const char* const* name = kTopLevelDomains; **name; ++name) {
            if (!boost::regex_match(*name, shortName)) suffix += std::string("|") + *name;
        }
        suffix += ")$";
        // icase lets the table's upper-case names match lower-cased labels.
        p->suffix.assign(suffix, boost::regex::icase);
        patterns = std::move(p);
    }
    return *patterns;
}

// Whole-string matching; a text the engine gives up on counts as no match.
bool fullMatch(const std::string& text, const boost::regex& pattern) {
    try {
        // regex_match may throw, for instance when a match grows too complex; that case counts as
        // no match.
        return boost::regex_match(text, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string cQelUrlParser::GetDomain(const std::string& text, bool& isIp) {
    const sDomainPatterns& patterns = domainPatterns();
    std::string lower = lowered(text);
    // IP literals return the fixed text "IP Address" and set isIp; every other path sets isIp
    // false.
    if (fullMatch(lower, patterns.ipv4) || fullMatch(lower, patterns.ipv6)) {
        isIp = true;
        return "IP Address";
    }
    isIp = false;
    std::vector<std::string> labels;
    size_t start = 0;
    while (true) {
        size_t dot = lower.find('.', start);
        labels.push_back(lower.substr(start, dot == npos ? npos : dot - start));
        if (dot == npos) break;
        start = dot + 1;
    }
    for (size_t i = labels.size(); i-- > 0;) {
        if (fullMatch(labels[i], patterns.suffix)) continue;
        std::string domain = labels[i];
        for (size_t j = i + 1; j < labels.size(); ++j) domain += "." + labels[j];
        // An empty label, as from the trailing dot in "example.", gives the whole lowered text
        // instead.
        return domain.empty() ? lower : domain;
    }
    // When every label is a suffix label, as in "a.b.com", the whole lowered text comes back.
    return lower;
}

// --- masking secrets for log lines ---

namespace {

constexpr const char* kMask = "***";

// Exact, case-insensitive key match; only these keys keep their values visible.
bool isPublicParameter(const std::string& key) {
    static const char* const publicKeys[] = {"latency",  "rcvlatency", "peerlatency", "mode",      "maxbw",
                                             "pbkeylen", "conntimeo",  "tlpktdrop",   "transtype", "payloadsize",
                                             "mss",      "inputbw",    "oheadbw",     "fc",        "sndbuf",
                                             "rcvbuf",   "timeout",    "linger",      "blocking",  "adapter"};
    std::string lower = lowered(key);
    for (const char* k : publicKeys)
        if (lower == k) return true;
    return false;
}

// Masks the values of a query (the text after "?") except those of known transport settings.
std::string maskQuery(const std::string& query) {
    std::string out;
    size_t start = 0;
    // Using <= lets a trailing separator produce a final empty piece, so "a=1&" keeps its "&".
    while (start <= query.size()) {
        size_t end = query.find_first_of("&;", start);
        std::string piece = query.substr(start, end == npos ? npos : end - start);
        size_t eq = piece.find('=');
        // Only pieces with a key and a non-empty value are masked, and separators are copied as
        // they were. Example: "passphrase=abc&latency=200;x" becomes
        // "passphrase=***&latency=200;x".
        if (eq != npos && !isPublicParameter(piece.substr(0, eq)) && eq + 1 < piece.size())
            piece = piece.substr(0, eq + 1) + kMask;
        out += piece;
        if (end == npos) break;
        out += query[end];
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string maskUrlSecrets(const std::string& url) {
    std::string out = url;
    size_t q = out.find('?');
    // The query is masked first, and the authority is then located on the result.
    if (q != npos) out = out.substr(0, q + 1) + maskQuery(out.substr(q + 1));
    sAuthority a = authority(out);
    if (a.start == npos) return out;
    if (a.at != npos) {
        size_t colon = out.find(':', a.start);
        // With a colon only the password is masked; without one the whole user information is.
        if (colon != npos && colon < a.at)
            out.replace(colon + 1, a.at - colon - 1, kMask);
        else
            out.replace(a.start, a.at - a.start, kMask);
        // The replacement changed lengths, so positions are computed again before the RTMP step.
        a = authority(out);
    }
    // RTMP: "rtmp://host/application/stream-key"; whatever follows the application name is the key.
    if (cQelUrlParser::GetProtocol(out) == URL_PROTOCOL_RTMP && a.end < out.size() && out[a.end] == '/') {
        size_t keyStart = out.find('/', a.end + 1);
        size_t keyEnd = out.find('?', a.end);
        if (keyStart != npos && (keyEnd == npos || keyStart < keyEnd) && keyStart + 1 < std::min(keyEnd, out.size()))
            out.replace(keyStart + 1, (keyEnd == npos ? out.size() : keyEnd) - keyStart - 1, kMask);
    }
    return out;
}

std::string maskSecretsInText(const std::string& text) {
    auto isSchemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    auto endsValue = [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '\\' || c == 0x7F;
    };
    std::string out;
    size_t pos = 0;
    // Each step first tries the secret properties, then a "://" URL, and otherwise copies one
    // character.
    while (pos < text.size()) {
        // Properties whose whole value is secret.
        bool masked = false;
        for (const char* property : {"streamid=", "passphrase="}) {
            size_t len = std::char_traits<char>::length(property);
            // The property must start the text or follow a blank, quote or backslash, so
            // "mystreamid=" is not taken as streamid=.
            if (text.compare(pos, len, property) != 0 || (pos > 0 && !endsValue(text[pos - 1]))) continue;
            out.append(property);
            size_t v = pos + len;
            if (v < text.size() && text[v] == '"') {
                // A quoted value ends at the first quote not escaped by a backslash.
                size_t e = v + 1;
                while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
                out += std::string("\"") + kMask + "\"";
                // A backslash skips the character after it, so e can pass the end; min keeps pos
                // in range, and an unclosed quote masks everything to the end.
                pos = std::min(e + 1, text.size());
            } else {
                size_t e = v;
                while (e < text.size() && !endsValue(text[e])) ++e;
                out += kMask;
                // An unquoted value ends at the first blank, quote, backslash or DEL.
                pos = e;
            }
            masked = true;
            break;
        }
        if (masked) continue;
        if (text.compare(pos, 3, "://") == 0) {
            // Back up over the scheme already copied, then mask the whole URL.
            size_t start = pos;
            while (start > 0 && isSchemeChar(text[start - 1])) --start;
            size_t end = pos + 3;
            while (end < text.size() && !endsValue(text[end])) ++end;
            // The scheme characters before pos were copied into out unchanged, one by one, so
            // erasing pos - start characters removes exactly the scheme before the URL is added
            // back masked.
            out.erase(out.size() - (pos - start));
            out += maskUrlSecrets(text.substr(start, end - start));
            pos = end;
            continue;
        }
        out += text[pos++];
    }
    return out;
}

}  // namespace ovra::qel::utils
