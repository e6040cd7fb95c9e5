/*
 * Turns the statistics records into JSON with a fixed key order and reads the hardware record
 * back. Each part's to_json builds an ordered_json, which keeps keys in the order they are
 * inserted, so the order written here is the order in the output text. Nested parts are converted
 * by calling the matching overload for each member. A full report is an array of [id, object]
 * pairs. One template reader serves both the plain and the ordered JSON types for the hardware
 * record.
 */
#include "QelStatisticsJson.h"

using nlohmann::ordered_json;

void to_json(ordered_json& j, const QelPipelineStatisticsStatus& p) {
    // ordered_json keeps insertion order, so the order of these pairs is the key order in the
    // output; changing it changes the text that the golden test compares.
    j = ordered_json{{"status", p.status},
                     {"avDrift", p.avDrift},
                     {"framerateUnderrun", p.framerateUnderrun},
                     {"videoEncoderTooSlow", p.videoEncoderTooSlow},
                     {"bufferQueueOverflowing", p.bufferQueueOverflowing},
                     {"networkTooSlow", p.networkTooSlow}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsRunningTimeVideo& p) {
    j = ordered_json{{"capture", p.capture}, {"encoding", p.encoding}, {"encodingOut", p.encodingOut}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsRunningTimeAudio& p) {
    j = ordered_json{{"capture", p.capture}, {"encoding", p.encoding}, {"encodingOut", p.encodingOut}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsRunningTime& p) {
    // Members that are structs are converted by their own to_json overloads, found by
    // argument-dependent lookup.
    j = ordered_json{{"pipeline", p.pipeline}, {"video", p.video}, {"audio", p.audio}, {"avDrift", p.avDrift}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsVideo& p) {
    j = ordered_json{{"videoCapture", p.videoCapture},
                     {"videoInResolution", p.videoInResolution},
                     {"videoEncoding", p.videoEncoding},
                     {"videoOutResolution", p.videoOutResolution},
                     {"videoCodecImplementation", p.videoCodecImplementation}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsAudio& p) {
    j = ordered_json{{"audioCapture", p.audioCapture}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsStreaming& p) {
    j = ordered_json{{"totalKbytes", p.totalKbytes}, {"bitrateKbps", p.bitrateKbps}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsQueuesVideo& p) {
    j = ordered_json{{"buffersCaptureOut", p.buffersCaptureOut}, {"buffersEncodingOut", p.buffersEncodingOut}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsQueuesAudio& p) {
    j = ordered_json{{"buffersCaptureOut", p.buffersCaptureOut}, {"buffersEncodingOut", p.buffersEncodingOut}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsQueues& p) {
    j = ordered_json{{"video", p.video}, {"audio", p.audio}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsRateVideo& p) {
    j = ordered_json{{"in", p.in}, {"out", p.out}, {"dropped", p.dropped}, {"duplicated", p.duplicated}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsRateAudio& p) {
    j = ordered_json{{"in", p.in}, {"out", p.out}, {"dropped", p.dropped}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsRate& p) {
    j = ordered_json{{"video", p.video}, {"audio", p.audio}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsHardware& p) {
    // numberOfLogicalCores is written as a JSON number and nvidiaAvailable as a boolean; apart
    // from pluginConfig's three counts, every other value in the report is a string.
    j = ordered_json{
        {"operatingSystem", p.operatingSystem},           {"processorName", p.processorName},
        {"numberOfLogicalCores", p.numberOfLogicalCores}, {"processorArchitecture", p.processorArchitecture},
        {"nvidiaAvailable", p.nvidiaAvailable},           {"availableGPUs", p.availableGPUs}};
}

void to_json(ordered_json& j, const QelPipelineStatisticsPluginConfig& p) {
    j = ordered_json{{"pluginVersion", p.pluginVersion},
                     {"protocol", p.protocol},
                     {"url", p.url},
                     {"roomId", p.roomId},
                     {"framerateNum", p.framerateNum},
                     {"framerateDenom", p.framerateDenom},
                     {"bitrateKbps", p.bitrateKbps}};
}

void to_json(ordered_json& j, const QelPipelineStatistics& s) {
    // Keys are set one at a time so that queues and rate come before streaming, even though the
    // struct declares streaming first.
    ordered_json inner = ordered_json::object();
    inner["status"] = s.status;
    inner["runningtime"] = s.runningtime;
    inner["video"] = s.video;
    inner["audio"] = s.audio;
    inner["queues"] = s.queues;
    inner["rate"] = s.rate;
    inner["streaming"] = s.streaming;
    inner["hardware"] = s.hardware;
    inner["pluginConfig"] = s.pluginConfig;
    // The id is not a key: it is the first element of a two-element array, for example
    // ["cam",{...}].
    j = ordered_json::array({ordered_json(s.id), std::move(inner)});
}

void to_json(ordered_json& j, const std::vector<QelPipelineStatistics>& list) {
    // Starts as an explicit array so that an empty list is written as [] rather than null.
    j = ordered_json::array();
    for (const auto& statistics : list) j.push_back(ordered_json(statistics));
}

namespace {

// Reads the keys in this fixed order with at(), so the first key that is missing or has the wrong
// type is the one named in the exception. get<uint32_t> accepts any number or a boolean: 8.9 gives
// 8 and true gives 1.
template <typename Json> void readHardware(const Json& j, QelPipelineStatisticsHardware& hardware) {
    hardware.operatingSystem = j.at("operatingSystem").template get<std::string>();
    hardware.processorName = j.at("processorName").template get<std::string>();
    hardware.numberOfLogicalCores = j.at("numberOfLogicalCores").template get<uint32_t>();
    hardware.processorArchitecture = j.at("processorArchitecture").template get<std::string>();
    hardware.nvidiaAvailable = j.at("nvidiaAvailable").template get<bool>();
    hardware.availableGPUs = j.at("availableGPUs").template get<std::vector<std::string>>();
}

}  // namespace

// Two overloads so the hardware record can be read from plain or ordered JSON; both use
// readHardware.
void from_json(const nlohmann::json& j, QelPipelineStatisticsHardware& hardware) { readHardware(j, hardware); }
void from_json(const ordered_json& j, QelPipelineStatisticsHardware& hardware) { readHardware(j, hardware); }
