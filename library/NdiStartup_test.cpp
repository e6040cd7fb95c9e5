/*
 * Tests the engine's startup and shutdown against a test double of the NDI runtime. qel_init
 * should hold at most one runtime reference, qel_destroy should give back only that one, and a
 * runtime that fails or is absent should leave the engine usable. RuntimeProbe opens the same
 * runtime library a second time and reads the double's counters through functions it exports.
 */
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "library/Startup.h"
#include "platform/ndi-interface/ndiloader.h"
#include "platform/ndi-runtime/NdiRuntimeDouble.h"

namespace {

// The runtime the engine loaded, opened once more to read its counts.
class RuntimeProbe {
public:
    RuntimeProbe() {
        std::string error;
        handle_ = ovra::qel::ndi::openRuntimeLibrary(ovra::qel::ndi::runtimeLibraryPath(), &error);
        EXPECT_NE(handle_, nullptr) << error;
        // When the library cannot be opened, the failure is recorded and the lookups are skipped.
        if (!handle_) return;
        state_ = reinterpret_cast<qelndi_double_state_fn>(dlsym(handle_, "qelndi_double_state"));
        fail_ = reinterpret_cast<qelndi_double_fail_initialize_fn>(dlsym(handle_, "qelndi_double_fail_initialize"));
        // The function table lets the tests take and release a reference of their own, as another
        // user of the runtime would.
        table_ = ovra::qel::ndi::loadRuntimeTable(handle_, &error);
    }
    ~RuntimeProbe() {
        if (handle_) dlclose(handle_);
    }
    int references() const {
        QelNdiDoubleState s{};
        state_(&s);
        // The tests read initializeCount as the number of references now held: it goes back to 0
        // after matching releases.
        return s.initializeCount;
    }
    void failInitialize(bool fail) const { fail_(fail ? 1 : 0); }
    const NDIlib_v4* table() const { return table_; }

private:
    void* handle_ = nullptr;
    qelndi_double_state_fn state_ = nullptr;
    qelndi_double_fail_initialize_fn fail_ = nullptr;
    const NDIlib_v4* table_ = nullptr;
};

TEST(NdiStartup, InitAndDestroyHoldOneReferenceInEitherOrder) {
    RuntimeProbe rt;
    ASSERT_NE(rt.table(), nullptr);
    qel_destroy();  // before any init: nothing to give back
    EXPECT_EQ(rt.references(), 0);

    ASSERT_TRUE(qel_init());
    EXPECT_EQ(rt.references(), 1);
    EXPECT_TRUE(qel_init());
    EXPECT_EQ(rt.references(), 1) << "a second init takes no second reference";

    // Someone else's reference (an NDI element, a lister) survives the engine's release, however often it runs.
    ASSERT_TRUE(rt.table()->initialize());
    // Two engine releases after one outside initialize leave exactly the outside reference. The
    // engine gives back its own reference once, and the second call finds nothing to release.
    qel_destroy();
    qel_destroy();
    EXPECT_EQ(rt.references(), 1);
    // Releases the test's own reference, so the re-init below starts from 0.
    rt.table()->destroy();

    ASSERT_TRUE(qel_init());  // again after a release
    EXPECT_EQ(rt.references(), 1);
    qel_destroy();
    EXPECT_EQ(rt.references(), 0);
}

// With initialize forced to fail, qel_init reports false and the qel_destroy that follows must not
// release a reference that was never taken. Clearing the fault lets a fresh init succeed.
TEST(NdiStartup, RuntimeThatCannotRunLeavesNothingToRelease) {
    RuntimeProbe rt;
    rt.failInitialize(true);
    EXPECT_FALSE(qel_init());
    qel_destroy();
    EXPECT_EQ(rt.references(), 0);
    rt.failInitialize(false);
    EXPECT_TRUE(qel_init());
    qel_destroy();
    EXPECT_EQ(rt.references(), 0);
}

// The child points the runtime lookup at a missing directory and then checks several things. Init
// must fail and repeated destroys must do no harm. The direct NDI calls must give a null finder,
// false and a zero count, with n starting at 7 to catch an output left untouched. A GStreamer
// pipeline must still start, and an error text must be recorded. Exit code 0 means all of these
// held.
TEST(NdiStartup, WithoutRuntimeTheEngineRunsOn) {
    // In a child, so that this process's direct calls are not the one left without a runtime.
    EXPECT_EXIT(
        {
            setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi", 1);
            const bool ok = qel_init();
            qel_destroy();
            qel_destroy();
            NDIlib_find_instance_t finder = NDIlib_find_create_v2(nullptr);
            uint32_t n = 7;
            const bool none = finder == nullptr && !NDIlib_find_wait_for_sources(finder, 10) &&
                              NDIlib_find_get_current_sources(finder, &n) == nullptr && n == 0;
            GError* error = nullptr;
            GstElement* p = gst_parse_launch("fakesrc num-buffers=1 ! fakesink", &error);
            const bool runs = p && gst_element_set_state(p, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
            if (p) {
                gst_element_set_state(p, GST_STATE_NULL);
                gst_object_unref(p);
            }
            std::exit(!ok && none && runs && !ovra::qel::ndi::directCallsError().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
