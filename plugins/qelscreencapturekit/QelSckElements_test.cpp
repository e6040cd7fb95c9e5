// The screen-capture elements in real pipelines: properties, caps, time stamps, errors through the engine's error
// mapping, the device monitor, files checked by ffprobe, and repeated state changes.
#include <gst/app/gstappsink.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "Pipeline/MessageError.h"
#include "platform/sck-sim/SckSim.h"
#include "platform/sim/SimPlatform.h"
#include "testsupport/MediaChecks.h"
#include "testsupport/Processes.h"
#include "testsupport/Sanitized.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"

using namespace ovra;
using namespace ovra::qel::test;
using namespace std::chrono_literals;

namespace {

// Fixture for every test here: it resets the simulated platform and the capture fault settings
// before and after each test, so no test sees another's model, stalls or counters setup.
class SckElements : public ::testing::Test {
protected:
    // The reset runs before the sizes are applied, so these values edit the default model rather
    // than one left over by an earlier test.
    void SetUp() override {
        sim::reset();
        scksim::resetFaults();
        // Small screens and windows keep the pictures cheap to make and to encode.
        sim::update([](sim::Model& m) {
            // Display 0 is set to 320x200 and display 1 to 160x90. The device monitor test expects
            // widths 320 and 160, and the section cases expect display 0 to record at 640x400 and
            // display 1 at 160x90.
            m.displays[0].width = 320;
            m.displays[0].height = 200;
            m.displays[1].width = 160;
            m.displays[1].height = 90;
            // At scale 2 this window of 200x100 points gives 400x200 caps, which the pixel format,
            // resize and section tests all expect.
            m.windows[0].width = 200;
            m.windows[0].height = 100;
            // This application's level, 0.25, is the amount the default audio capture leaves out
            // in SoundCarriesTheCapturedApplications.
            m.applications.push_back({"mirel", "com.example.mirel", 806, 0.25f});
        });
    }
    // The second reset keeps faults such as stalls and model edits from reaching later tests in
    // the same process.
    void TearDown() override {
        sim::reset();
        scksim::resetFaults();
    }
};

// Stops the pipeline and drops it, and waits until it is gone with its elements and their captures. GStreamer's own
// thread that finishes an asynchronous change to PLAYING lets go of the pipeline only after the state lock, so it may
// still hold it a moment after a later change to NULL has returned; the elements and their capture streams live on
// until then.
void release(GstElement* pipeline) {
    // Going to NULL first stops streaming and the captures while this code still holds its
    // reference, before that reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // The flag is shared between the waiting test and the weak-ref callback, which may run on
    // another thread. The callback deletes its own heap copy, so the flag outlives whichever of
    // the two finishes last.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // A weak reference fires when the pipeline is finalized, not when this code's reference is
    // dropped, so it marks the real end of the pipeline's life.
    g_object_weak_ref(
        G_OBJECT(pipeline),
        [](gpointer data, GObject*) {
            auto* flag = static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
            **flag = true;
            delete flag;
        },
        new std::shared_ptr<std::atomic<bool>>(gone));
    // After this unref, finalization may happen here or later on GStreamer's thread. Either way
    // the weak callback sets the flag.
    gst_object_unref(pipeline);
    EXPECT_TRUE(waitFor([&] { return gone->load(); })) << "the pipeline outlived its last reference here";
}

// Owns a pipeline parsed from launch text. A parse error is reported as a test failure without
// stopping the test, and the destructor releases whatever pipeline was returned.
struct Pipeline {
    GstElement* pipeline = nullptr;
    explicit Pipeline(const std::string& text) {
        GError* error = nullptr;
        pipeline = gst_parse_launch(text.c_str(), &error);
        // gst_parse_launch can return a pipeline together with an error, so the pipeline pointer
        // is kept and left to the destructor whatever happens here.
        if (error) {
            ADD_FAILURE() << text << ": " << error->message;
            g_error_free(error);
        }
    }
    ~Pipeline() {
        if (pipeline) release(pipeline);
    }
    // gst_bin_get_by_name returns a new reference, so every caller below unrefs the element it
    // gets.
    GstElement* get(const char* name) const { return gst_bin_get_by_name(GST_BIN(pipeline), name); }
    // The first error on the bus within the limit (null when none); the caller unrefs it.
    GstMessage* error(std::chrono::milliseconds limit = 10s) const {
        GstBus* bus = gst_element_get_bus(pipeline);
        // The limit is converted from milliseconds to nanoseconds: 10s becomes 10000 *
        // GST_MSECOND, which is 10^10 ns. Messages that are not errors are popped and dropped
        // while the call waits.
        GstMessage* m = gst_bus_timed_pop_filtered(bus, GST_TIME_AS_NSECONDS(limit.count() * GST_MSECOND),
                                                   GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        return m;
    }
};

// Reads a string property. An unset (null) value reads as "(none)", so the tables can compare set
// and unset targets as plain text.
std::string stringProperty(GstElement* e, const char* name) {
    gchar* v = nullptr;
    g_object_get(e, name, &v, nullptr);
    std::string out = v ? v : "(none)";
    g_free(v);
    return out;
}

// Returns null if no sample comes within the limit or the sink reaches end of stream. The caller
// unrefs the sample.
GstSample* pull(GstElement* sink, std::chrono::milliseconds limit = 5s) {
    return gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_TIME_AS_NSECONDS(limit.count() * GST_MSECOND));
}

// The stamp in the first samples of an NV12 frame: word 0 is the source id, word 1 the frame number.
uint32_t stampWord(GstBuffer* b, size_t word) {
    // Word n is read from bytes 4n to 4n+3 of the buffer's mapped memory, so word 1 is bytes 4 to
    // 7. For NV12 these bytes are at the start of the Y plane. memcpy avoids an unaligned 32-bit
    // read and takes the bytes in native order.
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    uint32_t value = 0;
    std::memcpy(&value, map.data + 4 * word, 4);
    gst_buffer_unmap(b, &map);
    return value;
}

// Word 0 carries the capture target's id. The tests expect 2 for the display with id 2 and 101 for
// window 101.
uint32_t stampOf(GstSample* sample) { return stampWord(gst_sample_get_buffer(sample), 0); }

}  // namespace

TEST_F(SckElements, InspectShowsPropertiesAndPadTemplates) {
    // The macro skips the test where the command-line tools cannot load the build's modules.
    QEL_SKIP_WHERE_TOOLS_CANNOT_LOAD_OUR_MODULES();
    const std::string plugins = std::string(QEL_BINARY_DIR_BUILD) + "/gst-plugins";
    struct Case {
        const char* factory;
        std::vector<const char*> expected;
    } cases[] = {
        {"qelsckvideosrc",
         {"QEL ScreenCaptureKit Video Source", "captured-window-name", "captured-window-id", "captured-display-id",
          "captured-display-idx", "show-cursor", "framerate", "colorspace", "p3-hlg", "pixel-format", "444-10",
          "Y444_10LE", "I420_10LE", "NV24", "BGRA", "Version                  24.02.02"}},
        {"qelsckaudiosrc",
         {"QEL ScreenCaptureKit Audio Source", "ignored-app-name", "captured-app-name", "captured-app-id",
          "captured-window-name", "captured-window-id", "F32LE", "48000", "License                  LGPL"}},
        {"qelsckvideo", {"qelsckvideosrc: QEL ScreenCaptureKit Video Source", "qelsckdeviceprovider"}},
    };
    for (const auto& c : cases) {
        // The plugin path is passed through env, so it affects only the child gst-inspect-1.0
        // process, which is given 30 seconds to finish.
        auto r = runCommand({"env", "GST_PLUGIN_PATH=" + plugins, "gst-inspect-1.0", c.factory}, 30s);
        ASSERT_EQ(r.exitStatus, 0) << c.factory << r.err;
        // Each expected text only has to appear somewhere in the standard output. The version and
        // license lines include the column padding that gst-inspect prints.
        for (const char* text : c.expected) EXPECT_NE(r.out.find(text), std::string::npos) << c.factory << ": " << text;
    }
}

// The four video target properties act as a single setting. Setting any one of them clears the
// other three, and an index beyond the screens leaves the previous target as it was.
TEST_F(SckElements, TargetPropertiesShareOneTarget) {
    GstElement* src = gst_element_factory_make("qelsckvideosrc", nullptr);
    ASSERT_TRUE(src);
    struct Step {
        const char* property;
        const char* value;
        const char* windowName;
        const char* windowId;
        const char* displayId;
        const char* displayIdx;
    } steps[] = {
        {"captured-display-idx", "1", "(none)", "(none)", "(none)", "1"},
        {"captured-display-idx", "5", "(none)", "(none)", "(none)", "1"},  // beyond the screens: ignored
        {"captured-display-id", "69733378", "(none)", "(none)", "69733378", "(none)"},
        {"captured-window-name", "Shopping", "Shopping", "(none)", "(none)", "(none)"},
        {"captured-window-id", "101", "(none)", "101", "(none)", "(none)"},
        {"captured-display-idx", "0", "(none)", "(none)", "(none)", "0"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.property) + "=" + s.value);
        // Every target property is set and read as a string, the display index too.
        g_object_set(src, s.property, s.value, nullptr);
        EXPECT_EQ(stringProperty(src, "captured-window-name"), s.windowName);
        EXPECT_EQ(stringProperty(src, "captured-window-id"), s.windowId);
        EXPECT_EQ(stringProperty(src, "captured-display-id"), s.displayId);
        EXPECT_EQ(stringProperty(src, "captured-display-idx"), s.displayIdx);
    }
    gst_object_unref(src);

    // In the audio source, one value is shared: after captured-app-name is set, both
    // ignored-app-name and captured-window-id read back the same text.
    GstElement* audio = gst_element_factory_make("qelsckaudiosrc", nullptr);
    ASSERT_TRUE(audio);
    EXPECT_EQ(stringProperty(audio, "ignored-app-name"), "(none)");
    g_object_set(audio, "captured-app-name", "Notes", nullptr);
    EXPECT_EQ(stringProperty(audio, "ignored-app-name"), "Notes");
    EXPECT_EQ(stringProperty(audio, "captured-window-id"), "Notes");
    gst_object_unref(audio);
}

TEST_F(SckElements, UnknownWindowsEndWithTheInvalidWindowStatus) {
    struct Case {
        std::string settings;
        const char* text;
        int status;
    } cases[] = {
        {"captured-window-id=\"4242\"", "Invalid window ID", 202},
        {"captured-window-name=\"No such window\"", "Invalid window name", 202},
        {"captured-display-id=\"12345\"", "Invalid video capture source", -1},
        {"", "Invalid screen capture device index", -1},
        {"captured-display-id=2 framerate=0/1", "Invalid frame rate", -1},  // no interval, no duration
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // The element is given a fixed name so the error's source name can be compared.
        Pipeline p("qelsckvideosrc name=video-capture-element " + c.settings + " ! fakesink");
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        GstMessage* m = p.error();
        ASSERT_TRUE(m);
        qel::cMessageError error(m);
        EXPECT_EQ(error.getSourceName(), "video-capture-element");
        EXPECT_EQ(error.getMessage(), c.text);
        // Only cases with a positive status compare the status code.
        if (c.status > 0) {
            EXPECT_EQ(error.getQelStatus(), c.status);
        }
        gst_message_unref(m);
    }
}

TEST_F(SckElements, BuffersFollowTheFrameRateAndRepeatTheLastFrame) {
    struct Case {
        const char* rate;
        GstClockTime step;
    } cases[] = {{"30/1", 33333333}, {"30000/1001", 33366666}};
    // The fault setting lasts until TearDown, so it applies to both pipelines in the loop.
    scksim::setFaults(scksim::Faults{.stallAfterFrames = 1});  // one picture, then none
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Pipeline p(std::string("qelsckvideosrc captured-display-id=2 framerate=") + c.rate +
                   " ! appsink name=sink sync=false max-buffers=100");
        GstElement* sink = p.get("sink");
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        GstClockTime first = GST_CLOCK_TIME_NONE;
        for (int i = 0; i < 4; ++i) {
            GstSample* s = pull(sink);
            ASSERT_TRUE(s) << i;
            GstBuffer* b = gst_sample_get_buffer(s);
            // Time stamps are checked relative to the first buffer, so the start offset does not
            // matter. For 30/1 the fourth buffer is at first + 99999999 ns.
            if (i == 0) first = GST_BUFFER_PTS(b);
            EXPECT_EQ(GST_BUFFER_DURATION(b), c.step);
            EXPECT_EQ(GST_BUFFER_PTS(b), first + i * c.step);
            // Stamp 2 is the display's id. The same single picture comes back every time, while
            // the time stamps keep advancing.
            EXPECT_EQ(stampOf(s), 2u) << "the one frame, again";
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s)));
            EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_NV12);
            // Width 160 is display 1, which this pipeline captures by its id 2.
            EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 160);
            // The buffer size must equal the size the caps give, so each repeated buffer is a full
            // frame.
            EXPECT_EQ(gst_buffer_get_size(b), GST_VIDEO_INFO_SIZE(&info));
            gst_sample_unref(s);
        }
        gst_object_unref(sink);
    }
}

// The newest frame stays queued: creates emit it again until a newer one comes, and once more before that one. A flush
// frees every queued frame, the kept one too. The source's steps are called one at a time and the capture hands over
// one picture at a time, each taken by the element before the next create, so what is queued at each create is known.
TEST_F(SckElements, TheKeptFrameGoesOnceMoreBeforeANewerOneAndNotPastAFlush) {
    // The base and push source steps are called directly, without a pipeline, so the test decides
    // when each create runs compared with when each picture arrives.
    GstElement* src = gst_element_factory_make("qelsckvideosrc", nullptr);
    ASSERT_TRUE(src);
    g_object_set(src, "captured-display-id", "2", "framerate", 60, 1, nullptr);
    auto* base = GST_BASE_SRC_GET_CLASS(src);
    auto* push = GST_PUSH_SRC_GET_CLASS(src);
    // The baseline is taken because the delivery counter is read as a running total from here on.
    const int delivered = scksim::counters().picturesDelivered;
    // Lets the capture deliver pictures up to the count, and waits until the element has queued the last one.
    auto handOver = [&](int pictures) {
        scksim::setFaults(scksim::Faults{.stallAfterFrames = pictures});
        return waitFor([&] { return scksim::counters().picturesDelivered >= delivered + pictures; });
    };
    // Collects the frame number, word 1, of up to n created buffers. It stops early if create
    // returns anything but OK.
    auto frames = [&](int n) {
        std::vector<uint32_t> out;
        for (int i = 0; i < n; ++i) {
            GstBuffer* b = nullptr;
            if (push->create(GST_PUSH_SRC(src), &b) != GST_FLOW_OK) break;
            out.push_back(stampWord(b, 1));
            gst_buffer_unref(b);
        }
        return out;
    };
    using Frames = std::vector<uint32_t>;

    // Stalling at zero before start makes sure no picture arrives until the first handOver.
    scksim::setFaults(scksim::Faults{.stallAfterFrames = 0});
    ASSERT_TRUE(base->start(GST_BASE_SRC(src)));
    ASSERT_TRUE(handOver(1));
    // Only frame 0 is queued, so each of the three creates repeats it.
    EXPECT_EQ(frames(3), (Frames{0, 0, 0}));
    ASSERT_TRUE(handOver(2));
    // Frame 1 has arrived, but kept frame 0 goes out once more first, and then frame 1 repeats.
    EXPECT_EQ(frames(3), (Frames{0, 1, 1}));

    // unlock followed by unlock_stop is the flush. It drops every queued frame, kept frame 1
    // included, so frame 1 never appears again.
    base->unlock(GST_BASE_SRC(src));
    base->unlock_stop(GST_BASE_SRC(src));
    ASSERT_TRUE(handOver(3));
    // Only frame 2 is queued after the flush, so both creates give it and no frame 1 comes before
    // it.
    EXPECT_EQ(frames(2), (Frames{2, 2}));

    // stop must succeed after the direct calls and end the capture before the element is unreffed.
    EXPECT_TRUE(base->stop(GST_BASE_SRC(src)));
    gst_object_unref(src);
}

// The capture runs at the rate it was started with; buffers and caps keep that rate until the next start, and
// setting the property meanwhile (from another thread than the streaming one) is safe.
TEST_F(SckElements, AFrameRateSetWhileCapturingTakesEffectAtTheNextStart) {
    // max-buffers=2 keeps the sink full, so the source blocks and only a few buffers made before
    // the change can still be waiting.
    Pipeline p(
        "qelsckvideosrc name=src captured-display-id=2 framerate=30/1 ! appsink name=sink sync=false "
        "max-buffers=2");
    GstElement* src = p.get("src");
    GstElement* sink = p.get("sink");
    // Durations and caps rate of the next buffers; a few made before a change may still be queued.
    auto expectRate = [&](int n, int d, int buffers) {
        for (int i = 0; i < buffers; ++i) {
            GstSample* s = pull(sink);
            ASSERT_TRUE(s) << i;
            EXPECT_EQ(GST_BUFFER_DURATION(gst_sample_get_buffer(s)), gst_util_uint64_scale(GST_SECOND, d, n)) << i;
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s)));
            EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), n) << i;
            EXPECT_EQ(GST_VIDEO_INFO_FPS_D(&info), d) << i;
            gst_sample_unref(s);
        }
    };
    ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    expectRate(30, 1, 1);
    // i % 2 alternates the rate between 10/1 and 11/1. The last step, i = 19, is odd, so the final
    // value is 11/1.
    for (int i = 0; i < 20; ++i) g_object_set(src, "framerate", 10 + i % 2, 1, nullptr);  // ends at 11/1
    // All 8 buffers after the changes still carry 30/1, in both duration and caps, so the running
    // capture ignores the new value.
    expectRate(30, 1, 8);
    // A full stop followed by a new start is what makes the stored 11/1 take effect.
    ASSERT_EQ(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    expectRate(11, 1, 3);
    // These unrefs balance the references taken by get.
    gst_object_unref(src);
    gst_object_unref(sink);
}

TEST_F(SckElements, EveryPixelFormatGivesItsCapsFormat) {
    const struct {
        const char* nick;
        GstVideoFormat format;
    } formats[] = {{"bgra", GST_VIDEO_FORMAT_BGRA},        {"420", GST_VIDEO_FORMAT_NV12},
                   {"422", GST_VIDEO_FORMAT_NV16},         {"444", GST_VIDEO_FORMAT_NV24},
                   {"420-10", GST_VIDEO_FORMAT_I420_10LE}, {"422-10", GST_VIDEO_FORMAT_I422_10LE},
                   {"444-10", GST_VIDEO_FORMAT_Y444_10LE}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.nick);
        // Window 101 is 200x100 points, so every format is expected at 400x200.
        Pipeline p(std::string("qelsckvideosrc captured-window-id=\"101\" pixel-format=") + f.nick +
                   " colorspace=p3-pq ! appsink name=sink sync=false");
        GstElement* sink = p.get("sink");
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        GstSample* s = pull(sink);
        ASSERT_TRUE(s);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s)));
        EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), f.format);
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 400);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 200);
        // colorspace=p3-pq is expected to give the PQ (SMPTE 2084) transfer and the P3 D65 (SMPTE
        // EG 432) primaries for every pixel format.
        EXPECT_EQ(info.colorimetry.transfer, GST_VIDEO_TRANSFER_SMPTE2084);
        EXPECT_EQ(info.colorimetry.primaries, GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432);
        // Comparing the buffer size with the caps size checks the plane layout of each planar or
        // semi-planar format.
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(s)), GST_VIDEO_INFO_SIZE(&info));
        gst_sample_unref(s);
        gst_object_unref(sink);
    }
}

// A window that grows gets new caps before its first frame of the new size; one that shrinks to a sliver too thin
// to renegotiate for keeps the negotiated size. Either way every buffer matches the caps it travels with.
TEST_F(SckElements, AWindowThatChangesSizeKeepsBuffersAndCapsInStep) {
    struct Case {
        int width, height;  // points, at scale 2
        int capsWidth, capsHeight;
        bool blank;  // the thin frames go out blank, at the negotiated size
    } cases[] = {{300, 160, 600, 320, false}, {1, 100, 400, 200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The model is not reset between cases, so the window's starting size is set again for
        // each one.
        sim::update([](sim::Model& m) {
            m.windows[0].width = 200;
            m.windows[0].height = 100;
        });
        Pipeline p("qelsckvideosrc captured-window-id=\"101\" framerate=60/1 ! appsink name=sink sync=false");
        GstElement* sink = p.get("sink");
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        // The first sample makes sure negotiation has happened at the starting size before the
        // window changes.
        GstSample* s = pull(sink);
        ASSERT_TRUE(s);
        gst_sample_unref(s);
        const int delivered = scksim::counters().picturesDelivered;
        sim::update([&](sim::Model& m) {
            m.windows[0].width = c.width;
            m.windows[0].height = c.height;
        });
        // Waiting for more than five further pictures makes sure the new size has reached the
        // capture before the samples are checked.
        ASSERT_TRUE(waitFor([&] { return scksim::counters().picturesDelivered > delivered + 5; }));
        bool reached = false;
        // Buffers of the old size may still be queued, so up to 200 samples are read. Each one
        // must match its own caps until the expected size appears.
        for (int i = 0; i < 200 && !reached; ++i) {
            s = pull(sink);
            ASSERT_TRUE(s);
            GstVideoInfo info;
            ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s)));
            EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(s)), GST_VIDEO_INFO_SIZE(&info));
            reached = GST_VIDEO_INFO_WIDTH(&info) == c.capsWidth && GST_VIDEO_INFO_HEIGHT(&info) == c.capsHeight &&
                      (!c.blank || stampOf(s) == 0);
            gst_sample_unref(s);
        }
        EXPECT_TRUE(reached);
        gst_object_unref(sink);
    }
}

TEST_F(SckElements, StoppingWhileWaitingForAFrameReturnsAtOnce) {
    scksim::setFaults(scksim::Faults{.stallAfterFrames = 0});  // no picture ever comes
    // async=false lets the sink reach PLAYING without a preroll buffer, which would never arrive
    // because no picture is ever delivered.
    Pipeline p("qelsckvideosrc name=src captured-display-id=2 ! fakesink async=false");
    ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* src = p.get("src");
    // Waiting until the source itself reports PLAYING means its create is blocked waiting for a
    // frame when the stop begins.
    EXPECT_TRUE(waitFor([&] {
        GstState state = GST_STATE_NULL;
        gst_element_get_state(src, &state, nullptr, 0);
        return state == GST_STATE_PLAYING;
    }));
    gst_object_unref(src);
    // A stop that waited for the frame would never return; the bound is far above what a busy machine takes.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(SckElements, SilenceStandsInWhenNoSoundIsQueued) {
    // The element is never started, so no capture is queuing sound and each create has to produce
    // filler.
    GstElement* src = gst_element_factory_make("qelsckaudiosrc", nullptr);
    ASSERT_TRUE(src);
    auto* klass = GST_PUSH_SRC_GET_CLASS(src);
    for (int i = 0; i < 4; ++i) {
        GstBuffer* b = nullptr;
        ASSERT_EQ(klass->create(GST_PUSH_SRC(src), &b), GST_FLOW_OK);
        // 5 ms at 48 kHz is 240 frames. At 2 channels of 4-byte floats that comes to 1920 bytes.
        EXPECT_EQ(gst_buffer_get_size(b), 1920u);
        // The fillers follow one another without gaps: 0, 5, 10 and 15 ms.
        EXPECT_EQ(GST_BUFFER_PTS(b), GstClockTime(i) * 5 * GST_MSECOND);
        EXPECT_EQ(GST_BUFFER_DURATION(b), 5 * GST_MSECOND);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_READ);
        bool zero = true;
        // Every byte must be zero, which for floats is silence.
        for (gsize k = 0; k < map.size; ++k) zero = zero && map.data[k] == 0;
        EXPECT_TRUE(zero);
        gst_buffer_unmap(b, &map);
        gst_buffer_unref(b);
    }
    gst_object_unref(src);
}

TEST_F(SckElements, SoundCarriesTheCapturedApplications) {
    float everyone = 0;
    const int32_t own = scksim::currentProcessId();
    // The expected default level is the sum of every simulated application's level except this
    // test process's own.
    for (const auto& a : sim::current()->applications)
        if (a.pid != own) everyone += a.audioLevel;
    struct Case {
        const char* settings;
        float level;
    } cases[] = {
        {"", everyone - 0.25f},                           // the default leaves out "mirel"
        {"ignored-app-name=\"Music\"", everyone - 0.3f},  // Music instead
        {"captured-window-id=\"101\"", 0.1f},             // Notes, which owns window 101
        {"captured-app-name=\"Slides\"", 0.2f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Pipeline p(std::string("qelsckaudiosrc ") + c.settings + " ! appsink name=sink sync=false");
        GstElement* sink = p.get("sink");
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        // Silence fillers keep the time until the first captured chunk comes, however late a busy machine makes it.
        bool found = false;
        // Each pull may wait up to 5 seconds, and the loop keeps pulling until a captured chunk is
        // found or 20 seconds have passed.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!found && std::chrono::steady_clock::now() < end) {
            GstSample* s = pull(sink);
            ASSERT_TRUE(s);
            GstBuffer* b = gst_sample_get_buffer(s);
            if (gst_buffer_get_size(b) == 8192) {  // a chunk of captured sound, not a silence filler
                GstMapInfo map;
                gst_buffer_map(b, &map, GST_MAP_READ);
                auto* f = reinterpret_cast<const float*>(map.data);
                // The first sample's magnitude is expected to equal the summed level of the
                // captured applications, within 1e-5.
                EXPECT_NEAR(std::abs(f[0]), c.level, 1e-5);
                // Both channels of the first frame carry the same value.
                EXPECT_EQ(f[0], f[1]);
                // 1024 / 48000 s is 21333333.3 ns, truncated to whole nanoseconds.
                EXPECT_EQ(GST_BUFFER_DURATION(b), 21333333u);  // 1024 frames at 48 kHz
                gst_buffer_unmap(b, &map);
                found = true;
            }
            gst_sample_unref(s);
        }
        EXPECT_TRUE(found);
        gst_object_unref(sink);
    }
}

TEST_F(SckElements, DeviceMonitorListsDisplaysWhoseIdsTheSourceTakesBack) {
    // Only this provider takes part: the monitor starts providers of rank marginal and above.
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
    for (GList* l = factories; l; l = l->next)
        if (g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(l->data)), "qelsckdeviceprovider") != 0)
            gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(l->data), GST_RANK_NONE);
    gst_plugin_feature_list_free(factories);
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    // The filter takes every device of class Source, with no caps limit.
    gst_device_monitor_add_filter(monitor, "Source", nullptr);
    ASSERT_TRUE(gst_device_monitor_start(monitor));
    GList* devices = gst_device_monitor_get_devices(monitor);
    std::vector<GstDevice*> displays;
    for (GList* l = devices; l; l = l->next)
        if (gst_device_has_classes(GST_DEVICE(l->data), "Monitor")) displays.push_back(GST_DEVICE(l->data));
    ASSERT_EQ(displays.size(), 2u);
    // Display index 1 has id 2, which is the id the other tests capture at width 160.
    const uint32_t ids[] = {69733378, 2};
    const int widths[] = {320, 160};
    const bool hdr[] = {true, false};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        GstStructure* props = gst_device_get_properties(displays[i]);
        // The defaults differ from every expected value, so a missing field shows up as a failed
        // comparison.
        int idx = -1, width = 0, id = 0;
        gboolean isHdr = FALSE;
        gst_structure_get_int(props, "sck.idx", &idx);
        gst_structure_get_int(props, "sck.id", &id);
        gst_structure_get_int(props, "display.size.width", &width);
        gst_structure_get_boolean(props, "display.hdr", &isHdr);
        EXPECT_STREQ(gst_structure_get_string(props, "device.api"), "sck");
        EXPECT_EQ(idx, int(i));
        EXPECT_EQ(uint32_t(id), ids[i]);
        EXPECT_EQ(width, widths[i]);
        EXPECT_EQ(bool(isHdr), hdr[i]);
        gst_structure_free(props);
        GstCaps* caps = gst_device_get_caps(displays[i]);
        int capsWidth = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &capsWidth);
        EXPECT_EQ(capsWidth, widths[i]);
        gst_caps_unref(caps);

        // The element the device makes captures that very display.
        GstElement* src = gst_device_create_element(displays[i], nullptr);
        ASSERT_TRUE(src);
        EXPECT_EQ(stringProperty(src, "captured-display-id"), std::to_string(ids[i]));
        EXPECT_EQ(stringProperty(src, "captured-display-idx"), "(none)");
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // The bin takes ownership of the new elements' floating references, and release drops them
        // together with the pipeline.
        gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
        ASSERT_TRUE(gst_element_link(src, sink));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstSample* s = pull(sink);
        ASSERT_TRUE(s);
        // The frame's stamp is the display's id, which shows the element captured the device it
        // came from.
        EXPECT_EQ(stampOf(s), ids[i]);
        gst_sample_unref(s);
        release(pipeline);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
}

TEST_F(SckElements, PlayingToNullAndBackNeitherLeaksNorHangs) {
    // The baseline makes the final check independent of streams counted by earlier tests.
    const int streams = scksim::counters().streamsAlive;
    {
        Pipeline p(
            "qelsckvideosrc captured-window-id=\"101\" ! appsink name=v sync=false max-buffers=2 drop=true "
            "qelsckaudiosrc ! appsink name=a sync=false max-buffers=2 drop=true");
        GstElement* v = p.get("v");
        GstElement* a = p.get("a");
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
            GstSample* s = pull(v);
            ASSERT_TRUE(s);
            EXPECT_EQ(stampOf(s), 101u);
            gst_sample_unref(s);
            s = pull(a);
            ASSERT_TRUE(s);
            gst_sample_unref(s);
            ASSERT_EQ(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
            // Once NULL has returned, no delivery thread may be left from the round that just
            // ended.
            EXPECT_EQ(scksim::counters().deliveryThreadsAlive, 0);
        }
        // These references are dropped inside the scope, so the pipeline's destructor finds only
        // its own reference and can wait for the whole pipeline to finish.
        gst_object_unref(v);
        gst_object_unref(a);
    }
    // Gone with the pipeline: no capture stream outlives its element.
    EXPECT_EQ(scksim::counters().streamsAlive, streams);
}

// The section texts the engine writes for desktop, window and sound capture, encoded to H.264/AAC in a file.
struct SectionCase {
    const char* name;
    const char* video;
    const char* audio;
    int width, height;
    const char* rate;
};

// gtest prints parameters with this function, so a failing case shows its name instead of raw
// bytes.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's model and fault reset with the parameter access each case needs.
class SckSectionTexts : public SckElements, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SckSectionTexts, RecordToAFileThatFfprobeReads) {
    const SectionCase& c = GetParam();
    cTempDir dir("sck");
    const std::string file = dir.file("capture.mp4");
    // The video is converted to I420 for x264enc and the audio converted for avenc_aac. Both
    // branches go through queues into the mp4mux named mux, which the launch syntax lets the text
    // use before the element is declared.
    const std::string text = std::string(c.video) +
                             " ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency "
                             "speed-preset=ultrafast ! h264parse ! queue ! mux. " +
                             c.audio +
                             " ! audioconvert ! avenc_aac ! aacparse ! queue ! mux. mp4mux name=mux ! "
                             "filesink location=\"" +
                             file + "\"";
    // The pipeline runs for 2.5 seconds. An empty error string means the run reported no error.
    auto run = runPipeline(text, 2500ms);
    ASSERT_TRUE(run.parsed) << text;
    EXPECT_EQ(run.error, "");
    auto probe = ffprobe(file);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_TRUE(probe.video());
    ASSERT_TRUE(probe.audio());
    EXPECT_EQ(probe.video()->codecName, "h264");
    EXPECT_EQ(probe.video()->width, c.width);
    EXPECT_EQ(probe.video()->height, c.height);
    EXPECT_EQ(probe.video()->frameRate, c.rate);
    EXPECT_EQ(probe.audio()->codecName, "aac");
    EXPECT_EQ(probe.audio()->sampleRate, 48000);
    EXPECT_EQ(probe.audio()->channels, 2);
    // Over 1 second out of a 2.5-second run means both streams were actually recorded, not just
    // the file headers.
    EXPECT_GT(probe.durationSeconds, 1.0);
}

// Display 0 at 320x200 records at 640x400, while display id 2 keeps 160x90 even in the 422 format.
// The last function names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Sections, SckSectionTexts,
    ::testing::Values(
        SectionCase{"MainDisplay", "qelsckvideosrc captured-display-idx=0 show-cursor=true framerate=30/1",
                    "qelsckaudiosrc", 640, 400, "30/1"},
        SectionCase{"DisplayById422",
                    "qelsckvideosrc captured-display-id=2 show-cursor=false framerate=25/1 pixel-format=422",
                    "qelsckaudiosrc ignored-app-name=\"Music\"", 160, 90, "25/1"},
        SectionCase{"WindowById", "qelsckvideosrc captured-window-id=\"101\" framerate=30/1 show-cursor=0",
                    "qelsckaudiosrc captured-window-id=\"101\"", 400, 200, "30/1"},
        SectionCase{
            "WindowByName10Bit",
            "qelsckvideosrc captured-window-name=\"Shopping list\" framerate=30/1 show-cursor=1 pixel-format=420-10",
            "qelsckaudiosrc captured-window-name=\"Shopping list\"", 400, 200, "30/1"}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });
