// The IO cycle: StartIO/StopIO count the running devices, the device clock gives the zero time stamps, and
// DoIOOperation moves each cycle's output into the shared ring and the ring back to each cycle's input.
#include <limits>
#include <mutex>

#include "IOOperations.h"
#include "io/DeviceClock.h"
#include "io/LoopbackRing.h"

namespace murmel {
namespace {

static_assert(kRingFrames == kRingBufferFrames && kRingChannels == kChannelCount);
static_assert(kClockPeriodFrames == kZeroTimeStampPeriod);

// Allocated at the first StartIO, released at the last StopIO; its content is the IO path's alone.
LoopbackRing gRingBuffer;
DeviceClock gDeviceClock;  // guarded by gDevice_IOMutex

Status check_device(audiodrv::DriverRef driver, ObjectID device) {
    return is_our_driver(driver) && is_device(device) ? audiodrv::kStatusOK : audiodrv::kStatusBadObject;
}

}  // namespace

Status Murmel_StartIO(audiodrv::DriverRef driver, ObjectID device, std::uint32_t) {
    if (Status s = check_device(driver, device)) return s;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gDevice_IOIsRunning == std::numeric_limits<std::uint64_t>::max()) return audiodrv::kStatusIllegalOperation;
    if (gDevice_IOIsRunning == 0) {
        if (!gRingBuffer.allocate()) return audiodrv::kStatusUnspecified;
        std::lock_guard clockLock(gDevice_IOMutex);
        gDeviceClock.anchor(pl::host_time_now());
    }
    ++gDevice_IOIsRunning;
    return audiodrv::kStatusOK;
}

Status Murmel_StopIO(audiodrv::DriverRef driver, ObjectID device, std::uint32_t) {
    if (Status s = check_device(driver, device)) return s;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gDevice_IOIsRunning == 0) return audiodrv::kStatusIllegalOperation;
    if (--gDevice_IOIsRunning == 0) gRingBuffer.release();
    return audiodrv::kStatusOK;
}

Status Murmel_GetZeroTimeStamp(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, double* outSampleTime,
                               std::uint64_t* outHostTime, std::uint64_t* outSeed) {
    if (Status s = check_device(driver, device)) return s;
    if (!outSampleTime || !outHostTime || !outSeed) return audiodrv::kStatusIllegalOperation;
    std::lock_guard lock(gDevice_IOMutex);
    const std::uint64_t now = pl::host_time_now();
    const double ticksPerFrame = gClockSource_Value.load(std::memory_order_relaxed) == 1
                                     ? gDevice_AdjustedTicksPerFrame.load(std::memory_order_relaxed)
                                     : gDevice_HostTicksPerFrame.load(std::memory_order_relaxed);
    const ZeroTimeStamp stamp = gDeviceClock.zeroTimeStamp(now, ticksPerFrame);
    *outSampleTime = stamp.sampleTime;
    *outHostTime = stamp.hostTime;
    *outSeed = stamp.seed;
    return audiodrv::kStatusOK;
}

Status Murmel_WillDoIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, std::uint32_t operation,
                                audiodrv::Bool8* outWillDo, audiodrv::Bool8* outWillDoInPlace) {
    if (Status s = check_device(driver, device)) return s;
    const bool willDo = operation == audiodrv::kIOOperationReadInput || operation == audiodrv::kIOOperationWriteMix;
    if (outWillDo) *outWillDo = willDo;
    if (outWillDoInPlace) *outWillDoInPlace = true;
    return audiodrv::kStatusOK;
}

Status Murmel_BeginIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, std::uint32_t, std::uint32_t,
                               const audiodrv::IOCycleInfo*) {
    return check_device(driver, device);
}

Status Murmel_EndIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, std::uint32_t, std::uint32_t,
                             const audiodrv::IOCycleInfo*) {
    return check_device(driver, device);
}

// Runs on the server's IO thread: no lock, no allocation, no system call. The gain and the mute flag are read as
// they are, so a change takes effect at the next cycle.
Status Murmel_DoIOOperation(audiodrv::DriverRef driver, ObjectID device, ObjectID stream, std::uint32_t,
                            std::uint32_t operation, std::uint32_t frames, const audiodrv::IOCycleInfo* cycle,
                            void* mainBuffer, void*) {
    if (Status s = check_device(driver, device)) return s;
    if (!is_stream(stream)) return audiodrv::kStatusBadObject;
    RingResult result;
    if (operation == audiodrv::kIOOperationReadInput) {
        if (!cycle) return audiodrv::kStatusIllegalOperation;
        result = gRingBuffer.readInput(cycle->inputTime.sampleTime, frames, static_cast<float*>(mainBuffer),
                                       gVolume_Master_Value.load(std::memory_order_relaxed),
                                       gMute_Master_Value.load(std::memory_order_relaxed));
    } else if (operation == audiodrv::kIOOperationWriteMix) {
        if (!cycle) return audiodrv::kStatusIllegalOperation;
        result = gRingBuffer.writeMix(cycle->currentTime.sampleTime, cycle->outputTime.sampleTime, frames,
                                      static_cast<const float*>(mainBuffer));
    } else {
        return audiodrv::kStatusOK;
    }
    switch (result) {
        case RingResult::Ok: return audiodrv::kStatusOK;
        case RingResult::Late: return audiodrv::kStatusUnspecified;
        default:  // a block longer than the ring, no buffer, or a time that is not a number
            return audiodrv::kStatusIllegalOperation;
    }
}

}  // namespace murmel
