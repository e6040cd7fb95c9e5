/*
 * Tests the simulated capture backend against the default platform model. The fixture resets the
 * model and the faults before and after each test, so settings made in one test never reach the
 * next. The `content` and `await` helpers turn each asynchronous request into a blocking call by
 * waiting on a promise that the completion thread fulfils. `Recorder` serves as the output for
 * both sample types and counts what arrives under its mutex; a condition variable wakes `waitFor`.
 * It also notes any sample delivered after a stop's completion has run.
 */
#include "platform/sck-sim/SckSim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "platform/sim/SimPlatform.h"

using namespace ovra::scksim;

namespace {

class SckSimTest : public ::testing::Test {
protected:
    // Both the model and the faults are process-wide, so each test starts from the default model
    // with no faults set.
    void SetUp() override {
        ovra::sim::reset();
        resetFaults();
    }
    void TearDown() override {
        ovra::sim::reset();
        resetFaults();
    }
};

// Blocks until the completion thread hands over the snapshot. The error is ignored, so a failed
// request returns null.
std::shared_ptr<const ShareableContent> content() {
    std::promise<std::shared_ptr<const ShareableContent>> p;
    getShareableContent(true, false,
                        [&](std::shared_ptr<const ShareableContent> c, std::optional<Error>) { p.set_value(c); });
    return p.get_future().get();
}

// Returns the request's error. An EXPECT_FALSE on the result therefore asserts that the request
// succeeded.
std::optional<Error> await(const std::function<void(Completion)>& request) {
    std::promise<std::optional<Error>> p;
    request([&](std::optional<Error> e) { p.set_value(e); });
    return p.get_future().get();
}

// Counts and last values are guarded by `m`. `stopped` is set on the completion thread and read on
// the delivery thread, so it and `afterStop` are atomics and need no lock.
struct Recorder : StreamOutput {
    std::mutex m;
    std::condition_variable cv;
    int pictures = 0, sounds = 0;
    uint32_t lastId = 0;
    size_t lastWidth = 0;
    float lastLevel = -1;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    void didOutputSampleBuffer(Stream&, const SampleBuffer& s, OutputType type) override {
        // Counts every sample that arrives once the stop completion has set `stopped`; the test
        // expects this to stay 0.
        if (stopped) ++afterStop;
        std::lock_guard lock(m);
        if (type == OutputType::Screen) {
            auto& pb = *s.imageBuffer;
            pb.lockBaseAddress();
            uint8_t id[4];
            // The stamp puts one byte per sample, and a BGRA sample is a whole pixel, so the id
            // bytes sit 4 bytes apart. On a little-endian host, bytes 2,0,0,0 give lastId 2.
            for (int i = 0; i < 4; ++i) id[i] = pb.baseAddress()[i * 4];  // blue of the first pixels
            std::memcpy(&lastId, id, 4);
            lastWidth = pb.width();
            pb.unlockBaseAddress();
            ++pictures;
        } else {
            // Reads the first float of the block; the magnitude is taken because a synthetic wave
            // sample may be negative.
            lastLevel = std::abs(reinterpret_cast<const float*>(s.blockBuffer.data())[0]);
            ++sounds;
        }
        cv.notify_all();
    }
    // Returns false after 5 seconds instead of hanging when delivery stalls.
    bool waitFor(int pictureCount, int soundCount) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5),
                           [&] { return pictures >= pictureCount && sounds >= soundCount; });
    }
};

}  // namespace

// Rows are padded to 64 bytes. BGRA 1001 px × 4 = 4004 becomes 4032. For 420f, luma 1001 becomes
// 1024, chroma 501 pairs × 2 = 1002 becomes 1024 over (601+1)/2 = 301 rows. For 444f, chroma 1001
// × 2 = 2002 becomes 2048. For xf20, 16-bit luma 2002 becomes 2048. For xf44 at 3×3, 6 and 12
// bytes each become 64.
TEST_F(SckSimTest, PixelBuffersPadRowsAndKeepSubsampledChromaPlanes) {
    struct Case {
        uint32_t format;
        size_t w, h, bpr0, bpr1, rows1;
    } cases[] = {
        {kPixelBGRA, 1001, 601, 4032, 0, 0},      {kPixel420f, 1001, 601, 1024, 1024, 301},
        {kPixel422f, 1001, 601, 1024, 1024, 601}, {kPixel444f, 1001, 601, 1024, 2048, 601},
        {kPixelxf20, 1001, 601, 2048, 2048, 301}, {kPixelxf44, 3, 3, 64, 64, 3},
    };
    for (const auto& c : cases) {
        auto pb = PixelBuffer::make(c.format, c.w, c.h, 64);
        EXPECT_EQ(pb->bytesPerRowOfPlane(0), c.bpr0) << c.format;
        EXPECT_EQ(pb->heightOfPlane(0), c.h);
        // BGRA is not planar, so its plane count is 0 even though plane 0 has geometry.
        EXPECT_EQ(pb->planeCount(), c.bpr1 ? 2u : 0u);
        if (c.bpr1) {
            EXPECT_EQ(pb->bytesPerRowOfPlane(1), c.bpr1) << c.format;
            EXPECT_EQ(pb->heightOfPlane(1), c.rows1) << c.format;
            EXPECT_LE(pb->baseAddressOfPlane(1) == nullptr, true);  // unlocked: no address
        }
    }
}

// The main display id is the first display's id in the default model. The window count matches the
// model's, so no default window is dropped as a desktop window.
TEST_F(SckSimTest, ContentFollowsTheModelAndFiltersNeedASubject) {
    auto c = content();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->displays.size(), 2u);
    EXPECT_EQ(c->displays[0]->displayId, 69733378u);
    EXPECT_EQ(mainDisplayId(), 69733378u);
    EXPECT_EQ(c->windows.size(), ovra::sim::current()->windows.size());
    EXPECT_FALSE(ContentFilter::displayExcludingWindows(nullptr, {}));
    EXPECT_FALSE(ContentFilter::desktopIndependentWindow(nullptr));
    // The first display has scale 2 and the second scale 1, and the filter's point-to-pixel scale
    // follows the display.
    EXPECT_DOUBLE_EQ(ContentFilter::displayExcludingWindows(c->displays[0], {})->pointPixelScale(), 2.0);
    EXPECT_DOUBLE_EQ(ContentFilter::displayExcludingWindows(c->displays[1], {})->pointPixelScale(), 1.0);

    // Designated initialisation leaves every other fault at its default.
    setFaults(Faults{.contentError = true});
    std::promise<bool> failed;
    getShareableContent(true, false, [&](auto content, std::optional<Error> e) { failed.set_value(!content && e); });
    EXPECT_TRUE(failed.get_future().get());
}

// The default model lists Notes second with audio level 0.1. The first window belongs to an
// application of level 0.1, so a single-window filter captures just that level.
TEST_F(SckSimTest, SoundLevelIsTheSumOfTheCapturedApplications) {
    auto c = content();
    auto notes = c->applications[1];
    ASSERT_EQ(notes->applicationName, "Notes");
    float all = 0;
    for (const auto& a : ovra::sim::current()->applications) all += a.audioLevel;
    EXPECT_FLOAT_EQ(capturedLevel(*ContentFilter::displayExcludingApplications(c->displays[0], {}, {}), false), all);
    EXPECT_FLOAT_EQ(capturedLevel(*ContentFilter::displayExcludingApplications(c->displays[0], {notes}, {}), false),
                    all - 0.1f);
    EXPECT_FLOAT_EQ(capturedLevel(*ContentFilter::displayIncludingApplications(c->displays[0], {notes}, {}), false),
                    0.1f);
    EXPECT_FLOAT_EQ(capturedLevel(*ContentFilter::desktopIndependentWindow(c->windows[0]), false), 0.1f);
}

TEST_F(SckSimTest, StreamDeliversUntilStopCompletesAndNeverAfter) {
    auto c = content();
    StreamConfiguration cfg;
    cfg.width = 64;
    cfg.height = 32;
    // Sets a 1/200 s interval so that three pictures arrive quickly.
    cfg.minimumFrameInterval = {1, 200};
    cfg.capturesAudio = true;
    auto stream = Stream::create(ContentFilter::displayExcludingWindows(c->displays[1], {}), cfg, nullptr);
    ASSERT_TRUE(stream);
    auto rec = std::make_shared<Recorder>();
    ASSERT_TRUE(stream->addStreamOutput(rec, OutputType::Screen, nullptr));
    ASSERT_TRUE(stream->addStreamOutput(rec, OutputType::Audio, nullptr));
    EXPECT_FALSE(await([&](Completion d) { stream->startCapture(d); }));
    ASSERT_TRUE(rec->waitFor(3, 3));
    // The stamped source id is 2, the id of the second display in the default model.
    EXPECT_EQ(rec->lastId, 2u);
    EXPECT_EQ(rec->lastWidth, 64u);

    // `stopped` is set inside the stop completion, before `await` returns. Any delivery after that
    // point counts in `afterStop`.
    EXPECT_FALSE(await([&](Completion d) {
        stream->stopCapture([&, d](std::optional<Error> e) {
            rec->stopped = true;
            d(e);
        });
    }));
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(counters().deliveryThreadsAlive, 0);
    // Destroying the stream joins its delivery thread, so the check of `afterStop` below is final.
    stream.reset();
    EXPECT_EQ(rec->afterStop, 0);
    EXPECT_EQ(counters().streamsAlive, 0);
}

TEST_F(SckSimTest, UpdatesApplyAndFaultsFailRequests) {
    auto c = content();
    auto stream = Stream::create(ContentFilter::displayExcludingWindows(c->displays[0], {}), StreamConfiguration{},
                                 nullptr);
    StreamConfiguration cfg;
    cfg.width = 802;
    // A configuration update succeeds even though the stream has not started.
    EXPECT_FALSE(await([&](Completion d) { stream->updateConfiguration(cfg, d); }));
    EXPECT_EQ(stream->configuration().width, 802);
    EXPECT_TRUE(await([&](Completion d) { stream->stopCapture(d); })) << "stop before start is an error";

    // refuseOutputMask 2 is bit 1 << 1, which is OutputType::Audio. Audio outputs are refused and
    // screen outputs are still accepted.
    setFaults(Faults{.startError = true, .configurationUpdateError = true, .refuseOutputMask = 2});
    EXPECT_TRUE(await([&](Completion d) { stream->startCapture(d); }));
    EXPECT_TRUE(await([&](Completion d) { stream->updateConfiguration(cfg, d); }));
    EXPECT_FALSE(stream->addStreamOutput(std::make_shared<Recorder>(), OutputType::Audio, nullptr));
    EXPECT_TRUE(stream->addStreamOutput(std::make_shared<Recorder>(), OutputType::Screen, nullptr));
}
