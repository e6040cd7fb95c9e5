#include "DeviceListing/DeviceLister.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/sim/SimPlatform.h"

namespace ovra::qel {

unsigned cDeviceLister::probeDeviceChannels(const std::string& deviceId) {
    size_t i = 0;
    while (i < deviceId.size() && std::isspace(static_cast<unsigned char>(deviceId[i]))) ++i;
    if (i == deviceId.size() || !std::isdigit(static_cast<unsigned char>(deviceId[i]))) return 0;
    uint64_t id = 0;
    for (; i < deviceId.size() && std::isdigit(static_cast<unsigned char>(deviceId[i])); ++i) {
        id = id * 10 + static_cast<unsigned>(deviceId[i] - '0');
        if (id > UINT32_MAX) return 0;  // no device has such an id
    }
    const auto model = sim::current();
    const sim::AudioDevice* device = model->findAudioDevice(static_cast<uint32_t>(id));
    if (!device) return 0;
    const int total = device->inputTotal();
    return total > 0 ? static_cast<unsigned>(total) : 0;
}

uint32_t cDeviceLister::getAudioDeviceID(const char* deviceName) {
    constexpr size_t kMaxDevices = 64;
    if (!deviceName) return 0xFFFFFFFFu;
    const auto model = sim::current();
    const size_t count = std::min(model->audioDevices.size(), kMaxDevices);
    for (size_t i = 0; i < count; ++i)
        if (model->audioDevices[i].name == deviceName) return model->audioDevices[i].id;
    return 0xFFFFFFFFu;
}

}  // namespace ovra::qel
