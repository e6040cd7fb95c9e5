#include "DeviceListing/WindowListing.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "platform/sck-sim/SckSim.h"
#include "platform/sim/SimPlatform.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaChecks.h"
#include "testsupport/TempFiles.h"
#include "utils/Log.h"

using namespace ovra::qel;
namespace sim = ovra::sim;

namespace {

class WindowListing : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

// The window's size in pixels, as its display shows it.
std::pair<int, int> pixelSize(int64_t windowId) {
    const auto model = sim::current();
    const sim::Window* w = model->findWindow(static_cast<uint32_t>(windowId));
    const sim::Display* d = w->displayId ? model->findDisplay(w->displayId) : &model->displays.front();
    return {static_cast<int>(w->width * d->scale), static_cast<int>(w->height * d->scale)};
}

// Decodes a preview with a real decoder: what ffprobe reads of it, and what the decoder complained about.
struct DecodedPreview {
    ovra::qel::test::sProbeResult probe;
    std::string errors;
};
DecodedPreview decode(const std::string& base64, uint64_t size) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    EXPECT_EQ(length, size);
    ovra::qel::test::cTempDir dir("preview");
    const std::string file = dir.file("preview.jpg");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes), std::streamsize(length));
    g_free(bytes);
    return {ovra::qel::test::ffprobe(file), ovra::qel::test::decodeErrors(file)};
}

}  // namespace

TEST_F(WindowListing, ListsEveryTitledWindowWithItsSize) {
    const auto windows = cWindowListing::listAllWindows();
    ASSERT_EQ(windows->size(), 4u);
    const int64_t ids[] = {101, 102, 103, 105};
    for (size_t i = 0; i < 4; ++i) {
        const auto& w = (*windows)[i];
        EXPECT_EQ(w.getWindowId(), ids[i]);
        const sim::Window* model = sim::current()->findWindow(static_cast<uint32_t>(ids[i]));
        EXPECT_EQ(w.getWindowName(), *model->title);
        EXPECT_EQ(w.getWindowSize().width, static_cast<uint32_t>(model->width));
        EXPECT_EQ(w.getWindowSize().height, static_cast<uint32_t>(model->height));
        EXPECT_EQ(w.getAppName(), "unknown");
    }

    sim::update([](sim::Model& m) { m.windows.clear(); });
    EXPECT_TRUE(cWindowListing::listAllWindows()->empty());
    EXPECT_TRUE(cWindowListing::getWindowListing(1, "", true, true)->empty());
}

TEST_F(WindowListing, WithoutPreviewsEveryWindowIsListedWhateverTheExclusion) {
    for (const bool exclude : {false, true}) {
        const auto map = cWindowListing::getWindowListing(503, "", false, exclude);
        ASSERT_EQ(map->size(), 2u);
        auto& slides = map->at(102);
        EXPECT_EQ(slides.getWindowId(), 102);
        EXPECT_EQ(slides.getWindowLabel(false), "Quarterly review");
        EXPECT_EQ(slides.getWindowPreview(false), "");
        EXPECT_EQ(slides.getWindowPreviewSize(false), 0u);
        EXPECT_EQ(slides.getWindowDimension(false).width, 1280u);
        EXPECT_EQ(slides.getApplicationName(false), "unknown");
        EXPECT_EQ(map->at(105).getWindowLabel(false), "Presenter view");
    }
}

// Each preview is a JPEG that a real decoder reads cleanly, of the window's size on its display. A busy machine may
// lose a preview to the snapshot's short wait: such a window is asked again on its own, a few times at most.
TEST_F(WindowListing, PreviewsAreDecodableJpegsOfTheWindowsSize) {
    ovra::qel::test::LogCapture log;
    const auto map = cWindowListing::getWindowListing(1, "", true, false);
    ASSERT_EQ(map->size(), 4u);
    for (auto& [id, listed] : *map) {
        cWindowPreview preview = listed;
        for (int attempt = 0; preview.getWindowPreviewSize(false) == 0 && attempt < 10; ++attempt)
            preview = cWindowListing::getWindowPreview(id, false, 1);
        const std::string base64 = preview.getWindowPreview(false);
        ASSERT_FALSE(base64.empty()) << id;
        const auto decoded = decode(base64, preview.getWindowPreviewSize(false));
        ASSERT_TRUE(decoded.probe.ok) << id << ": " << decoded.probe.error;
        ASSERT_NE(decoded.probe.video(), nullptr);
        EXPECT_EQ(decoded.probe.video()->codecName, "mjpeg");
        const auto [width, height] = pixelSize(id);
        EXPECT_EQ(decoded.probe.video()->width, width) << id;
        EXPECT_EQ(decoded.probe.video()->height, height) << id;
        EXPECT_EQ(decoded.errors, "") << id;
    }
    EXPECT_TRUE(log.contains("[windowpreview-101] "));

    // One window alone; its name only when asked for.
    EXPECT_EQ(cWindowListing::getWindowPreview(102, true, 1).getWindowLabel(false), "Quarterly review");
    EXPECT_EQ(cWindowListing::getWindowPreview(102, false, 1).getWindowLabel(false), "");
}

namespace {

// Closes a window of the model when the engine logs a line holding `trigger`, on the thread that logs it.
class CloseWindowOnLine {
public:
    CloseWindowOnLine(std::string trigger, uint32_t windowId) {
        ovra::qel::utils::setLogSink([trigger = std::move(trigger), windowId](const std::string& line) {
            if (line.find(trigger) == std::string::npos) return;
            sim::update([&](sim::Model& m) {
                std::erase_if(m.windows, [&](const sim::Window& w) { return w.id == windowId; });
            });
        });
    }
    ~CloseWindowOnLine() { ovra::qel::utils::setLogSink(nullptr); }
    CloseWindowOnLine(const CloseWindowOnLine&) = delete;
    CloseWindowOnLine& operator=(const CloseWindowOnLine&) = delete;
};

}  // namespace

// A window that closes while the listing looks at it stays listed with what could still be read; the listing ends.
TEST_F(WindowListing, AWindowThatClosesWhileListedKeepsWhatCouldBeRead) {
    const uint32_t width = static_cast<uint32_t>(sim::current()->findWindow(105)->width);
    {
        // Closed by its own listing thread just before its preview: its name and size were read, its picture cannot be.
        CloseWindowOnLine closer("retrieve Window Preview for Window ID 105", 105);
        const auto map = cWindowListing::getWindowListing(1, "", true, false);
        ASSERT_EQ(map->size(), 4u);
        auto& closed = map->at(105);
        EXPECT_EQ(closed.getWindowLabel(false), "Presenter view");
        EXPECT_EQ(closed.getWindowDimension(false).width, width);
        EXPECT_EQ(closed.getWindowPreview(false), "");
        EXPECT_EQ(closed.getWindowPreviewSize(false), 0u);
    }
    ASSERT_EQ(sim::current()->findWindow(105), nullptr);

    // Closed before its listing thread looks at it: an empty name and 0 x 0. Only a missing preview with exclusion
    // asked for leaves it out.
    const struct {
        bool withPreview, exclude, listed;
    } cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "previews " << c.withPreview << ", exclusion " << c.exclude);
        auto map = std::make_shared<WindowPreviewMap>();
        cWindowListing::startWindowListThread(map, std::make_shared<std::mutex>(), 105,
                                              cWindowCaptureNative::retrieveWindowNamePrintable(105), c.withPreview, 1,
                                              c.exclude);
        ASSERT_EQ(map->count(105), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        auto& gone = map->at(105);
        EXPECT_EQ(gone.getWindowLabel(false), "");
        EXPECT_EQ(gone.getWindowDimension(false).width, 0u);
        EXPECT_EQ(gone.getWindowDimension(false).height, 0u);
        EXPECT_EQ(gone.getWindowPreview(false), "");
    }
}

// A preview that cannot be taken: in the map with an empty preview, or left out when exclusion is asked for.
TEST_F(WindowListing, AWindowWithoutPreviewIsExcludedOnlyWhenAsked) {
    ovra::qel::test::LogCapture log;
    ovra::scksim::Faults faults;
    faults.startError = true;  // no capture can start
    ovra::scksim::setFaults(faults);
    const auto kept = cWindowListing::getWindowListing(503, "", true, false);
    const auto excluded = cWindowListing::getWindowListing(503, "", true, true);
    ovra::scksim::resetFaults();

    ASSERT_EQ(kept->size(), 2u);
    for (auto& [id, preview] : *kept) {
        EXPECT_TRUE(preview.getWindowPreview(false).empty()) << id;
        EXPECT_EQ(preview.getWindowPreviewSize(false), 0u) << id;
        EXPECT_FALSE(preview.getWindowLabel(false).empty()) << id;
    }
    EXPECT_TRUE(excluded->empty());
    EXPECT_TRUE(
        log.contains("Window ID [102] excludes from the window list since we are not able to capture its preview"));
}

// A window that never delivers a picture gives an empty preview rather than holding the listing.
TEST_F(WindowListing, APreviewOfAWindowThatNeverDeliversIsEmpty) {
    ovra::scksim::setFaults(ovra::scksim::Faults{.stallAfterFrames = 0});
    auto silent = cWindowListing::getWindowPreview(102, false, 1);
    ovra::scksim::resetFaults();
    EXPECT_EQ(silent.getWindowPreviewSize(false), 0u);
    EXPECT_TRUE(silent.getWindowPreview(false).empty());
}
