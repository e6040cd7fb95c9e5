/*
 * Checks the simulated platform's model: the built-in defaults, a JSON round trip that must keep
 * every field, loading a file in which unlisted sections keep their defaults, and refusal of bad
 * files with a message naming both the file and the field. It also checks that update() publishes
 * a new snapshot to listeners and that a change made through the locked file reaches both the file
 * and the model in force. Tests that change the model in force call reset(), so the next test
 * starts from the built-in model.
 */
#include "platform/sim/SimPlatform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

using ovra::sim::ModelError;

// Writes the text to a new file made by mkstemp and returns its path; the caller removes it.
// EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions that
// return void.
std::string tempFile(const std::string& text) {
    char path[] = "/tmp/simplatformXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

TEST(SimPlatform, DefaultsOpenEveryFeatureGate) {
    const auto m = ovra::sim::defaultModel();
    EXPECT_EQ(m.osProductVersion, "15.0.0");
    EXPECT_EQ(m.darwinRelease, "24.0.0");
    ASSERT_FALSE(m.displays.empty());
    ASSERT_NE(m.findAudioDeviceByName("StravikAudio"), nullptr);
    // Lookup by name is case-sensitive: the same name in lower case finds nothing.
    EXPECT_EQ(m.findAudioDeviceByName("stravikaudio"), nullptr);
}

TEST(SimPlatform, JsonRoundTripKeepsEveryField) {
    auto m = ovra::sim::defaultModel();
    m.osProductVersion = "13.4.1";
    // Clearing the title checks that an absent title comes back absent, not as an empty string.
    m.windows[0].title.reset();
    m.audioDevices[0].inputChannels = {1, 2};
    m.ndiSenders[0].metadata = "<ndi_color_info primaries=\"bt_709\" />";
    m.ndiSenders[0].switchChannels = 6;
    m.ndiSenders[0].switchSampleRate = 44100;
    m.ndiSenders[0].switchSamplesPerFrame = 1024;
    // Values follow AudioDevice's declaration order: id 70, name, uid, no input, one two-channel
    // output buffer, 48000 Hz, not hidden, the kind, two member uids and the member that clocks
    // the device.
    m.audioDevices.push_back({70, "Multi", "u-70", {}, {2}, 48000, false, "multi-output", {"a", "b"}, "a"});
    m.nextAudioDeviceId = 71;
    // The first fault is tied to one selector and object id; the second has an empty selector and
    // object 0, which match any.
    m.audioFaults = {{"get", "lnam", 60, -50}, {"create", "", 0, 1852797029}};
    m.audioCalls = {"get 1 'dev#'"};
    const auto back = ovra::sim::parseModel(ovra::sim::modelToJson(m), "mem");
    EXPECT_EQ(back.osProductVersion, "13.4.1");
    EXPECT_FALSE(back.windows[0].title.has_value());
    // inputTotal adds the channels of every input buffer: 1 + 2 = 3.
    EXPECT_EQ(back.audioDevices[0].inputTotal(), 3);
    EXPECT_EQ(back.ndiSenders.size(), m.ndiSenders.size());
    // This sender's name was never changed, so the check shows that records taken from the
    // defaults survive the round trip too.
    EXPECT_EQ(back.ndiSenders[0].name, "STUDIO-PC (Camera 1)");
    EXPECT_EQ(back.ndiSenders[0].metadata, m.ndiSenders[0].metadata);
    EXPECT_EQ(back.ndiSenders[0].switchChannels, 6);
    EXPECT_EQ(back.ndiSenders[0].switchSampleRate, 44100);
    EXPECT_EQ(back.ndiSenders[0].switchSamplesPerFrame, 1024);
    ASSERT_NE(back.findAudioDevice(70), nullptr);
    EXPECT_EQ(back.findAudioDevice(70)->subdevices, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back.findAudioDevice(70)->master, "a");
    EXPECT_EQ(back.nextAudioDeviceId, 71u);
    ASSERT_EQ(back.audioFaults.size(), 2u);
    EXPECT_EQ(back.audioFaults[0].selector, "lnam");
    EXPECT_EQ(back.audioFaults[0].object, 60u);
    EXPECT_EQ(back.audioFaults[0].status, -50);
    EXPECT_EQ(back.audioFaults[1].call, "create");
    EXPECT_EQ(back.audioCalls, m.audioCalls);
}

TEST(SimPlatform, LoadsAFileAndKeepsUnlistedSectionsAtTheirDefaults) {
    const auto path = tempFile(
        R"({"osProductVersion": "12.2.0", "displays": [{"id": 7, "width": 800, "height": 600}]})");
    const auto m = ovra::sim::loadModel(path);
    std::remove(path.c_str());
    EXPECT_EQ(m.osProductVersion, "12.2.0");
    ASSERT_EQ(m.displays.size(), 1u);
    EXPECT_EQ(m.displays[0].id, 7u);
    // Cameras are not listed in the file, so the whole default camera list is kept.
    EXPECT_EQ(m.cameras.size(), ovra::sim::defaultModel().cameras.size());
}

TEST(SimPlatform, RefusesABadFileNamingTheFileAndTheField) {
    struct Case {
        const char* json;
        const char* field;
    } cases[] = {
        {R"({"displays": [{"id": "seven"}]})", "$.displays[0].id"},
        {R"({"displays": [{"id": 1, "width": 0, "height": 10}]})", "$.displays[0]"},
        {R"({"windows": [{"id": 1, "titel": "x"}]})", "$.windows[0].titel"},
        {R"({"audioDevices": [{"id": -1}]})", "$.audioDevices[0].id"},
        {R"({"cameras": {}})", "$.cameras"},
        {R"({"osProductVersion": 15})", "$.osProductVersion"},
        {R"({"audioFaults": [{"call": "read", "status": 1}]})", "$.audioFaults[0].call"},
        {R"({"audioFaults": [{"call": "get", "selector": "nam", "status": 1}]})", "$.audioFaults[0].selector"},
        {R"({"audioFaults": [{"call": "get", "status": 0}]})", "$.audioFaults[0].status"},
        {R"([1, 2])", "$"},
        {R"({"displays": [)", "not valid JSON"},
    };
    // Each file must be refused with a ModelError whose message holds both the temporary path and
    // the JSON path of the offending field. The cases are a wrong type, a zero width, an unknown
    // key, a negative id, an object where an array belongs, a bad fault call, selector or status,
    // a root that is not an object, and truncated text.
    for (const auto& c : cases) {
        const auto path = tempFile(c.json);
        try {
            ovra::sim::loadModel(path);
            ADD_FAILURE() << c.json << " was accepted";
        } catch (const ModelError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << what;
            EXPECT_NE(what.find(c.field), std::string::npos) << what;
        }
        std::remove(path.c_str());
    }
    // A file that cannot be opened at all is refused the same way.
    EXPECT_THROW(ovra::sim::loadModel("/nonexistent/sim.json"), ModelError);
}

TEST(SimPlatform, UpdatePublishesANewSnapshotAndTellsListeners) {
    ovra::sim::reset();
    const auto before = ovra::sim::current();
    int calls = 0;
    // The listener runs inside update on this thread, so it must see the new model with exactly
    // one display more than the snapshot taken before.
    const int id = ovra::sim::addListener([&](const ovra::sim::Model& m) {
        ++calls;
        EXPECT_EQ(m.displays.size(), before->displays.size() + 1);
    });
    // Display values in declaration order: id 99, name, 640x480 points, scale 1, no HDR, origin at
    // 0,0.
    ovra::sim::update([](ovra::sim::Model& m) { m.displays.push_back({99, "New", 640, 480, 1.0, false, 0, 0}); });
    ovra::sim::removeListener(id);
    // The listener is removed only after the single update, so it ran exactly once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ovra::sim::current()->displays.size(), before->displays.size() + 1);
    EXPECT_EQ(before->findDisplay(99), nullptr);  // an older snapshot does not change under its reader
    ovra::sim::reset();
}

TEST(SimPlatform, UpdateFileKeepsAChangeForTheNextProcess) {
    // The file starts empty. After updateFile, both a fresh load of the file and the snapshot in
    // force must show the change.
    const auto path = tempFile("");
    ovra::sim::updateFile(path, [](ovra::sim::Model& m) { m.defaultOutputDevice = 60; });
    EXPECT_EQ(ovra::sim::loadModel(path).defaultOutputDevice, 60u);
    EXPECT_EQ(ovra::sim::current()->defaultOutputDevice, 60u);
    std::remove(path.c_str());
    // updateFile also made the changed model current, so the built-in model is restored for the
    // tests that follow.
    ovra::sim::reset();
}

}  // namespace
