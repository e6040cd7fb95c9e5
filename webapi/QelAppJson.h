// The records the Web API reads and writes, and their JSON form. Objects keep their keys in insertion order
// (ordered_json), so each to_json below fixes the order the host sees. The wire records (these and the statistics
// records) are plain structs at global scope, outside the engine's namespace, with their conversions beside them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Body of POST /pipeline/start; the only record ever read.
struct QelAppPipelineConfig {
    std::string pipelineId;
    std::string pipelineParams;
};

// The identifier a stop or delete request names in its target; never JSON.
struct QelAppPipelineId {
    std::string pipelineId;
};

struct QelAppInfoApp {
    std::string name;
    std::string version;
};

struct QelAppInfoApi {
    std::string name;
    std::string version;
};

struct QelAppSourceNdi {
    std::string name;
    std::string address;
};

// Written as id, application, label, width, height.
struct QelAppSourceWindow {
    std::string id;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string application;
    std::string label;
};

// Written as name, type, module, id, then whichever of idx, width, height, hdr, uid hold a value. Every value is a
// JSON string, the sizes and the HDR flag included.
struct QelAppSourceDevice {
    std::string name;
    std::string type;
    std::string module;
    std::string id;
    std::optional<std::string> uid;
    std::optional<std::string> idx;
    std::optional<std::string> width;
    std::optional<std::string> height;
    std::optional<std::string> hdr;
};

// The key order differs from the member order; the two counters keep the spelling the host reads.
struct QelAppPipelineStatus {
    std::string pipelineId;
    std::string pipelineStatus;
    std::string pipelineParameters;
    std::string pipelineCreationTimestamp;
    std::string pipelineStartTimestamp;
    std::string pipelineStopTimestamp;
    std::string pipelineRunningtime;
    int64_t pipelineErrorCode = 0;
    std::string pipelineErrorString;
    bool pipelineAudioEnabled = false;
    int64_t pipelineRestartAttemps = 0;
    int64_t pipelineSuccessfulAttemps = 0;
    int64_t streamOutputBitrateKbps = 0;
    std::string streamUrl;
    std::string streamStatus;
};

struct QelAppPipelineMetrics {
    std::string pipelineId;
    std::vector<std::string> statistics;
};

void to_json(nlohmann::ordered_json& j, const QelAppInfoApp& info);
void to_json(nlohmann::ordered_json& j, const QelAppInfoApi& info);
void to_json(nlohmann::ordered_json& j, const QelAppSourceNdi& source);
void to_json(nlohmann::ordered_json& j, const QelAppSourceWindow& window);
void to_json(nlohmann::ordered_json& j, const QelAppSourceDevice& device);
void to_json(nlohmann::ordered_json& j, const QelAppPipelineStatus& status);
void to_json(nlohmann::ordered_json& j, const QelAppPipelineMetrics& metrics);

// Both keys required and strings; pipelineId is looked up and checked first. Throws the JSON library's exceptions.
// Bodies are read into the sorted-map form: key order means nothing to a reader, and the insertion-ordered map
// looks every key up linearly, which a body of many keys turns into seconds of work.
void from_json(const nlohmann::json& j, QelAppPipelineConfig& config);
void from_json(const nlohmann::ordered_json& j, QelAppPipelineConfig& config);
