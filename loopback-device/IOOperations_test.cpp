// Starting and stopping IO, the device clock and the loop-back cycle through the loaded plug-in.
#include <atomic>
#include <cmath>
#include <thread>

#include "PlugInTestHost.h"

namespace murmel::testing {
namespace {

constexpr std::uint32_t kRead = kIOOperationReadInput, kWrite = kIOOperationWriteMix;

class IOTest : public PlugInTest {
protected:
    // One IO operation of `frames` frames in a cycle with these current, input and output times.
    Status io(ObjectID device, std::uint32_t operation, std::uint32_t frames, double current, double input,
              double output, std::vector<float>& buffer) {
        IOCycleInfo cycle{};
        cycle.currentTime.sampleTime = current;
        cycle.inputTime.sampleTime = input;
        cycle.outputTime.sampleTime = output;
        const ObjectID stream = operation == kRead ? kInStream : kOutStream;
        return ops().DoIOOperation(server.driver(), device, stream, 0, operation, frames, &cycle, buffer.data(),
                                   nullptr);
    }
    // The same in a cycle whose input and output times are one.
    Status io(ObjectID device, std::uint32_t operation, std::uint32_t frames, double current, double time,
              std::vector<float>& buffer) {
        return io(device, operation, frames, current, time, time, buffer);
    }
    Status write(ObjectID device, double time, std::vector<float> block, double current = -1) {
        return io(device, kWrite, std::uint32_t(block.size() / 2), current < 0 ? time : current, time, block);
    }
    std::vector<float> read(ObjectID device, double time, std::uint32_t frames) {
        std::vector<float> out(2 * frames, 99.0f);
        EXPECT_EQ(io(device, kRead, frames, time, time, out), kStatusOK);
        return out;
    }
    struct Stamp {
        double sample;
        std::uint64_t host, seed;
    };
    Stamp stamp(ObjectID device = kDev) {
        Stamp z{};
        EXPECT_EQ(ops().GetZeroTimeStamp(server.driver(), device, 0, &z.sample, &z.host, &z.seed), kStatusOK);
        return z;
    }
    static double ticks_per_frame(double rate) {
        std::uint32_t numer = 0, denom = 0;
        pl::host_timebase(&numer, &denom);
        return 1e9 * denom / numer / rate;
    }
};

std::vector<float> ramp(std::uint32_t frames, float from) {
    std::vector<float> b(2 * frames);
    for (std::uint32_t i = 0; i < b.size(); ++i) b[i] = (from + float(i)) / 1e6f;
    return b;
}

std::vector<float> times(std::vector<float> b, float gain) {
    for (float& s : b) s *= gain;
    return b;
}

TEST_F(IOTest, BothDevicesShareOneRingThatLivesUntilTheLastStop) {
    EXPECT_EQ(value<std::uint32_t>(kDev2, sel::kDeviceIsRunning), 0u);
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    ASSERT_EQ(server.start_io(kDev2), kStatusOK);
    EXPECT_EQ(value<std::uint32_t>(kDev2, sel::kDeviceIsRunning), 1u);

    const auto block = ramp(512, 1);
    ASSERT_EQ(write(kDev, 1000, block), kStatusOK);
    ASSERT_EQ(server.stop_io(kDev), kStatusOK);
    EXPECT_EQ(value<std::uint32_t>(kDev, sel::kDeviceIsRunning), 1u);
    EXPECT_EQ(read(kDev2, 1000, 512), block);  // written through one device, read through the other

    ASSERT_EQ(server.stop_io(kDev2), kStatusOK);
    EXPECT_EQ(value<std::uint32_t>(kDev, sel::kDeviceIsRunning), 0u);
    EXPECT_EQ(server.stop_io(kDev2), kStatusIllegalOperation);
    EXPECT_EQ(read(kDev, 1000, 512), std::vector<float>(1024, 0.0f));  // no ring: silence, not a crash

    // A new run starts from a zeroed ring.
    ASSERT_EQ(server.start_io(kDev2), kStatusOK);
    EXPECT_EQ(read(kDev2, 1000, 512), std::vector<float>(1024, 0.0f));
    ASSERT_EQ(server.stop_io(kDev2), kStatusOK);

    for (ObjectID notADevice : {ObjectID(0), kInStream, kClockSource, ObjectID(13)}) {
        EXPECT_EQ(server.start_io(notADevice), kStatusBadObject);
        EXPECT_EQ(server.stop_io(notADevice), kStatusBadObject);
    }
}

TEST_F(IOTest, ZeroTimeStampsMoveByWholePeriodsOfTheClockInUse) {
    const double T = ticks_per_frame(48000);
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    const std::uint64_t anchor = pl::host_time_now();
    Stamp z = stamp();
    EXPECT_EQ(z.sample, 0.0);
    EXPECT_EQ(z.host, anchor);
    EXPECT_EQ(z.seed, 1u);

    std::uint64_t periodEnd = anchor + std::uint64_t(16384 * T);
    pl::virtual_time_advance(periodEnd - 1 - pl::host_time_now());
    EXPECT_EQ(stamp(kDev2).sample, 0.0);
    pl::virtual_time_advance(1);
    z = stamp(kDev2);
    EXPECT_EQ(z.sample, 16384.0);
    EXPECT_EQ(z.host, periodEnd);
    // Far behind, it catches up one period per request.
    pl::virtual_time_advance(std::uint64_t(10 * 16384 * T));
    EXPECT_EQ(stamp().sample, 2 * 16384.0);
    EXPECT_EQ(stamp().sample, 3 * 16384.0);
    ASSERT_EQ(server.stop_io(kDev), kStatusOK);

    // The adjustable clock with the pitch at 1 runs 1 % fast.
    ASSERT_EQ(server.set(kPitch, sel::kSliderValue, 1.0f), kStatusOK);
    ASSERT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(1)), kStatusOK);
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    const std::uint64_t fastAnchor = pl::host_time_now();
    const std::uint64_t fastEnd = fastAnchor + std::uint64_t(16384 * 0.99 * T);
    pl::virtual_time_advance(fastEnd - 1 - fastAnchor);
    EXPECT_EQ(stamp().sample, 0.0);
    pl::virtual_time_advance(1);
    z = stamp();
    EXPECT_EQ(z.sample, 16384.0);
    EXPECT_NEAR(double(z.host), double(fastEnd), 1.0);
    EXPECT_EQ(z.seed, 1u);

    // Back to the fixed clock, then a rate change performed by the host while IO runs: the host stops and starts IO
    // around it, which anchors the clock again, and its periods follow the new rate.
    ASSERT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(0)), kStatusOK);
    ASSERT_EQ(server.set(kDev, sel::kNominalSampleRate, 44100.0), kStatusOK);
    pl::queue_run_ready();
    for (Status s : server.perform_pending()) EXPECT_EQ(s, kStatusOK);
    const std::uint64_t slowAnchor = pl::host_time_now();
    EXPECT_EQ(stamp().sample, 0.0);
    const std::uint64_t slowEnd = slowAnchor + std::uint64_t(16384 * ticks_per_frame(44100));
    pl::virtual_time_advance(slowEnd - 1 - slowAnchor);
    EXPECT_EQ(stamp().sample, 0.0);
    pl::virtual_time_advance(1);
    EXPECT_EQ(stamp().sample, 16384.0);
    ASSERT_EQ(server.stop_io(kDev), kStatusOK);
}

TEST_F(IOTest, LoopBackWithGainMuteAndLateWrites) {
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    const auto block = ramp(512, 100);
    ASSERT_EQ(write(kDev, 1000, block), kStatusOK);
    EXPECT_EQ(read(kDev, 1000, 512), block);
    EXPECT_EQ(read(kDev, 1001, 512), std::vector<float>(1024, 0.0f));  // not all written: silence, ring cleared
    EXPECT_EQ(read(kDev, 1000, 512), std::vector<float>(1024, 0.0f));

    ASSERT_EQ(server.set(kInVolume, sel::kVolumeScalarValue, 0.5f), kStatusOK);  // -32 dB
    const float gain = std::pow(10.0f, -32.0f / 20);
    ASSERT_EQ(write(kDev, 65530, ramp(16, 5)), kStatusOK);  // wraps at the ring's end
    const auto got = read(kDev, 65530, 16);
    const auto want = times(ramp(16, 5), gain);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << i;

    ASSERT_EQ(server.set(kOutMute, sel::kBooleanValue, std::uint32_t(1)), kStatusOK);
    ASSERT_EQ(write(kDev, 2000, block), kStatusOK);
    EXPECT_EQ(read(kDev, 2000, 512), std::vector<float>(1024, 0.0f));
    ASSERT_EQ(server.set(kOutMute, sel::kBooleanValue, std::uint32_t(0)), kStatusOK);
    EXPECT_EQ(read(kDev, 2000, 512), std::vector<float>(1024, 0.0f));  // the muted read cleared the ring

    // A WriteMix more than one block late is refused and leaves the last written time alone.
    EXPECT_EQ(write(kDev, 5000, block, 5513), kStatusUnspecified);
    EXPECT_EQ(read(kDev, 4488, 512), std::vector<float>(1024, 0.0f));
    EXPECT_EQ(write(kDev, 5000, block, 5512), kStatusOK);
}

// As the server runs a cycle: the input time one block behind the current time, the output time one block ahead.
// ReadInput goes by the input time alone and WriteMix by the output time alone.
TEST_F(IOTest, ReadAndWriteEachGoByTheirOwnTimeOfTheCycle) {
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    constexpr std::uint32_t n = 512;
    const auto block = ramp(n, 7);
    std::vector<float> out = block;
    ASSERT_EQ(io(kDev, kWrite, n, 4096, 4096 - n, 4096 + n, out), kStatusOK);  // stored at 4608
    // Two cycles on, the input time has come to what was played.
    std::vector<float> in(2 * n, 99.0f);
    ASSERT_EQ(io(kDev, kRead, n, 4096 + 2 * n, 4096 + n, 4096 + 3 * n, in), kStatusOK);
    EXPECT_EQ(in, block);
    // In the writing cycle itself the input time is one block behind: nothing was played there.
    in.assign(2 * n, 99.0f);
    ASSERT_EQ(io(kDev, kRead, n, 4096, 4096 - n, 4096 + n, in), kStatusOK);
    EXPECT_EQ(in, std::vector<float>(2 * n, 0.0f));
}

TEST_F(IOTest, WhatTheHostGetsWrongIsRefusedWithoutTouchingABuffer) {
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    // A cycle longer than the ring, either way.
    std::vector<float> big(2 * 65537, 3.0f);
    EXPECT_EQ(io(kDev, kWrite, 65537, 0, 0, big), kStatusIllegalOperation);
    EXPECT_EQ(io(kDev, kRead, 65537, 0, 0, big), kStatusIllegalOperation);
    EXPECT_EQ(big, std::vector<float>(2 * 65537, 3.0f));
    EXPECT_EQ(read(kDev, 0, 65536), std::vector<float>(2 * 65536, 0.0f));  // the whole ring is still fine

    std::vector<float> buffer(64, 3.0f);
    IOCycleInfo cycle{};
    DriverInterface& d = ops();
    const DriverRef drv = server.driver();
    EXPECT_EQ(d.DoIOOperation(drv, kDev, kInVolume, 0, kRead, 32, &cycle, buffer.data(), nullptr), kStatusBadObject);
    EXPECT_EQ(d.DoIOOperation(drv, kInStream, kInStream, 0, kRead, 32, &cycle, buffer.data(), nullptr),
              kStatusBadObject);
    EXPECT_EQ(d.DoIOOperation(drv, kDev, kInStream, 0, kRead, 32, nullptr, buffer.data(), nullptr),
              kStatusIllegalOperation);
    EXPECT_EQ(d.DoIOOperation(drv, kDev, kOutStream, 0, kWrite, 32, &cycle, nullptr, nullptr), kStatusIllegalOperation);
    cycle.inputTime.sampleTime = std::nan("");
    EXPECT_EQ(d.DoIOOperation(drv, kDev, kInStream, 0, kRead, 32, &cycle, buffer.data(), nullptr),
              kStatusIllegalOperation);
    EXPECT_EQ(d.DoIOOperation(drv, kDev, kInStream, 0, fourcc("mixi"), 32, &cycle, buffer.data(), nullptr), kStatusOK);
    EXPECT_EQ(buffer, std::vector<float>(64, 3.0f));
    EXPECT_EQ(d.DoIOOperation(nullptr, kDev, kInStream, 0, kRead, 32, &cycle, buffer.data(), nullptr),
              kStatusBadObject);
}

TEST_F(IOTest, WillDoReadAndWriteInPlace) {
    const struct {
        std::uint32_t operation;
        Bool8 willDo;
    } rows[] = {{kRead, 1}, {kWrite, 1}, {fourcc("mixi"), 0}, {fourcc("proc"), 0}, {0, 0}};
    for (const auto& r : rows) {
        Bool8 willDo = 7, inPlace = 7;
        ASSERT_EQ(ops().WillDoIOOperation(server.driver(), kDev2, 0, r.operation, &willDo, &inPlace), kStatusOK);
        EXPECT_EQ(willDo, r.willDo) << r.operation;
        EXPECT_EQ(inPlace, 1) << r.operation;
    }
    EXPECT_EQ(ops().WillDoIOOperation(server.driver(), kDev, 0, kRead, nullptr, nullptr), kStatusOK);
    EXPECT_EQ(ops().WillDoIOOperation(server.driver(), ObjectID(2), 0, kRead, nullptr, nullptr), kStatusBadObject);
    IOCycleInfo cycle{};
    EXPECT_EQ(ops().BeginIOOperation(server.driver(), kDev, 0, kRead, 512, &cycle), kStatusOK);
    EXPECT_EQ(ops().EndIOOperation(server.driver(), kDev2, 0, kWrite, 512, &cycle), kStatusOK);
}

// Both devices' IO threads run cycles while a third thread changes and reads the settings they use. Every sample
// read back is the written 0.5 times some gain in [0, 1], or silence; under ThreadSanitizer nothing races.
TEST_F(IOTest, IOOnBothDevicesWhilePropertiesChange) {
    ASSERT_EQ(server.start_io(kDev), kStatusOK);
    ASSERT_EQ(server.start_io(kDev2), kStatusOK);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto cycles = [&](ObjectID device, double base) {
        std::vector<float> played(2 * 256, 0.5f), recorded(2 * 256);
        for (int i = 0; i < 4000 && !stop; ++i) {
            const double t = base + 256.0 * i;
            if (write(device, t, played) != kStatusOK) ++bad;
            if (io(device, kRead, 256, t, t, recorded) != kStatusOK) ++bad;
            for (float s : recorded)
                if (!(s >= 0.0f && s <= 0.5f)) ++bad;
            stamp(device);
        }
    };
    std::thread a(cycles, kDev, 0.0), b(cycles, kDev2, 1e6);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(server.set(kOutVolume, sel::kVolumeScalarValue, float(i % 11) / 10), kStatusOK);
        EXPECT_EQ(server.set(kInMute, sel::kBooleanValue, std::uint32_t(i % 3 == 0)), kStatusOK);
        EXPECT_EQ(server.set(kPitch, sel::kSliderValue, float(i % 7) / 6), kStatusOK);
        EXPECT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(i % 2)), kStatusOK);
        EXPECT_EQ(value<std::uint32_t>(kDev, sel::kDeviceIsRunning), 1u);
        list(kDev, sel::kControlList);
        value<float>(kInVolume, sel::kVolumeDecibelValue);
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(server.stop_io(kDev), kStatusOK);
    EXPECT_EQ(server.stop_io(kDev2), kStatusOK);
}

}  // namespace
}  // namespace murmel::testing
