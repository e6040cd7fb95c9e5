// Input devices the engine can capture from.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::qel {

class cDeviceLister {
public:
    virtual ~cDeviceLister() = default;

    // The input channel count of the audio device whose id is the given decimal text (leading blanks allowed,
    // anything after the number ignored); 0 when the text is no number or the device has no input.
    static unsigned probeDeviceChannels(const std::string& deviceId);

    // The id of the first of the system's audio devices (at most 64 are read) whose name is exactly the given one;
    // 0xFFFFFFFF when there is none.
    static uint32_t getAudioDeviceID(const char* deviceName);
};

}  // namespace ovra::qel
