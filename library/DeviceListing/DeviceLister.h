// Input devices the engine can capture from.
#pragma once

#include <string>

namespace ovra::qel {

class cDeviceLister {
public:
    virtual ~cDeviceLister() = default;

    // The input channel count of the audio device whose id is the given decimal text (leading blanks allowed,
    // anything after the number ignored); 0 when the text is no number or the device has no input.
    static unsigned probeDeviceChannels(const std::string& deviceId);
};

}  // namespace ovra::qel
