/*
 * Checks cWindowCaptureNative against the simulated platform model, which each test resets on
 * entry and exit so that sim::update edits never carry over. The expectations rest on the state
 * sim::reset sets up. In it, window 101 is titled "Shopping list" and is 800 wide, 102 is titled
 * "Quarterly review", 103 has an empty title, 104 has none, and 105 is 1920 x 1080. Windows 102
 * and 105 belong to process 503, and 103 is the first titled window of process 604. The tests
 * cover listing by selector and hint, sizes, names, capturability, and the effect of a window
 * leaving the screen.
 */
#include "utils/WindowBridge.h"

#include <gtest/gtest.h>

#include "platform/sim/SimPlatform.h"

using namespace ovra::qel;
namespace sim = ovra::sim;

namespace {
class WindowBridge : public ::testing::Test {
protected:
    // Resetting before each test as well as after it means a failed test's edits cannot change the
    // next test's model.
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};
}  // namespace

TEST_F(WindowBridge, ListingBySelectorAndHint) {
    // Every process: titled windows in list order; the untitled 104 is never listed, the empty title is.
    auto all = cWindowCaptureNative::retrieveWindowInfos(1, "", true);
    // Four entries: every titled on-screen window, with 104 left out because it has no title.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].getWindowId(), 101);
    EXPECT_EQ(all[0].getWindowName(), "Shopping list");
    EXPECT_EQ(all[0].getWindowSize().width, 800u);
    EXPECT_EQ(all[0].getAppName(), "unknown");
    EXPECT_EQ(all[2].getWindowId(), 103);
    EXPECT_EQ(all[2].getWindowName(), "");
    EXPECT_EQ(all[3].getWindowId(), 105);

    auto noSizes = cWindowCaptureNative::retrieveWindowInfos(1, "", false);
    // Without sizes the same window 101 reports width 0 rather than 800.
    EXPECT_EQ(noSizes[0].getWindowSize().width, 0u);

    // One process; a case-sensitive hint.
    auto slides = cWindowCaptureNative::retrieveWindowInfos(503, "", false);
    ASSERT_EQ(slides.size(), 2u);
    // "view" is found inside "Quarterly review", so window 102 is the first match.
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowId(1, "view"), 102);
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowId(1, "View"), -1);
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowId(1, "nothing"), -1);

    // Selector 0 is this process: none of the model's windows until it says they are ours.
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowId(0, ""), -1);
    sim::update([](sim::Model& m) { m.ownPid = 604; });
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowId(0, ""), 103);
}

TEST_F(WindowBridge, SizesAndRawCapture) {
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowSize(105).width, 1920u);
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowSize(105).height, 1080u);
    // An unknown id gives 0 x 0 and writes the "Unable to find" line to standard error.
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowSize(999).width, 0u);
    // windows[0] is window 101; zeroing only its height makes both dimensions report 0.
    sim::update([](sim::Model& m) { m.windows[0].height = 0; });
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowSize(101).width, 0u);
    EXPECT_EQ(cWindowCaptureNative::retrieveCaptureRaw(101, true), nullptr);
}

TEST_F(WindowBridge, NamesAvailabilityAndFirstWindow) {
    EXPECT_TRUE(cWindowCaptureNative::isWindowCapturable(101));
    EXPECT_TRUE(cWindowCaptureNative::isWindowCapturable(103));   // an empty title counts
    EXPECT_FALSE(cWindowCaptureNative::isWindowCapturable(104));  // no title at all
    EXPECT_FALSE(cWindowCaptureNative::isWindowCapturable(999));
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowName(102), "Quarterly review");
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowNamePrintable(102), "Quarterly review");
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowName(104), "");
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowName(999), "");
    EXPECT_EQ(cWindowCaptureNative::retrieveAffiliatedApplicationName(101), "unknown");
    // The ids follow the model's window order, not numeric order.
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowIds(503, ""), (std::vector<int64_t>{102, 105}));
    auto first = cWindowCaptureNative::retrieveWindowInfo(1, "list");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->getWindowId(), 101);
    EXPECT_FALSE(cWindowCaptureNative::retrieveWindowInfo(1, "nothing").has_value());
    // A window that goes off screen is no longer capturable nor listed.
    sim::update([](sim::Model& m) { m.windows[0].onScreen = false; });
    EXPECT_FALSE(cWindowCaptureNative::isWindowCapturable(101));
    EXPECT_EQ(cWindowCaptureNative::retrieveWindowId(1, "list"), -1);
}
