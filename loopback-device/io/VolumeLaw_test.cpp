/*
 * Checks the volume law against fixed points and clamps, the silence threshold, round trips from
 * scalar or decibels through the gain and back, and that NaN comes back as NaN. Every fixed case
 * goes through one table of conversion functions compared within 1e-5.
 */
#include "VolumeLaw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murmel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One row: a label for failures, the conversion under test, its input and the expected output.
struct Case {
    const char* what;
    float (*law)(float);
    float in;
    float expected;
};

TEST(VolumeLaw, EndsMiddleAndClamps) {
    const Case cases[] = {
        {"dB write at the bottom", volumeGainFromDb, -64.0f, 0.0f},
        {"dB write below the range", volumeGainFromDb, -100.0f, 0.0f},
        {"dB write -inf", volumeGainFromDb, -kInf, 0.0f},
        {"dB write at the top", volumeGainFromDb, 0.0f, 1.0f},
        {"dB write above the range", volumeGainFromDb, 6.0f, 1.0f},
        {"dB write +inf", volumeGainFromDb, kInf, 1.0f},
        {"dB write -20", volumeGainFromDb, -20.0f, 0.1f},
        {"scalar write 0", volumeGainFromScalar, 0.0f, 0.0f},
        {"scalar write below 0", volumeGainFromScalar, -0.5f, 0.0f},
        {"scalar write 0.5 is -32 dB", volumeGainFromScalar, 0.5f, 0.025118864f},
        {"scalar write 1", volumeGainFromScalar, 1.0f, 1.0f},
        {"scalar write above 1", volumeGainFromScalar, 1.5f, 1.0f},
        {"dB read of silence", volumeDbFromGain, 0.0f, -64.0f},
        {"dB read at the threshold", volumeDbFromGain, kVolumeSilenceGain, -64.0f},
        {"dB read of 0.1", volumeDbFromGain, 0.1f, -20.0f},
        {"dB read of 1", volumeDbFromGain, 1.0f, 0.0f},
        {"scalar read of silence", volumeScalarFromGain, 0.0f, 0.0f},
        {"scalar read at the threshold", volumeScalarFromGain, kVolumeSilenceGain, 0.0f},
        {"scalar read of -32 dB", volumeScalarFromGain, 0.025118864f, 0.5f},
        {"scalar read of 1", volumeScalarFromGain, 1.0f, 1.0f},
        {"scalar to dB 0.5", volumeConvertScalarToDb, 0.5f, -48.0f},
        {"scalar to dB 0", volumeConvertScalarToDb, 0.0f, -64.0f},
        {"scalar to dB 1", volumeConvertScalarToDb, 1.0f, 0.0f},
        {"scalar to dB clamped high", volumeConvertScalarToDb, 2.0f, 0.0f},
        {"scalar to dB clamped low", volumeConvertScalarToDb, -1.0f, -64.0f},
        {"dB to scalar -48", volumeConvertDbToScalar, -48.0f, 0.5f},
        {"dB to scalar -64", volumeConvertDbToScalar, -64.0f, 0.0f},
        {"dB to scalar 0", volumeConvertDbToScalar, 0.0f, 1.0f},
        {"dB to scalar clamped low", volumeConvertDbToScalar, -100.0f, 0.0f},
        {"dB to scalar clamped high", volumeConvertDbToScalar, 10.0f, 1.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.law(c.in), c.expected, 1e-5f) << c.what;
}

TEST(VolumeLaw, JustAboveTheThresholdIsNotSilence) {
    // A value clearly above the threshold, rather than its immediate neighbour, so the result is
    // measurably above the bottom of the range.
    const float above = std::nextafter(kVolumeSilenceGain, 1.0f) * 1.001f;
    EXPECT_GT(volumeDbFromGain(above), -64.0f);
    EXPECT_GT(volumeScalarFromGain(above), 0.0f);
}

TEST(VolumeLaw, ScalarReadsBackWhatWasWritten) {
    // Writing a scalar and reading it back must return the same scalar, because both directions
    // use the same linear decibel mapping.
    for (float s = 0.05f; s <= 1.0f; s += 0.05f)
        EXPECT_NEAR(volumeScalarFromGain(volumeGainFromScalar(s)), s, 1e-5f) << s;
    // The same round trip in 3 dB steps from −63 to 0 dB.
    for (float d = -63.0f; d <= 0.0f; d += 3.0f) EXPECT_NEAR(volumeDbFromGain(volumeGainFromDb(d)), d, 1e-4f) << d;
}

TEST(VolumeLaw, NotANumberStaysVisibleToTheCaller) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The write conversions pass NaN through rather than mapping it into the range.
    EXPECT_TRUE(std::isnan(volumeGainFromDb(nan)));
    EXPECT_TRUE(std::isnan(volumeGainFromScalar(nan)));
}

}  // namespace
}  // namespace murmel
