#pragma once
// Checks a request against the API document: the operation must exist for the path and method, and a declared
// request body must be present, of a listed content type and match its schema.
#include "internal/api/document.h"
#include "internal/api/http.h"

#include <string>

namespace kesh::api {

struct ValidationResult {
    int status = 0;       // 0 when the request is valid
    std::string message;  // the first line of the reason
};

ValidationResult validateRequest(const Document& document, const Request& request);

// The reasons a JSON value does not match a schema, as one line ("" when it matches). Covers the keywords the
// document uses: type, properties, required, minimum, nullable.
std::string schemaMismatch(const nlohmann::json& schema, const nlohmann::json& value);

}  // namespace kesh::api
