// Operations on URL texts: scheme and protocol, the parts of the authority, path and query, query rewriting,
// percent-encoding and registrable domains. Nothing is parsed into an object and nothing fails: a part that cannot be
// found is returned empty.
#pragma once

#include <string>

namespace ovra::qel::utils {

class cQelUrlParser {
public:
    // False for a URL holding a blank, a control character, a quote or a backslash: no valid URL holds one, and
    // written into a pipeline text or a log line it would change what they say.
    static bool IsSafeUrl(const std::string& url);
};

}  // namespace ovra::qel::utils
