#include "DeviceListing/DeviceLister.h"

#include <gtest/gtest.h>

#include "platform/sim/SimPlatform.h"

using namespace ovra::qel;
namespace sim = ovra::sim;

TEST(DeviceLister, ProbeDeviceChannels) {
    sim::reset();
    sim::update([](sim::Model& m) {
        sim::AudioDevice d;
        d.id = 77;
        d.name = "Interface";
        d.inputChannels = {1, 2};
        m.audioDevices.push_back(d);
    });
    struct Case {
        const char* id;
        unsigned channels;
    } cases[] = {
        {"77", 3},       // the sum over the input buffers
        {"  77", 3},     // leading blanks
        {"77abc", 3},    // trailing text ignored
        {"60", 2},       {"50", 1},
        {"51", 0},       // output only
        {"abc", 0},      {"", 0},  {"-77", 0}, {"999", 0}, {"4294967373", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cDeviceLister::probeDeviceChannels(c.id), c.channels) << c.id;
    sim::reset();
}

TEST(DeviceLister, AudioDeviceIdByExactName) {
    sim::reset();
    const auto* loopback = sim::current()->findAudioDeviceByName("StravikAudio");
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("StravikAudio"), loopback->id);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("stravikaudio"), 0xFFFFFFFFu);  // case matters
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("StravikAudio "), 0xFFFFFFFFu);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID(""), 0xFFFFFFFFu);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID(nullptr), 0xFFFFFFFFu);

    // Only the first 64 devices are read.
    sim::update([](sim::Model& m) {
        m.audioDevices.clear();
        for (uint32_t i = 0; i < 70; ++i) {
            sim::AudioDevice d;
            d.id = 100 + i;
            d.name = "Device " + std::to_string(i);
            m.audioDevices.push_back(d);
        }
    });
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("Device 63"), 163u);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("Device 64"), 0xFFFFFFFFu);
    sim::reset();
}
