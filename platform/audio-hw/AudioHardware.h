// The audio hardware layer as the device tools call it: properties of audio objects read, written and sized through
// property addresses, aggregate devices created from a description and destroyed, and a short run-loop wait.
//
// On this machine the calls are served by the simulated platform's audio section. When STRAVIK_SIM_PLATFORM names a
// file, each call is one change of that file made under its lock, so a device created by one process is seen by the
// next; otherwise the calls change the in-process model only.
//
// Platform objects (strings, numbers, booleans, arrays, dictionaries) are `Value`s and cross the interface as
// 8-byte references (`ValueRef`) inside property data. A value read from a property belongs to the caller, who
// hands it back with releaseValue; a value written is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

namespace ovra::audiohw {

using ObjectId = uint32_t;
using Status = int32_t;

// The 32-bit value of four ASCII characters, the first in the most significant byte.
constexpr uint32_t fourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
}

struct PropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = fourCC("glob");
    uint32_t element = 0;
};

constexpr ObjectId kUnknownObject = 0;
constexpr ObjectId kSystemObject = 1;

namespace property {
// System object
constexpr uint32_t kDevices = fourCC("dev#");              // ObjectId[]
constexpr uint32_t kDefaultOutputDevice = fourCC("dOut");  // ObjectId; settable
constexpr uint32_t kPlugInForBundleId = fourCC("pibi");    // ValueTranslation: bundle id string -> plug-in ObjectId
// System audio plug-in
constexpr uint32_t kCreateAggregateDevice = fourCC("cagg");   // qualifier: description dictionary; value: new ObjectId
constexpr uint32_t kDestroyAggregateDevice = fourCC("dagg");  // value: ObjectId of the device to destroy
// Devices
constexpr uint32_t kName = fourCC("lnam");              // string
constexpr uint32_t kDeviceUid = fourCC("uid ");         // string
constexpr uint32_t kActiveSubDevices = fourCC("agrp");  // ObjectId[] (aggregate devices)
constexpr uint32_t kFullSubDevices = fourCC("grup");    // array of uid strings; settable (aggregate devices)
constexpr uint32_t kMasterSubDevice = fourCC("amst");   // uid string; settable (aggregate devices)
}  // namespace property

namespace status {
constexpr Status kOk = 0;
constexpr Status kUnknownProperty = static_cast<Status>(fourCC("who?"));  // selector the object does not have
constexpr Status kBadObject = static_cast<Status>(fourCC("!obj"));        // no such object
constexpr Status kBadSize = static_cast<Status>(fourCC("!siz"));          // data or qualifier size wrong
constexpr Status kIllegal = static_cast<Status>(fourCC("nope"));          // null pointer or refused request
constexpr Status kBadDevice = static_cast<Status>(fourCC("!dev"));        // device missing or unfit for the request
constexpr Status kBadData = static_cast<Status>(fourCC("!dat"));          // a value of the wrong kind
constexpr Status kUnspecified = static_cast<Status>(fourCC("what"));      // the hardware could not be reached
}  // namespace status

// The bundle identifier of the system audio plug-in, translated through kPlugInForBundleId.
inline constexpr const char* kSystemPlugInBundleId = "com.apple.audio.CoreAudio";

using Value = nlohmann::json;
using ValueRef = const Value*;

struct ValueRelease {
    void operator()(const Value* v) const;
};
// A value read from a property, released when it goes out of scope.
using OwnedValue = std::unique_ptr<const Value, ValueRelease>;

// Read with kPlugInForBundleId: input and output are given by the caller with their sizes.
struct ValueTranslation {
    const void* input = nullptr;
    uint32_t inputSize = 0;
    void* output = nullptr;
    uint32_t outputSize = 0;
};

Status getPropertyDataSize(ObjectId object, const PropertyAddress* address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t* outSize);
// ioSize: the size of data on entry, the number of bytes written on return. Lists are cut to the whole items that fit.
Status getPropertyData(ObjectId object, const PropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t* ioSize, void* data);
Status setPropertyData(ObjectId object, const PropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t size, const void* data);
Status isPropertySettable(ObjectId object, const PropertyAddress* address, bool* outSettable);

// The description dictionary: "name", "uid" (required, unique among devices), "subdevices" (an array of {"uid"}),
// "master" (a uid) and "stacked" (1 or true: a multi-output device).
Status createAggregateDevice(ValueRef description, ObjectId* outDevice);
Status destroyAggregateDevice(ObjectId device);

void releaseValue(ValueRef value);

// Copies a string value as UTF-8 with its terminator. False when it is not a string, not valid UTF-8, or does not
// fit into size bytes; the buffer then holds an empty string (when size > 0).
bool copyUtf8(ValueRef value, char* buffer, size_t size);

// Runs the current thread's run loop for the given time; the simulated hardware sends no notifications, so it waits.
void runLoopRunFor(double seconds);

}  // namespace ovra::audiohw
