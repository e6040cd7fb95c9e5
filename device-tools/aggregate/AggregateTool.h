// The family of tools that make an aggregate or multi-output device around the older loop-back device
// "MirelLiveAudio" through the system audio plug-in, and remove it again. Each tool is this code with its own
// configuration; its exit status is the platform status of the operation.
#pragma once

#include "platform/audio-hw/AudioHardware.h"

namespace ovra::devicetools {

struct AggregateToolConfig {
    const char* deviceName;
    const char* deviceUid;  // fixed: a build setting
    bool stacked;           // a multi-output device rather than an aggregate one
    bool setsMaster;        // the default output becomes the clock master
    const char* helpTitle;
    const char* helpCreate;
    const char* helpDestroy;
};

// Status returned when the device an operation needs is not there; nothing is sent to the audio system then.
constexpr audiohw::Status kDeviceMissing = audiohw::status::kBadDevice;

audiohw::Status createDevice(const AggregateToolConfig& config);
audiohw::Status destroyDevice(const AggregateToolConfig& config);

// The process exit status for a platform status: its low byte, but never 0 for a failure.
int exitStatus(audiohw::Status status);

using Operation = audiohw::Status (*)();
int runTool(const AggregateToolConfig& config, int argc, char** argv, Operation create, Operation destroy);

}  // namespace ovra::devicetools
