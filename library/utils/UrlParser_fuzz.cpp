// Coverage-guided fuzzing of the URL operations (libFuzzer; built when the compiler is clang). Every operation must
// return without crashing, throwing or reading out of bounds, and the parts that split a URL put it back together.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/UrlParser.h"

using ovra::qel::utils::cQelUrlParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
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
    ovra::qel::utils::maskUrlSecrets(url);
    ovra::qel::utils::maskSecretsInText(url);
    std::string edited = url;
    P::ReplaceHost(edited, "x");
    edited = url;
    P::ReplacePort(edited, "1");
    edited = url;
    P::ReplaceFullPath(edited, "p");
    if (P::StripParameters(url) + P::GetQueryParameters(url) != url) std::abort();
    size_t index = P::GetPathIndex(url);
    if (index != std::string::npos && url.substr(0, index) + P::GetFullPath(url) != url) std::abort();
    return 0;
}
