// The statistics report of GET /statistics: one record per pipeline, written as the pair [id, {...}], together with
// the host's hardware description, which is read once from the host-description text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The pipeline's health flags, each one the engine's text passed through unchanged.
struct QelPipelineStatisticsStatus {
    std::string status;
    std::string avDrift;
    std::string framerateUnderrun;
    std::string videoEncoderTooSlow;
    std::string bufferQueueOverflowing;
    std::string networkTooSlow;
};

// Running times of video capture, encoding and encoder output, as text such as 0:00:10.00.
struct QelPipelineStatisticsRunningTimeVideo {
    std::string capture;
    std::string encoding;
    std::string encodingOut;
};

struct QelPipelineStatisticsRunningTimeAudio {
    std::string capture;
    std::string encoding;
    std::string encodingOut;
};

// avDrift here is a running-time text such as -0:00:00.02, separate from the status flag of the
// same name.
struct QelPipelineStatisticsRunningTime {
    std::string pipeline;
    QelPipelineStatisticsRunningTimeVideo video;
    QelPipelineStatisticsRunningTimeAudio audio;
    std::string avDrift;
};

// Resolutions are text such as (320 x 240); videoCodecImplementation is implementation/codec.
struct QelPipelineStatisticsVideo {
    std::string videoCapture;
    std::string videoInResolution;
    std::string videoEncoding;
    std::string videoOutResolution;
    std::string videoCodecImplementation;
};

// Has one field, which makePipelineStatistics fills with N.A.
struct QelPipelineStatisticsAudio {
    std::string audioCapture;
};

// Both values are text; totalKbytes stays empty for a fake target.
struct QelPipelineStatisticsStreaming {
    std::string totalKbytes;
    std::string bitrateKbps;
};

// Queue fill levels as text, for example 1/3 buffers.
struct QelPipelineStatisticsQueuesVideo {
    std::string buffersCaptureOut;
    std::string buffersEncodingOut;
};

struct QelPipelineStatisticsQueuesAudio {
    std::string buffersCaptureOut;
    std::string buffersEncodingOut;
};

struct QelPipelineStatisticsQueues {
    QelPipelineStatisticsQueuesVideo video;
    QelPipelineStatisticsQueuesAudio audio;
};

// Frame counts as decimal text; only video has a duplicated count.
struct QelPipelineStatisticsRateVideo {
    std::string in;
    std::string out;
    std::string dropped;
    std::string duplicated;
};

struct QelPipelineStatisticsRateAudio {
    std::string in;
    std::string out;
    std::string dropped;
};

struct QelPipelineStatisticsRate {
    QelPipelineStatisticsRateVideo video;
    QelPipelineStatisticsRateAudio audio;
};

// The only record that is read as well as written. Its defaults of 0, false and empty values are
// written as they are when a report has no host description.
struct QelPipelineStatisticsHardware {
    std::string operatingSystem;
    std::string processorName;
    uint32_t numberOfLogicalCores = 0;
    std::string processorArchitecture;
    bool nvidiaAvailable = false;
    std::vector<std::string> availableGPUs;
};

// The three counts are written as JSON numbers, unlike most of the report; makePipelineStatistics
// sets roomId to N.A.
struct QelPipelineStatisticsPluginConfig {
    std::string pluginVersion;
    std::string protocol;
    std::string url;
    std::string roomId;
    uint32_t framerateNum = 0;
    uint32_t framerateDenom = 0;
    uint32_t bitrateKbps = 0;
};

// The JSON object puts queues and rate before streaming, unlike the member order.
struct QelPipelineStatistics {
    // Written as the first element of the [id, {...}] pair, not as a key inside the object.
    std::string id;
    QelPipelineStatisticsStatus status;
    QelPipelineStatisticsRunningTime runningtime;
    QelPipelineStatisticsVideo video;
    QelPipelineStatisticsAudio audio;
    QelPipelineStatisticsStreaming streaming;
    QelPipelineStatisticsQueues queues;
    QelPipelineStatisticsRate rate;
    QelPipelineStatisticsHardware hardware;
    QelPipelineStatisticsPluginConfig pluginConfig;
};

// The writers target ordered_json so that each object keeps the key order its overload inserts.
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsStatus& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsRunningTimeVideo& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsRunningTimeAudio& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsRunningTime& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsVideo& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsAudio& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsStreaming& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsQueuesVideo& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsQueuesAudio& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsQueues& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsRateVideo& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsRateAudio& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsRate& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsHardware& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatisticsPluginConfig& part);
void to_json(nlohmann::ordered_json& j, const QelPipelineStatistics& statistics);
// An empty list is written as [].
void to_json(nlohmann::ordered_json& j, const std::vector<QelPipelineStatistics>& list);

// All six keys required, read in the order operatingSystem, processorName, numberOfLogicalCores (any number, or a
// boolean), processorArchitecture, nvidiaAvailable (boolean), availableGPUs (array of strings). Throws the JSON
// library's exceptions.
void from_json(const nlohmann::json& j, QelPipelineStatisticsHardware& hardware);
// Reads the same way as the overload above, for insertion-ordered JSON.
void from_json(const nlohmann::ordered_json& j, QelPipelineStatisticsHardware& hardware);
