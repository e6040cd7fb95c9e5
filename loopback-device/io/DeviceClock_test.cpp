/*
 * Exercises DeviceClock with nanosecond host ticks. It checks that zeroTimeStamp advances one
 * period per call once the period is due, that each call's rate sets the length of the next
 * period, that anchor restarts the time line, and that a rate that is not a positive finite number
 * holds the clock.
 */
#include "DeviceClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murmel {
namespace {

constexpr double kTicksPerFrame = 1e9 / 48000;  // nanosecond host ticks at 48 kHz
constexpr uint64_t kAnchor = 5'000'000'000;

// The host time at which k periods are due. The product is truncated once here, the same way the
// clock truncates its accumulated ticks.
uint64_t periodEnd(int k, double tpf = kTicksPerFrame) {
    return kAnchor + static_cast<uint64_t>(k * kClockPeriodFrames * tpf);
}

TEST(DeviceClock, AdvancesOnePeriodPerRequestOnceItIsDue) {
    DeviceClock clock;
    clock.anchor(kAnchor);
    ZeroTimeStamp z = clock.zeroTimeStamp(kAnchor, kTicksPerFrame);
    EXPECT_EQ(z.sampleTime, 0.0);
    EXPECT_EQ(z.hostTime, kAnchor);
    EXPECT_EQ(z.seed, 1u);

    // One tick before the first period ends, the stamp must still be at sample time 0.
    z = clock.zeroTimeStamp(periodEnd(1) - 1, kTicksPerFrame);  // not yet due
    EXPECT_EQ(z.sampleTime, 0.0);
    for (int k = 1; k <= 3; ++k) {
        z = clock.zeroTimeStamp(periodEnd(k), kTicksPerFrame);
        EXPECT_EQ(z.sampleTime, double(k) * kClockPeriodFrames);
        EXPECT_EQ(z.hostTime, periodEnd(k));
        EXPECT_EQ(z.seed, 1u);
    }
    // Far behind: one period per request, never a jump.
    z = clock.zeroTimeStamp(periodEnd(100), kTicksPerFrame);
    // The clock stood at 3 periods; although 100 periods are due, each call adds only one.
    EXPECT_EQ(z.sampleTime, 4.0 * kClockPeriodFrames);
    z = clock.zeroTimeStamp(periodEnd(100), kTicksPerFrame);
    EXPECT_EQ(z.sampleTime, 5.0 * kClockPeriodFrames);
}

TEST(DeviceClock, PeriodFollowsTheTicksPerFrameOfEachRequest) {
    DeviceClock clock;
    clock.anchor(kAnchor);
    const double fast = 0.99 * kTicksPerFrame;  // the adjustable clock with the pitch at 1
    // A shorter tick count per frame makes the period end earlier than periodEnd(1).
    EXPECT_EQ(clock.zeroTimeStamp(periodEnd(1, fast) - 1, fast).sampleTime, 0.0);
    ZeroTimeStamp z = clock.zeroTimeStamp(periodEnd(1, fast), fast);
    EXPECT_EQ(z.sampleTime, double(kClockPeriodFrames));
    EXPECT_EQ(z.hostTime, periodEnd(1, fast));

    const double slow = 1e9 / 44100;  // a rate change between two requests
    // The next period is timed with the new rate from the last stamp. The −2 and +0 offsets leave
    // room for the rounding of the accumulated ticks to whole host ticks.
    const uint64_t second = z.hostTime + static_cast<uint64_t>(kClockPeriodFrames * slow) + 1;
    EXPECT_EQ(clock.zeroTimeStamp(second - 2, slow).sampleTime, double(kClockPeriodFrames));
    EXPECT_EQ(clock.zeroTimeStamp(second, slow).sampleTime, 2.0 * kClockPeriodFrames);
}

TEST(DeviceClock, ReanchoringRestartsAtZero) {
    DeviceClock clock;
    clock.anchor(kAnchor);
    clock.zeroTimeStamp(periodEnd(1), kTicksPerFrame);
    // Re-anchoring after one period discards it: sample time and host time start over from the new
    // anchor.
    clock.anchor(kAnchor * 3);
    const ZeroTimeStamp z = clock.zeroTimeStamp(kAnchor * 3, kTicksPerFrame);
    EXPECT_EQ(z.sampleTime, 0.0);
    EXPECT_EQ(z.hostTime, kAnchor * 3);
}

TEST(DeviceClock, ARateThatIsNotAPositiveNumberHoldsTheClock) {
    DeviceClock clock;
    clock.anchor(kAnchor);
    for (double bad : {std::nan(""), 0.0, -kTicksPerFrame, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(clock.zeroTimeStamp(periodEnd(5), bad).sampleTime, 0.0) << bad;
    // After the bad rates, a valid one still moves the clock by only one period, although five are
    // due.
    EXPECT_EQ(clock.zeroTimeStamp(periodEnd(5), kTicksPerFrame).sampleTime, double(kClockPeriodFrames));
}

}  // namespace
}  // namespace murmel
