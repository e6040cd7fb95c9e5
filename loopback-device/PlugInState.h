// The loop-back plug-in's fixed objects, build settings and process-wide state, shared by the object model, the
// device/stream/control properties and the IO path.
//
// Locking: every setting below is read and written under gPlugIn_StateMutex unless its comment says otherwise.
// Values are copied out under the lock; the lock is never held while calling the host, except for the storage write
// of the box's acquired flag (a host must not call back into the plug-in from that write). Reports to the host and
// configuration-change requests are made after the lock is released (the helpers at the end do that).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <mutex>

#include "platform/audio-driver/AudioDriverInterface.h"

namespace murmel {

using audiodrv::ObjectID;
using audiodrv::Status;

// ---- Build settings --------------------------------------------------------------------------------------------
constexpr std::uint32_t kChannelCount = 2;
constexpr std::uint32_t kRingBufferFrames = 65536;
constexpr std::uint32_t kRingBufferSamples = kRingBufferFrames * kChannelCount;
constexpr std::uint32_t kZeroTimeStampPeriod = 16384;  // frames per clock period
constexpr double kDevice_SampleRates[] = {8000,   16000,  44100,  48000,  88200,  96000,
                                          176400, 192000, 352800, 384000, 705600, 768000};
constexpr std::uint32_t kDevice_SampleRateCount = std::uint32_t(std::size(kDevice_SampleRates));
constexpr double kDefaultSampleRate = 48000;
constexpr float kVolumeMinDB = -64.0f;
constexpr float kVolumeMaxDB = 0.0f;

// Name formats take the channel count as their one argument.
constexpr const char* kDevice_Name = "StravikAudio";
constexpr const char* kDevice2_Name = "StravikAudio %ich 2";
constexpr const char* kDevice_UID = "StravikAudio%ich_UID";  // also the box's UID
constexpr const char* kDevice2_UID = "StravikAudio%ich_2_UID";
constexpr const char* kDevice_ModelUID = "StravikAudio%ich_ModelUID";
constexpr const char* kDevice_Manufacturer = "Stravik";
constexpr const char* kPlugIn_Manufacturer = "Apple Inc.";  // plug-in and box
constexpr const char* kBox_ModelName = "Null Model";
constexpr const char* kBox_SerialNumber = "00000001";
constexpr const char* kBox_FirmwareVersion = "1.0";
constexpr const char* kBox_DefaultName = "Murmel Box";
constexpr const char* kPlugIn_BundleID = "audio.Stravik.StravikAudio";
constexpr const char* kDevice_IconName = "StravikAudio";
constexpr const char* kDevice_IconType = "icns";
constexpr const char* kClockSource_ItemNames[] = {"Internal Fixed", "Internal Adjustable"};
constexpr const char* kBox_AcquiredStorageKey = "box acquired";
constexpr const char* kIdentifyNotice =
    "The identify property has been set on the Box implemented by the Murmel driver.";
constexpr std::uint64_t kIdentifyReportDelayNs = 2'000'000'000;

// ---- Objects ---------------------------------------------------------------------------------------------------
enum MurmelObjectID : ObjectID {
    kObjectID_PlugIn = 1,
    kObjectID_Box = 2,
    kObjectID_Device = 3,
    kObjectID_Stream_Input = 4,
    kObjectID_Volume_Input_Master = 5,
    kObjectID_Mute_Input_Master = 6,
    kObjectID_Stream_Output = 7,
    kObjectID_Volume_Output_Master = 8,
    kObjectID_Mute_Output_Master = 9,
    kObjectID_Pitch_Adjust = 10,
    kObjectID_ClockSource = 11,
    kObjectID_Device2 = 12,
};
constexpr bool is_known_object(ObjectID id) { return id >= kObjectID_PlugIn && id <= kObjectID_Device2; }
constexpr bool is_device(ObjectID id) { return id == kObjectID_Device || id == kObjectID_Device2; }
constexpr bool is_stream(ObjectID id) { return id == kObjectID_Stream_Input || id == kObjectID_Stream_Output; }
constexpr bool is_control(ObjectID id) {
    return id >= kObjectID_Volume_Input_Master && id <= kObjectID_ClockSource && !is_stream(id);
}

enum class ObjectKind : std::uint32_t { Stream = 0, Control = 1 };
struct DeviceObjectRow {
    ObjectID id;
    ObjectKind kind;
    std::uint32_t scope;
};
// The objects a device owns, in listing order. Objects 4 to 11 are the same whichever device lists them; their owner
// is always the first device.
constexpr DeviceObjectRow kDevice_ObjectList[] = {
    {kObjectID_Stream_Input, ObjectKind::Stream, audiodrv::kScopeInput},
    {kObjectID_Volume_Input_Master, ObjectKind::Control, audiodrv::kScopeInput},
    {kObjectID_Mute_Input_Master, ObjectKind::Control, audiodrv::kScopeInput},
    {kObjectID_Stream_Output, ObjectKind::Stream, audiodrv::kScopeOutput},
    {kObjectID_Volume_Output_Master, ObjectKind::Control, audiodrv::kScopeOutput},
    {kObjectID_Mute_Output_Master, ObjectKind::Control, audiodrv::kScopeOutput},
    {kObjectID_Pitch_Adjust, ObjectKind::Control, audiodrv::kScopeOutput},
    {kObjectID_ClockSource, ObjectKind::Control, audiodrv::kScopeGlobal},
};
// The second device: the first six rows (no pitch adjust, no clock source).
constexpr std::uint32_t kDevice2_ObjectCount = 6;

enum class DeviceList { Owned, Streams, Controls };
// Writes up to `max` ids of the device's list for `scope` ('glob': every row) in table order and returns how many it
// wrote. The controls leave out the pitch adjust control while it is not listed (read under the state lock; the
// caller must not hold it). A device other than 3 or 12 has empty lists.
std::uint32_t device_list(DeviceList which, std::uint32_t scope, ObjectID device, ObjectID* out, std::uint32_t max);
// Item counts of those lists.
std::uint32_t device_object_list_size(std::uint32_t scope, ObjectID device);
std::uint32_t device_stream_list_size(std::uint32_t scope, ObjectID device);
std::uint32_t device_control_list_size(std::uint32_t scope, ObjectID device);

bool is_table_rate(double rate);
// A name or identifier format with the channel count filled in, as a new string.
pl::ObjRef copy_formatted_name(const char* format);

// ---- Driver reference ------------------------------------------------------------------------------------------
extern audiodrv::DriverInterface gAudioServerPlugInDriverInterface;
extern audiodrv::DriverInterface* gAudioServerPlugInDriverInterfacePtr;
inline bool is_our_driver(const void* driver) { return driver == &gAudioServerPlugInDriverInterfacePtr; }

// ---- State -----------------------------------------------------------------------------------------------------
extern std::mutex gPlugIn_StateMutex;
extern std::uint32_t gPlugIn_RefCount;
extern std::atomic<audiodrv::HostRef> gPlugIn_Host;  // set by Initialize before any other traffic
extern bool gBox_Acquired;                           // while false the plug-in lists no devices
extern pl::ObjRef gBox_Name;                         // one retain held by the plug-in
extern double gDevice_SampleRate;                    // nominal rate shared by both devices
extern double gDevice_RequestedSampleRate;           // waiting for configuration change 1
// Written under the state lock; the clock reads them without it.
extern std::atomic<double> gDevice_HostTicksPerFrame;
extern std::atomic<double> gDevice_AdjustedTicksPerFrame;
extern float gPitch_Adjust;         // 0 to 1
extern bool gPitch_Adjust_Enabled;  // the pitch adjust control is in the first device's control list
// Written under the state lock; the clock and the IO path read them without it.
extern std::atomic<std::uint32_t> gClockSource_Value;  // 0 Internal Fixed, 1 Internal Adjustable
extern bool gStream_Input_IsActive;
extern bool gStream_Output_IsActive;
extern std::atomic<float> gVolume_Master_Value;  // linear gain shared by both volume controls
extern std::atomic<bool> gMute_Master_Value;     // shared by both mute controls
// Start calls not matched by a stop, over both devices (guarded by the state lock).
extern std::uint64_t gDevice_IOIsRunning;
// Guards only the device clock.
extern std::mutex gDevice_IOMutex;

// Host ticks per frame T at the nominal rate and the adjusted A = T - (T/100)*2*(pitch-0.5). Caller holds the lock.
void recompute_ticks_per_frame_locked();

// ---- Talking to the host (never under the state lock) ----------------------------------------------------------
// One properties-changed call for the selectors on the object, scope 'glob', element 0; nothing without a host.
void report_changed(ObjectID object, std::initializer_list<std::uint32_t> selectors);
// The same report made later from the global queue.
void queue_report(ObjectID object, std::initializer_list<std::uint32_t> selectors);
// Asks the host, from the global queue, for configuration change `action` on the first device.
void request_configuration_change(std::uint64_t action);

enum ConfigurationChange : std::uint64_t {
    kChangeSampleRate = 1,
    kChangeEnablePitchAdjust = 2,
    kChangeDisablePitchAdjust = 3,
};

}  // namespace murmel
