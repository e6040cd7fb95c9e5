// The device clock shared by both loop-back devices: zero time stamps on whole periods of 16384 frames, anchored at
// the host time of the first StartIO. Each request moves the clock by at most one period, once the host time has
// passed the end of the current one. Not thread-safe by itself: its owner serialises the calls.
#pragma once

#include <cstdint>

namespace murmel {

inline constexpr uint32_t kClockPeriodFrames = 16384;

struct ZeroTimeStamp {
    double sampleTime = 0.0;
    uint64_t hostTime = 0;
    uint64_t seed = 1;  // the time line never breaks
};

class DeviceClock {
public:
    // Restarts the time line at `now` (host ticks) with sample time 0.
    void anchor(uint64_t now);
    // The current zero time stamp at host time `now`, with `ticksPerFrame` host ticks per sample frame. A rate that
    // is not a positive number leaves the clock where it is.
    ZeroTimeStamp zeroTimeStamp(uint64_t now, double ticksPerFrame);

private:
    uint64_t numberTimeStamps_ = 0;
    uint64_t anchorHostTime_ = 0;
    double previousTicks_ = 0.0;
};

}  // namespace murmel
