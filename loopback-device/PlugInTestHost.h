// Test fixture of the device, stream, control and IO tests: the built bundle loaded through the audio server
// stand-in, on the virtual host clock, so queued configuration requests run only when a test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/audio-driver/AudioServerHost.h"

namespace murmel::testing {

using namespace audiodrv;
using audiohost::AudioServer;

constexpr ObjectID kDev = 3, kDev2 = 12, kInStream = 4, kInVolume = 5, kInMute = 6, kOutStream = 7, kOutVolume = 8,
                   kOutMute = 9, kPitch = 10, kClockSource = 11;
constexpr std::uint32_t kGlob = kScopeGlobal, kInpt = kScopeInput, kOutp = kScopeOutput;
constexpr std::uint64_t kStartTicks = 1'000'000'000;

class PlugInTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::virtual_time_enable(kStartTicks);
        const char* bundle = std::getenv("STRAVIK_AUDIO_BUNDLE");
        ASSERT_NE(bundle, nullptr);
        ASSERT_EQ(server.load(bundle), "");
    }
    void TearDown() override {
        server.unload();
        pl::virtual_time_disable();
    }

    DriverInterface& ops() { return **server.driver(); }

    std::vector<std::uint32_t> list(ObjectID object, std::uint32_t selector, std::uint32_t scope = kGlob) {
        std::vector<std::uint32_t> items;
        EXPECT_EQ(server.get_list(object, selector, &items, scope), kStatusOK);
        return items;
    }
    template <typename T> T value(ObjectID object, std::uint32_t selector, std::uint32_t scope = kGlob) {
        T v{};
        EXPECT_EQ(server.get(object, selector, &v, scope), kStatusOK) << object << " " << selector;
        return v;
    }
    // Runs the requests the plug-in queued and returns what reached the host, then forgets them.
    std::vector<AudioServer::ChangeRequest> requests() {
        pl::queue_run_ready();
        return server.pending_changes();
    }
    // The selectors of every properties-changed call so far, as {object, selectors...} rows; then forgets them.
    std::vector<std::vector<std::uint32_t>> reports() {
        std::vector<std::vector<std::uint32_t>> rows;
        for (const AudioServer::Notice& n : server.notices()) {
            rows.push_back({n.object});
            for (const PropertyAddress& a : n.addresses) rows.back().push_back(a.selector);
        }
        server.clear_notices();
        return rows;
    }

    AudioServer server;
};

}  // namespace murmel::testing
