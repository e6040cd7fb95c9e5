#include "UrlParser.h"

namespace ovra::qel::utils {

bool cQelUrlParser::IsSafeUrl(const std::string& url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

}  // namespace ovra::qel::utils
