/*
 * Turns the Web API records into insertion-ordered JSON objects whose key order each function
 * fixes, and reads the pipeline config from either JSON flavour. Each to_json assigns a whole new
 * object, replacing anything j held before.
 */
#include "QelAppJson.h"

using nlohmann::ordered_json;

void to_json(ordered_json& j, const QelAppInfoApp& info) {
    j = ordered_json{{"name", info.name}, {"version", info.version}};
}

void to_json(ordered_json& j, const QelAppInfoApi& info) {
    j = ordered_json{{"name", info.name}, {"version", info.version}};
}

void to_json(ordered_json& j, const QelAppSourceNdi& source) {
    j = ordered_json{{"name", source.name}, {"address", source.address}};
}

void to_json(ordered_json& j, const QelAppSourceWindow& window) {
    j = ordered_json{{"id", window.id},
                     {"application", window.application},
                     {"label", window.label},
                     {"width", window.width},
                     {"height", window.height}};
}

void to_json(ordered_json& j, const QelAppSourceDevice& device) {
    j = ordered_json{{"name", device.name}, {"type", device.type}, {"module", device.module}, {"id", device.id}};
    // uid is the first optional member but the last key.
    const std::pair<const char*, const std::optional<std::string>*> optionals[] = {{"idx", &device.idx},
                                                                                   {"width", &device.width},
                                                                                   {"height", &device.height},
                                                                                   {"hdr", &device.hdr},
                                                                                   {"uid", &device.uid}};
    for (const auto& [key, value] : optionals)
        if (value->has_value()) j[key] = **value;
}

void to_json(ordered_json& j, const QelAppPipelineStatus& s) {
    // Integers stay JSON numbers and the audio flag a JSON boolean, unlike the device record.
    j = ordered_json{{"pipelineId", s.pipelineId},
                     {"pipelineStatus", s.pipelineStatus},
                     {"pipelineErrorCode", s.pipelineErrorCode},
                     {"pipelineErrorString", s.pipelineErrorString},
                     {"pipelineParameters", s.pipelineParameters},
                     {"pipelineCreationTimestamp", s.pipelineCreationTimestamp},
                     {"pipelineStartTimestamp", s.pipelineStartTimestamp},
                     {"pipelineStopTimestamp", s.pipelineStopTimestamp},
                     {"pipelineRunningtime", s.pipelineRunningtime},
                     {"pipelineAudioEnabled", s.pipelineAudioEnabled},
                     {"pipelineRestartAttemps", s.pipelineRestartAttemps},
                     {"pipelineSuccessfulAttemps", s.pipelineSuccessfulAttemps},
                     {"streamUrl", s.streamUrl},
                     {"streamOutputBitrateKbps", s.streamOutputBitrateKbps},
                     {"streamStatus", s.streamStatus}};
}

void to_json(ordered_json& j, const QelAppPipelineMetrics& metrics) {
    // statistics becomes a JSON array of strings, which is empty when the vector is empty.
    j = ordered_json{{"pipelineId", metrics.pipelineId}, {"statistics", metrics.statistics}};
}

namespace {

// at() throws when a key is missing and get() throws when the value is not a string. Because
// pipelineId is assigned before pipelineParams is read, a failure on pipelineParams leaves config
// partly filled.
template <typename Json> void readConfig(const Json& j, QelAppPipelineConfig& config) {
    config.pipelineId = j.at("pipelineId").template get<std::string>();
    config.pipelineParams = j.at("pipelineParams").template get<std::string>();
}

}  // namespace

// Both overloads share one reader, so either JSON type converts without first being copied into
// the other.
void from_json(const nlohmann::json& j, QelAppPipelineConfig& config) { readConfig(j, config); }
void from_json(const ordered_json& j, QelAppPipelineConfig& config) { readConfig(j, config); }
