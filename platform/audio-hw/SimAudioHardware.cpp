// The audio hardware served by the simulated platform's audio section: devices, the default output, aggregate
// devices created and destroyed, the fault knob and the call log of the model.

#include "AudioHardware.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/sim/SimPlatform.h"

namespace ovra::audiohw {

namespace {

using sim::AudioDevice;
using sim::Model;

// The system audio plug-in, the object that creates and destroys aggregate devices.
constexpr ObjectId kSystemPlugIn = 2;
// The call log keeps the latest calls only, so that a model file in long use does not grow without end.
constexpr size_t kCallLogLimit = 1000;

// The kinds of call that go into the call log and are matched against faults. callName turns each
// into the word that both the log line and a fault's call field use.
enum class Call { Size, Get, Set, Settable, Create, Destroy };

// The trailing "?" is reached only for a value outside the enum.
const char* callName(Call call) {
    switch (call) {
        case Call::Size: return "size";
        case Call::Get: return "get";
        case Call::Set: return "set";
        case Call::Settable: return "settable";
        case Call::Create: return "create";
        case Call::Destroy: return "destroy";
    }
    return "?";
}

// Renders a four-byte selector as four characters, highest byte first, so a selector whose top
// byte is the code of 'a' gives text starting with 'a'. The same text goes into the log and is
// compared with a fault's selector.
std::string selectorText(uint32_t selector) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((selector >> (24 - 8 * i)) & 0xFF);
    return s;
}

// These are the two kinds made of other devices. Only they can be destroyed, and only they have
// the sub-device properties.
bool isAggregate(const AudioDevice& d) { return d.kind == "aggregate" || d.kind == "multi-output"; }

// Linear search by id. The pointer points into m.audioDevices, so any push_back or erase on that
// vector can leave it dangling.
AudioDevice* findDevice(Model& m, ObjectId id) {
    for (auto& d : m.audioDevices)
        if (d.id == id) return &d;
    return nullptr;
}

// The first match wins. create refuses a uid that is already present, so created devices keep uids
// unique.
const AudioDevice* findDeviceByUid(const Model& m, const std::string& uid) {
    for (const auto& d : m.audioDevices)
        if (d.uid == uid) return &d;
    return nullptr;
}

// Logs the call and answers the status of a fault that matches it (0: none).
Status enter(Model& m, Call call, ObjectId object, uint32_t selector) {
    // Log lines take three forms: "create" alone, "destroy 7", or "get 7 'abcd'" for property
    // calls. Create names no object, and neither create nor destroy has a selector.
    std::string line = callName(call);
    if (call != Call::Create) line += " " + std::to_string(object);
    if (call != Call::Create && call != Call::Destroy) line += " '" + selectorText(selector) + "'";
    m.audioCalls.push_back(std::move(line));
    // Trims from the front so that only the newest kCallLogLimit lines stay; at 1001 lines the
    // oldest one is dropped.
    if (m.audioCalls.size() > kCallLogLimit)
        m.audioCalls.erase(m.audioCalls.begin(), m.audioCalls.end() - static_cast<std::ptrdiff_t>(kCallLogLimit));
    // Faults are tried in order and the first match wins. An empty selector or an object of 0
    // matches any value, so a fault that gives only the call "get" fails every get. The call is
    // logged even when a fault then fails it.
    for (const auto& f : m.audioFaults) {
        if (f.call != callName(call)) continue;
        if (!f.selector.empty() && f.selector != selectorText(selector)) continue;
        if (f.object != 0 && f.object != object) continue;
        return f.status;
    }
    return status::kOk;
}

// Runs one call as one change of the model: under the file's lock when the model lives in a file.
Status transact(const std::function<Status(Model&)>& call) {
    // Stays kOk unless the change runs; the change hands call's status out through this captured
    // reference.
    Status result = status::kOk;
    const auto change = [&](Model& m) { result = call(m); };
    try {
        // When the variable names a file, the model is loaded from that file and written back to
        // it under the file's lock; otherwise the in-process model is changed.
        const char* path = std::getenv("STRAVIK_SIM_PLATFORM");
        if (path && *path)
            sim::updateFile(path, change);
        else
            sim::update(change);
    } catch (const std::exception& e) {
        // Said once: every later call meets the same broken file.
        static std::atomic<bool> told{false};
        // exchange returns the previous value, so only the first failure prints, even across
        // threads.
        if (!told.exchange(true)) std::fprintf(stderr, "audio hardware: %s\n", e.what());
        // Any exception from loading or saving the model becomes kUnspecified, and the call's own
        // result is dropped.
        return status::kUnspecified;
    }
    return result;
}

// The property's value is a list of object ids: as many whole ids as fit are written.
Status answerIds(const std::vector<ObjectId>& ids, uint32_t* ioSize, void* data) {
    // A short buffer is not an error. With 3 ids, 4-byte ids and an ioSize of 10, n is 2 and
    // ioSize comes back as 8.
    const size_t n = std::min<size_t>(ids.size(), *ioSize / sizeof(ObjectId));
    if (n) std::memcpy(data, ids.data(), n * sizeof(ObjectId));
    *ioSize = static_cast<uint32_t>(n * sizeof(ObjectId));
    return status::kOk;
}

// Unlike answerIds, a buffer too small for one id fails with kBadSize. A larger buffer gets ioSize
// shrunk to one id.
Status answerId(ObjectId id, uint32_t* ioSize, void* data) {
    if (*ioSize < sizeof(ObjectId)) return status::kBadSize;
    std::memcpy(data, &id, sizeof id);
    *ioSize = sizeof id;
    return status::kOk;
}

// Writes a pointer to a newly allocated Value into data; the caller owns it and frees it with
// releaseValue. The size check comes first, so nothing is allocated when the answer is kBadSize.
Status answerValue(Value value, uint32_t* ioSize, void* data) {
    if (*ioSize < sizeof(ValueRef)) return status::kBadSize;
    ValueRef v = new Value(std::move(value));
    std::memcpy(data, &v, sizeof v);
    *ioSize = sizeof v;
    return status::kOk;
}

// The value behind an 8-byte reference given as data or qualifier; null when the size is wrong.
ValueRef referenced(uint32_t size, const void* data) {
    // data holds the pointer itself, not the value, so the pointer's bytes are copied out; the
    // Value stays the caller's.
    if (size != sizeof(ValueRef) || !data) return nullptr;
    ValueRef v = nullptr;
    std::memcpy(&v, data, sizeof v);
    return v;
}

std::vector<ObjectId> deviceIds(const Model& m) {
    std::vector<ObjectId> ids;
    for (const auto& d : m.audioDevices) ids.push_back(d.id);
    return ids;
}

// Only uids that currently name a device in the model are listed. A uid with no device is skipped
// here but stays in subdevices.
std::vector<ObjectId> activeSubDevices(const Model& m, const AudioDevice& d) {
    std::vector<ObjectId> ids;
    for (const auto& uid : d.subdevices)
        if (const AudioDevice* member = findDeviceByUid(m, uid)) ids.push_back(member->id);
    return ids;
}

// A multi-output device plays through its clock master's outputs; an aggregate device offers all its members'
// inputs and outputs.
void applyMembers(const Model& m, AudioDevice& d) {
    // Channels are rebuilt from scratch on each call, so calling again after the members change
    // leaves no stale channels.
    d.inputChannels.clear();
    d.outputChannels.clear();
    // A master uid that names no device counts as no master, and the first member found then takes
    // its place.
    const AudioDevice* master = d.master.empty() ? nullptr : findDeviceByUid(m, d.master);
    for (const auto& uid : d.subdevices) {
        const AudioDevice* member = findDeviceByUid(m, uid);
        // A member that is the device itself is skipped, so a device never folds in its own
        // channels.
        if (!member || member->id == d.id) continue;
        if (!master) master = member;
        // Only an aggregate gathers channels from all its members, in subdevice order; a
        // multi-output device takes outputs from its master alone, below.
        if (d.kind == "aggregate") {
            d.inputChannels.insert(d.inputChannels.end(), member->inputChannels.begin(), member->inputChannels.end());
            d.outputChannels.insert(d.outputChannels.end(), member->outputChannels.begin(),
                                    member->outputChannels.end());
        }
    }
    // With neither a member nor a master, sampleRate keeps its old value and a multi-output device
    // ends up with no channels.
    if (master) {
        d.sampleRate = master->sampleRate;
        if (d.kind == "multi-output") d.outputChannels = master->outputChannels;
    }
}

// The new id is above the plug-in's id, above the stored counter and above every existing device
// id, so a stale counter in a loaded model cannot reuse an id. For example, a counter of 5 with
// devices 3 and 9 gives 10 and leaves the counter at 11.
ObjectId nextDeviceId(Model& m) {
    ObjectId id = std::max(m.nextAudioDeviceId, kSystemPlugIn + 1);
    for (const auto& d : m.audioDevices) id = std::max(id, d.id + 1);
    m.nextAudioDeviceId = id + 1;
    return id;
}

Status create(Model& m, ValueRef description, ObjectId* outDevice) {
    // A null description, a description that is not an object, or a null out pointer is kIllegal.
    if (!description || !outDevice || !description->is_object()) return status::kIllegal;
    AudioDevice d;
    d.kind = "aggregate";
    // Any unknown key, or a known key of the wrong type, rejects the whole description and adds
    // nothing to the model.
    for (const auto& [key, v] : description->items()) {
        if (key == "name" && v.is_string()) {
            d.name = v.get<std::string>();
        } else if (key == "uid" && v.is_string()) {
            d.uid = v.get<std::string>();
        } else if (key == "master" && v.is_string()) {
            d.master = v.get<std::string>();
        } else if (key == "stacked" && (v.is_boolean() || v.is_number_integer())) {
            // true or any nonzero integer makes a multi-output device; false or 0 makes an
            // aggregate.
            d.kind = (v.is_boolean() ? v.get<bool>() : v.get<int64_t>() != 0) ? "multi-output" : "aggregate";
        } else if (key == "subdevices" && v.is_array()) {
            for (const auto& member : v) {
                // Each member must be an object with a string uid; its other fields are ignored.
                if (!member.is_object() || !member.contains("uid") || !member["uid"].is_string())
                    return status::kIllegal;
                d.subdevices.push_back(member["uid"].get<std::string>());
            }
        } else {
            return status::kIllegal;
        }
    }
    // A uid is required and must be new to the model. This check runs before nextDeviceId, so a
    // rejected description does not advance the counter.
    if (d.uid.empty() || findDeviceByUid(m, d.uid)) return status::kIllegal;
    // The id is set before applyMembers so that its self-membership check compares against the
    // real id.
    d.id = nextDeviceId(m);
    applyMembers(m, d);
    // d has been moved from, so the id is read back from the vector's last element.
    m.audioDevices.push_back(std::move(d));
    *outDevice = m.audioDevices.back().id;
    return status::kOk;
}

// The first visible device of the wanted direction that is not itself made of other devices.
ObjectId chooseDefault(const Model& m, bool output) {
    // Returns kUnknownObject when no visible plain device has channels in that direction.
    for (const auto& d : m.audioDevices)
        if (!d.hidden && !isAggregate(d) && (output ? d.outputTotal() : d.inputTotal()) > 0) return d.id;
    return kUnknownObject;
}

Status destroy(Model& m, ObjectId id) {
    const auto it = std::find_if(m.audioDevices.begin(), m.audioDevices.end(),
                                 [&](const AudioDevice& d) { return d.id == id; });
    // An unknown id is kBadObject and a plain device is kBadDevice, so only aggregate and
    // multi-output devices can be removed.
    if (it == m.audioDevices.end()) return status::kBadObject;
    if (!isAggregate(*it)) return status::kBadDevice;
    m.audioDevices.erase(it);
    // The default is chosen again only when it pointed at the removed device. The erase comes
    // first, so chooseDefault cannot pick that device.
    if (m.defaultOutputDevice == id) m.defaultOutputDevice = chooseDefault(m, true);
    if (m.defaultInputDevice == id) m.defaultInputDevice = chooseDefault(m, false);
    return status::kOk;
}

enum class Kind { None, System, PlugIn, Device, Aggregate };

// The fixed ids of the system object and the plug-in are checked before devices; nextDeviceId
// keeps device ids above the plug-in's.
Kind kindOf(Model& m, ObjectId object) {
    if (object == kSystemObject) return Kind::System;
    if (object == kSystemPlugIn) return Kind::PlugIn;
    const AudioDevice* d = findDevice(m, object);
    if (!d) return Kind::None;
    return isAggregate(*d) ? Kind::Aggregate : Kind::Device;
}

bool isDevice(Kind k) { return k == Kind::Device || k == Kind::Aggregate; }

// Whether the object has the property, and whether it can be written.
Status lookUp(Model& m, ObjectId object, uint32_t selector, bool* settable) {
    // An unknown object fails with kBadObject before the selector is looked at. A known object
    // without the selector gets kUnknownProperty.
    const Kind k = kindOf(m, object);
    if (k == Kind::None) return status::kBadObject;
    using namespace property;
    bool has = false;
    *settable = false;
    switch (selector) {
        case kDevices:
        case kPlugInForBundleId: has = k == Kind::System; break;
        // A chained assignment: on the system object the default output both exists and can be
        // written; elsewhere both stay false.
        case kDefaultOutputDevice: has = *settable = k == Kind::System; break;
        case kCreateAggregateDevice:
        case kDestroyAggregateDevice: has = k == Kind::PlugIn; break;
        case kName:
        case kDeviceUid: has = isDevice(k); break;
        case kActiveSubDevices: has = k == Kind::Aggregate; break;
        case kFullSubDevices:
        // The sub-device list and the master can be read and written only on aggregate or
        // multi-output devices.
        case kMasterSubDevice: has = *settable = k == Kind::Aggregate; break;
        default: break;
    }
    return has ? status::kOk : status::kUnknownProperty;
}

// The first steps of every property call: the arguments, the call log, a fault, the property itself.
Status begin(Model& m, Call call, ObjectId object, const PropertyAddress* address, bool* settable) {
    // A null address fails before anything is logged.
    if (!address) return status::kIllegal;
    // A matching fault ends the call once it is logged, before the object is checked, so a fault
    // can target an object that does not exist.
    if (Status s = enter(m, call, object, address->selector)) return s;
    return lookUp(m, object, address->selector, settable);
}

Status translateBundleId(uint32_t* ioSize, void* data) {
    // data carries a ValueTranslation; the answer goes through its output pointer, not into data.
    if (*ioSize != sizeof(ValueTranslation)) return status::kBadSize;
    ValueTranslation t;
    std::memcpy(&t, data, sizeof t);
    if (t.inputSize != sizeof(ValueRef) || t.outputSize != sizeof(ObjectId) || !t.output) return status::kBadSize;
    ValueRef bundle = referenced(t.inputSize, t.input);
    if (!bundle) return status::kIllegal;
    // Only a string equal to the system plug-in's bundle id maps to the plug-in; anything else
    // answers kUnknownObject with kOk.
    const ObjectId plugIn = (bundle->is_string() && *bundle == kSystemPlugInBundleId) ? kSystemPlugIn : kUnknownObject;
    std::memcpy(t.output, &plugIn, sizeof plugIn);
    return status::kOk;
}

}  // namespace

// Reports the bytes getPropertyData expects. Id lists grow with their count, single ids are one
// ObjectId, and value properties are one ValueRef pointer.
Status getPropertyDataSize(ObjectId object, const PropertyAddress* address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t* outSize) {
    return transact([&](Model& m) -> Status {
        bool settable = false;
        if (Status s = begin(m, Call::Size, object, address, &settable)) return s;
        // Checked after begin, so the call is logged and looked up even when outSize is null.
        if (!outSize) return status::kIllegal;
        using namespace property;
        switch (address->selector) {
            case kDevices: *outSize = static_cast<uint32_t>(m.audioDevices.size() * sizeof(ObjectId)); break;
            case kActiveSubDevices:
                *outSize = static_cast<uint32_t>(activeSubDevices(m, *findDevice(m, object)).size() * sizeof(ObjectId));
                break;
            case kPlugInForBundleId: *outSize = sizeof(ValueTranslation); break;
            case kDefaultOutputDevice:
            case kCreateAggregateDevice:
            case kDestroyAggregateDevice: *outSize = sizeof(ObjectId); break;
            // Reached for kName, kDeviceUid, kFullSubDevices and kMasterSubDevice, whose values
            // are handed out by reference.
            default: *outSize = sizeof(ValueRef); break;  // strings and lists of strings
        }
        return status::kOk;
    });
}

// Creation and destruction also run through this read: the description comes in the qualifier, or
// the id comes in data. Every string or list answer is a new Value that the caller must release.
Status getPropertyData(ObjectId object, const PropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t* ioSize, void* data) {
    return transact([&](Model& m) -> Status {
        bool settable = false;
        if (Status s = begin(m, Call::Get, object, address, &settable)) return s;
        if (!ioSize || !data) return status::kIllegal;
        using namespace property;
        switch (address->selector) {
            case kDevices: return answerIds(deviceIds(m), ioSize, data);
            case kActiveSubDevices: return answerIds(activeSubDevices(m, *findDevice(m, object)), ioSize, data);
            case kDefaultOutputDevice: return answerId(m.defaultOutputDevice, ioSize, data);
            case kPlugInForBundleId: return translateBundleId(ioSize, data);
            // lookUp accepts these selectors only on devices, so findDevice is not null.
            case kName: return answerValue(findDevice(m, object)->name, ioSize, data);
            case kDeviceUid: return answerValue(findDevice(m, object)->uid, ioSize, data);
            case kFullSubDevices: return answerValue(findDevice(m, object)->subdevices, ioSize, data);
            case kMasterSubDevice: return answerValue(findDevice(m, object)->master, ioSize, data);
            case kCreateAggregateDevice: {
                // Checked before create so that answerId cannot fail after a device has already
                // been added.
                if (*ioSize < sizeof(ObjectId)) return status::kBadSize;
                ValueRef description = referenced(qualifierSize, qualifier);
                // A missing or wrongly sized qualifier answers kBadSize rather than kIllegal.
                if (!description) return status::kBadSize;
                ObjectId id = kUnknownObject;
                if (Status s = create(m, description, &id)) return s;
                return answerId(id, ioSize, data);
            }
            case kDestroyAggregateDevice: {
                // Needs exactly one id in data, which names the device to remove; nothing is
                // written back.
                if (*ioSize != sizeof(ObjectId)) return status::kBadSize;
                ObjectId id = kUnknownObject;
                std::memcpy(&id, data, sizeof id);
                return destroy(m, id);
            }
        }
        return status::kUnknownProperty;
    });
}

// Three writes are accepted: the default output on the system object, and the sub-device list or
// the master on an aggregate-kind device. The last two recompute the device's channels and rate.
Status setPropertyData(ObjectId object, const PropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t size, const void* data) {
    return transact([&](Model& m) -> Status {
        bool settable = false;
        if (Status s = begin(m, Call::Set, object, address, &settable)) return s;
        // A property that exists but cannot be written also answers kUnknownProperty.
        if (!settable) return status::kUnknownProperty;
        if (!data) return status::kIllegal;
        using namespace property;
        // The default output takes a raw id. Any device with an output channel qualifies,
        // including hidden and aggregate ones, which chooseDefault would skip.
        if (address->selector == kDefaultOutputDevice) {
            if (size != sizeof(ObjectId)) return status::kBadSize;
            ObjectId id = kUnknownObject;
            std::memcpy(&id, data, sizeof id);
            const AudioDevice* d = findDevice(m, id);
            if (!d || d->outputTotal() <= 0) return status::kBadDevice;
            m.defaultOutputDevice = id;
            return status::kOk;
        }
        // The list or the master comes as a pointer to a Value, which stays the caller's.
        ValueRef v = referenced(size, data);
        if (!v) return status::kBadSize;
        // lookUp accepted the object as an aggregate-kind device, so this reference holds for the
        // rest of the transaction.
        AudioDevice& d = *findDevice(m, object);
        if (address->selector == kFullSubDevices) {
            if (!v->is_array()) return status::kBadData;
            std::vector<std::string> uids;
            // A non-string anywhere rejects the whole list, and the old subdevices are left
            // untouched because they are replaced only after all entries are read.
            for (const auto& uid : *v) {
                if (!uid.is_string()) return status::kBadData;
                uids.push_back(uid.get<std::string>());
            }
            d.subdevices = std::move(uids);
        } else {  // kMasterSubDevice
            if (!v->is_string()) return status::kBadData;
            // Stored as given, even when it names no device; applyMembers then falls back to the
            // first member.
            d.master = v->get<std::string>();
        }
        // Needed after either change so that channels and sample rate follow the new members or
        // master.
        applyMembers(m, d);
        return status::kOk;
    });
}

// Logs a "settable" call, and a fault can fail it like the other property calls.
Status isPropertySettable(ObjectId object, const PropertyAddress* address, bool* outSettable) {
    return transact([&](Model& m) -> Status {
        bool settable = false;
        if (Status s = begin(m, Call::Settable, object, address, &settable)) return s;
        if (!outSettable) return status::kIllegal;
        *outSettable = settable;
        return status::kOk;
    });
}

// Shares create with the property form but is logged as "create" rather than "get", so a fault on
// "create" hits only this entry point.
Status createAggregateDevice(ValueRef description, ObjectId* outDevice) {
    return transact([&](Model& m) -> Status {
        if (Status s = enter(m, Call::Create, kUnknownObject, 0)) return s;
        return create(m, description, outDevice);
    });
}

Status destroyAggregateDevice(ObjectId device) {
    return transact([&](Model& m) -> Status {
        if (Status s = enter(m, Call::Destroy, device, 0)) return s;
        return destroy(m, device);
    });
}

// Frees through releaseValue, so owning holders use the same delete as the answers handed out
// here.
void ValueRelease::operator()(const Value* v) const { releaseValue(v); }

// Frees a Value that answerValue produced; deleting null does nothing.
void releaseValue(ValueRef value) { delete value; }

namespace {

// Strict check: leads of 2 to 4 bytes, continuation bytes of the form 10xxxxxx, no overlong forms,
// no surrogates, nothing past U+10FFFF. For example, C0 80 decodes to 0, which is below 0x80, so
// it is rejected as overlong.
bool isUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the string: a 3-byte lead at index 3 of a
        // 5-byte string needs index 5, and 3 + 2 >= 5.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

// Once the buffer passes the first check, it holds "" on every failure. A copy needs room for the
// NUL, so "abc" needs a size of 4.
bool copyUtf8(ValueRef value, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = '\0';
    if (!value || !value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    if (s.size() + 1 > size || !isUtf8(s)) return false;
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return true;
}

// Only sleeps the calling thread; a zero or negative duration returns at once.
void runLoopRunFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace ovra::audiohw
