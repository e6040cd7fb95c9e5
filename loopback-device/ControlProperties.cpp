// The controls both devices share: input and output volume (5, 8) over one gain, input and output mute (6, 9) over
// one flag, the pitch adjust (10) and the clock source (11) of the first device.
#include <algorithm>
#include <cmath>

#include "ObjectProperties.h"
#include "PropertyTables.h"
#include "io/VolumeLaw.h"

namespace murmel {
namespace {

namespace sel = audiodrv::sel;

// The decibel range answered below and the volume law must use the same limits, under either
// spelling of the constants.
static_assert(kVolumeMinDb == kVolumeMinDB && kVolumeMaxDb == kVolumeMaxDB);

// These rows are checked before the per-control rows, so every control answers them. Owned objects
// have size 0 because the list is always empty.
constexpr PropertyRow kCommonRows[] = {
    {sel::kBaseClass, 4},    {sel::kClass, 4},        {sel::kOwner, 4},
    {sel::kOwnedObjects, 0}, {sel::kControlScope, 4}, {sel::kControlElement, 4},
};
// Only the scalar and decibel values are settable. The two conversions take a float in the output
// buffer and answer a float.
constexpr PropertyRow kVolumeRows[] = {
    {sel::kVolumeScalarValue, 4, true},
    {sel::kVolumeDecibelValue, 4, true},
    {sel::kVolumeDecibelRange, sizeof(audiodrv::ValueRange)},
    {sel::kVolumeScalarToDecibels, 4},
    {sel::kVolumeDecibelsToScalar, 4},
};
constexpr PropertyRow kMuteRows[] = {{sel::kBooleanValue, 4, true}};
constexpr PropertyRow kPitchRows[] = {{sel::kSliderValue, 4, true}};
// The available-items size is four bytes per entry in kClockSource_ItemNames, and the item name
// answers one string reference.
constexpr PropertyRow kClockSourceRows[] = {
    {sel::kSelectorCurrentItem, 4, true},
    {sel::kSelectorAvailableItems, 4 * std::uint32_t(std::size(kClockSource_ItemNames))},
    {sel::kSelectorItemName, sizeof(pl::ObjRef)},
};

// Any control id other than the five volume, mute and pitch ids is given the clock-source rows.
const PropertyRow* find_control_row(ObjectID control, std::uint32_t selector) {
    if (const PropertyRow* row = find_row(kCommonRows, selector)) return row;
    switch (control) {
        case kObjectID_Volume_Input_Master:
        case kObjectID_Volume_Output_Master: return find_row(kVolumeRows, selector);
        case kObjectID_Mute_Input_Master:
        case kObjectID_Mute_Output_Master: return find_row(kMuteRows, selector);
        case kObjectID_Pitch_Adjust: return find_row(kPitchRows, selector);
        default: return find_row(kClockSourceRows, selector);
    }
}

struct ControlIdentity {
    std::uint32_t baseClass;
    std::uint32_t classID;
    std::uint32_t scope;
};

// As in the row lookup, every id not named here falls to the clock source, in global scope.
ControlIdentity identity(ObjectID control) {
    using namespace audiodrv::cls;
    switch (control) {
        case kObjectID_Volume_Input_Master: return {kLevelControl, kVolumeControl, audiodrv::kScopeInput};
        case kObjectID_Volume_Output_Master: return {kLevelControl, kVolumeControl, audiodrv::kScopeOutput};
        case kObjectID_Mute_Input_Master: return {kBooleanControl, kMuteControl, audiodrv::kScopeInput};
        case kObjectID_Mute_Output_Master: return {kBooleanControl, kMuteControl, audiodrv::kScopeOutput};
        case kObjectID_Pitch_Adjust: return {kSliderControl, kSliderControl, audiodrv::kScopeOutput};
        default: return {kSelectorControl, kClockSourceControl, audiodrv::kScopeGlobal};
    }
}

// The gain is read under the state mutex, so the relaxed load is ordered after any writer, and
// writers change it under the same lock.
float current_gain() {
    std::lock_guard lock(gPlugIn_StateMutex);
    return gVolume_Master_Value.load(std::memory_order_relaxed);
}

// The in-place conversions read the value the caller put in the buffer.
Status convert_in_place(float (*law)(float), std::uint32_t dataSize, std::uint32_t* outDataSize, void* outData) {
    // memcpy reads the float whatever the buffer's alignment; answer_value then overwrites that
    // same buffer with the converted value.
    if (dataSize < sizeof(float)) return audiodrv::kStatusBadPropertySize;
    float value;
    std::memcpy(&value, outData, sizeof value);
    return answer_value(law(value), dataSize, outDataSize, outData);
}

// The compare and store share one lock, so two writers cannot both see a change. Only the written
// control is reported, with both of its values, although input and output volume read the same
// gain.
Status write_gain(ObjectID control, float gain) {
    bool changed;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        changed = gVolume_Master_Value.load(std::memory_order_relaxed) != gain;
        // An equal value is not stored and is not reported.
        if (changed) gVolume_Master_Value.store(gain, std::memory_order_relaxed);
    }
    if (changed) report_changed(control, {sel::kVolumeScalarValue, sel::kVolumeDecibelValue});
    return audiodrv::kStatusOK;
}

}  // namespace

bool Murmel_HasControlProperty(ObjectID object, pid_t, const PropertyAddress& address) {
    return find_control_row(object, address.selector) != nullptr;
}

Status Murmel_IsControlPropertySettable(ObjectID object, pid_t, const PropertyAddress& address, Bool8* outIsSettable) {
    return answer_settable(find_control_row(object, address.selector), outIsSettable);
}

Status Murmel_GetControlPropertyDataSize(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t,
                                         const void*, std::uint32_t* outDataSize) {
    const PropertyRow* row = find_control_row(object, address.selector);
    if (!row) return audiodrv::kStatusUnknownProperty;
    *outDataSize = row->size;  // owned objects: none
    return audiodrv::kStatusOK;
}

Status Murmel_GetControlPropertyData(ObjectID object, pid_t, const PropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                     std::uint32_t* outDataSize, void* outData) {
    // This guard rejects selectors this control lacks, such as the slider value on a volume
    // control, before any case below can answer.
    if (!find_control_row(object, address.selector)) return audiodrv::kStatusUnknownProperty;
    const ControlIdentity id = identity(object);
    switch (address.selector) {
        case sel::kBaseClass: return answer_value(id.baseClass, dataSize, outDataSize, outData);
        case sel::kClass: return answer_value(id.classID, dataSize, outDataSize, outData);
        // The owner is kObjectID_Device for every control.
        case sel::kOwner: return answer_value(ObjectID(kObjectID_Device), dataSize, outDataSize, outData);
        case sel::kOwnedObjects: return answer_list<ObjectID>(nullptr, 0, dataSize, outDataSize, outData);
        case sel::kControlScope: return answer_value(id.scope, dataSize, outDataSize, outData);
        case sel::kControlElement: return answer_value(audiodrv::kElementMain, dataSize, outDataSize, outData);
        case sel::kVolumeScalarValue:
            // The scalar and decibel values are both derived from the single gain at read time, so
            // they always agree.
            return answer_value(volumeScalarFromGain(current_gain()), dataSize, outDataSize, outData);
        case sel::kVolumeDecibelValue:
            return answer_value(volumeDbFromGain(current_gain()), dataSize, outDataSize, outData);
        case sel::kVolumeDecibelRange:
            return answer_value(audiodrv::ValueRange{kVolumeMinDb, kVolumeMaxDb}, dataSize, outDataSize, outData);
        case sel::kVolumeScalarToDecibels:
            return convert_in_place(volumeConvertScalarToDb, dataSize, outDataSize, outData);
        case sel::kVolumeDecibelsToScalar:
            return convert_in_place(volumeConvertDbToScalar, dataSize, outDataSize, outData);
        case sel::kBooleanValue: {
            std::uint32_t muted;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                // The stored flag is answered as 0 or 1.
                muted = gMute_Master_Value.load(std::memory_order_relaxed) ? 1 : 0;
            }
            return answer_value(muted, dataSize, outDataSize, outData);
        }
        case sel::kSliderValue: {
            float pitch;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                pitch = gPitch_Adjust;
            }
            return answer_value(pitch, dataSize, outDataSize, outData);
        }
        case sel::kSelectorCurrentItem: {
            std::uint32_t item;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                item = gClockSource_Value.load(std::memory_order_relaxed);
            }
            return answer_value(item, dataSize, outDataSize, outData);
        }
        case sel::kSelectorAvailableItems: {
            // The items are the indices 0 and 1, each answered as a 32-bit value.
            const std::uint32_t items[] = {0, 1};
            return answer_list(items, 2, dataSize, outDataSize, outData);
        }
        case sel::kSelectorItemName: {
            std::uint32_t item;
            // The qualifier must be exactly one 32-bit item index, and the output must have room
            // for one string reference.
            if (qualifier == nullptr || qualifierSize != sizeof item || dataSize < sizeof(pl::ObjRef))
                return audiodrv::kStatusBadPropertySize;
            std::memcpy(&item, qualifier, sizeof item);
            // An index past the name table is refused, so the index never reads outside
            // kClockSource_ItemNames.
            if (item >= std::size(kClockSource_ItemNames)) return audiodrv::kStatusIllegalOperation;
            return answer_value(pl::str_const(kClockSource_ItemNames[item]), dataSize, outDataSize, outData);
        }
        default: return audiodrv::kStatusUnknownProperty;
    }
}

Status Murmel_SetControlPropertyData(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                     std::uint32_t dataSize, const void* data) {
    const PropertyRow* row = find_control_row(object, address.selector);
    // A property that exists but is read-only gets the same status as one that does not exist.
    if (!row || !row->settable) return audiodrv::kStatusUnknownProperty;
    switch (address.selector) {
        case sel::kVolumeScalarValue:
        case sel::kVolumeDecibelValue: {
            float value;
            // A non-zero status from the read, for example on a wrong data size, is returned
            // unchanged.
            if (Status s = read_written_value(dataSize, data, &value)) return s;
            // A NaN would reach every sample of the IO path; infinities map to the ends of the range.
            if (std::isnan(value)) return audiodrv::kStatusIllegalOperation;
            // The selector picks the law, but both routes end in the same shared gain.
            return write_gain(object, address.selector == sel::kVolumeScalarValue ? volumeGainFromScalar(value)
                                                                                  : volumeGainFromDb(value));
        }
        case sel::kBooleanValue: {
            std::uint32_t value;
            if (Status s = read_written_value(dataSize, data, &value)) return s;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                // Any non-zero value means muted, so 7 stores true. The store runs even when
                // nothing changed, but a notification goes out only on a change.
                changed = gMute_Master_Value.load(std::memory_order_relaxed) != (value != 0);
                gMute_Master_Value.store(value != 0, std::memory_order_relaxed);
            }
            if (changed) report_changed(object, {sel::kBooleanValue});
            return audiodrv::kStatusOK;
        }
        case sel::kSliderValue: {
            float value;
            if (Status s = read_written_value(dataSize, data, &value)) return s;
            if (std::isnan(value)) return audiodrv::kStatusIllegalOperation;  // would stop the adjustable clock
            // Out-of-range values are pinned, so 1.5 is stored as 1.0, which gives the 0.99 tick
            // factor.
            value = std::clamp(value, 0.0f, 1.0f);
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = gPitch_Adjust != value;
                if (changed) {
                    gPitch_Adjust = value;
                    // The ticks are recomputed inside the lock, so no reader sees the new pitch
                    // with the old ticks.
                    recompute_ticks_per_frame_locked();
                }
            }
            if (changed) report_changed(object, {sel::kSliderValue});
            return audiodrv::kStatusOK;
        }
        default: {  // the clock source's current item
            std::uint32_t value;
            if (Status s = read_written_value(dataSize, data, &value)) return s;
            // Any non-zero value selects item 1; for example, 5 becomes 1.
            const std::uint32_t item = value != 0 ? 1 : 0;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = gClockSource_Value.load(std::memory_order_relaxed) != item;
                gClockSource_Value.store(item, std::memory_order_relaxed);
            }
            if (changed) {
                // The control lists change only once the server performs the requested change.
                // Item 1 asks for the pitch-adjust control to be added, and item 0 asks for it to
                // be removed.
                request_configuration_change(item == 1 ? kChangeEnablePitchAdjust : kChangeDisablePitchAdjust);
                report_changed(object, {sel::kSelectorCurrentItem});
            }
            return audiodrv::kStatusOK;
        }
    }
}

}  // namespace murmel
