/*
 * Steps a zero time stamp forward by whole periods of kClockPeriodFrames from an anchor host time.
 * The clock keeps the accumulated period ticks as a double and rounds down to whole host ticks
 * only when it hands out a stamp, so rounding does not build up from one period to the next.
 */
#include "DeviceClock.h"

#include <cmath>

namespace murmel {

void DeviceClock::anchor(uint64_t now) {
    numberTimeStamps_ = 0;
    anchorHostTime_ = now;
    previousTicks_ = 0.0;
}

ZeroTimeStamp DeviceClock::zeroTimeStamp(uint64_t now, double ticksPerFrame) {
    if (ticksPerFrame > 0.0 && std::isfinite(ticksPerFrame)) {
        // The end of the next period is computed with this request's rate. At 48 kHz on nanosecond
        // ticks that is 16384 × 20833.3 ≈ 341,333,333 ticks past the current stamp.
        const double next = ticksPerFrame * kClockPeriodFrames + previousTicks_;
        if (anchorHostTime_ + static_cast<uint64_t>(next) <= now) {
            ++numberTimeStamps_;
            previousTicks_ = next;
        }
    }
    ZeroTimeStamp stamp;
    stamp.sampleTime = static_cast<double>(numberTimeStamps_) * kClockPeriodFrames;
    stamp.hostTime = static_cast<uint64_t>(static_cast<double>(anchorHostTime_) + previousTicks_);
    return stamp;
}

}  // namespace murmel
