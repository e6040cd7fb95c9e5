/*
 * Tests for the automatic appsrc pipeline, the application-sink snapshot and the pipeline
 * builders. FrameSource feeds fixed-size I420 frames into an automatic video source, and
 * StampRecorder reads timestamps off the appsrc's src pad, so the tests check what the pushing
 * thread produced rather than what reached the fake target. The tests check that timestamps come
 * from frame counts, that pushing waits for need-data, that failed pulls and a zero rate end with
 * status 210, and that snapshots are whole JPEGs or give up in bounded time.
 */
#include "Pipeline/AppCaptureAndStreamingPipeline.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Pipeline/NamedElements.h"
#include "Pipeline/PipelineBuilder.h"
#include "testsupport/LogCapture.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
using ovra::qel::test::waitFor;

namespace {

// An automatic source handing out small grey frames; it can be told to fail after some frames.
class FrameSource : public cCaptureVideoAutoAppSrc {
public:
    // A negative failAfter never fails; otherwise exactly failAfter buffers are handed out before
    // the first null.
    FrameSource(uint32_t n, uint32_t d, int failAfter = -1) : failAfter_(failAfter) {
        setVideoFormat("I420");
        setResolution(64, 48);
        setFramerate(n, d);
    }
    GstBuffer* pullBuffer() override {
        if (failAfter_ >= 0 && pulled_ >= failAfter_) return nullptr;
        ++pulled_;
        // 64 * 48 = 3072 luma bytes plus two quarter-size chroma planes of 768 each gives 4608,
        // one full I420 frame.
        GstBuffer* b = gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr);
        gst_buffer_memset(b, 0, 0x80, 64 * 48 * 3 / 2);
        return b;
    }
    // Atomic because the pushing thread increments it while the test thread reads it.
    std::atomic<int> pulled_{0};

private:
    int failAfter_;
};

struct Stamp {
    GstClockTime pts, duration;
};

// Records what leaves the appsrc.
struct StampRecorder {
    // The probe runs on the streaming thread, so every access to stamps takes this mutex.
    std::mutex mutex;
    std::vector<Stamp> stamps;
    void attach(GstElement* appsrc) {
        GstPad* pad = gst_element_get_static_pad(appsrc, "src");
        // No destroy notify is given, so the recorder must outlive every buffer that can still
        // pass the probe.
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer self) {
                auto* r = static_cast<StampRecorder*>(self);
                GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
                std::lock_guard lock(r->mutex);
                r->stamps.push_back({GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b)});
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        // The probe is installed on the pad itself, so the extra reference from
        // gst_element_get_static_pad can be dropped at once.
        gst_object_unref(pad);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return stamps.size();
    }
};

// Raw encoding into a fake target keeps the appsrc as the only source of timing; the caller still
// has to build().
std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> autoPipeline(std::shared_ptr<FrameSource> source) {
    auto p = std::make_shared<cAutoAppCaptureAndAppStreamingPipeline>();
    p->showMetricInConsole(false);
    p->addVideoCaptureCfg(source);
    p->addVideoEncodingCfg(std::make_shared<cEncodingVideoRawCfg>());
    p->addStreamingCfg(std::make_shared<cStreamingFakeCfg>());
    return p;
}

}  // namespace

TEST(AutoAppPipeline, PushedBuffersCountFramesNotWallClock) {
    // One fractional and one whole rate, so rounding in the timestamp formula is exercised both
    // ways.
    for (auto [n, d] : {std::pair{30000u, 1001u}, {30u, 1u}}) {
        auto source = std::make_shared<FrameSource>(n, d);
        auto p = autoPipeline(source);
        ASSERT_TRUE(p->build()) << p->lastStatusCode;
        ASSERT_NE(p->getVideoAppSrc(), nullptr);
        StampRecorder recorder;
        recorder.attach(p->getVideoAppSrc());
        ASSERT_EQ(p->start(true), 0);
        ASSERT_TRUE(waitFor([&] { return recorder.count() >= 10; }));
        p->stop();
        // For 30/1 this is 1e9 / 30 truncated to 33333333 ns; for 30000/1001 it is 33366666 ns.
        const GstClockTime period = gst_util_uint64_scale(1, GST_SECOND * d, n);
        std::lock_guard lock(recorder.mutex);
        for (size_t i = 0; i < recorder.stamps.size(); ++i) {
            // Each PTS is scaled from the frame index, not summed from periods: at 30/1 frame 3
            // must be 100000000, whereas adding the period three times would give 99999999.
            EXPECT_EQ(recorder.stamps[i].pts, gst_util_uint64_scale(i, GST_SECOND * d, n))
                << n << "/" << d << " #" << i;
            EXPECT_EQ(recorder.stamps[i].duration, period);
        }
        // Frame 2 at 30/1 is 2e9 / 30 = 66666666.67, truncated.
        if (n == 30) EXPECT_EQ(recorder.stamps[2].pts, 66666666u);
    }
}

TEST(AutoAppPipeline, NothingIsPushedUntilDataIsWanted) {
    auto source = std::make_shared<FrameSource>(30, 1);
    auto p = autoPipeline(source);
    ASSERT_TRUE(p->build());
    // The pushing thread alone, with the appsrc never asking: it must wait, not pull.
    ASSERT_TRUE(p->startVideoPushingThread());
    // A second start while the thread runs is refused.
    EXPECT_FALSE(p->startVideoPushingThread());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(source->pulled_, 0);
    // Calling the signal handler directly stands in for the appsrc emitting need-data; the length
    // is not used by the test.
    cAutoAppCaptureAndStreamingPipeline::needVideoDataHandler(p->getVideoAppSrc(), 0, p.get());
    ASSERT_TRUE(waitFor([&] { return source->pulled_ >= 2; }));
    cAutoAppCaptureAndStreamingPipeline::enoughVideoDataHandler(p->getVideoAppSrc(), p.get());
    const int paused = source->pulled_;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The thread may already be past its wait check for one frame when enough-data arrives.
    EXPECT_LE(source->pulled_, paused + 1);  // at most the frame already due
    EXPECT_TRUE(p->stopVideoPushingThread());
    // Stopping an already stopped thread reports false.
    EXPECT_FALSE(p->stopVideoPushingThread());
}

TEST(AutoAppPipeline, AFailedPullEndsAsAVideoCaptureError) {
    // Five frames are pushed, then the sixth pull returns null and the pipeline ends on its own.
    auto p = autoPipeline(std::make_shared<FrameSource>(30, 1, 5));
    ASSERT_TRUE(p->build());
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return !p->isActive(); }));
    EXPECT_EQ(p->lastStatusCode, 210);
    // stop still succeeds after the pipeline ended by itself.
    EXPECT_TRUE(p->stop());
}

TEST(AutoAppPipeline, ZeroFrameRateFailsInsteadOfDividing) {
    auto p = autoPipeline(std::make_shared<FrameSource>(0, 0));
    ASSERT_TRUE(p->build());
    // start still returns 0 with a 0/0 rate; the failure appears later as status 210.
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return !p->isActive(); }));
    EXPECT_EQ(p->lastStatusCode, 210);
    p->stop();
}

// The JPEG sample is taken in the sink's callback: the end of stream after it cannot take it away.
TEST(AppSinkPipeline, SnapshotSampleIsAJpegEveryTime) {
    // Repeated runs, because a race between the end of stream and the sample would only show up
    // some of the time.
    for (int run = 0; run < 20; ++run) {
        cPipelineBuilder builder;
        auto p = builder.make(std::make_shared<cCaptureVideoTestSrc>(), std::make_shared<cEncodingVideoJpegCfg>(),
                              nullptr, nullptr, std::make_shared<cStreamingAppCfg>());
        ASSERT_TRUE(p);
        p->showMetricInConsole(false);
        size_t size = 0;
        const std::string base64 = p->getAppSinkSampleRaw(size, true);
        ASSERT_FALSE(base64.empty()) << "run " << run;
        gsize length = 0;
        guchar* bytes = g_base64_decode(base64.c_str(), &length);
        // size reports the decoded byte count, not the length of the Base64 text.
        EXPECT_EQ(length, size);
        ASSERT_GE(length, 4u);
        // A complete JPEG starts with the FF D8 marker and ends with FF D9, so a truncated sample
        // fails here.
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[1], 0xD8);
        EXPECT_EQ(bytes[length - 2], 0xFF);
        EXPECT_EQ(bytes[length - 1], 0xD9);
        g_free(bytes);
        EXPECT_FALSE(p->isActive());  // stopped after the sample
    }
}

namespace {

// A JPEG snapshot pipeline whose frames are dropped on their way into the encoder while `holding` is set.
class HeldSnapshot : public cAutoAppCaptureAndAppStreamingPipeline {
public:
    HeldSnapshot() {
        showMetricInConsole(false);
        addVideoCaptureCfg(std::make_shared<cCaptureVideoTestSrc>());
        addVideoEncodingCfg(std::make_shared<cEncodingVideoJpegCfg>());
        addStreamingCfg(std::make_shared<cStreamingAppCfg>());
    }
    bool holdFrames() {
        // element_ is null before build; gst_bin_get_by_name returns a reference, released below.
        GstElement* encoder = element_ ? gst_bin_get_by_name(GST_BIN(element_), names::kVideoEncodingElement) : nullptr;
        if (!encoder) return false;
        GstPad* pad = gst_element_get_static_pad(encoder, "sink");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer self) {
                // Dropping at the encoder's sink means the application sink never sees a frame
                // while holding is set.
                return static_cast<HeldSnapshot*>(self)->holding ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(encoder);
        return true;
    }
    std::atomic<bool> holding{true};
};

}  // namespace

// A snapshot waits its 100 steps and no longer, even for frames the source has already sent: a window whose
// picture is stuck costs a listing a second, not the source's whole life.
TEST(AppSinkPipeline, SnapshotGivesUpOnAPictureThatDoesNotArrive) {
    ovra::qel::test::LogCapture log;
    HeldSnapshot p;
    ASSERT_TRUE(p.build());
    ASSERT_TRUE(p.holdFrames());
    // The pictures flow again once the snapshot has given up, or after ten times its wait.
    std::thread release([&] {
        // Waits for the message logged when the snapshot gives up, or at most 10 s, before letting
        // frames through.
        waitFor([&] { return log.contains("No sample from the application sink"); }, std::chrono::seconds(10));
        p.holding = false;
    });
    // 7 is a sentinel: a snapshot with no sample must leave size untouched.
    size_t size = 7;
    const std::string base64 = p.getAppSinkSampleRaw(size, true);
    release.join();
    EXPECT_EQ(base64, "");
    EXPECT_EQ(size, 7u);
    EXPECT_FALSE(p.isActive());  // stopped after giving up
}

TEST(AppSinkPipeline, NoApplicationSinkGivesNothingAndStartsNothing) {
    auto p = autoPipeline(std::make_shared<FrameSource>(30, 1));
    ASSERT_TRUE(p->build());
    // Without an application sink the call returns at once without starting the pipeline, whatever
    // the timeout.
    EXPECT_EQ(p->getAppSinkSample(false, 1000), nullptr);
    EXPECT_FALSE(p->isActive());
    size_t size = 7;
    EXPECT_EQ(p->getAppSinkSampleRaw(size, true), "");
    EXPECT_EQ(size, 7u);
}

TEST(PipelineBuilder, MakesThePipelineFromItsSteps) {
    cPipelineBuilder plain;
    auto empty = plain.make();
    ASSERT_TRUE(empty);
    // A builder given no steps still returns a pipeline, with status 2.
    EXPECT_EQ(empty->lastStatusCode, 2);  // nothing to describe

    cWindowCaptureAndSnapshotPipelineBuilder snapshot(101, 1);
    auto keep = std::make_shared<cCaptureVideoTestSrc>();
    // With every step null the snapshot builder still produces JPEG encoding and an application
    // target.
    auto p = snapshot.make(keep, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lastStatusCode, 0);
    EXPECT_EQ(p->getVideoCodec(), "jpeg");
    EXPECT_EQ(p->getStreamingProtocol(), "app");

    auto streaming = std::make_shared<cStreamingFakeCfg>();
    cWindowCaptureAndStreamingPipelineBuilder window(4711, 1);
    // Given only the streaming step, the window builder defaults to h264 with audio disabled.
    auto w = window.make(nullptr, nullptr, streaming);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->getVideoCodec(), "h264");
    EXPECT_FALSE(w->getAudioEnabled());
}
