// The two loop-back devices (3 and 12): names, fixed values, the lists by scope and the nominal sample rate.
#include "ObjectProperties.h"
#include "PropertyTables.h"

namespace murmel {
namespace {

namespace sel = audiodrv::sel;

// Each row pairs a selector the device answers with the byte size of its value. A size of 0 marks
// a list whose length depends on scope and device, worked out by list_size. The third field is set
// only for the nominal sample rate, and it is what answer_settable receives from find_row. Has,
// IsSettable and GetDataSize all look selectors up here, so a selector handled in the GetData
// switch but missing from this table is unknown to them.
constexpr PropertyRow kDeviceRows[] = {
    {sel::kBaseClass, 4},
    {sel::kClass, 4},
    {sel::kOwner, 4},
    {sel::kOwnedObjects, 0},
    {sel::kName, 8},
    {sel::kManufacturer, 8},
    {sel::kDeviceUID, 8},
    {sel::kModelUID, 8},
    {sel::kTransportType, 4},
    {sel::kRelatedDevices, 4},
    {sel::kClockDomain, 4},
    {sel::kDeviceIsAlive, 4},
    {sel::kDeviceIsRunning, 4},
    {sel::kCanBeDefaultDevice, 4},
    {sel::kCanBeDefaultSystemDevice, 4},
    {sel::kLatency, 4},
    {sel::kSafetyOffset, 4},
    {sel::kPreferredChannelsForStereo, 8},
    {sel::kPreferredChannelLayout, audiodrv::channel_layout_size(kChannelCount)},
    {sel::kStreams, 0},
    {sel::kControlList, 0},
    {sel::kNominalSampleRate, 8, true},
    // Laid out by hand: clang-format 14 takes this product for a pointer declaration.
    // clang-format off
    {sel::kAvailableNominalSampleRates, kDevice_SampleRateCount * std::uint32_t(sizeof(audiodrv::ValueRange))},
    // clang-format on
    {sel::kIcon, 8},
    {sel::kIsHidden, 4},
    {sel::kZeroTimeStampPeriod, 4},
};

// Reported by Has for the input and output scopes only; answered in every scope.
bool is_scoped_only(std::uint32_t selector) {
    switch (selector) {
        case sel::kCanBeDefaultDevice:
        case sel::kCanBeDefaultSystemDevice:
        case sel::kLatency:
        case sel::kSafetyOffset:
        case sel::kPreferredChannelsForStereo:
        case sel::kPreferredChannelLayout: return true;
        // Any other selector counts as unscoped; Has has already turned away selectors absent from
        // the table.
        default: return false;
    }
}

// Only reached for rows of size 0, so the default branch answers the control list. Any new size-0
// row would be counted as a control list.
std::uint32_t list_size(std::uint32_t selector, std::uint32_t scope, ObjectID device) {
    switch (selector) {
        // Each function returns a count of object ids, which the caller turns into bytes at 4 per
        // id.
        case sel::kOwnedObjects: return device_object_list_size(scope, device);
        case sel::kStreams: return device_stream_list_size(scope, device);
        default: return device_control_list_size(scope, device);
    }
}

Status answer_object_list(DeviceList which, std::uint32_t scope, ObjectID device, std::uint32_t dataSize,
                          std::uint32_t* outDataSize, void* outData) {
    // The buffer holds the device's full object list. device_list is told that capacity and
    // returns the count it wrote. answer_list then copies only the whole ids that fit dataSize.
    ObjectID ids[std::size(kDevice_ObjectList)];
    const std::uint32_t n = device_list(which, scope, device, ids, std::uint32_t(std::size(ids)));
    return answer_list(ids, n, dataSize, outDataSize, outData);
}

// Left and right, described one by one.
struct StereoLayout {
    // Both are zero, so the layout is carried by the descriptions alone.
    std::uint32_t layoutTag = 0;
    std::uint32_t channelBitmap = 0;
    std::uint32_t numberDescriptions = kChannelCount;
    // Labels 1 and 2 with zero flags and zero coordinates; the test reads them back as the 13
    // words 0,0,2,1,0,0,0,0,2,0,0,0,0.
    audiodrv::ChannelDescription descriptions[kChannelCount] = {{1, 0, {0, 0, 0}}, {2, 0, {0, 0, 0}}};
};
// answer_value writes the whole struct, so its size must equal the size kDeviceRows advertises (52
// bytes for two channels). Padding or an added field fails this check at compile time.
static_assert(sizeof(StereoLayout) == audiodrv::channel_layout_size(kChannelCount));

}  // namespace

// Rates outside the device's table, NaN included, are refused with no state touched. A valid rate
// is stored as the requested rate. A configuration change is asked for only when it differs from
// the current rate, so writing 48000 at 48000 asks for nothing. The current rate itself is not
// changed here; it stays until the host performs the change.
Status request_sample_rate(double rate) {
    if (!is_table_rate(rate)) return audiodrv::kStatusIllegalOperation;
    bool changed;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        gDevice_RequestedSampleRate = rate;
        // Compared under the same lock, so the decision matches the rate in force when the request
        // was stored.
        changed = rate != gDevice_SampleRate;
    }
    // Asked for after the lock is released.
    if (changed) request_configuration_change(kChangeSampleRate);
    return audiodrv::kStatusOK;
}

// Selectors missing from the table are false. The six scoped-only ones are true only in the input
// and output scopes, though GetData answers them in any scope.
bool Murmel_HasDeviceProperty(ObjectID object, pid_t, const PropertyAddress& address) {
    if (!find_row(kDeviceRows, address.selector)) return false;
    return !is_scoped_only(address.selector) || address.scope == audiodrv::kScopeInput ||
           address.scope == audiodrv::kScopeOutput;
}

// A selector without a row gives answer_settable a null row; the tests expect that to come back as
// an unknown property.
Status Murmel_IsDevicePropertySettable(ObjectID, pid_t, const PropertyAddress& address, Bool8* outIsSettable) {
    return answer_settable(find_row(kDeviceRows, address.selector), outIsSettable);
}

Status Murmel_GetDevicePropertyDataSize(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t,
                                        const void*, std::uint32_t* outDataSize) {
    const PropertyRow* row = find_row(kDeviceRows, address.selector);
    if (!row) return audiodrv::kStatusUnknownProperty;
    *outDataSize = row->size ? row->size : 4 * list_size(address.selector, address.scope, object);
    return audiodrv::kStatusOK;
}

Status Murmel_GetDevicePropertyData(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                    std::uint32_t dataSize, std::uint32_t* outDataSize, void* outData) {
    // Only name, UID and hidden flag differ between the two devices; every other value is the same
    // for both.
    const bool first = object == kObjectID_Device;
    const std::uint32_t u32_zero = 0, u32_one = 1;
    switch (address.selector) {
        case sel::kBaseClass: return answer_value(audiodrv::cls::kObject, dataSize, outDataSize, outData);
        case sel::kClass: return answer_value(audiodrv::cls::kDevice, dataSize, outDataSize, outData);
        case sel::kOwner: return answer_value(ObjectID(kObjectID_PlugIn), dataSize, outDataSize, outData);
        case sel::kOwnedObjects:
            return answer_object_list(DeviceList::Owned, address.scope, object, dataSize, outDataSize, outData);
        case sel::kStreams:
            return answer_object_list(DeviceList::Streams, address.scope, object, dataSize, outDataSize, outData);
        case sel::kControlList:
            return answer_object_list(DeviceList::Controls, address.scope, object, dataSize, outDataSize, outData);
        case sel::kName:
            return answer_object(copy_formatted_name(first ? kDevice_Name : kDevice2_Name), dataSize, outDataSize,
                                 outData);
        case sel::kDeviceUID:
            return answer_object(copy_formatted_name(first ? kDevice_UID : kDevice2_UID), dataSize, outDataSize,
                                 outData);
        case sel::kModelUID:
            return answer_object(copy_formatted_name(kDevice_ModelUID), dataSize, outDataSize, outData);
        case sel::kManufacturer:
            return answer_value(pl::str_const(kDevice_Manufacturer), dataSize, outDataSize, outData);
        case sel::kTransportType: return answer_value(audiodrv::kTransportTypeVirtual, dataSize, outDataSize, outData);
        // Each device lists only itself as related.
        case sel::kRelatedDevices: return answer_list(&object, 1, dataSize, outDataSize, outData);
        case sel::kClockDomain:
        case sel::kLatency:
        case sel::kSafetyOffset: return answer_value(u32_zero, dataSize, outDataSize, outData);
        case sel::kDeviceIsAlive:
        case sel::kCanBeDefaultDevice:
        case sel::kCanBeDefaultSystemDevice: return answer_value(u32_one, dataSize, outDataSize, outData);
        case sel::kDeviceIsRunning: {
            std::uint32_t running;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                // Any I/O count above zero reads as running (1).
                running = gDevice_IOIsRunning > 0 ? 1 : 0;
            }
            return answer_value(running, dataSize, outDataSize, outData);
        }
        case sel::kPreferredChannelsForStereo: {
            const std::uint32_t channels[2] = {1, 2};
            return answer_value(channels, dataSize, outDataSize, outData);
        }
        // A fresh layout with the two described channels is built on each call.
        case sel::kPreferredChannelLayout: return answer_value(StereoLayout{}, dataSize, outDataSize, outData);
        case sel::kNominalSampleRate: {
            double rate;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                rate = gDevice_SampleRate;
            }
            return answer_value(rate, dataSize, outDataSize, outData);
        }
        case sel::kAvailableNominalSampleRates: {
            // Each table rate becomes a range with equal ends. answer_list keeps only the whole
            // ranges that fit, so 40 bytes gets two 16-byte ranges.
            audiodrv::ValueRange ranges[kDevice_SampleRateCount];
            for (std::uint32_t i = 0; i < kDevice_SampleRateCount; ++i)
                ranges[i] = {kDevice_SampleRates[i], kDevice_SampleRates[i]};
            return answer_list(ranges, kDevice_SampleRateCount, dataSize, outDataSize, outData);
        }
        case sel::kIcon: {
            // A missing bundle and a bundle missing the resource both end in kStatusUnspecified.
            pl::ObjRef bundle = pl::bundle_get_with_id(pl::str_const(kPlugIn_BundleID));
            pl::ObjRef url = bundle ? pl::bundle_copy_resource_url(bundle, pl::str_const(kDevice_IconName),
                                                                   pl::str_const(kDevice_IconType))
                                    : nullptr;
            if (!url) return audiodrv::kStatusUnspecified;
            return answer_object(url, dataSize, outDataSize, outData);
        }
        // The second device reads as hidden, the first as shown.
        case sel::kIsHidden: return answer_value(first ? u32_zero : u32_one, dataSize, outDataSize, outData);
        case sel::kZeroTimeStampPeriod: return answer_value(kZeroTimeStampPeriod, dataSize, outDataSize, outData);
        default: return audiodrv::kStatusUnknownProperty;
    }
}

Status Murmel_SetDevicePropertyData(ObjectID object, pid_t, const PropertyAddress& address, std::uint32_t, const void*,
                                    std::uint32_t dataSize, const void* data) {
    // Only the nominal rate is writable. The object is ignored and both devices share one rate, so
    // a write through either device changes both.
    switch (address.selector) {
        case sel::kNominalSampleRate: {
            double rate;
            // A non-zero status from reading the written value, such as a four-byte write, is
            // returned as is.
            if (Status s = read_written_value(dataSize, data, &rate)) return s;
            return request_sample_rate(rate);
        }
        default: return audiodrv::kStatusUnknownProperty;
    }
}

}  // namespace murmel
