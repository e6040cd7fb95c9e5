// The factory, the driver's life cycle, the property operations' general rules and dispatch, and the properties of
// the plug-in object and the box.

#include <optional>

#include "IOOperations.h"
#include "ObjectProperties.h"
#include "PlugInState.h"

using audiodrv::DriverRef;
using audiodrv::HostRef;
using audiodrv::HResult;
using audiodrv::kStatusBadObject;
using audiodrv::kStatusBadPropertySize;
using audiodrv::kStatusIllegalOperation;
using audiodrv::kStatusOK;
using audiodrv::kStatusUnknownProperty;
using audiodrv::kStatusUnsupportedOperation;
namespace sel = audiodrv::sel;
namespace cls = audiodrv::cls;

namespace murmel {

namespace {

// ---- Life cycle ------------------------------------------------------------------------------------------------

HResult Murmel_QueryInterface(void* driver, pl::UUIDBytes interfaceID, void** outInterface) {
    // Every entry point first checks that the pointer is this plug-in's own driver reference, so a
    // foreign pointer gets kStatusBadObject before any argument is looked at.
    if (!is_our_driver(driver)) return kStatusBadObject;
    if (outInterface == nullptr) return kStatusIllegalOperation;
    // The interface bytes are turned into a reference so they can be compared with the two
    // constants; a failed creation is refused as an illegal operation.
    pl::ObjRef requested = pl::uuid_create(interfaceID);
    if (requested == nullptr) return kStatusIllegalOperation;
    bool known = pl::uuid_equal(requested, pl::uuid_const(audiodrv::kIUnknownUUID)) ||
                 pl::uuid_equal(requested, pl::uuid_const(audiodrv::kDriverInterfaceUUID));
    // The temporary reference is released before the answer is chosen, so neither the known nor
    // the unknown path leaks it.
    pl::release(requested);
    // Any interface other than the basic one and the driver interface is refused without touching
    // the count, and outInterface is left unwritten.
    if (!known) return audiodrv::kHResultNoInterface;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // A successful query counts a reference just as AddRef does; the count saturates at
        // UINT32_MAX instead of wrapping to zero.
        if (gPlugIn_RefCount < UINT32_MAX) ++gPlugIn_RefCount;
    }
    *outInterface = &gAudioServerPlugInDriverInterfacePtr;
    // The answer is the address of the table pointer, the same value the factory returns, so
    // callers see one driver reference.
    return kStatusOK;
}

std::uint32_t Murmel_AddRef(void* driver) {
    if (!is_our_driver(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    // Same saturating increment as in QueryInterface, under the same mutex, so concurrent AddRef
    // and Release calls never lose an update.
    if (gPlugIn_RefCount < UINT32_MAX) ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// The last release frees nothing: the objects live as long as the process.
std::uint32_t Murmel_Release(void* driver) {
    if (!is_our_driver(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    // The count stops at zero: a release beyond the last one returns 0 and leaves it there.
    if (gPlugIn_RefCount > 0) --gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// The acquired flag as stored: a boolean, or a number that is non-zero; nothing for any other value.
std::optional<bool> stored_acquired_flag(HostRef host) {
    // A host without a storage callback yields no flag, and Initialize then keeps the in-memory
    // default.
    if (host->CopyFromStorage == nullptr) return std::nullopt;
    pl::ObjRef stored = nullptr;
    // The status of the copy is not checked; whatever ends up in stored is classified below, and
    // anything neither boolean nor number gives no flag.
    host->CopyFromStorage(host, pl::str_const(kBox_AcquiredStorageKey), &stored);
    std::optional<bool> flag;
    std::int32_t number = 0;
    if (pl::is_kind(stored, pl::Kind::Boolean)) {
        flag = pl::bool_value(stored);
    } else if (pl::num_get_i32(stored, &number)) {
        // Any non-zero number counts as acquired; for example a stored 0 gives false and a stored
        // 1 gives true.
        flag = number != 0;
    }
    pl::release(stored);
    return flag;
}

Status Murmel_Initialize(DriverRef driver, HostRef host) {
    if (!is_our_driver(driver)) return kStatusBadObject;
    if (host == nullptr) return kStatusIllegalOperation;
    // The host is stored before anything else so that later property writes can reach its storage
    // and notification callbacks.
    gPlugIn_Host.store(host);
    // Storage is read before the mutex is taken, so the host callback never runs while the
    // plug-in's lock is held.
    std::optional<bool> acquired = stored_acquired_flag(host);
    // The box name lives in memory only: every load starts from the default.
    pl::ObjRef oldName = nullptr;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // The stored flag overrides the in-memory value only when one was readable.
        if (acquired) gBox_Acquired = *acquired;
        oldName = gBox_Name;
        // The old name is swapped out under the lock and released only after unlocking, matching
        // how a rename replaces it.
        gBox_Name = pl::str_const(kBox_DefaultName);
        // Called while the mutex is held, after the state it depends on has been settled.
        recompute_ticks_per_frame_locked();
    }
    pl::release(oldName);
    return kStatusOK;
}

Status Murmel_CreateDevice(DriverRef driver, pl::ObjRef, const audiodrv::ClientInfo*, ObjectID*) {
    // Devices are fixed: creating or destroying one is always unsupported for our driver.
    return is_our_driver(driver) ? kStatusUnsupportedOperation : kStatusBadObject;
}

Status Murmel_DestroyDevice(DriverRef driver, ObjectID) {
    return is_our_driver(driver) ? kStatusUnsupportedOperation : kStatusBadObject;
}

// The plug-in holds no client state: clients are accepted on both devices.
Status check_device(DriverRef driver, ObjectID device) {
    // Only the two device ids pass; the plug-in, the box, streams and controls are all refused as
    // bad objects.
    return is_our_driver(driver) && is_device(device) ? kStatusOK : kStatusBadObject;
}

Status Murmel_AddDeviceClient(DriverRef driver, ObjectID device, const audiodrv::ClientInfo*) {
    return check_device(driver, device);
}

Status Murmel_RemoveDeviceClient(DriverRef driver, ObjectID device, const audiodrv::ClientInfo*) {
    return check_device(driver, device);
}

Status Murmel_AbortDeviceConfigurationChange(DriverRef driver, ObjectID device, std::uint64_t, void*) {
    return check_device(driver, device);
}

Status Murmel_PerformDeviceConfigurationChange(DriverRef driver, ObjectID device, std::uint64_t action, void*) {
    // The device check runs before the mutex is taken, so a bad object never blocks on the lock.
    if (Status s = check_device(driver, device); s != kStatusOK) return s;
    // The lock is held across the whole switch so the requested rate is read and applied as one
    // step.
    std::lock_guard lock(gPlugIn_StateMutex);
    switch (action) {
        case kChangeSampleRate:
            // Only a rate that was never requested (0) can fail here.
            if (!is_table_rate(gDevice_RequestedSampleRate)) return kStatusBadObject;
            gDevice_SampleRate = gDevice_RequestedSampleRate;
            // The tick value is recomputed right after the rate changes, inside the same lock, so
            // readers never see a new rate with an old tick value.
            recompute_ticks_per_frame_locked();
            break;
        case kChangeEnablePitchAdjust: gPitch_Adjust_Enabled = true; break;
        case kChangeDisablePitchAdjust: gPitch_Adjust_Enabled = false; break;
        // Unknown actions are accepted and change nothing, so an action the plug-in never queued
        // still returns kStatusOK.
        default: break;
    }
    return kStatusOK;
}

// ---- Property operations: the general rules, then the object's own handlers -------------------------------------

struct PropertyHandlers {
    // Each member takes the type of the matching plug-in handler, so every object kind's handlers
    // must share those signatures.
    decltype(&Murmel_HasPlugInProperty) has;
    decltype(&Murmel_IsPlugInPropertySettable) isSettable;
    decltype(&Murmel_GetPlugInPropertyDataSize) getSize;
    decltype(&Murmel_GetPlugInPropertyData) get;
    decltype(&Murmel_SetPlugInPropertyData) set;
};

// Pastes the kind name into the five handler names, so each kind needs all five functions named by
// this pattern.
#define MURMEL_HANDLERS_OF(Kind)                                                                           \
    PropertyHandlers {                                                                                     \
        Murmel_Has##Kind##Property, Murmel_Is##Kind##PropertySettable, Murmel_Get##Kind##PropertyDataSize, \
            Murmel_Get##Kind##PropertyData, Murmel_Set##Kind##PropertyData                                 \
    }
const PropertyHandlers kPlugInHandlers = MURMEL_HANDLERS_OF(PlugIn);
const PropertyHandlers kBoxHandlers = MURMEL_HANDLERS_OF(Box);
const PropertyHandlers kDeviceHandlers = MURMEL_HANDLERS_OF(Device);
const PropertyHandlers kStreamHandlers = MURMEL_HANDLERS_OF(Stream);
const PropertyHandlers kControlHandlers = MURMEL_HANDLERS_OF(Control);
#undef MURMEL_HANDLERS_OF

// Null for an object id outside 1 to 12.
const PropertyHandlers* handlers_for(ObjectID object) {
    // Order matters only for readability: the plug-in and box ids are matched exactly, then the
    // device, stream and control id ranges are tested.
    if (object == kObjectID_PlugIn) return &kPlugInHandlers;
    if (object == kObjectID_Box) return &kBoxHandlers;
    if (is_device(object)) return &kDeviceHandlers;
    if (is_stream(object)) return &kStreamHandlers;
    if (is_control(object)) return &kControlHandlers;
    return nullptr;
}

audiodrv::Bool8 Murmel_HasProperty(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address) {
    const PropertyHandlers* h = handlers_for(object);
    // Any failure reads as "no such property": a foreign driver, a null address or an unknown
    // object all answer false instead of an error.
    if (!is_our_driver(driver) || address == nullptr || h == nullptr) return false;
    return h->has(object, client, *address);
}

Status Murmel_IsPropertySettable(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                                 Bool8* outIsSettable) {
    if (!is_our_driver(driver)) return kStatusBadObject;
    // Null pointers are checked before the object so that a bad pointer is reported even for an
    // object id that also does not exist.
    if (address == nullptr || outIsSettable == nullptr) return kStatusIllegalOperation;
    const PropertyHandlers* h = handlers_for(object);
    if (h == nullptr) return kStatusBadObject;
    return h->isSettable(object, client, *address, outIsSettable);
}

Status Murmel_GetPropertyDataSize(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                                  std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outDataSize) {
    if (!is_our_driver(driver)) return kStatusBadObject;
    if (address == nullptr || outDataSize == nullptr) return kStatusIllegalOperation;
    const PropertyHandlers* h = handlers_for(object);
    if (h == nullptr) return kStatusBadObject;
    return h->getSize(object, client, *address, qualifierSize, qualifier, outDataSize);
}

Status Murmel_GetPropertyData(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                              std::uint32_t* outDataSize, void* outData) {
    if (!is_our_driver(driver)) return kStatusBadObject;
    // The output buffer is required even when the property would write nothing, such as an empty
    // list.
    if (address == nullptr || outDataSize == nullptr || outData == nullptr) return kStatusIllegalOperation;
    const PropertyHandlers* h = handlers_for(object);
    if (h == nullptr) return kStatusBadObject;
    return h->get(object, client, *address, qualifierSize, qualifier, dataSize, outDataSize, outData);
}

// A null data pointer is refused before anything is read, whatever the property.
Status Murmel_SetPropertyData(DriverRef driver, ObjectID object, pid_t client, const PropertyAddress* address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                              const void* data) {
    if (!is_our_driver(driver)) return kStatusBadObject;
    // The driver, the pointers and the object are refused here before any object's handler runs.
    if (address == nullptr || data == nullptr) return kStatusIllegalOperation;
    const PropertyHandlers* h = handlers_for(object);
    if (h == nullptr) return kStatusBadObject;
    return h->set(object, client, *address, qualifierSize, qualifier, dataSize, data);
}

// ---- Shared answers --------------------------------------------------------------------------------------------

bool box_acquired() {
    // Takes the mutex for a single read so callers can use it outside any lock of their own.
    std::lock_guard lock(gPlugIn_StateMutex);
    return gBox_Acquired;
}

// Whether a UID qualifier names the identifier of `format`. A null or non-string reference names nothing.
bool qualifier_names(pl::ObjRef uid, const char* format) {
    // A fresh string is built for each comparison and released right after, so repeated
    // translations leave no objects behind.
    pl::ObjRef ours = copy_formatted_name(format);
    bool same = pl::str_equal(uid, ours);
    pl::release(ours);
    return same;
}

}  // namespace

// ---- Plug-in object (1) ----------------------------------------------------------------------------------------

bool Murmel_HasPlugInProperty(ObjectID, pid_t, const PropertyAddress& address) {
    // Every selector listed here is answered by the size and data handlers below; adding one means
    // adding it to all three switches.
    switch (address.selector) {
        case sel::kBaseClass:
        case sel::kClass:
        case sel::kOwner:
        case sel::kOwnedObjects:
        case sel::kManufacturer:
        case sel::kBoxList:
        case sel::kDeviceList:
        case sel::kTranslateUIDToBox:
        case sel::kTranslateUIDToDevice:
        case sel::kResourceBundle: return true;
        default: return false;
    }
}

Status Murmel_IsPlugInPropertySettable(ObjectID object, pid_t client, const PropertyAddress& address,
                                       Bool8* outIsSettable) {
    // All plug-in properties are read-only; a selector the plug-in lacks is an unknown property,
    // not a settable false.
    if (!Murmel_HasPlugInProperty(object, client, address)) return kStatusUnknownProperty;
    *outIsSettable = false;
    return kStatusOK;
}

Status Murmel_GetPlugInPropertyDataSize(ObjectID, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                        std::uint32_t* outDataSize) {
    switch (address.selector) {
        case sel::kBaseClass:
        case sel::kClass:
        case sel::kOwner:
        case sel::kBoxList:
        case sel::kTranslateUIDToBox:
        // The two translations answer one object id, which is why they sit with the four-byte
        // words.
        case sel::kTranslateUIDToDevice: *outDataSize = sizeof(std::uint32_t); return kStatusOK;
        case sel::kManufacturer:
        case sel::kResourceBundle: *outDataSize = sizeof(pl::ObjRef); return kStatusOK;
        // Acquired gives the box and the first device, 8 bytes; released gives the box alone, 4
        // bytes.
        case sel::kOwnedObjects: *outDataSize = (box_acquired() ? 2 : 1) * sizeof(ObjectID); return kStatusOK;
        // While the box is released there are no devices at all, so the size is 0.
        case sel::kDeviceList: *outDataSize = (box_acquired() ? 2 : 0) * sizeof(ObjectID); return kStatusOK;
        default: return kStatusUnknownProperty;
    }
}

Status Murmel_GetPlugInPropertyData(ObjectID, pid_t, const PropertyAddress& address, std::uint32_t qualifierSize,
                                    const void* qualifier, std::uint32_t dataSize, std::uint32_t* outDataSize,
                                    void* outData) {
    switch (address.selector) {
        case sel::kBaseClass: return answer_value(cls::kObject, dataSize, outDataSize, outData);
        case sel::kClass: return answer_value(cls::kPlugIn, dataSize, outDataSize, outData);
        case sel::kOwner: return answer_value(audiodrv::kObjectUnknown, dataSize, outDataSize, outData);
        case sel::kManufacturer:
            return answer_object(pl::str_const(kPlugIn_Manufacturer), dataSize, outDataSize, outData);
        case sel::kResourceBundle: return answer_object(pl::str_const(""), dataSize, outDataSize, outData);
        case sel::kOwnedObjects: {
            const ObjectID owned[] = {kObjectID_Box, kObjectID_Device};
            // The count picks how much of the array is used: 2 lists the box and the first device,
            // 1 lists the box only.
            return answer_list(owned, box_acquired() ? 2 : 1, dataSize, outDataSize, outData);
        }
        case sel::kBoxList: {
            const ObjectID boxes[] = {kObjectID_Box};
            return answer_list(boxes, 1, dataSize, outDataSize, outData);
        }
        case sel::kDeviceList: {
            const ObjectID devices[] = {kObjectID_Device, kObjectID_Device2};
            // Both devices appear while the box is acquired; otherwise the list is empty.
            return answer_list(devices, box_acquired() ? 2 : 0, dataSize, outDataSize, outData);
        }
        case sel::kTranslateUIDToBox: {
            pl::ObjRef uid = nullptr;
            // A qualifier that is not exactly one reference stops here with the helper's status
            // and writes no answer.
            if (Status s = read_qualifier_ref(qualifierSize, qualifier, &uid); s != kStatusOK) return s;
            // Only the first device's UID names the box; the second device's UID translates to
            // kObjectUnknown here.
            ObjectID box = qualifier_names(uid, kDevice_UID) ? kObjectID_Box : audiodrv::kObjectUnknown;
            return answer_value(box, dataSize, outDataSize, outData);
        }
        case sel::kTranslateUIDToDevice: {
            pl::ObjRef uid = nullptr;
            if (Status s = read_qualifier_ref(qualifierSize, qualifier, &uid); s != kStatusOK) return s;
            ObjectID device = audiodrv::kObjectUnknown;
            // Both UIDs are tried in turn; a UID matching neither translates to kObjectUnknown
            // with kStatusOK, not an error.
            if (qualifier_names(uid, kDevice_UID)) {
                device = kObjectID_Device;
            } else if (qualifier_names(uid, kDevice2_UID)) {
                device = kObjectID_Device2;
            }
            return answer_value(device, dataSize, outDataSize, outData);
        }
        default: return kStatusUnknownProperty;
    }
}

Status Murmel_SetPlugInPropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                    const void*) {
    // Every write to the plug-in object is refused as an unknown property, even for selectors it
    // does have.
    return kStatusUnknownProperty;
}

// ---- Box (2) ---------------------------------------------------------------------------------------------------

namespace {
// Word is a four-byte value, Reference one object reference, List a run of object ids; None marks
// a selector the box does not have.
enum class BoxValue { Word, Reference, List, None };
// The size class of a box property; None for a selector the box does not have.
BoxValue box_value_kind(std::uint32_t selector) {
    switch (selector) {
        case sel::kBaseClass:
        case sel::kClass:
        case sel::kOwner:
        case sel::kTransportType:
        case sel::kHasAudio:
        case sel::kHasVideo:
        case sel::kHasMIDI:
        case sel::kIsProtected:
        case sel::kAcquisitionFailed:
        case sel::kAcquired:
        case sel::kIdentify: return BoxValue::Word;
        case sel::kName:
        case sel::kModelName:
        case sel::kManufacturer:
        case sel::kSerialNumber:
        case sel::kFirmwareVersion:
        case sel::kBoxUID: return BoxValue::Reference;
        case sel::kOwnedObjects:
        case sel::kBoxDeviceList: return BoxValue::List;
        // This switch is the single list of box selectors; the has, settable and size handlers all
        // derive from it.
        default: return BoxValue::None;
    }
}

bool box_property_settable(std::uint32_t selector) {
    // Only the name, the acquired flag and identify accept writes; each has a case in the set
    // handler below.
    return selector == sel::kName || selector == sel::kAcquired || selector == sel::kIdentify;
}
}  // namespace

bool Murmel_HasBoxProperty(ObjectID, pid_t, const PropertyAddress& address) {
    // Has, settable and size all consult box_value_kind, so a new box selector needs only that
    // switch plus its get case.
    return box_value_kind(address.selector) != BoxValue::None;
}

Status Murmel_IsBoxPropertySettable(ObjectID, pid_t, const PropertyAddress& address, Bool8* outIsSettable) {
    if (box_value_kind(address.selector) == BoxValue::None) return kStatusUnknownProperty;
    *outIsSettable = box_property_settable(address.selector);
    return kStatusOK;
}

Status Murmel_GetBoxPropertyDataSize(ObjectID, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                     std::uint32_t* outDataSize) {
    switch (box_value_kind(address.selector)) {
        case BoxValue::Word: *outDataSize = sizeof(std::uint32_t); return kStatusOK;
        case BoxValue::Reference: *outDataSize = sizeof(pl::ObjRef); return kStatusOK;
        case BoxValue::List:
            // The box owns nothing; its device list is empty while it is not acquired.
            *outDataSize = address.selector == sel::kBoxDeviceList && box_acquired() ? 2 * sizeof(ObjectID) : 0;
            return kStatusOK;
        // None falls through to kStatusUnknownProperty, the same answer as a selector the box
        // lacks.
        case BoxValue::None: break;
    }
    return kStatusUnknownProperty;
}

Status Murmel_GetBoxPropertyData(ObjectID, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                 std::uint32_t dataSize, std::uint32_t* outDataSize, void* outData) {
    // Shares the caller's size arguments so each word case needs only its value.
    auto word = [&](std::uint32_t v) { return answer_value(v, dataSize, outDataSize, outData); };
    switch (address.selector) {
        case sel::kBaseClass: return word(cls::kObject);
        case sel::kClass: return word(cls::kBox);
        case sel::kOwner: return word(kObjectID_PlugIn);
        // The box owns no objects: an empty list, whatever the buffer size.
        case sel::kOwnedObjects: return answer_list<ObjectID>(nullptr, 0, dataSize, outDataSize, outData);
        case sel::kName: {
            pl::ObjRef name;
            {
                // Retained under the lock: a concurrent rename releases the old name right after.
                std::lock_guard lock(gPlugIn_StateMutex);
                // The retained reference is handed to answer_object like the freshly made strings
                // of the other cases.
                name = pl::retain(gBox_Name);
            }
            return answer_object(name, dataSize, outDataSize, outData);
        }
        case sel::kModelName: return answer_object(pl::str_const(kBox_ModelName), dataSize, outDataSize, outData);
        case sel::kManufacturer:
            return answer_object(pl::str_const(kPlugIn_Manufacturer), dataSize, outDataSize, outData);
        case sel::kSerialNumber: return answer_object(pl::str_const(kBox_SerialNumber), dataSize, outDataSize, outData);
        case sel::kFirmwareVersion:
            return answer_object(pl::str_const(kBox_FirmwareVersion), dataSize, outDataSize, outData);
        // A new UID string is built for each read, from the same name that translation compares
        // against.
        case sel::kBoxUID: return answer_object(copy_formatted_name(kDevice_UID), dataSize, outDataSize, outData);
        case sel::kTransportType: return word(audiodrv::kTransportTypeVirtual);
        case sel::kHasAudio: return word(1);
        case sel::kHasVideo:
        case sel::kHasMIDI:
        case sel::kIsProtected:
        case sel::kAcquisitionFailed:
        // Identify has no stored state: it always reads 0, even right after a write.
        case sel::kIdentify: return word(0);
        case sel::kAcquired: return word(box_acquired() ? 1 : 0);
        case sel::kBoxDeviceList: {
            // While released the list is empty and any buffer size is accepted, 0 included.
            if (!box_acquired()) return answer_list<ObjectID>(nullptr, 0, dataSize, outDataSize, outData);
            // Unlike the other lists, a buffer that holds no device is refused while there are devices.
            if (dataSize < sizeof(ObjectID)) return kStatusBadPropertySize;
            const ObjectID devices[] = {kObjectID_Device, kObjectID_Device2};
            return answer_list(devices, 2, dataSize, outDataSize, outData);
        }
        default: return kStatusUnknownProperty;
    }
}

Status Murmel_SetBoxPropertyData(ObjectID, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                 std::uint32_t dataSize, const void* data) {
    switch (address.selector) {
        case sel::kName: {
            pl::ObjRef name = nullptr;
            // A write that is not exactly one reference stops with the helper's status before
            // anything changes.
            if (Status s = read_written_value(dataSize, data, &name); s != kStatusOK) return s;
            // A null reference or any non-string value is refused, and the current name is kept.
            if (!pl::is_kind(name, pl::Kind::String)) return kStatusIllegalOperation;
            pl::ObjRef old;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                old = gBox_Name;
                // The plug-in keeps its own reference, so the writer may release theirs right
                // after the call.
                gBox_Name = pl::retain(name);
            }
            // The old name is released after unlocking, so no release runs while other threads
            // wait on the mutex.
            pl::release(old);
            // The notice is sent after the lock is dropped, on the writer's thread.
            report_changed(kObjectID_Box, {sel::kName});
            return kStatusOK;
        }
        case sel::kAcquired: {
            std::uint32_t value = 0;
            if (Status s = read_written_value(dataSize, data, &value); s != kStatusOK) return s;
            // Any non-zero word means acquired; for example 7 is stored as true.
            bool acquired = value != 0;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                // Writing the current value changes nothing, writes nothing to storage and reports
                // nothing; the lock is released on return.
                if (gBox_Acquired == acquired) return kStatusOK;
                gBox_Acquired = acquired;
                // Under the lock so that two writers leave storage agreeing with the flag.
                HostRef host = gPlugIn_Host.load();
                // The flag still changes in memory when no host or no storage callback is present;
                // it just is not kept for the next load.
                if (host != nullptr && host->WriteToStorage != nullptr)
                    host->WriteToStorage(host, pl::str_const(kBox_AcquiredStorageKey), pl::bool_of(acquired));
            }
            // The plug-in's device-list notice is queued for later, while the box's own notice
            // below is sent on the writer's thread at once.
            queue_report(kObjectID_PlugIn, {sel::kDeviceList});
            report_changed(kObjectID_Box, {sel::kAcquired, sel::kBoxDeviceList});
            return kStatusOK;
        }
        case sel::kIdentify: {
            // The notice comes first: it is logged even for a write of the wrong size.
            pl::log_notice(kIdentifyNotice);
            std::uint32_t ignored = 0;
            if (Status s = read_written_value(dataSize, data, &ignored); s != kStatusOK) return s;
            // Only a well-sized write schedules the delayed notice; the report fires once the
            // delay elapses, not at the write.
            pl::queue_after(kIdentifyReportDelayNs, [] { report_changed(kObjectID_Box, {sel::kIdentify}); });
            return kStatusOK;
        }
        default: return kStatusUnknownProperty;
    }
}

// ---- The driver table and the factory --------------------------------------------------------------------------

audiodrv::DriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    Murmel_QueryInterface,
    Murmel_AddRef,
    Murmel_Release,
    Murmel_Initialize,
    Murmel_CreateDevice,
    Murmel_DestroyDevice,
    Murmel_AddDeviceClient,
    Murmel_RemoveDeviceClient,
    Murmel_PerformDeviceConfigurationChange,
    Murmel_AbortDeviceConfigurationChange,
    Murmel_HasProperty,
    Murmel_IsPropertySettable,
    Murmel_GetPropertyDataSize,
    Murmel_GetPropertyData,
    Murmel_SetPropertyData,
    Murmel_StartIO,
    Murmel_StopIO,
    Murmel_GetZeroTimeStamp,
    Murmel_WillDoIOOperation,
    Murmel_BeginIOOperation,
    Murmel_DoIOOperation,
    Murmel_EndIOOperation,
};
// QueryInterface and the factory both hand out the address of this pointer, which is the driver
// reference is_our_driver is expected to accept.
audiodrv::DriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;

}  // namespace murmel

// Counts no reference: the host's QueryInterface does.
extern "C" __attribute__((visibility("default"))) void* Murmel_Create(pl::ObjRef, pl::ObjRef requestedTypeUUID) {
    // Only the server plug-in type gets the driver; any other type, including the driver interface
    // itself, gets null.
    if (!pl::uuid_equal(requestedTypeUUID, pl::uuid_const(audiodrv::kServerPlugInTypeUUID))) return nullptr;
    // No reference is counted here, so the first QueryInterface brings the count to 1.
    return &murmel::gAudioServerPlugInDriverInterfacePtr;
}
