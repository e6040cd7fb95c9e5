/*
 * Validates an incoming request against an API document. validateRequest looks up the operation by
 * path and method, mapping an unknown path to 404 and an unknown method to 405, then checks any
 * declared request body. bodyMismatch picks the schema by the request's media type, parses the
 * body as JSON and hands it to mismatchAt, which walks the schema recursively and stops at the
 * first mismatch. Any body reason becomes a 400 whose message is cut at its first newline.
 * Throughout, an empty string means the value matches.
 */
#include "internal/api/validator.h"

#include <algorithm>
#include <cmath>

namespace kesh::api {

namespace {

// Strips leading and trailing spaces and tabs, then lowercases, so " Application/JSON " becomes
// "application/json"; an empty or all-blank input gives "".
std::string lowerTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // find_last_not_of cannot be npos here because a non-blank character was already found, so the
    // length is at least 1.
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string out(text);
    // The lambda takes unsigned char so tolower never receives a negative char value, which it
    // does not accept.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The media type of a Content-Type value, without parameters.
std::string mediaType(std::string_view contentType) {
    // "application/json; charset=utf-8" gives "application/json"; with no ';' find returns npos
    // and substr keeps the whole value.
    return lowerTrimmed(contentType.substr(0, contentType.find(';')));
}

// An unknown type name matches anything. "integer" also accepts a finite float with no fraction,
// so 3.0 passes while 3.5 and infinity fail.
bool hasType(const nlohmann::json& value, std::string_view type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "integer")
        return value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                             std::trunc(value.get<double>()) == value.get<double>());
    if (type == "number") return value.is_number();
    return true;
}

// pointer is the path of value from the root: "" at the root, where the reason stands alone, and
// "/a/b" below it, where the reason gets the "Error at" prefix. Checks run as null, type, minimum,
// then required and properties for objects, and the first failing check is returned.
std::string mismatchAt(const nlohmann::json& schema, const nlohmann::json& value, const std::string& pointer) {
    const auto at = [&](const std::string& reason) {
        return pointer.empty() ? reason : "Error at \"" + pointer + "\": " + reason;
    };
    // A schema that is not an object places no constraint on the value.
    if (!schema.is_object()) return {};
    // null passes when the schema is nullable or declares no type; otherwise it fails and no
    // further checks run.
    if (value.is_null())
        return schema.value("nullable", false) || !schema.contains("type") ? std::string()
                                                                           : at("Value is not nullable");
    if (const auto type = schema.find("type"); type != schema.end() && type->is_string()) {
        const std::string name = type->get<std::string>();
        if (!hasType(value, name))
            return at("value must be " +
                      std::string(name == "object" || name == "array" || name == "integer" ? "an " : "a ") + name);
    }
    // Compared as doubles, so with minimum 1 a value of 0 gives "number must be at least 1", with
    // the minimum printed as JSON.
    if (const auto minimum = schema.find("minimum"); minimum != schema.end() && minimum->is_number() &&
                                                     value.is_number() && value.get<double>() < minimum->get<double>())
        return at("number must be at least " + minimum->dump());
    // required and properties apply only to objects, so scalars and arrays are done here.
    if (!value.is_object()) return {};
    // Only the first missing name is reported, in the order the schema lists the names.
    if (const auto required = schema.find("required"); required != schema.end() && required->is_array())
        for (const auto& name : *required)
            if (name.is_string() && !value.contains(name.get<std::string>()))
                return at("property \"" + name.get<std::string>() + "\" is missing");
    // Properties the value lacks are skipped, and members the schema does not list are not
    // checked. Recursion extends the pointer, e.g. "/slide/index".
    if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object())
        for (const auto& [name, sub] : properties->items())
            if (const auto member = value.find(name); member != value.end())
                if (auto reason = mismatchAt(sub, *member, pointer + "/" + name); !reason.empty()) return reason;
    return {};
}

// The parser's explanation without its "[json.exception.parse_error.101] " tag.
std::string parseReason(const nlohmann::json::exception& e) {
    std::string text = e.what();
    // The text is cut only when it starts with the library's "[json.exception" tag; any other text
    // passes through unchanged.
    if (const auto close = text.find("] "); text.starts_with("[json.exception") && close != std::string::npos)
        text.erase(0, close + 2);
    return text;
}

std::string bodyMismatch(const nlohmann::json& requestBody, const Request& request) {
    // An empty body fails only when the operation marks its body required; otherwise it is
    // accepted without any further check.
    if (request.body.empty()) return requestBody.value("required", false) ? "value is required but missing" : "";
    const auto content = requestBody.find("content");
    // With no content map, any non-empty body is accepted unchecked.
    if (content == requestBody.end() || !content->is_object()) return {};
    const std::string sent = request.headers.get("Content-Type");
    // The key is the lowercased media type, so a content map key matches only when written in
    // lowercase.
    const auto media = content->find(mediaType(sent));
    // The message quotes the header as sent, not the normalised media type.
    if (media == content->end()) return "header Content-Type has unexpected value \"" + sent + "\"";
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception& e) {
        return "failed to decode request body: " + parseReason(e);
    }
    // A media entry without a schema is checked against an empty object, which accepts any value.
    if (auto reason = mismatchAt(media->value("schema", nlohmann::json::object()), value, ""); !reason.empty())
        return "doesn't match schema: " + reason;
    return {};
}

}  // namespace

std::string schemaMismatch(const nlohmann::json& schema, const nlohmann::json& value) {
    return mismatchAt(schema, value, "");
}

// A valid request gives status 0 and an empty message.
ValidationResult validateRequest(const Document& document, const Request& request) {
    const Operation* operation = nullptr;
    switch (document.find(request.path, request.method, &operation)) {
        case Document::Match::NoPath: return {404, "no matching operation was found"};
        case Document::Match::NoMethod: return {405, "method not allowed"};
        case Document::Match::Found: break;
    }
    // An operation with no requestBody object accepts any body.
    if (operation->requestBody.is_object())
        if (auto reason = bodyMismatch(operation->requestBody, request); !reason.empty()) {
            std::string message = "request body has an error: " + reason;
            // When there is no newline, find returns npos and min clamps it to size, so erase
            // removes nothing.
            message.erase(std::min(message.find('\n'), message.size()));
            return {400, message};
        }
    return {};
}

}  // namespace kesh::api
