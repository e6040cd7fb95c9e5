/*
 * Tests the concrete video sources against a simulated platform. The fixture resets the simulation
 * model around every test, and setOs changes the OS version that the version queries read, so
 * version-dependent choices can be switched between building steps. The tests compare exact launch
 * texts and check which setters each source accepts. They also check that an unknown monitor fails
 * before any version query, and they cover the window-source builder and the snapshot window
 * source that takes its size from the model.
 */
#include "Pipeline/CaptureVideoSources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/WindowCaptureSrcBuilder.h"
#include "platform/sim/SimPlatform.h"
#include "utils/EngineUtils.h"

using namespace ovra::qel;
namespace sim = ovra::sim;

namespace {

class VideoSources : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // Clears any injected version command after the test, so the counting command of one test does
    // not leak into the next.
    void TearDown() override {
        cVersionControlApple::setVersionCommand("");
        sim::reset();
    }
    static void setOs(const std::string& version) {
        // Only the product version in the model changes; the rest of the model stays as reset.
        sim::update([&](sim::Model& m) { m.osProductVersion = version; });
    }
};

constexpr uint32_t kMainDisplay = 69733378;
constexpr uint32_t kSecondDisplay = 2;

}  // namespace

TEST_F(VideoSources, DisplayTextsAcrossVersionsAndOptions) {
    struct Case {
        std::string os;
        int monitor;
        bool cursor, clicks, hdr;
        std::string format;
        uint64_t num, den;
        std::string expected;
    } cases[] = {
        {"13.0", 0, false, false, false, "", 30, 1,
         "qelsckvideosrc captured-display-idx=0 show-cursor=false framerate=30/1"},
        {"14.0", 0, true, true, false, "", 30, 1,
         "qelsckvideosrc captured-display-idx=0 show-cursor=true framerate=30/1"},
        {"12.3", kSecondDisplay, false, false, false, "420-10", 60000, 1001,
         "qelsckvideosrc captured-display-id=2 show-cursor=false framerate=60000/1001 pixel-format=420-10"},
        {"15.0", kMainDisplay, true, false, true, "444", 30, 1,
         "qelsckvideosrc captured-display-id=69733378 show-cursor=true framerate=30/1 colorspace=p3-pq "
         "pixel-format=444"},
        // Before 12.3 the older capture road takes an index and no rate, colour space or format.
        {"12.2", kSecondDisplay, false, false, false, "", 30, 1,
         "avfvideosrc do-stats=true device-index=1 capture-screen=true capture-screen-mouse-clicks=false "
         "capture-screen-cursor=false"},
        {"12.2.1", 0, true, true, false, "422", 60, 1,
         "avfvideosrc do-stats=true device-index=0 capture-screen=true capture-screen-mouse-clicks=true "
         "capture-screen-cursor=true"},
    };
    for (const auto& c : cases) {
        // The OS is set to 15.0.0 before the setters so that HDR is accepted. It is then changed
        // to the case version before building, because build does not recheck HDR.
        setOs("15.0.0");  // HDR is taken only where the OS has it; set it while it does
        cCaptureVideoDesktopSrc src;
        src.setMonitorId(c.monitor);
        src.setCaptureMouseCursor(c.cursor);
        src.setCaptureMouseClick(c.clicks);
        EXPECT_TRUE(src.setHighDynamicRange(c.hdr));
        EXPECT_TRUE(src.setPixelFormat(c.format));
        EXPECT_TRUE(src.setFramerate(c.num, c.den));
        // The version set here decides between the two capture roads: 12.3 and later use
        // qelsckvideosrc, and 12.2.x uses avfvideosrc.
        setOs(c.os);
        // In the 12.2 rows, monitor 2 maps to device-index=1, and the 422 format and 60/1 rate do
        // not appear.
        EXPECT_EQ(src.buildCapturePlugin(), c.expected) << c.os << " monitor " << c.monitor;
    }
}

// HDR is refused under 13.0 and accepted after the OS reads 15.0.0 on the same object, because
// each setHighDynamicRange(true) asks the OS again.
TEST_F(VideoSources, DisplayHdrFollowsTheOsVersion) {
    setOs("13.0");
    cCaptureVideoDesktopSrc src;
    EXPECT_FALSE(src.setHighDynamicRange(true));
    EXPECT_TRUE(src.setHighDynamicRange(false));
    EXPECT_EQ(src.buildCapturePlugin(), "qelsckvideosrc captured-display-idx=0 show-cursor=false framerate=30/1");
    setOs("15.0.0");
    EXPECT_TRUE(src.setHighDynamicRange(true));
    EXPECT_FALSE(src.setVideoCaptureApi("any"));
}

// The monitor lookup must throw before the version command runs. The marker file name carries the
// process id, so parallel runs do not share it.
TEST_F(VideoSources, UnknownMonitorFailsBeforeAnyVersionQuery) {
    // The version query is made countable: every run appends a line to a file.
    const auto marker = std::filesystem::temp_directory_path() / ("qel-version-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    cVersionControlApple::setVersionCommand("echo q >> '" + marker.string() + "'; echo 15.0.0");

    cCaptureVideoDesktopSrc src;
    src.setMonitorId(12345);
    try {
        src.build();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid monitor ID was provided, associated monitor not found");
    }
    // No marker file means the version command never ran for the unknown monitor.
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The injected command is really what a known monitor asks.
    src.setMonitorId(kSecondDisplay);
    // A known monitor passes the lookup and reaches the version query, which creates the marker.
    // This shows that the injected command is the one build() uses.
    EXPECT_NE(src.build(), "");
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
}

// Window ids are quoted like titles, and scale limiting is off.
TEST_F(VideoSources, WindowTexts) {
    setOs("15.0.0");
    cCaptureVideoWindowCaptureSCKSrc byId(4711);
    EXPECT_EQ(byId.buildCapturePlugin(), "qelsckvideosrc captured-window-id=\"4711\" framerate=30/1 show-cursor=0");
    EXPECT_FALSE(byId.getCanLimitScale());

    cCaptureVideoWindowCaptureSCKSrc byName(std::string("Quarterly review"));
    EXPECT_TRUE(byName.setPixelFormat("420-10"));
    byName.setCaptureMouseCursor(true);
    EXPECT_TRUE(byName.setFramerate(25, 2));
    EXPECT_EQ(byName.buildCapturePlugin(),
              "qelsckvideosrc captured-window-name=\"Quarterly review\" framerate=25/2 show-cursor=1 "
              "pixel-format=420-10");
    // colorspace=p3-pq is written before the pixel format.
    EXPECT_TRUE(byName.setHighDynamicRange(true));
    EXPECT_EQ(byName.buildCapturePlugin(),
              "qelsckvideosrc captured-window-name=\"Quarterly review\" framerate=25/2 show-cursor=1 "
              "colorspace=p3-pq pixel-format=420-10");

    // Embedded quotes and backslashes come out escaped inside the quoted title.
    cCaptureVideoWindowCaptureSCKSrc quoted(std::string("say \"hi\" \\ bye"));
    EXPECT_EQ(quoted.buildCapturePlugin(),
              "qelsckvideosrc captured-window-name=\"say \\\"hi\\\" \\\\ bye\" framerate=30/1 show-cursor=0");

    // Under 14.9, turning HDR on is refused.
    setOs("14.9");
    EXPECT_FALSE(byId.setHighDynamicRange(true));
}

TEST_F(VideoSources, DeviceDeckLinkTestAndNdiTexts) {
    cCaptureVideoDeviceSrc device("0");
    EXPECT_EQ(device.buildCapturePlugin(), "avfvideosrc do-stats=true device-index=\"0\"");
    EXPECT_EQ(device.getVideoDeviceSrcMetricConfig().getMetricType(), METRIC_VIDEO_SOURCE);
    // getVideoDeviceSrcMetricConfig returns the same object as the base video source metric, not a
    // copy.
    EXPECT_EQ(&device.getVideoDeviceSrcMetricConfig(), &device.getVideoSrcMetricConfig());

    cCaptureVideoBlackMagicSrc decklink("1234");
    EXPECT_EQ(decklink.buildCapturePlugin(), "decklinkvideosrc persistent-id=\"1234\"");

    cCaptureVideoTestSrc test;
    EXPECT_EQ(test.buildCapturePlugin(), "videotestsrc is-live=true pattern=ball");
    test.setQueueSize(3);
    // A full test-pattern section shows the piece followed by the fixed names and the queue sized
    // 3.
    EXPECT_EQ(test.build(),
              "videotestsrc is-live=true pattern=ball name=video-capture-element ! identity "
              "name=video-capture-identity ! videoconvert ! queue max-size-buffers=3 max-size-bytes=0 "
              "leaky=downstream name=video-capture-queue-out");
    test.setPattern("smpte");
    EXPECT_EQ(test.buildCapturePlugin(), "videotestsrc is-live=true pattern=smpte");

    struct Case {
        std::string format;
        bool accepted;
        std::string expected;
    } ndi[] = {
        {"", true, "doxndivideosrc timeout=10000 ndi-name=\"STUDIO-PC (Camera 1)\""},
        {"422", true, "doxndivideosrc timeout=10000 ndi-name=\"STUDIO-PC (Camera 1)\""},
        {"420", true, "doxndivideosrc timeout=10000 ndi-name=\"STUDIO-PC (Camera 1)\""},
        {"422-16", true, "doxndivideosrc timeout=10000 ndi-name=\"STUDIO-PC (Camera 1)\" color-format=best"},
        {"420-12", true, "doxndivideosrc timeout=10000 ndi-name=\"STUDIO-PC (Camera 1)\" color-format=best"},
        {"444", false, "doxndivideosrc timeout=10000 ndi-name=\"STUDIO-PC (Camera 1)\""},
    };
    // Each case uses a fresh source. A refused "444" leaves the format empty, so the text shows no
    // color-format.
    for (const auto& c : ndi) {
        cCaptureVideoNdiSrc src("STUDIO-PC (Camera 1)");
        EXPECT_EQ(src.setPixelFormat(c.format), c.accepted) << c.format;
        EXPECT_EQ(src.buildCapturePlugin(), c.expected) << c.format;
    }
}

// Framerate is accepted only by the display, window and app sources. The others fall back to the
// base refusal. HDR is accepted only by the display and window sources under 15.0.0.
TEST_F(VideoSources, SettersAcceptedOrRefusedPerSource) {
    setOs("15.0.0");
    cCaptureVideoDesktopSrc desktop;
    cCaptureVideoWindowCaptureSCKSrc window(int64_t(101));
    cCaptureVideoNdiSrc ndi("n");
    cCaptureVideoDeviceSrc device("0");
    cCaptureVideoBlackMagicSrc decklink("1");
    cCaptureVideoTestSrc test;
    cCaptureVideoAppSrc app;
    struct Row {
        cCaptureVideoSrc* src;
        const char* name;
        bool takes444, takes42216, hdr, framerate;
    } rows[] = {
        {&desktop, "desktop", true, false, true, true},
        {&window, "window", true, false, true, true},
        {&ndi, "ndi", false, true, false, false},
        {&device, "device", false, false, false, false},
        {&decklink, "decklink", false, false, false, false},
        {&test, "test", false, false, false, false},
        {&app, "app", false, false, false, true},
    };
    for (const auto& r : rows) {
        EXPECT_TRUE(r.src->setPixelFormat("")) << r.name;
        EXPECT_EQ(r.src->setPixelFormat("444"), r.takes444) << r.name;
        EXPECT_EQ(r.src->setPixelFormat("422-16"), r.takes42216) << r.name;
        // Every source with a non-empty format list includes "420", so "420" is accepted exactly
        // when either of the other formats was.
        EXPECT_EQ(r.src->setPixelFormat("420"), r.takes444 || r.takes42216) << r.name;
        EXPECT_TRUE(r.src->setHighDynamicRange(false)) << r.name;
        EXPECT_EQ(r.src->setHighDynamicRange(true), r.hdr) << r.name;
        EXPECT_EQ(r.src->setFramerate(60, 1), r.framerate) << r.name;
    }
    // Sources without a rate of their own write none.
    EXPECT_EQ(device.buildCapturePlugin().find("framerate"), std::string::npos);
    EXPECT_EQ(test.buildCapturePlugin().find("framerate"), std::string::npos);
}

// In these calls, a last argument of 1 gives the window source, whether it is keyed by id or by
// title, and 2 gives the snapshot window source. The cursor flag is passed through either way.
TEST_F(VideoSources, WindowSourceBuilder) {
    auto sck = cCaptureVideoWindowCaptureSrcBuilder::make(int64_t(4711), true, 1);
    auto* window = dynamic_cast<cCaptureVideoWindowCaptureSCKSrc*>(sck.get());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->getCaptureMouseCursor());
    EXPECT_EQ(window->buildCapturePlugin(), "qelsckvideosrc captured-window-id=\"4711\" framerate=30/1 show-cursor=1");

    auto snapshot = cCaptureVideoWindowCaptureSrcBuilder::make(int64_t(101), true, 2);
    auto* cocoa = dynamic_cast<cCaptureVideoWindowCaptureCocoaSrc*>(snapshot.get());
    ASSERT_NE(cocoa, nullptr);
    EXPECT_TRUE(cocoa->getCaptureMouseCursor());
    // The snapshot source counts as both an app capture and an auto app capture.
    EXPECT_TRUE(snapshot->isAppCapture());
    EXPECT_TRUE(snapshot->isAutoAppCapture());

    auto byName = cCaptureVideoWindowCaptureSrcBuilder::make(std::string("Shopping list"), false, 1);
    EXPECT_EQ(byName->buildCapturePlugin(),
              "qelsckvideosrc captured-window-name=\"Shopping list\" framerate=30/1 show-cursor=0");
    EXPECT_FALSE(byName->isAppCapture());
}

// The snapshot source takes its format and size from the model's window 101, and scale limiting is
// off.
TEST_F(VideoSources, SnapshotWindowSource) {
    cCaptureVideoWindowCaptureCocoaSrc src(101u);
    EXPECT_EQ(src.getVideoFormat(), "BGRA");
    EXPECT_EQ(src.getVideoWidth(), 800u);
    EXPECT_EQ(src.getVideoHeight(), 600u);
    EXPECT_FALSE(src.getCanLimitScale());
    EXPECT_TRUE(src.checkResolution());

    // Unchanged size: still no pixels on this platform, so no buffer and a restart is asked for.
    EXPECT_FALSE(src.mustRestart());
    EXPECT_EQ(src.pullBuffer(), nullptr);
    // pullBuffer returns no buffer here and sets the restart request, even when the size is
    // unchanged.
    EXPECT_TRUE(src.mustRestart());

    cCaptureVideoWindowCaptureCocoaSrc resized(101u);
    sim::update([](sim::Model& m) {
        for (auto& w : m.windows)
            if (w.id == 101) w.width = 1024;
    });
    // After the model widens window 101, pulling also returns no buffer, asks for a restart, and
    // takes the new width of 1024.
    EXPECT_EQ(resized.pullBuffer(), nullptr);
    EXPECT_TRUE(resized.mustRestart());
    EXPECT_EQ(resized.getVideoWidth(), 1024u);

    // By name: only this process's windows are searched; none is ours in the model.
    cCaptureVideoWindowCaptureCocoaSrc byName(std::string("Shopping list"));
    // With no window owned by this process, the id is the not-found value the test expects and the
    // width is 0.
    EXPECT_EQ(byName.getWindowId(), 0xFFFFFFFFu);
    EXPECT_EQ(byName.getVideoWidth(), 0u);
    // Setting ownPid to 402 makes window 101 count as this process's own. The width of 1024 is
    // still in the model from the earlier update in this test, because nothing resets it in
    // between.
    sim::update([](sim::Model& m) { m.ownPid = 402; });
    cCaptureVideoWindowCaptureCocoaSrc ours(std::string("Shopping"));
    EXPECT_EQ(ours.getWindowId(), 101u);
    EXPECT_EQ(ours.getVideoWidth(), 1024u);
}
