// StravikMultiOutputDeviceHandler: routes the computer's sound through the loop-back device while it is still heard.
// -create stacks the default output and "StravikAudio" into the multi-output device "MultiOutputStravik" and makes
// it the default output; -destroy switches back to a real device and removes it.
//
// The host reads the outcome from the one line printed per outcome; the exit status is always 0.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio-hw/AudioHardware.h"

namespace hw = ovra::audiohw;

namespace {

constexpr const char* kDeviceName = "MultiOutputStravik";
constexpr const char* kLoopbackName = "StravikAudio";
// Both loop-back devices (the visible one and its hidden twin) carry this prefix: neither is a real output.
constexpr std::string_view kLoopbackPrefix = "StravikAudio";

constexpr const char* kAlreadyExists = "⚠️ Already exists";
constexpr const char* kNoDefaultOutput = "❌ No default output";
constexpr const char* kLoopbackNotFound = "❌ StravikAudio not found";
constexpr const char* kCreated = "✅ Created device";
constexpr const char* kSwitched = "✅ Switched output";
constexpr const char* kCreateFailed = "❌ Create failed: ";
constexpr const char* kNothingToDestroy = "⚠️ Nothing to destroy";
constexpr const char* kNoSwitchTarget = "⚠️ Could not find a non-StravikAudio sub-device to switch to";
constexpr const char* kSwitchedTo = "🔄 Switched to: ";
constexpr const char* kSwitchFailed = "⚠️ Failed to switch output";
constexpr const char* kRemoved = "🗑 Removed device";
constexpr const char* kRemoveFailed = "❌ Failed to remove device: ";

void say(const std::string& line) { std::cout << line << '\n'; }

// A list of object ids; statuses are not reported: a failed read leaves fewer (or only zero) ids, which match nothing.
std::vector<hw::ObjectId> readIds(hw::ObjectId object, uint32_t selector) {
    const hw::PropertyAddress address{selector};
    uint32_t size = 0;
    hw::getPropertyDataSize(object, &address, 0, nullptr, &size);
    std::vector<hw::ObjectId> ids(size / sizeof(hw::ObjectId), hw::kUnknownObject);
    uint32_t ioSize = static_cast<uint32_t>(ids.size() * sizeof(hw::ObjectId));
    if (!ids.empty()) hw::getPropertyData(object, &address, 0, nullptr, &ioSize, ids.data());
    return ids;
}

std::vector<hw::ObjectId> getAllDevices() { return readIds(hw::kSystemObject, hw::property::kDevices); }

std::vector<hw::ObjectId> getSubDevices(hw::ObjectId aggregate) {
    return readIds(aggregate, hw::property::kActiveSubDevices);
}

std::optional<std::string> readString(hw::ObjectId device, uint32_t selector) {
    const hw::PropertyAddress address{selector};
    hw::ValueRef ref = nullptr;
    uint32_t size = sizeof ref;
    const hw::Status status = hw::getPropertyData(device, &address, 0, nullptr, &size, &ref);
    const hw::OwnedValue value(ref);
    if (status != hw::status::kOk || !value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> getDeviceName(hw::ObjectId device) { return readString(device, hw::property::kName); }
std::optional<std::string> getDeviceUID(hw::ObjectId device) { return readString(device, hw::property::kDeviceUid); }

// The first device in the system's order whose name is exactly the text; a device whose name cannot be read never
// matches.
std::optional<hw::ObjectId> findDeviceByName(std::string_view name) {
    for (hw::ObjectId id : getAllDevices())
        if (getDeviceName(id) == name) return id;
    return std::nullopt;
}

std::optional<hw::ObjectId> getDefaultOutputDevice() {
    const hw::PropertyAddress address{hw::property::kDefaultOutputDevice};
    hw::ObjectId id = hw::kUnknownObject;
    uint32_t size = sizeof id;
    if (hw::getPropertyData(hw::kSystemObject, &address, 0, nullptr, &size, &id) != hw::status::kOk)
        return std::nullopt;
    return id;
}

bool setDefaultOutputDevice(hw::ObjectId device) {
    const hw::PropertyAddress address{hw::property::kDefaultOutputDevice};
    return hw::setPropertyData(hw::kSystemObject, &address, 0, nullptr, sizeof device, &device) == hw::status::kOk;
}

// A random (version 4) UUID in the platform's text form, so that every device created is a new one to the system.
std::string newUuid() {
    std::random_device random;
    unsigned char b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        const uint32_t r = random();
        for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

void createMultiOutput() {
    if (findDeviceByName(kDeviceName)) {
        say(kAlreadyExists);
        return;
    }
    const auto output = getDefaultOutputDevice();
    const auto outputUid = output ? getDeviceUID(*output) : std::nullopt;
    if (!outputUid) {
        say(kNoDefaultOutput);
        return;
    }
    const auto loopback = findDeviceByName(kLoopbackName);
    const auto loopbackUid = loopback ? getDeviceUID(*loopback) : std::nullopt;
    if (!loopbackUid) {
        say(kLoopbackNotFound);
        return;
    }
    const hw::Value description = {
        {"name", kDeviceName},
        {"uid", newUuid()},
        {"subdevices",
         hw::Value::array({hw::Value::object({{"uid", *outputUid}}), hw::Value::object({{"uid", *loopbackUid}})})},
        {"master", *outputUid},
        {"stacked", 1},
    };
    hw::ObjectId device = hw::kUnknownObject;
    const hw::Status status = hw::createAggregateDevice(&description, &device);
    if (status != hw::status::kOk) {
        say(kCreateFailed + std::to_string(status));
        return;
    }
    say(kCreated);
    if (setDefaultOutputDevice(device)) say(kSwitched);
}

void destroyMultiOutput() {
    const auto device = findDeviceByName(kDeviceName);
    if (!device) {
        say(kNothingToDestroy);
        return;
    }
    if (getDefaultOutputDevice() == device) {
        std::optional<hw::ObjectId> target;
        for (hw::ObjectId id : getSubDevices(*device)) {
            const auto name = getDeviceName(id);
            if (name && !name->starts_with(kLoopbackPrefix)) {
                target = id;
                break;
            }
        }
        if (!target)
            say(kNoSwitchTarget);
        else if (setDefaultOutputDevice(*target))
            say(kSwitchedTo + getDeviceName(*target).value_or("unknown"));
        else
            say(kSwitchFailed);
    }
    const hw::Status status = hw::destroyAggregateDevice(*device);
    if (status == hw::status::kOk)
        say(kRemoved);
    else
        say(kRemoveFailed + std::to_string(status));
}

bool hasArgument(int argc, char** argv, std::string_view wanted) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] == wanted) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (hasArgument(argc, argv, "-create")) {
            createMultiOutput();
        } else if (hasArgument(argc, argv, "-destroy")) {
            destroyMultiOutput();
        } else {
            say("Usage:");
            say("./StravikMultiOutputDeviceHandler -create //Creates a MultiOutput Device, composed of both StravikAudio "
                "and the current active device");
            say("./StravikMultiOutputDeviceHandler -destroy //Destroys the MultiStravikOutput and switch back to "
                "previously active device");
        }
    } catch (const std::exception& e) {
        std::cerr << "StravikMultiOutputDeviceHandler: " << e.what() << '\n';
    }
    return 0;
}
