// Reading request bodies and the host description into records, and writing records as reply bodies.
#pragma once

#include <string>

#include "Error.h"
#include "QelAppJson.h"
#include "QelStatisticsJson.h"

namespace ovra::qel {

// Reading: the whole text strictly as one JSON document (no comments, nothing after the value), converted into a
// fresh record that replaces the target only on success. The result is 200 "Sucessfully Parsed!", or 400 with the
// JSON library's exception text and the target as it was. Never throws; the text is left unchanged.
class QelAppJsonParser {
public:
    Error ParseTo(std::string& text, QelAppPipelineConfig& config);

    // Compact text: no white space; "/" and non-ASCII bytes unchanged; control characters escaped. Bytes that are
    // not valid UTF-8 (window titles and device names come from outside) become U+FFFD instead of failing the reply.
    // Defined for QelAppInfoApp, QelAppInfoApi, QelAppPipelineStatus, QelAppPipelineMetrics and vectors of
    // QelAppSourceNdi, QelAppSourceWindow, QelAppSourceDevice, QelAppPipelineStatus and QelPipelineStatistics.
    template <typename T> std::string ConvertToSerializedString(const T& value);
};

class QelCommonJsonParser {
public:
    Error ParseTo(std::string& text, QelPipelineStatisticsHardware& hardware);
};

}  // namespace ovra::qel
