/*
 * Builds and removes an aggregate or stacked multi-output device through the system audio plug-in,
 * and wraps either operation in a small command-line front end. createDevice finds the plug-in and
 * reads the identifiers of the default output and of the loop-back device. It asks the plug-in to
 * create the device from a name and uid description, then writes the member list, optionally the
 * clock master, and finally makes the new device the default output, running the run loop briefly
 * after each change. destroyDevice finds the device by name and hands its id to the plug-in's
 * destroy property, while runTool dispatches on the first argument and turns statuses into exit
 * codes through exitStatus.
 */
#include "AggregateTool.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

namespace ovra::devicetools {

namespace hw = audiohw;

namespace {

// Only a device with exactly this name becomes the second member; if none has it, createDevice
// stops before anything is created.
constexpr const char* kLoopbackName = "MirelLiveAudio";
// Names are compared as UTF-8 text of at most this many bytes plus the terminator.
constexpr size_t kNameBuffer = 256;
// Seconds the current run loop is run after each change createDevice makes, before the next step
// starts.
constexpr double kSettleSeconds = 0.1;

// Leaves the function with the status of a call that failed.
#define RETURN_IF_FAILED(call)                                                             \
    do {                                                                                   \
        if (const hw::Status status_ = (call); status_ != hw::status::kOk) return status_; \
    } while (0)

// Translates the system plug-in's bundle identifier into its object id through the
// plug-in-for-bundle property and writes the id to *plugIn. The size query and the settable check
// run first only so that their failures stop the lookup. The translation record points at the
// input reference and at *plugIn with their sizes, and ioSize is the size of the record itself.
hw::Status findSystemPlugIn(hw::ObjectId* plugIn) {
    const hw::PropertyAddress address{hw::property::kPlugInForBundleId};
    uint32_t size = 0;
    RETURN_IF_FAILED(hw::getPropertyDataSize(hw::kSystemObject, &address, 0, nullptr, &size));
    bool settable = false;  // only the status counts
    RETURN_IF_FAILED(hw::isPropertySettable(hw::kSystemObject, &address, &settable));
    const hw::Value bundleId = hw::kSystemPlugInBundleId;
    const hw::ValueRef bundleRef = &bundleId;
    hw::ValueTranslation translation{&bundleRef, sizeof bundleRef, plugIn, sizeof *plugIn};
    uint32_t ioSize = sizeof translation;
    return hw::getPropertyData(hw::kSystemObject, &address, 0, nullptr, &ioSize, &translation);
}

// The first device named exactly `name`; *found stays kUnknownObject when there is none. A name that cannot be read
// ends the search with that status; one that is not UTF-8 within the buffer never matches.
hw::Status findDeviceByName(const char* name, hw::ObjectId* found) {
    *found = hw::kUnknownObject;
    const hw::PropertyAddress devices{hw::property::kDevices};
    uint32_t size = 0;
    RETURN_IF_FAILED(hw::getPropertyDataSize(hw::kSystemObject, &devices, 0, nullptr, &size));
    std::vector<hw::ObjectId> ids;
    try {
        // The byte size becomes a count of ids, rounded down; an allocation failure is reported as
        // status -1.
        ids.resize(size / sizeof(hw::ObjectId));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    uint32_t ioSize = static_cast<uint32_t>(ids.size() * sizeof(hw::ObjectId));
    // With no devices the data call is skipped, so ioSize stays 0 and the list stays empty.
    if (!ids.empty())
        RETURN_IF_FAILED(hw::getPropertyData(hw::kSystemObject, &devices, 0, nullptr, &ioSize, ids.data()));
    // The data call may write fewer bytes than were sized, so the list is cut to what was written;
    // if each id takes 4 bytes, 40 bytes sized and 32 written shrink 10 ids to 8.
    ids.resize(ioSize / sizeof(hw::ObjectId));

    const hw::PropertyAddress nameAddress{hw::property::kName};
    for (hw::ObjectId id : ids) {
        hw::ValueRef ref = nullptr;
        uint32_t refSize = sizeof ref;
        const hw::Status status = hw::getPropertyData(id, &nameAddress, 0, nullptr, &refSize, &ref);
        // The returned reference is taken into ownership before the status is checked, so it is
        // released on every path, the early return included.
        const hw::OwnedValue deviceName(ref);
        if (status != hw::status::kOk) return status;
        char text[kNameBuffer];
        if (!hw::copyUtf8(deviceName.get(), text, sizeof text)) continue;
        if (std::strcmp(text, name) == 0) {
            *found = id;
            return hw::status::kOk;
        }
    }
    return hw::status::kOk;
}

// Reads a device's identifier into *uid, which owns whatever reference came back even when the
// read fails; a successful read that yields no string gives kDeviceMissing.
hw::Status readUid(hw::ObjectId device, hw::OwnedValue* uid) {
    const hw::PropertyAddress address{hw::property::kDeviceUid};
    hw::ValueRef ref = nullptr;
    uint32_t size = sizeof ref;
    const hw::Status status = hw::getPropertyData(device, &address, 0, nullptr, &size, &ref);
    uid->reset(ref);
    if (status != hw::status::kOk) return status;
    // A member without an identifier cannot be named in the member list.
    return (*uid && (*uid)->is_string()) ? hw::status::kOk : kDeviceMissing;
}

// Sets one property of object by passing a reference to value as the data, so value must stay
// alive for the call.
hw::Status writeValue(hw::ObjectId object, uint32_t selector, const hw::Value& value) {
    const hw::PropertyAddress address{selector};
    const hw::ValueRef ref = &value;
    return hw::setPropertyData(object, &address, 0, nullptr, sizeof ref, &ref);
}

}  // namespace

hw::Status createDevice(const AggregateToolConfig& config) {
    hw::ObjectId plugIn = hw::kUnknownObject;
    RETURN_IF_FAILED(findSystemPlugIn(&plugIn));

    // The description handed to the plug-in holds only name and uid, plus stacked when configured;
    // the members are written after creation.
    hw::Value description = {{"name", config.deviceName}, {"uid", config.deviceUid}};
    if (config.stacked) description["stacked"] = true;

    const hw::PropertyAddress defaultOutput{hw::property::kDefaultOutputDevice};
    hw::ObjectId output = hw::kUnknownObject;
    uint32_t size = sizeof output;
    // The current default output becomes the first member and, with setsMaster, also the clock
    // master.
    RETURN_IF_FAILED(hw::getPropertyData(hw::kSystemObject, &defaultOutput, 0, nullptr, &size, &output));
    hw::OwnedValue outputUid;
    RETURN_IF_FAILED(readUid(output, &outputUid));

    hw::ObjectId loopback = hw::kUnknownObject;
    RETURN_IF_FAILED(findDeviceByName(kLoopbackName, &loopback));
    if (loopback == hw::kUnknownObject) return kDeviceMissing;  // a member list without it must not be built
    hw::OwnedValue loopbackUid;
    RETURN_IF_FAILED(readUid(loopback, &loopbackUid));

    // Members are ordered with the default output first and the loop-back device second.
    const hw::Value members = hw::Value::array({*outputUid, *loopbackUid});

    const hw::PropertyAddress create{hw::property::kCreateAggregateDevice};
    const hw::ValueRef descriptionRef = &description;
    // The create property is queried with the description as qualifier; the size query only has to
    // succeed, and size is then reset so the data call can return the new device's id.
    RETURN_IF_FAILED(hw::getPropertyDataSize(plugIn, &create, sizeof descriptionRef, &descriptionRef, &size));
    hw::ObjectId device = hw::kUnknownObject;
    size = sizeof device;
    RETURN_IF_FAILED(hw::getPropertyData(plugIn, &create, sizeof descriptionRef, &descriptionRef, &size, &device));
    hw::runLoopRunFor(kSettleSeconds);

    // A failure from here on leaves the new device in place.
    RETURN_IF_FAILED(writeValue(device, hw::property::kFullSubDevices, members));
    hw::runLoopRunFor(kSettleSeconds);
    if (config.setsMaster) {
        // The master is named by the output's identifier, the same value that heads the member
        // list.
        RETURN_IF_FAILED(writeValue(device, hw::property::kMasterSubDevice, *outputUid));
        hw::runLoopRunFor(kSettleSeconds);
    }
    // The new device is made the default output only after its members (and master) are in place.
    RETURN_IF_FAILED(hw::setPropertyData(hw::kSystemObject, &defaultOutput, 0, nullptr, sizeof device, &device));
    hw::runLoopRunFor(kSettleSeconds);
    return hw::status::kOk;
}

hw::Status destroyDevice(const AggregateToolConfig& config) {
    hw::ObjectId device = hw::kUnknownObject;
    RETURN_IF_FAILED(findDeviceByName(config.deviceName, &device));
    if (device == hw::kUnknownObject) return kDeviceMissing;
    hw::ObjectId plugIn = hw::kUnknownObject;
    RETURN_IF_FAILED(findSystemPlugIn(&plugIn));
    // The audio system chooses the new default output when the device disappears.
    const hw::PropertyAddress destroy{hw::property::kDestroyAggregateDevice};
    uint32_t size = 0;
    // As in creation, the size query only has to succeed; the device's id then goes to the plug-in
    // in the data buffer.
    RETURN_IF_FAILED(hw::getPropertyDataSize(plugIn, &destroy, 0, nullptr, &size));
    size = sizeof device;
    return hw::getPropertyData(plugIn, &destroy, 0, nullptr, &size, &device);
}

int exitStatus(hw::Status status) {
    if (status == hw::status::kOk) return 0;
    // For example, status 0x1F5 gives 0xF5 = 245, status -50 (0xFFFFFFCE as unsigned) gives 206,
    // and 0x12345600 has low byte 0 and so gives 1.
    const int low = static_cast<int>(static_cast<uint32_t>(status) & 0xFF);
    return low != 0 ? low : 1;
}

// Only argv[1] is examined and later arguments are ignored. Help and an unrecognized option return
// 0, a missing option returns 1, and a std::exception thrown by either operation is printed on
// standard error with exit status 1.
int runTool(const AggregateToolConfig& config, int argc, char** argv, Operation create, Operation destroy) {
    if (argc < 2) {
        std::cout << "No parameter used, try -h or -help for help\n";
        return 1;
    }
    const std::string_view option = argv[1];
    if (option == "-h" || option == "-help") {
        std::cout << config.helpTitle << '\n'
                  << "Options:\n"
                  << config.helpCreate << '\n'
                  << '\n'
                  << config.helpDestroy << '\n';
        return 0;
    }
    try {
        if (option == "-create") return exitStatus(create());
        if (option == "-destroy") return exitStatus(destroy());
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    std::cout << "Unknown usage\n"
              << "Use -h or -help for more detailed usage, or"
              << "Options:\n"
              << "-create     Create the thing\n"
              << "-destroy    Destroy the thing\n";
    return 0;
}

}  // namespace ovra::devicetools
