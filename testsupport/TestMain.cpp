// Test start-up shared by every test program: the media framework is initialised once, with the engine's plug-ins
// registered, as the engine itself does at start. It is never deinitialised (it cannot be initialised again).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "library/Startup.h"

namespace {

class QelTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("GST_DEBUG", "0", 1);
        gst_init(nullptr, nullptr);
        qel_gst_init_static_plugins();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new QelTestEnvironment);
    return RUN_ALL_TESTS();
}
