// Configuration changes as the plug-in asks for them and the server performs them, with the plug-in linked into the
// test so that its state can be read directly; and property traffic from several threads while changes are made.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlugInState.h"
#include "platform/audio-driver/AudioServerHost.h"

namespace {

using namespace audiodrv;
using namespace murmel;
using audiohost::AudioServer;

// The plug-in is linked into the test, so its globals outlive each test; the fixture attaches it
// to an in-process AudioServer and restores those globals afterwards.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Virtual time is enabled before the attach and disabled only after unload, so the
        // plug-in's whole life in each test runs on it.
        pl::virtual_time_enable(1'000'000);
        // An empty string means the attach succeeded; any text becomes the assertion's failure
        // message.
        ASSERT_EQ(server.attach(&gAudioServerPlugInDriverInterfacePtr), "");
    }
    void TearDown() override {
        server.unload();
        pl::virtual_time_disable();
        // Back to the state a fresh load starts from.
        std::lock_guard lock(gPlugIn_StateMutex);
        gBox_Acquired = true;
        gDevice_SampleRate = kDefaultSampleRate;
        gDevice_RequestedSampleRate = 0;
        gPitch_Adjust = 0.5f;
        gPitch_Adjust_Enabled = false;
        // Recomputed last, so that the tick values match the reset rate of kDefaultSampleRate and
        // the reset pitch of 0.5, which gives a factor of 1.0.
        recompute_ticks_per_frame_locked();
    }

    // device_list returns how many ids it wrote into the eight slots, and resize trims the vector
    // to that count.
    static std::vector<ObjectID> controls(std::uint32_t scope, ObjectID device) {
        std::vector<ObjectID> ids(8);
        ids.resize(device_list(DeviceList::Controls, scope, device, ids.data(), 8));
        return ids;
    }

    AudioServer server;
};

TEST_F(InProcess, RequestedChangesWaitForTheServer) {
    using V = std::vector<ObjectID>;
    request_configuration_change(kChangeEnablePitchAdjust);
    EXPECT_TRUE(server.pending_changes().empty()) << "the request is made from the queue, never inside the call";
    // Running the ready queue is what makes the request reach the server as a pending change.
    pl::queue_run_ready();
    auto pending = server.pending_changes();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].device, kObjectID_Device);
    EXPECT_EQ(pending[0].action, kChangeEnablePitchAdjust);
    EXPECT_EQ(pending[0].info, nullptr);
    // Until the change is performed, the pitch control 10 is still missing from the lists.
    EXPECT_EQ(controls(kScopeGlobal, kObjectID_Device), (V{5, 6, 8, 9, 11}));
    EXPECT_EQ(device_control_list_size(kScopeGlobal, kObjectID_Device), 5u);

    // perform_pending returns one status per pending change.
    EXPECT_EQ(server.perform_pending(), std::vector<Status>{kStatusOK});
    // Performing adds 10 to the first device's global and output scopes only; the second device
    // never lists it.
    EXPECT_EQ(controls(kScopeGlobal, kObjectID_Device), (V{5, 6, 8, 9, 10, 11}));
    EXPECT_EQ(controls(kScopeOutput, kObjectID_Device), (V{8, 9, 10}));
    EXPECT_EQ(controls(kScopeInput, kObjectID_Device), (V{5, 6}));
    EXPECT_EQ(controls(kScopeGlobal, kObjectID_Device2), (V{5, 6, 8, 9}));
    EXPECT_EQ(controls(kScopeOutput, kObjectID_Device2), (V{8, 9}));
    EXPECT_EQ(device_object_list_size(kScopeGlobal, kObjectID_Device), 8u);
    EXPECT_EQ(device_object_list_size(kScopeOutput, kObjectID_Device), 4u);
    EXPECT_EQ(device_object_list_size(kScopeGlobal, kObjectID_Device2), 6u);
    EXPECT_EQ(device_stream_list_size(kScopeGlobal, kObjectID_Device2), 2u);
    EXPECT_EQ(device_stream_list_size(kScopeInput, kObjectID_Device), 1u);

    request_configuration_change(kChangeDisablePitchAdjust);
    pl::queue_run_ready();
    EXPECT_EQ(server.perform_pending(), std::vector<Status>{kStatusOK});
    EXPECT_EQ(controls(kScopeOutput, kObjectID_Device), (V{8, 9}));
    EXPECT_EQ(device_object_list_size(kScopeOutput, kObjectID_Device), 4u) << "pitch adjust is owned all the same";
}

TEST_F(InProcess, RateChangeAppliesTheRequestedRateAndItsTicks) {
    // At 48000 Hz with 1e9 ticks per second, a frame lasts about 20833.33 ticks; with the pitch at
    // 0.5, the adjusted value equals it.
    const double t48 = 1e9 / 48000;
    EXPECT_DOUBLE_EQ(gDevice_HostTicksPerFrame.load(), t48);
    EXPECT_DOUBLE_EQ(gDevice_AdjustedTicksPerFrame.load(), t48);
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        gDevice_RequestedSampleRate = 44100;
    }
    request_configuration_change(kChangeSampleRate);
    pl::queue_run_ready();
    EXPECT_EQ(gDevice_SampleRate, 48000) << "nothing changes before the server performs the change";
    EXPECT_EQ(server.perform_pending(), std::vector<Status>{kStatusOK});
    EXPECT_EQ(gDevice_SampleRate, 44100);
    // 1e9 / 44100 is about 22675.74 ticks per frame.
    EXPECT_DOUBLE_EQ(gDevice_HostTicksPerFrame.load(), 1e9 / 44100);

    // The pitch skews the adjusted ticks by up to one per cent either way.
    for (auto [pitch, factor] : {std::pair{1.0f, 0.99}, {0.0f, 1.01}, {0.5f, 1.0}}) {
        std::lock_guard lock(gPlugIn_StateMutex);
        gPitch_Adjust = pitch;
        // The _locked recompute is called with the state mutex held, as its name requires.
        recompute_ticks_per_frame_locked();
        EXPECT_DOUBLE_EQ(gDevice_AdjustedTicksPerFrame.load(), factor * 1e9 / 44100) << pitch;
    }

    // A rate that is not in the table is refused and changes nothing.
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        gDevice_RequestedSampleRate = 22050;
    }
    // Called straight through the driver's function table with the second device's id, bypassing
    // the queue and pending_changes.
    EXPECT_EQ((*server.driver())
                  ->PerformDeviceConfigurationChange(server.driver(), kObjectID_Device2, kChangeSampleRate, nullptr),
              kStatusBadObject);
    EXPECT_EQ(gDevice_SampleRate, 44100);
}

// Readers on several threads see only whole states while the server performs changes and the box is written.
TEST_F(InProcess, ConcurrentReadsWhileChangesArePerformed) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Three readers poll while the main thread performs changes; bad counts each inconsistent
    // snapshot and is atomic because all three add to it.
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            const std::set<std::string> names = {"Murmel Box", "Box A", "Box B"};
            while (!stop.load()) {
                // A whole state has either five controls (pitch adjust absent) or six (present).
                std::uint32_t controlCount = device_control_list_size(kScopeGlobal, kObjectID_Device);
                if (controlCount != 5 && controlCount != 6) ++bad;
                std::vector<std::uint32_t> devices;
                // The device list is either empty or holds both devices.
                if (server.get_list(kObjectID_PlugIn, sel::kDeviceList, &devices) != kStatusOK ||
                    (devices.size() != 0 && devices.size() != 2))
                    ++bad;
                std::string name;
                if (server.get_string(kObjectID_Box, sel::kName, &name) != kStatusOK || names.count(name) == 0) ++bad;
                std::uint32_t acquired = 0;
                if (server.get(kObjectID_Box, sel::kAcquired, &acquired) != kStatusOK || acquired > 1) ++bad;
            }
        });
    }
    pl::ObjRef a = pl::str_create("Box A"), b = pl::str_create("Box B");
    // Even rounds enable pitch, ask for 44100 Hz and name the box "Box A". Odd rounds disable
    // pitch, ask for 48000 Hz and use "Box B". acquired is 0 whenever i is a multiple of 3.
    for (int i = 0; i < 300; ++i) {
        request_configuration_change(i % 2 == 0 ? kChangeEnablePitchAdjust : kChangeDisablePitchAdjust);
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            gDevice_RequestedSampleRate = i % 2 == 0 ? 44100 : 48000;
        }
        request_configuration_change(kChangeSampleRate);
        EXPECT_EQ(server.set(kObjectID_Box, sel::kName, i % 2 == 0 ? a : b), kStatusOK);
        EXPECT_EQ(server.set(kObjectID_Box, sel::kAcquired, std::uint32_t(i % 3 != 0)), kStatusOK);
        pl::queue_run_ready();
        // Every pending change queued in this round, pitch and rate alike, must be performed with
        // kStatusOK.
        for (Status s : server.perform_pending()) EXPECT_EQ(s, kStatusOK);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The two strings made with str_create are released once the readers have been joined.
    pl::release(a);
    pl::release(b);
}

}  // namespace
