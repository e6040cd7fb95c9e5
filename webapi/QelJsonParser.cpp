#include "QelJsonParser.h"

#include <exception>
#include <vector>

using nlohmann::ordered_json;

namespace qeljson {

std::string dumpCompact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

template <typename Record>
std::optional<std::string> parseInto(const std::string& text, Record& target) {
    // The library of this release words an empty input as any other syntax error; the host is told plainly.
    if (text.empty())
        return std::string(
            "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; "
            "check that your input string or stream contains the expected JSON");
    try {
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, true, false);
        Record fresh = value.template get<Record>();
        target = std::move(fresh);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

template std::optional<std::string> parseInto(const std::string&, QelAppPipelineConfig&);
template std::optional<std::string> parseInto(const std::string&, QelPipelineStatisticsHardware&);

}  // namespace qeljson

template <typename T>
std::string QelAppJsonParser::ConvertToSerializedString(const T& value) {
    return qeljson::dumpCompact(ordered_json(value));
}

template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppInfoApp&);
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppInfoApi&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppSourceNdi>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppSourceWindow>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppSourceDevice>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelAppPipelineStatus>&);
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppPipelineStatus&);
template std::string QelAppJsonParser::ConvertToSerializedString(const QelAppPipelineMetrics&);
template std::string QelAppJsonParser::ConvertToSerializedString(const std::vector<QelPipelineStatistics>&);
