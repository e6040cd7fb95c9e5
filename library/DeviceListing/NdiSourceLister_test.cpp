#include "DeviceListing/NdiSourceLister.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/ndi-interface/ndiloader.h"
#include "platform/ndi-runtime/NdiRuntimeDouble.h"
#include "platform/sim/SimPlatform.h"
#include "testsupport/LogCapture.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
namespace sim = ovra::sim;
using ovra::qel::test::waitFor;

namespace {

sim::NdiSender sender(const std::string& name, const std::string& url, int appearAfterMs = 0,
                      int disappearAfterMs = -1) {
    sim::NdiSender s;
    s.name = name;
    s.url = url;
    s.appearAfterMs = appearAfterMs;
    s.disappearAfterMs = disappearAfterMs;
    return s;
}

void setSenders(std::vector<sim::NdiSender> senders) {
    sim::update([&](sim::Model& m) { m.ndiSenders = std::move(senders); });
}

// The runtime double's own counts and switches, reached through the library the engine loaded.
class RuntimeControls {
public:
    RuntimeControls() {
        NDIlib_initialize();  // makes sure the engine's link has opened the runtime
        NDIlib_destroy();
        std::string error;
        handle_ = ndi::openRuntimeLibrary(ndi::runtimeLibraryPath(), &error);
        EXPECT_NE(handle_, nullptr) << error;
        if (!handle_) return;
        state_ = reinterpret_cast<qelndi_double_state_fn>(dlsym(handle_, "qelndi_double_state"));
        fail_ = reinterpret_cast<qelndi_double_fail_initialize_fn>(dlsym(handle_, "qelndi_double_fail_initialize"));
    }
    ~RuntimeControls() {
        if (fail_) fail_(0);
        if (handle_) dlclose(handle_);
    }
    QelNdiDoubleState state() const {
        QelNdiDoubleState s{};
        if (state_) state_(&s);
        return s;
    }
    void failInitialize(bool fail) const {
        if (fail_) fail_(fail ? 1 : 0);
    }

private:
    void* handle_ = nullptr;
    qelndi_double_state_fn state_ = nullptr;
    qelndi_double_fail_initialize_fn fail_ = nullptr;
};

bool cacheHas(cDynamicSourceNdiLister& lister, const std::string& name) {
    const auto list = lister.getCachedSources();
    return std::any_of(list.begin(), list.end(), [&](const cNdiSourceInfo& s) { return s.getName() == name; });
}

}  // namespace

// Sorted by name whatever order the runtime gives, written in the list's exact layout; a name that is not UTF-8
// is written with its bad bytes replaced instead of breaking the text.
TEST(NdiSourceJson, OneScanSortedByNameInTheListLayout) {
    RuntimeControls runtime;
    setSenders({sender("STUDIO (B)", "10.0.0.2:5961"), sender("LAB \"A\"", "10.0.0.1:5961"),
                sender("X\xFF (C)", "10.0.0.3:5961")});
    const std::string text = getJsonFormattedNdiSources();
    EXPECT_EQ(text,
              "[\n"
              "{\n\"name\": \"LAB \\\"A\\\"\",\n\"address\": \"10.0.0.1:5961\"\n},\n"
              "{\n\"name\": \"STUDIO (B)\",\n\"address\": \"10.0.0.2:5961\"\n},\n"
              "{\n\"name\": \"X\xEF\xBF\xBD (C)\",\n\"address\": \"10.0.0.3:5961\"\n}\n"
              "]");
    EXPECT_NO_THROW(nlohmann::json::parse(text));
    const nlohmann::json one = cNdiSourceInfo("A", "1.2.3.4:5961");
    EXPECT_EQ(one.dump(), "{\"address\":\"1.2.3.4:5961\",\"name\":\"A\"}");
    EXPECT_EQ(runtime.state().finders, 0);  // the finder lives only during the scan
    sim::reset();
}

TEST(NdiSourceJson, NoSenderGivesAnEmptyList) {
    setSenders({});
    EXPECT_EQ(getJsonFormattedNdiSources(), "[]");
    sim::reset();
}

// A name seen in both passes is listed once, with the address of the second pass.
TEST(NdiSourceLister, ANameSeenTwiceKeepsItsLatestAddress) {
    setSenders({sender("CAM (1)", "10.0.0.1:5961", 0, 800), sender("CAM (1)", "10.0.0.9:5961", 800),
                sender("CAM (2)", "10.0.0.2:5961")});
    cSourceNdiLister lister;
    const auto sources = lister.scanForSources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0], cNdiSourceInfo("CAM (1)", "10.0.0.9:5961"));
    EXPECT_EQ(sources[1], cNdiSourceInfo("CAM (2)", "10.0.0.2:5961"));
    EXPECT_EQ(lister.getCachedSources(), sources);
    sim::reset();
}

TEST(DynamicNdiSourceLister, FollowsSendersThatAppearAndGo) {
    sim::reset();
    RuntimeControls runtime;
    ovra::qel::test::LogCapture log;
    const int referencesBefore = runtime.state().initializeCount;
    {
        cDynamicSourceNdiLister lister;
        EXPECT_EQ(lister.getLoopIdleMustExitTimeoutMs(), 100u);
        ASSERT_TRUE(lister.start());
        EXPECT_FALSE(lister.start());
        EXPECT_TRUE(log.contains("Cannot start NDI source monitoring as it is already running."));

        // The runtime's order, not sorted.
        ASSERT_TRUE(waitFor([&] { return lister.getCachedSources().size() == 2; }));
        EXPECT_EQ(lister.getCachedSources()[0].getName(), "STUDIO-PC (Camera 1)");
        EXPECT_EQ(lister.getCachedSources()[1].getName(), "STUDIO-PC (Slides)");

        sim::update([](sim::Model& m) { m.ndiSenders.push_back(sender("ALPHA (Late)", "10.1.1.1:5961")); });
        ASSERT_TRUE(waitFor([&] { return cacheHas(lister, "ALPHA (Late)"); }));
        EXPECT_EQ(lister.getCachedSources().back(), cNdiSourceInfo("ALPHA (Late)", "10.1.1.1:5961"));

        sim::update([](sim::Model& m) { m.ndiSenders.erase(m.ndiSenders.begin()); });
        ASSERT_TRUE(waitFor([&] { return !cacheHas(lister, "STUDIO-PC (Camera 1)"); }));
        EXPECT_EQ(lister.getCachedSources().size(), 2u);

        // One finder wait (200 ms) plus the idle wait at most; the margin is for a loaded machine.
        const auto t0 = std::chrono::steady_clock::now();
        lister.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_TRUE(log.contains("NDI source monitoring's main loop exited properly."));
        EXPECT_EQ(runtime.state().finders, 0);
        lister.stop();
        EXPECT_EQ(lister.getCachedSources().size(), 2u);  // the last list is kept

        // A second run replaces the cache on the first change its new finder reports.
        sim::update([](sim::Model& m) { m.ndiSenders.resize(1); });
        ASSERT_TRUE(lister.start());
        ASSERT_TRUE(waitFor([&] { return lister.getCachedSources().size() == 1; }));
    }
    EXPECT_EQ(runtime.state().finders, 0);
    EXPECT_EQ(runtime.state().initializeCount, referencesBefore);
    sim::reset();
}

TEST(DynamicNdiSourceLister, WithoutARuntimeItDoesNotStartAndReleasesNothingItDidNotTake) {
    RuntimeControls runtime;
    ovra::qel::test::LogCapture log;
    ASSERT_EQ(runtime.state().initializeCount, 0);
    runtime.failInitialize(true);
    {
        cDynamicSourceNdiLister lister;
        EXPECT_FALSE(lister.start());
        EXPECT_TRUE(log.contains("Fail to start NDI source monitoring"));
        lister.stop();
        cSourceNdiLister once;
        EXPECT_TRUE(once.scanForSources().empty());
    }

    // The engine holds the runtime; a lister whose own initialize failed must not give that reference back.
    runtime.failInitialize(false);
    ASSERT_TRUE(NDIlib_initialize());
    runtime.failInitialize(true);
    { cSourceNdiLister once; }
    runtime.failInitialize(false);
    EXPECT_EQ(runtime.state().initializeCount, 1);
    NDIlib_destroy();
}
