/*
 * Implements both parsers on one template, parseInto, which reads a text into a record through the
 * JSON library's conversion for that record. It also defines the serializer and instantiates it
 * explicitly for each reply type; any other type has no definition to link against.
 */
#include "QelJsonParser.h"

#include <exception>
#include <vector>

using nlohmann::ordered_json;

namespace ovra::qel {

namespace {

// Shared by every ParseTo. The target is assigned only after the parse and the conversion have
// both succeeded.
template <typename Record> Error parseInto(const std::string& text, Record& target) {
    Error result;
    // This release of the JSON library words an empty input like any other syntax error; the host is told plainly.
    if (text.empty())
        return Error(400,
                     "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty "
                     "input; check that your input string or stream contains the expected JSON");
    try {
        // No callback, exceptions on, comments not allowed, so a comment counts as a syntax error
        // and throws like any other.
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, true, false);
        // Converts into a fresh record, so an exception partway through, such as a missing field,
        // leaves target as it was.
        Record fresh = value.template get<Record>();
        target = std::move(fresh);
        result.message = "Sucessfully Parsed!";
    } catch (const std::exception& e) {
        // The library's exception text becomes the message, so the client sees its parse_error id
        // and position.
        result = Error(400, e.what());
    }
    return result;
}

}  // namespace

Error QelAppJsonParser::ParseTo(std::string& text, QelAppPipelineConfig& config) { return parseInto(text, config); }

Error QelCommonJsonParser::ParseTo(std::string& text, QelPipelineStatisticsHardware& hardware) {
    return parseInto(text, hardware);
}

template <typename T> std::string QelAppJsonParser::ConvertToSerializedString(const T& value) {
    // Compact output (indent -1), with ensure_ascii false so non-ASCII bytes pass through, and
    // replace so invalid UTF-8 becomes U+FFFD instead of throwing. ordered_json keeps fields in
    // the order the record's conversion writes them.
    return ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The template is defined in this file only, so each reply type needs an explicit instantiation
// here for callers elsewhere to link.
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppInfoApp&);
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppInfoApi&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppSourceNdi>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppSourceWindow>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppSourceDevice>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppPipelineStatus>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppPipelineStatus&);
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppPipelineMetrics&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelPipelineStatistics>&);

}  // namespace ovra::qel
