// Reading request bodies and the host description into records, and writing records as reply bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QelAppJson.h"
#include "QelStatisticsJson.h"

namespace qeljson {

// Compact text (no white space; "/" and non-ASCII bytes unchanged; control characters escaped). Bytes that are not
// valid UTF-8 (window titles and device names come from outside) become U+FFFD instead of failing the reply.
std::string dumpCompact(const nlohmann::ordered_json& value);

// Reads a whole document strictly (no comments, nothing after the value) and converts it with the record's
// from_json into a fresh record, which replaces the target only on success. On failure the target is untouched and
// the JSON library's exception text is returned.
template <typename Record>
std::optional<std::string> parseInto(const std::string& text, Record& target);

}  // namespace qeljson

class QelAppJsonParser {
public:
    // Defined for the reply records of the routes: QelAppInfoApp, QelAppInfoApi, QelAppPipelineStatus,
    // QelAppPipelineMetrics and vectors of QelAppSourceNdi, QelAppSourceWindow, QelAppSourceDevice,
    // QelAppPipelineStatus and QelPipelineStatistics.
    template <typename T>
    std::string ConvertToSerializedString(const T& value);
};
