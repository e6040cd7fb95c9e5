// Every URL operation run once on one text, and the splits that must put a URL back together; shared by the
// parser's fuzz test and its coverage-guided fuzz target.
#pragma once

#include <string>

#include "utils/UrlParser.h"

namespace ovra::qel::utils {

inline void runEveryUrlOperation(const std::string& url) {
    using P = cQelUrlParser;
    P::IsSafeUrl(url);
    P::GetProtocol(url);
    P::GetSchemeModificatorString(url);
    P::GetHost(url);
    P::GetPort(url);
    P::GetPortInteger(url);
    P::GetUsername(url);
    P::GetPassword(url);
    P::GetDirName(url);
    P::GetQueryMap(url);
    P::GetOrderedQueryParameters(url);
    P::GetExternalQuery(url);
    P::RemoveQueryParameter(url, "streamid");
    P::AddQueryParameter(url, "k", "v");
    P::Escape(url);
    P::Unescape(url);
    bool isIp = false;
    P::GetDomain(P::GetHost(url), isIp);
    maskUrlSecrets(url);
    maskSecretsInText(url);
    std::string edited = url;
    P::ReplaceHost(edited, "x");
    edited = url;
    P::ReplacePort(edited, "1");
    edited = url;
    P::ReplaceFullPath(edited, "p");
}

// The query split and the path split each give the URL back when joined.
inline bool urlSplitsRejoin(const std::string& url) {
    using P = cQelUrlParser;
    if (P::StripParameters(url) + P::GetQueryParameters(url) != url) return false;
    const size_t index = P::GetPathIndex(url);
    return index == std::string::npos || url.substr(0, index) + P::GetFullPath(url) == url;
}

}  // namespace ovra::qel::utils
