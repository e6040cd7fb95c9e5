/*
 * Drives LoopbackRing through writes and reads at chosen sample times. Blocks carry distinct
 * values per frame and channel, so a copy from the wrong position or in the wrong order would not
 * compare equal. It covers wrapping, a block as long as the ring, gain, mute, late and malformed
 * calls, and the ring's absence before allocate and after release.
 */
#include "LoopbackRing.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace murmel {
namespace {

// Frame f of a block starting at `base` carries base + f on the left and -(base + f) on the right.
std::vector<float> block(uint32_t frames, float base) {
    std::vector<float> b(size_t{frames} * kRingChannels);
    for (uint32_t f = 0; f < frames; ++f) {
        b[2 * f] = base + f;
        b[2 * f + 1] = -(base + f);
    }
    return b;
}

std::vector<float> scaled(std::vector<float> b, float gain) {
    for (float& s : b) s *= gain;
    return b;
}

const std::vector<float> silence(uint32_t frames) { return std::vector<float>(size_t{frames} * kRingChannels); }

class RingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ring.allocate()); }

    RingResult write(double current, double output, const std::vector<float>& in) {
        return ring.writeMix(current, output, static_cast<uint32_t>(in.size() / kRingChannels), in.data());
    }
    std::vector<float> read(double input, uint32_t frames, float gain = 1.0f, bool muted = false) {
        // 99 never appears in the written blocks, so an output left unfilled would fail the
        // comparison.
        std::vector<float> out(size_t{frames} * kRingChannels, 99.0f);  // never left as it was
        EXPECT_EQ(ring.readInput(input, frames, out.data(), gain, muted), RingResult::Ok);
        return out;
    }

    LoopbackRing ring;
};

TEST_F(RingTest, ReadsBackWhatWasWrittenOnlyOnceTheWholeBlockIsThere) {
    const auto b = block(512, 1);
    ASSERT_EQ(write(1000, 1000, b), RingResult::Ok);
    EXPECT_EQ(read(1000, 512), b);
    // 1001 + 512 exceeds the written end of 1512, so this read is silent and, as the first silent
    // read after the write, clears the ring.
    EXPECT_EQ(read(1001, 512), silence(512));  // reaches one frame past the last written
    EXPECT_EQ(read(1000, 512), silence(512));  // that silent read cleared the ring
}

TEST_F(RingTest, BlocksWrapAtTheRingEnd) {
    const auto b = block(16, 1);
    ASSERT_EQ(write(65530, 65530, b), RingResult::Ok);
    EXPECT_EQ(read(65530, 16), b);
    // 6 frames at the ring's end, 10 at its start: 65536 lands on ring frame 0.
    EXPECT_EQ(read(65536, 10), std::vector<float>(b.begin() + 12, b.end()));
    // The first 6 frames of the block are the first 12 floats, left and right interleaved.
    EXPECT_EQ(read(65530, 6), std::vector<float>(b.begin(), b.begin() + 12));
}

TEST_F(RingTest, ABlockAsLongAsTheRingRoundTrips) {
    // Starting at position 100, the copy splits into 65436 frames at the ring's end and 100 frames
    // at its start.
    const auto b = block(kRingFrames, 0);
    ASSERT_EQ(write(100, 100, b), RingResult::Ok);
    EXPECT_EQ(read(100, kRingFrames), b);
}

TEST(RingPosition, SampleTimesMapModuloTheRing) {
    const struct {
        double time;
        uint32_t frame;
    } cases[] = {{0, 0},        {1000.75, 1000}, {65535, 65535}, {65536, 0},     {131072, 0},
                 {131073.5, 1}, {-1, 65535},     {-65536, 0},    {-0.25, 65535}, {1e18 + 65536 * 3, 0}};
    for (const auto& c : cases) EXPECT_EQ(LoopbackRing::framePosition(c.time), c.frame) << c.time;
}

TEST_F(RingTest, GainScalesTheReadNotTheRing) {
    const auto b = block(256, 10);
    ASSERT_EQ(write(0, 0, b), RingResult::Ok);
    EXPECT_EQ(read(0, 256, 0.5f), scaled(b, 0.5f));
    EXPECT_EQ(read(0, 256, 1.0f), b);
    EXPECT_EQ(read(0, 256, 0.0f), scaled(b, 0.0f));
}

TEST_F(RingTest, MutedReadsAreSilentAndClearTheRingAfterEachWrite) {
    const auto b = block(128, 5);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(write(0, 0, b), RingResult::Ok);
        // The muted read clears the ring; the unmuted read that follows passes the time check (0 ≤
        // 128 − 128) but finds only zeros. The second round shows that every new write re-arms the
        // clearing.
        EXPECT_EQ(read(0, 128, 1.0f, true), silence(128));
        EXPECT_EQ(read(0, 128), silence(128)) << "round " << round;
    }
}

TEST_F(RingTest, LateWriteIsRefusedAndChangesNothing) {
    ASSERT_EQ(write(2000, 1000, block(512, 1)), RingResult::Late);
    // The late write left the last output time at 0, so no read time from 1 on counts as written.
    EXPECT_EQ(read(488, 512), silence(512));  // nothing counts as written yet
    const auto b = block(512, 7);
    ASSERT_EQ(write(1512, 1000, b), RingResult::Ok);  // exactly one block behind is still in time
    EXPECT_EQ(read(1000, 512), b);
}

TEST_F(RingTest, WhatTheHostGetsWrongTouchesNoBuffer) {
    const auto b = block(512, 3);
    ASSERT_EQ(write(0, 0, b), RingResult::Ok);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    std::vector<float> big(size_t{kRingFrames + 1} * kRingChannels, 7.0f);
    // One frame too many is refused on both sides, before any copy.
    EXPECT_EQ(ring.writeMix(0, 0, kRingFrames + 1, big.data()), RingResult::Refused);
    EXPECT_EQ(ring.readInput(0, kRingFrames + 1, big.data(), 1.0f, false), RingResult::Refused);
    EXPECT_EQ(big, std::vector<float>(big.size(), 7.0f));

    std::vector<float> out(4, 7.0f);
    EXPECT_EQ(ring.writeMix(0, nan, 2, out.data()), RingResult::Refused);
    EXPECT_EQ(ring.writeMix(0, inf, 2, out.data()), RingResult::Refused);
    EXPECT_EQ(ring.writeMix(nan, 0, 2, out.data()), RingResult::Refused);
    EXPECT_EQ(ring.readInput(nan, 2, out.data(), 1.0f, false), RingResult::Refused);
    EXPECT_EQ(ring.readInput(-inf, 2, out.data(), 1.0f, false), RingResult::Refused);
    EXPECT_EQ(ring.writeMix(0, 0, 2, nullptr), RingResult::Refused);
    EXPECT_EQ(ring.readInput(0, 2, nullptr, 1.0f, false), RingResult::Refused);
    // None of the refused calls wrote into the caller's buffer.
    EXPECT_EQ(out, std::vector<float>(4, 7.0f));

    // The refused calls never reached the ring, so the written end is still 512 and the first
    // block reads back unchanged.
    EXPECT_EQ(read(0, 512), b);  // the ring and the last written time are as they were
}

TEST(RingLifetime, NoRingReadsSilenceAndDropsWrites) {
    LoopbackRing ring;
    std::vector<float> out(64, 5.0f);
    const auto b = block(32, 1);
    // With no ring, a write still reports Ok and the block is dropped.
    EXPECT_EQ(ring.writeMix(0, 0, 32, b.data()), RingResult::Ok);
    EXPECT_EQ(ring.readInput(0, 32, out.data(), 1.0f, false), RingResult::Ok);
    EXPECT_EQ(out, silence(32));

    ASSERT_TRUE(ring.allocate());
    ASSERT_EQ(ring.writeMix(0, 0, 32, b.data()), RingResult::Ok);
    ring.release();
    // The written end of 32 survives release, so the read at 0 passes the time check (0 ≤ 32 − 32)
    // and reads from the new, zeroed ring.
    ASSERT_TRUE(ring.allocate());  // a new run starts from a zeroed ring
    EXPECT_EQ(ring.readInput(0, 32, out.data(), 1.0f, false), RingResult::Ok);
    EXPECT_EQ(out, silence(32));
}

}  // namespace
}  // namespace murmel
