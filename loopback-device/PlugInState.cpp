/*
 * Defines the shared state declared in the header with its starting values, and the helpers built
 * on it: device object lists filtered by scope and kind, host ticks per frame, and reports and
 * configuration requests sent to the host. The size functions call device_list with a null output
 * and no limit, so counts and listings always apply the same filter. Queued work loads the host
 * pointer when it runs, not when it is queued.
 */
#include "PlugInState.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace murmel {

std::mutex gPlugIn_StateMutex;
std::uint32_t gPlugIn_RefCount = 0;
std::atomic<audiodrv::HostRef> gPlugIn_Host{nullptr};
bool gBox_Acquired = true;
pl::ObjRef gBox_Name = nullptr;
double gDevice_SampleRate = kDefaultSampleRate;
double gDevice_RequestedSampleRate = 0;
std::atomic<double> gDevice_HostTicksPerFrame{0};
std::atomic<double> gDevice_AdjustedTicksPerFrame{0};
float gPitch_Adjust = 0.5f;
bool gPitch_Adjust_Enabled = false;
std::atomic<std::uint32_t> gClockSource_Value{0};
bool gStream_Input_IsActive = true;
bool gStream_Output_IsActive = true;
std::atomic<float> gVolume_Master_Value{1.0f};
std::atomic<bool> gMute_Master_Value{false};
std::uint64_t gDevice_IOIsRunning = 0;
std::mutex gDevice_IOMutex;

namespace {
// The server may unload the module and load it again: what the state holds of the platform's objects goes with it.
struct ReleaseAtUnload {
    // std::exchange leaves the global null before the release, so the held name is released at
    // most once.
    ~ReleaseAtUnload() { pl::release(std::exchange(gBox_Name, nullptr)); }
} gReleaseAtUnload;
}  // namespace

bool is_table_rate(double rate) {
    return std::find(std::begin(kDevice_SampleRates), std::end(kDevice_SampleRates), rate) !=
           std::end(kDevice_SampleRates);
}

void recompute_ticks_per_frame_locked() {
    std::uint32_t numer = 1, denom = 1;
    pl::host_timebase(&numer, &denom);
    // With a 1/1 timebase at 48000 Hz, t = 1e9 / 48000 ≈ 20833.3 ticks per frame.
    double t = 1e9 * double(denom) / double(numer) / gDevice_SampleRate;
    gDevice_HostTicksPerFrame.store(t, std::memory_order_relaxed);
    // A pitch of 0.5 leaves A equal to t, 1.0 gives 0.99t and 0 gives 1.01t, so the adjustment
    // spans plus or minus one percent.
    gDevice_AdjustedTicksPerFrame.store(t - (t / 100.0) * 2.0 * (double(gPitch_Adjust) - 0.5),
                                        std::memory_order_relaxed);
}

std::uint32_t device_list(DeviceList which, std::uint32_t scope, ObjectID device, ObjectID* out, std::uint32_t max) {
    std::uint32_t rows = 0;
    bool pitchListed = false;
    // The rows are a prefix of the shared table: the second device sees only the first six.
    if (device == kObjectID_Device) {
        rows = std::uint32_t(std::size(kDevice_ObjectList));
        // The lock is taken only to read the pitch flag, which is why callers must not already
        // hold it.
        std::lock_guard lock(gPlugIn_StateMutex);
        pitchListed = gPitch_Adjust_Enabled;
    } else if (device == kObjectID_Device2) {
        rows = kDevice2_ObjectCount;
    }
    std::uint32_t n = 0;
    // Stops once `max` ids are written; the size functions pass no output and no limit, so this
    // only counts.
    for (std::uint32_t i = 0; i < rows && n < max; ++i) {
        const DeviceObjectRow& row = kDevice_ObjectList[i];
        // Any scope other than global matches rows of exactly that scope, so the clock source row
        // appears only in global lists.
        if (scope != audiodrv::kScopeGlobal && row.scope != scope) continue;
        if (which == DeviceList::Streams && row.kind != ObjectKind::Stream) continue;
        // The pitch row is hidden only from the controls list; the owned-objects list keeps it
        // whether or not it is enabled.
        if (which == DeviceList::Controls &&
            (row.kind != ObjectKind::Control || (row.id == kObjectID_Pitch_Adjust && !pitchListed)))
            continue;
        if (out != nullptr) out[n] = row.id;
        ++n;
    }
    return n;
}

std::uint32_t device_object_list_size(std::uint32_t scope, ObjectID device) {
    return device_list(DeviceList::Owned, scope, device, nullptr, UINT32_MAX);
}
std::uint32_t device_stream_list_size(std::uint32_t scope, ObjectID device) {
    return device_list(DeviceList::Streams, scope, device, nullptr, UINT32_MAX);
}
std::uint32_t device_control_list_size(std::uint32_t scope, ObjectID device) {
    return device_list(DeviceList::Controls, scope, device, nullptr, UINT32_MAX);
}

namespace {

std::vector<audiodrv::PropertyAddress> global_addresses(std::initializer_list<std::uint32_t> selectors) {
    std::vector<audiodrv::PropertyAddress> addresses;
    for (std::uint32_t s : selectors) addresses.push_back({s, audiodrv::kScopeGlobal, audiodrv::kElementMain});
    return addresses;
}

void send_report(ObjectID object, const std::vector<audiodrv::PropertyAddress>& addresses) {
    audiodrv::HostRef host = gPlugIn_Host.load();
    // Without a host or its callback, the report is dropped silently.
    if (host == nullptr || host->PropertiesChanged == nullptr) return;
    host->PropertiesChanged(host, object, std::uint32_t(addresses.size()), addresses.data());
}

}  // namespace

void report_changed(ObjectID object, std::initializer_list<std::uint32_t> selectors) {
    send_report(object, global_addresses(selectors));
}

void queue_report(ObjectID object, std::initializer_list<std::uint32_t> selectors) {
    // The addresses are copied into the task because the initializer_list's array does not outlive
    // this call.
    pl::queue_async([object, addresses = global_addresses(selectors)] { send_report(object, addresses); });
}

void request_configuration_change(std::uint64_t action) {
    pl::queue_async([action] {
        audiodrv::HostRef host = gPlugIn_Host.load();
        if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr) return;
        host->RequestDeviceConfigurationChange(host, kObjectID_Device, action, nullptr);
    });
}

// A format without a conversion (the first device's name) stands as it is: the count it is given goes unused.
pl::ObjRef copy_formatted_name(const char* format) {
    if (std::strchr(format, '%') == nullptr) return pl::str_create(format);
    // With two channels, "StravikAudio %ich 2" becomes "StravikAudio 2ch 2".
    return pl::str_create_fmt_int(format, int(kChannelCount));
}

}  // namespace murmel
