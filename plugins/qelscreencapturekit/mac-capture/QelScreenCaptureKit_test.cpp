// The capture module driven through the simulated backend: lookups, filters, sizing, captures of displays, windows
// and sound, faults.
#include "QelScreenCaptureKit.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "ScreenCaptureDelegate.h"
#include "platform/sim/SimPlatform.h"

using namespace ovra::scksim;
using namespace std::chrono_literals;

namespace {

// Every test starts and ends with the simulated model and the fault switches reset, so sizes,
// applications and faults set by one test never reach the next. SetUp then applies a fixed model
// on top of the reset.
class CaptureModule : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the update, or it would wipe the changes made below.
        ovra::sim::reset();
        resetFaults();
        // Small displays keep the synthetic pictures cheap; two applications whose names share "note", and "mirel".
        ovra::sim::update([](ovra::sim::Model& m) {
            m.displays[0].width = 320;
            m.displays[0].height = 200;
            m.displays[1].width = 160;
            m.displays[1].height = 90;
            m.applications.push_back({"Notability", "com.example.notability", 705, 0.5f});
            m.applications.push_back({"mirel", "com.example.mirel", 806, 0.25f});
            m.windows[0].width = 200;
            m.windows[0].height = 100;
        });
    }
    void TearDown() override {
        ovra::sim::reset();
        resetFaults();
    }
};

// What an element does with delivered segments: deep copies into a bounded queue.
struct Harness {
    // Each queue keeps at most four copies; a fifth push frees the oldest, so memory stays bounded
    // while a test is not reading.
    static constexpr size_t kQueueBound = 4;
    std::mutex m;
    std::condition_variable cv;
    std::deque<cVideoSegment*> frames;
    std::deque<cAudioSegment*> sounds;
    // The capture module writes through these two pointers, whose addresses connection() hands
    // over; onData only reads them, under the mutex.
    cVideoSegment* currentVideo = nullptr;
    cAudioSegment* currentAudio = nullptr;
    // Counts every callback, even one with neither segment set, so a test can prove that nothing
    // was delivered at all.
    int calls = 0;

    // Runs with the harness as its context. It copies whichever current segments are set (both, if
    // both are), trims each queue to kQueueBound and wakes any waiter.
    static void onData(void* self) {
        auto* h = static_cast<Harness*>(self);
        std::lock_guard lock(h->m);
        ++h->calls;
        if (h->currentVideo) {
            h->frames.push_back(QelSCKCreateVideoSegmentCopy(h->currentVideo));
            while (h->frames.size() > kQueueBound) {
                QelSCKFreeVideoSegment(h->frames.front());
                h->frames.pop_front();
            }
        }
        if (h->currentAudio) {
            h->sounds.push_back(QelSCKCreateAudioSegmentCopy(h->currentAudio));
            while (h->sounds.size() > kQueueBound) {
                QelSCKFreeAudioSegment(h->sounds.front());
                h->sounds.pop_front();
            }
        }
        h->cv.notify_all();
    }
    // Passes the addresses of both current-segment pointers, the callback and this harness; every
    // test destroys its capture before the harness leaves scope.
    QelSCKConnection connection() { return QelSCKConnection{&currentAudio, &currentVideo, &Harness::onData, this}; }

    // Waits for a frame that satisfies pred; returns a copy the caller frees (null on time-out).
    template <typename Pred> cVideoSegment* waitFrame(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(m);
        cVideoSegment* found = nullptr;
        // The predicate runs under the lock on each wake-up and drains the queue. Frames that pred
        // rejects are freed at once, so after a match only later frames remain, and on time-out
        // every frame seen has been discarded.
        cv.wait_for(lock, limit, [&] {
            while (!frames.empty()) {
                cVideoSegment* f = frames.front();
                frames.pop_front();
                if (pred(f)) {
                    found = f;
                    return true;
                }
                QelSCKFreeVideoSegment(f);
            }
            return false;
        });
        return found;
    }
    cAudioSegment* waitSound() {
        std::unique_lock lock(m);
        // Returns the oldest queued sound; ownership passes to the caller, who frees it with
        // QelSCKFreeAudioSegment.
        if (!cv.wait_for(lock, 5s, [&] { return !sounds.empty(); })) return nullptr;
        cAudioSegment* s = sounds.front();
        sounds.pop_front();
        return s;
    }
    int callCount() {
        std::lock_guard lock(m);
        return calls;
    }
    // Copies still queued when the harness dies are freed here, so tests free only what they took
    // out.
    ~Harness() {
        for (auto* f : frames) QelSCKFreeVideoSegment(f);
        for (auto* s : sounds) QelSCKFreeAudioSegment(s);
    }
};

// Rebuilds a 32-bit id, in host byte order, from the first byte of each of the first four pixels
// or samples; tests expect it to equal the id of the captured display or window. BGRA pixels are
// four bytes apart, 10-bit samples two, and 8-bit luma samples one.
uint32_t stampId(const cVideoSegment* f) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) {
        if (f->pixelFormat == kPixelBGRA)
            b[i] = f->data[i * 4];
        else if (GetPixelFormatBitDepth(f->pixelFormat) == 10)
            b[i] = uint8_t(f->data[i * 2]);  // low byte of the low-aligned word
        else
            b[i] = f->data[i];
    }
    uint32_t id;
    std::memcpy(&id, b, 4);
    return id;
}

// The first two values appear in the stream configuration as a minimum frame interval of 1/200 s,
// as VideoStreamSizeFollowsTheTargetInPixels checks; only the pixel format varies.
QelSCKVideoSettings videoSettings(uint32_t pixelFormat = kPixel420f) {
    return QelSCKVideoSettings{200, 1, true, 0, pixelFormat};
}

// Builds, connects and starts a video capture; null when a step fails.
screen_capture* startVideo(Harness& h, int kind, const char* text, uint32_t pixelFormat = kPixel420f) {
    // Steps run in the order the module needs: filter, video stream, connection, start. The ||
    // chain stops at the first failure, and the capture is then destroyed, so the caller never
    // holds a half-built one.
    screen_capture* c = QelSCKInitializeScreenCaptureKit();
    if (!QelSCKSetupFilterConfig(c, kind, text) || !QelSCKInitializeVideoStream(c, videoSettings(pixelFormat)) ||
        !QelSCKConnectToAPI(c, h.connection()) || !QelSCKStartCapture(c)) {
        QelSCKDestroyCapture(c);
        return nullptr;
    }
    return c;
}

template <typename F> std::string stdoutOf(F&& f) {
    // The module reports its errors on stdout, so tests compare this text either exactly or by its
    // prefix.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Names match as case-insensitive substrings, and among several matches the shortest name wins.
// "note" hits both Notes and Notability and picks Notes (402), while "NOTA" hits only Notability
// (705). Empty, null and unmatched names give an empty array.
TEST_F(CaptureModule, NameLookupsKeepTheShortestMatchAndIdsTheFirst) {
    auto content = GenerateShareableContentList();
    ASSERT_TRUE(content);
    struct Case {
        const char* text;
        int32_t pid;  // 0: none
    } byName[] = {{"note", 402}, {"NOTA", 705}, {"s", 402} /* Notes before Music (equal length)... */,
                  {"", 0},       {nullptr, 0},  {"zzz", 0}};
    // "s" matches Notes (5), Slides (6), Music (5), Notability? no. Notes comes first among the 5-letter names.
    for (const auto& c : byName) {
        auto apps = GetApplicationArrayFromName(content.get(), c.text);
        if (c.pid == 0) {
            EXPECT_TRUE(apps.empty()) << (c.text ? c.text : "(null)");
        } else {
            ASSERT_EQ(apps.size(), 1u) << c.text;
            EXPECT_EQ(apps[0]->processId, c.pid) << c.text;
        }
    }
    // Lookups by process id, window id or window title return the owning application.
    EXPECT_EQ(GetApplicationArrayFromId(content.get(), 503)[0]->applicationName, "Slides");
    EXPECT_TRUE(GetApplicationArrayFromId(content.get(), 9999).empty());
    EXPECT_EQ(GetApplicationArrayFromWindowId(content.get(), 102)[0]->processId, 503);
    EXPECT_EQ(GetApplicationArrayFromWindowName(content.get(), "shopping")[0]->processId, 402);

    // Windows without a title, or with an empty one, never match.
    EXPECT_EQ(GetWindowFromWindowName(content.get(), "view")->windowId, 105u);
    EXPECT_EQ(GetWindowFromWindowId(content.get(), 104)->windowId, 104u);
    // A failed window lookup prints what was searched for, either the title or the numeric id.
    std::string out = stdoutOf([&] { EXPECT_FALSE(GetWindowFromWindowName(content.get(), "No such window")); });
    EXPECT_EQ(out, "Window not found (No such window)\n");
    out = stdoutOf([&] { EXPECT_FALSE(GetWindowFromWindowId(content.get(), 4242)); });
    EXPECT_EQ(out, "Window not found (4242)\n");
}

// Kinds 0 and 1 exclude or include applications by name, 2 includes one by process id, 3 and 4
// pick a window by title or id, and 5 picks a display by id. Kinds 6 and 7 include the owner of a
// window found by title or id. An unknown kind excludes nothing from the display.
TEST_F(CaptureModule, FilterKindsBuildTheirFilters) {
    using K = ContentFilter::Kind;
    struct Case {
        int kind;
        const char* text;
        K expected;
        std::vector<int32_t> pids;
        uint32_t window;
    } cases[] = {
        {0, "note", K::DisplayExcludingApplications, {402}, 0},
        {0, "", K::DisplayExcludingApplications, {}, 0},
        {1, "note", K::DisplayIncludingApplications, {402}, 0},
        {1, "nobody", K::DisplayIncludingApplications, {}, 0},
        {2, "503", K::DisplayIncludingApplications, {503}, 0},
        {3, "quarterly", K::Window, {}, 102},
        {4, "105", K::Window, {}, 105},
        {5, "2", K::DisplayExcludingWindows, {}, 0},
        {6, "presenter", K::DisplayIncludingApplications, {503}, 0},
        {7, "101", K::DisplayIncludingApplications, {402}, 0},
        {42, "whatever", K::DisplayExcludingApplications, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.text);
        screen_capture* capture = QelSCKInitializeScreenCaptureKit();
        // A fresh capture starts on display 69733378, which every display filter in this table
        // uses except kind 5 with "2".
        ASSERT_EQ(capture->displayId, 69733378u);
        ASSERT_EQ(QelSCKSetupFilterConfig(capture, c.kind, c.text), 1);
        const auto& f = *capture->contentFilter;
        EXPECT_EQ(f.kind(), c.expected);
        std::vector<int32_t> pids;
        for (const auto& a : f.applications()) pids.push_back(a->processId);
        EXPECT_EQ(pids, c.pids);
        // No case fills the filter's window list, not even kind 5.
        EXPECT_TRUE(f.windows().empty());
        if (c.window) {
            EXPECT_EQ(f.window()->windowId, c.window);
            EXPECT_EQ(capture->window->windowId, c.window);
        } else {
            EXPECT_EQ(f.display()->displayId, c.kind == 5 ? 2u : 69733378u);
        }
        QelSCKDestroyCapture(capture);
    }
}

// A target that cannot be found leaves the capture without a filter and makes setup return 0; the
// capture can still be destroyed normally.
TEST_F(CaptureModule, MissingTargetsGiveNoFilter) {
    screen_capture* capture = QelSCKInitializeScreenCaptureKit();
    std::string out = stdoutOf([&] { EXPECT_EQ(QelSCKSetupFilterConfig(capture, 3, "No such window"), 0); });
    EXPECT_EQ(out, "Window not found (No such window)\n");
    EXPECT_FALSE(capture->contentFilter);
    // "abc" does not parse as a number, so the window id searched for is 0.
    out = stdoutOf([&] { EXPECT_EQ(QelSCKSetupFilterConfig(capture, 4, "abc"), 0); });
    EXPECT_EQ(out, "Window not found (0)\n");
    // A display id that no display has: no filter (the video source reports an invalid capture source).
    EXPECT_EQ(QelSCKSetupFilterConfig(capture, 5, "12345"), 0);
    // The failed setups above left no filter, and the video stream refuses to initialize without
    // one.
    out = stdoutOf([&] { EXPECT_EQ(QelSCKInitializeVideoStream(capture, videoSettings()), 0); });
    EXPECT_EQ(out, "QelSCKInitializeVideoStream called without a content filter\n");

    // With contentError the content list itself fails. Only the prefix of the message is fixed,
    // and rfind(..., 0) == 0 checks that prefix.
    setFaults(Faults{.contentError = true});
    out = stdoutOf([&] { EXPECT_EQ(QelSCKSetupFilterConfig(capture, 1, "Notes"), 0); });
    EXPECT_EQ(out.rfind("Couldn't retrieve shareable content: ", 0), 0u) << out;
    // Destroy returns 1 for a capture and 0 for null.
    EXPECT_EQ(QelSCKDestroyCapture(capture), 1);
    EXPECT_EQ(QelSCKDestroyCapture(nullptr), 0);
}

// The configured size is the target's size in points times the display scale, rounded up to an
// even pixel count. The 1001x601 window gives 2002x1202 at scale 2 and 1002x602 at scale 1, and
// the 320x200 display gives 640x400 at scale 2.
TEST_F(CaptureModule, VideoStreamSizeFollowsTheTargetInPixels) {
    struct Case {
        double scale;
        int kind;
        const char* text;
        int width, height;
    } cases[] = {
        {2.0, 4, "101", 2002, 1202},
        {1.0, 4, "101", 1002, 602},
        {2.0, 5, "69733378", 640, 400},
        {1.0, 5, "2", 160, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " at " + std::to_string(c.scale));
        // Only the first display's scale changes between cases; the window cases show that window
        // 101 follows that display's scale.
        ovra::sim::update([&](ovra::sim::Model& m) {
            m.displays[0].scale = c.scale;
            m.windows[0].width = 1001;
            m.windows[0].height = 601;
        });
        screen_capture* capture = QelSCKInitializeScreenCaptureKit();
        ASSERT_EQ(QelSCKSetupFilterConfig(capture, c.kind, c.text), 1);
        ASSERT_EQ(QelSCKInitializeVideoStream(capture, videoSettings()), 1);
        EXPECT_EQ(capture->configuration->width, c.width);
        EXPECT_EQ(capture->configuration->height, c.height);
        // Every configuration also gets the 1/200 s interval from videoSettings, no scaling to fit
        // and a queue depth of 8.
        EXPECT_EQ(capture->configuration->minimumFrameInterval.value, 1);
        EXPECT_EQ(capture->configuration->minimumFrameInterval.timescale, 200);
        EXPECT_FALSE(capture->configuration->scalesToFit);
        EXPECT_EQ(capture->configuration->queueDepth, 8);
        EXPECT_FALSE(capture->contentRect.isEmpty());
        QelSCKDestroyCapture(capture);
    }
}

// Pausing a capture that was never started reports success but must not ask the stream to stop.
// The stop-request counter is read before the pause and compared after it.
TEST_F(CaptureModule, PauseOfANeverStartedCaptureDoesNotTouchTheStream) {
    screen_capture* capture = QelSCKInitializeScreenCaptureKit();
    ASSERT_EQ(QelSCKSetupFilterConfig(capture, 5, "2"), 1);
    ASSERT_EQ(QelSCKInitializeVideoStream(capture, videoSettings()), 1);
    int stops = counters().stopRequests;
    EXPECT_EQ(QelSCKPauseCapture(capture), 1);
    EXPECT_EQ(counters().stopRequests, stops);
    QelSCKDestroyCapture(capture);
}

// Screens are listed with the last index first, each entry carrying its index, id, name, size and
// HDR flag. GetDisplayIdFromDeviceIndex maps an index back to an id and gives 0 for any index out
// of range, negative ones included.
TEST_F(CaptureModule, ScreensAreListedInReverseOrderAndIndexedById) {
    ovra::sim::update([](ovra::sim::Model& m) { m.displays.push_back({7, "Projector", 1024, 768, 1.0, false, 0, 0}); });
    GSList* list = nullptr;
    // The count covers the two default displays plus the projector added above.
    EXPECT_EQ(GetScreenDetails(&list), 3);
    ASSERT_EQ(g_slist_length(list), 3u);
    auto* first = static_cast<cScreenDetails*>(list->data);
    auto* last = static_cast<cScreenDetails*>(g_slist_last(list)->data);
    EXPECT_EQ(first->index, 2);
    EXPECT_EQ(first->displayId, 7u);
    EXPECT_STREQ(first->name, "Projector");
    EXPECT_EQ(last->index, 0);
    EXPECT_EQ(last->displayId, 69733378u);
    EXPECT_EQ(last->width, 320);
    EXPECT_TRUE(last->hdr);
    EXPECT_FALSE(first->hdr);
    // The caller owns the list, each entry and each entry's name, and frees all of them with GLib.
    for (GSList* l = list; l; l = l->next) {
        g_free(static_cast<cScreenDetails*>(l->data)->name);
        g_free(l->data);
    }
    g_slist_free(list);
    EXPECT_EQ(GetDisplayIdFromDeviceIndex(1), 2u);
    EXPECT_EQ(GetDisplayIdFromDeviceIndex(3), 0u);
    EXPECT_EQ(GetDisplayIdFromDeviceIndex(-1), 0u);
}

// Crosses four targets with seven pixel formats. Window 101 is reached both by id and by a title
// in different case, and both must give the same frames.
TEST_F(CaptureModule, DisplaysAndWindowsAreCapturedInEveryPixelFormat) {
    struct Target {
        int kind;
        const char* text;
        uint32_t id;
        uint64_t width, height;
    } targets[] = {
        {5, "2", 2, 160, 90},
        {5, "69733378", 69733378, 640, 400},
        {4, "101", 101, 400, 200},
        {3, "shopping LIST", 101, 400, 200},
    };
    const struct {
        uint32_t code;
        GstVideoFormat gst;
    } formats[] = {{kPixelBGRA, GST_VIDEO_FORMAT_BGRA},      {kPixel420f, GST_VIDEO_FORMAT_NV12},
                   {kPixel422f, GST_VIDEO_FORMAT_NV16},      {kPixel444f, GST_VIDEO_FORMAT_NV24},
                   {kPixelxf20, GST_VIDEO_FORMAT_I420_10LE}, {kPixelxf22, GST_VIDEO_FORMAT_I422_10LE},
                   {kPixelxf44, GST_VIDEO_FORMAT_Y444_10LE}};
    for (const auto& t : targets) {
        for (const auto& f : formats) {
            SCOPED_TRACE(std::string(t.text) + " format " + std::to_string(f.code));
            Harness h;
            screen_capture* c = startVideo(h, t.kind, t.text, f.code);
            ASSERT_TRUE(c);
            // Takes the first frame that arrives; nothing resizes during this test, so it must
            // already have the target's pixel size.
            cVideoSegment* frame = h.waitFrame([](cVideoSegment*) { return true; });
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->width, t.width);
            EXPECT_EQ(frame->height, t.height);
            EXPECT_EQ(frame->pixelFormat, f.code);
            EXPECT_EQ(stampId(frame), t.id);
            GstVideoInfo info;
            // GStreamer's own layout for the matching format gives the expected byte size, so the
            // module's strides and row counts must agree with GStreamer's exactly.
            gst_video_info_set_format(&info, f.gst, guint(t.width), guint(t.height));
            EXPECT_EQ(frame->size, info.size);
            EXPECT_EQ(frame->transfer, 7);
            QelSCKFreeVideoSegment(frame);
            EXPECT_EQ(QelSCKPauseCapture(c), 1);
            EXPECT_FALSE(c->capturing);
            EXPECT_EQ(QelSCKDestroyCapture(c), 1);
        }
    }
    // Once every capture is destroyed, no delivery thread or stream may remain.
    EXPECT_EQ(counters().deliveryThreadsAlive, 0);
    EXPECT_EQ(counters().streamsAlive, 0);
}

// The first sample's magnitude is expected to equal the summed audio levels of the captured
// applications, leaving out this process, so it shows which applications each filter lets through.
TEST_F(CaptureModule, SoundLevelShowsWhichApplicationsAreCaptured) {
    const int32_t own = currentProcessId();
    float everyone = 0, notes = 0;
    for (const auto& a : ovra::sim::current()->applications) {
        if (a.pid != own) everyone += a.audioLevel;
        if (a.name == "Notes") notes = a.audioLevel;
    }
    struct Case {
        int kind;  // -1: the audio stream's own default filter
        const char* text;
        float level;
    } cases[] = {
        {-1, nullptr, everyone - 0.25f},  // everything but "mirel"
        {0, "", everyone},                // nothing excluded
        {1, "Notes", notes},
        {2, "402", notes},
        {7, "101", notes},
        {1, "nobody", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + (c.text ? c.text : ""));
        Harness h;
        screen_capture* capture = QelSCKInitializeScreenCaptureKit();
        ASSERT_EQ(QelSCKInitializeAudioStream(capture), 1);
        ASSERT_EQ(QelSCKConnectToAPI(capture, h.connection()), 1);
        // The audio stream's default filter text is already set once the stream is connected,
        // before any filter setup.
        EXPECT_EQ(capture->filterText, std::optional<std::string>("mirel"));
        if (c.kind >= 0) {
            ASSERT_EQ(QelSCKSetupFilterConfig(capture, c.kind, c.text), 1);
        }
        // Asks for two channels at 48000 Hz. The segment that arrives holds 1024 frames of two
        // 4-byte floats, 8192 bytes in all.
        ASSERT_EQ(QelSCKUpdateAudioSettings(capture, QelSCKAudioSettings{2, 48000}, true), 1);
        ASSERT_EQ(QelSCKStartCapture(capture), 1);
        cAudioSegment* s = h.waitSound();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->channels, 2u);
        EXPECT_EQ(s->rate, 48000u);
        EXPECT_EQ(s->frames, 1024u);
        EXPECT_EQ(s->size, 1024u * 2 * 4);
        auto* f = reinterpret_cast<const float*>(s->data);
        EXPECT_NEAR(std::fabs(f[0]), c.level, 1e-5);
        EXPECT_EQ(f[0], f[1]) << "interleaved: left and right of one frame side by side";
        QelSCKFreeAudioSegment(s);
        EXPECT_EQ(QelSCKDestroyCapture(capture), 1);
    }
}

// Starts and pauses the same audio capture twice, so a paused capture must deliver again after a
// restart.
TEST_F(CaptureModule, AudioCaptureRestartsWithSound) {
    Harness h;
    screen_capture* capture = QelSCKInitializeScreenCaptureKit();
    ASSERT_EQ(QelSCKInitializeAudioStream(capture), 1);
    ASSERT_EQ(QelSCKConnectToAPI(capture, h.connection()), 1);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(QelSCKStartCapture(capture), 1) << round;
        cAudioSegment* s = h.waitSound();
        ASSERT_TRUE(s) << "round " << round;
        QelSCKFreeAudioSegment(s);
        ASSERT_EQ(QelSCKPauseCapture(capture), 1);
        // Sounds queued between the read and the pause are freed under the lock, so the next round
        // waits for a sound from its own start; the lock ends with each iteration, before the next
        // start.
        std::lock_guard lock(h.m);
        for (auto* q : h.sounds) QelSCKFreeAudioSegment(q);
        h.sounds.clear();
    }
    QelSCKDestroyCapture(capture);
}

// With system version 12.6.0 the audio stream cannot be set up, and the module says so on stdout.
TEST_F(CaptureModule, AudioNeedsAModernSystem) {
    ovra::sim::update([](ovra::sim::Model& m) { m.osProductVersion = "12.6.0"; });
    screen_capture* capture = QelSCKInitializeScreenCaptureKit();
    std::string out = stdoutOf([&] { EXPECT_EQ(QelSCKInitializeAudioStream(capture), 0); });
    EXPECT_EQ(out, "Couldn't generate audio stream properties\n");
    QelSCKDestroyCapture(capture);
}

TEST_F(CaptureModule, AWindowThatGrowsIsFollowedAndOneThatClosesFallsSilent) {
    Harness h;
    screen_capture* c = startVideo(h, 4, "101");
    ASSERT_TRUE(c);
    // waitFrame discards any frames that arrive before the first 400-pixel-wide one.
    cVideoSegment* first = h.waitFrame([](cVideoSegment* f) { return f->width == 400; });
    ASSERT_TRUE(first);
    QelSCKFreeVideoSegment(first);
    // Read after the first frame, so only the resize below can add to it.
    const int updates = counters().configurationUpdates;

    ovra::sim::update([](ovra::sim::Model& m) {
        m.windows[0].width = 301;
        m.windows[0].height = 150;
    });
    // 301 points at scale 2 are 602 pixels; every delivered frame has a size the stream was set to.
    cVideoSegment* grown = h.waitFrame([](cVideoSegment* f) {
        // Every frame seen while waiting is checked, so a frame at a size the stream was never
        // configured for fails the test even before the match.
        EXPECT_TRUE((f->width == 400 && f->height == 200) || (f->width == 602 && f->height == 300))
            << f->width << "x" << f->height;
        return f->width == 602;
    });
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->height, 300u);
    QelSCKFreeVideoSegment(grown);
    // One resize leads to exactly one configuration update.
    EXPECT_EQ(counters().configurationUpdates, updates + 1);
    EXPECT_EQ(c->configuration->width, 602);
    // The capture stores the window's rectangle in points, origin included, rather than its pixel
    // size.
    EXPECT_EQ(c->contentRect, (Rect{100, 80, 301, 150}));

    // Baselines are taken before the close, which removes the first window from the model.
    const int calls = h.callCount();
    const int pictures = counters().picturesDelivered;
    ovra::sim::update([](ovra::sim::Model& m) { m.windows.erase(m.windows.begin()); });
    // At most the picture already made before the close arrives; then nothing for many frame intervals (5 ms).
    h.waitFrame([](cVideoSegment*) { return false; }, 300ms);
    EXPECT_LE(counters().picturesDelivered, pictures + 1);
    EXPECT_LE(h.callCount(), calls + 1);
    EXPECT_EQ(QelSCKPauseCapture(c), 1);
    EXPECT_EQ(QelSCKDestroyCapture(c), 1);
}

// Failures at start, at adding the stream output and at stream creation are reported on stdout.
// Broken pictures are still counted by the simulator but never reach the element.
TEST_F(CaptureModule, StartAndOutputFailuresAreReported) {
    Harness h;
    setFaults(Faults{.startError = true});
    std::string out = stdoutOf([&] { EXPECT_FALSE(startVideo(h, 5, "2")); });
    EXPECT_EQ(out.rfind("Unable to start the capture: Failed to start the stream - ", 0), 0u) << out;

    // With refuseOutputMask set to 1 the output is refused, the capture is left without a stream,
    // and starting it fails.
    setFaults(Faults{.refuseOutputMask = 1});
    screen_capture* c = QelSCKInitializeScreenCaptureKit();
    ASSERT_EQ(QelSCKSetupFilterConfig(c, 5, "2"), 1);
    out = stdoutOf([&] { EXPECT_EQ(QelSCKInitializeVideoStream(c, videoSettings()), 0); });
    EXPECT_EQ(out, "Couldn't add stream output\n");
    EXPECT_FALSE(c->stream);
    EXPECT_EQ(QelSCKStartCapture(c), 0);

    setFaults(Faults{.streamCreateFails = true});
    out = stdoutOf([&] { EXPECT_EQ(QelSCKInitializeVideoStream(c, videoSettings()), 0); });
    EXPECT_EQ(out, "Stream initialization failed\n");
    QelSCKDestroyCapture(c);

    // Broken pictures are dropped, never delivered.
    for (Faults f : {Faults{.shortPixelBuffer = true}, Faults{.extraPlanes = 1}, Faults{.invalidSamples = true}}) {
        setFaults(f);
        Harness quiet;
        screen_capture* q = startVideo(quiet, 5, "2");
        ASSERT_TRUE(q);
        int delivered = counters().picturesDelivered;
        auto until = std::chrono::steady_clock::now() + 5s;
        // Polls until the simulator has delivered three more pictures or five seconds have passed;
        // the harness must not have been called once in that time.
        while (counters().picturesDelivered < delivered + 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(counters().picturesDelivered, delivered + 3);
        EXPECT_EQ(quiet.callCount(), 0);
        QelSCKDestroyCapture(q);
    }
}

// The content request is delayed six seconds, past the module's five-second wait, so setup returns
// 0 after nearly five seconds.
TEST_F(CaptureModule, ARequestThatNeverCompletesGivesUpAfterFiveSeconds) {
    setFaults(Faults{.contentDelayMs = 6000});
    screen_capture* c = QelSCKInitializeScreenCaptureKit();
    const int completions = counters().completionsRun;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QelSCKSetupFilterConfig(c, 5, "2"), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the call really waited instead of failing at once.
    EXPECT_GE(waited, 4900ms);
    QelSCKDestroyCapture(c);
    // The late completion runs after its waiter and capture are gone, into storage that is still alive.
    auto until = std::chrono::steady_clock::now() + 5s;
    // Polls for up to five more seconds until the late completion has run.
    while (counters().completionsRun == completions && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(counters().completionsRun, completions);
}

// A copy of null is null. A copy keeps its own bytes after the source changes, and an audio copy
// gets its own data pointer.
TEST_F(CaptureModule, SegmentCopiesAreDeep) {
    EXPECT_EQ(QelSCKCreateVideoSegmentCopy(nullptr), nullptr);
    EXPECT_EQ(QelSCKCreateAudioSegmentCopy(nullptr), nullptr);
    uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    cVideoSegment v{bytes, 2, 1, 6, kPixel420f, 3, 7, 1};
    cVideoSegment* vc = QelSCKCreateVideoSegmentCopy(&v);
    bytes[0] = 9;
    EXPECT_EQ(vc->data[0], 1);
    EXPECT_EQ(vc->size, 6u);
    EXPECT_EQ(vc->transfer, 7);
    QelSCKFreeVideoSegment(vc);
    cAudioSegment a{bytes, 1, 1, 48000, 4};
    cAudioSegment* ac = QelSCKCreateAudioSegmentCopy(&a);
    EXPECT_NE(ac->data, bytes);
    EXPECT_EQ(ac->rate, 48000u);
    QelSCKFreeAudioSegment(ac);
}
