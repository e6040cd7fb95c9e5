// The two devices and their streams as the audio server reads and writes them.
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "PlugInTestHost.h"

namespace murmel::testing {
namespace {

using V = std::vector<std::uint32_t>;

// Selects the adjustable clock source and runs the work waiting on the queue. Then it lets the
// host perform the change that was asked for, after which id 10 is in the first device's control
// list.
void enable_pitch_adjust(AudioServer& server) {
    ASSERT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(1)), kStatusOK);
    pl::queue_run_ready();
    server.perform_pending();
}

// Each row gives the expected list before and after pitch adjust is listed. Input-scope lists hold
// stream 4 and controls 5 and 6. Output-scope lists hold stream 7, controls 8 and 9 and, on the
// first device only, 10. The second device never has 10 or 11. The first device owns 10 in both
// passes; only its control list changes.
TEST_F(PlugInTest, DeviceListsFollowTheScopeAndThePitchAdjustListing) {
    struct Row {
        std::uint32_t selector, scope;
        ObjectID device;
        V fixed, pitchListed;
    };
    const Row rows[] = {
        {sel::kOwnedObjects, kGlob, kDev, {4, 5, 6, 7, 8, 9, 10, 11}, {4, 5, 6, 7, 8, 9, 10, 11}},
        {sel::kOwnedObjects, kInpt, kDev, {4, 5, 6}, {4, 5, 6}},
        {sel::kOwnedObjects, kOutp, kDev, {7, 8, 9, 10}, {7, 8, 9, 10}},
        {sel::kOwnedObjects, kGlob, kDev2, {4, 5, 6, 7, 8, 9}, {4, 5, 6, 7, 8, 9}},
        {sel::kOwnedObjects, kInpt, kDev2, {4, 5, 6}, {4, 5, 6}},
        {sel::kOwnedObjects, kOutp, kDev2, {7, 8, 9}, {7, 8, 9}},
        {sel::kStreams, kGlob, kDev, {4, 7}, {4, 7}},
        {sel::kStreams, kInpt, kDev, {4}, {4}},
        {sel::kStreams, kOutp, kDev2, {7}, {7}},
        {sel::kControlList, kGlob, kDev, {5, 6, 8, 9, 11}, {5, 6, 8, 9, 10, 11}},
        {sel::kControlList, kInpt, kDev, {5, 6}, {5, 6}},
        {sel::kControlList, kOutp, kDev, {8, 9}, {8, 9, 10}},
        {sel::kControlList, kGlob, kDev2, {5, 6, 8, 9}, {5, 6, 8, 9}},
        {sel::kControlList, kInpt, kDev2, {5, 6}, {5, 6}},
        {sel::kControlList, kOutp, kDev2, {8, 9}, {8, 9}},
    };
    // The first pass checks the fresh state. The second enables pitch adjust once and then checks
    // every row again.
    for (bool listed : {false, true}) {
        if (listed) enable_pitch_adjust(server);
        for (const Row& r : rows) {
            const V& expected = listed ? r.pitchListed : r.fixed;
            std::uint32_t size = 0;
            // The size query must agree with the list read, at 4 bytes per id.
            ASSERT_EQ(server.size(r.device, r.selector, &size, r.scope), kStatusOK);
            EXPECT_EQ(size, 4 * expected.size()) << r.selector << " " << r.scope << " " << r.device;
            EXPECT_EQ(list(r.device, r.selector, r.scope), expected) << r.selector << " " << r.scope << " " << r.device;
        }
    }
}

// A list read whose room is not a whole number of items returns only the whole items and writes
// nothing past the given size. 6 bytes hold one 4-byte id, and 40 bytes hold two 16-byte rate
// ranges, 32 bytes. 100 bytes hold one 56-byte ranged format, but 55 hold none. 2 bytes hold no
// id, and 7 bytes hold one item.
TEST_F(PlugInTest, ListsAreCutToTheWholeItemsThatFit) {
    struct Row {
        ObjectID object;
        std::uint32_t selector, dataSize, expectedSize;
    };
    const Row rows[] = {
        {kDev, sel::kControlList, 6, 4},
        {kDev, sel::kAvailableNominalSampleRates, 40, 32},
        {kInStream, sel::kStreamAvailableVirtualFormats, 100, 56},
        {kOutStream, sel::kStreamAvailablePhysicalFormats, 55, 0},
        {kDev, sel::kRelatedDevices, 2, 0},
        {kClockSource, sel::kSelectorAvailableItems, 7, 4},
    };
    for (const Row& r : rows) {
        // One guard byte past the given size, filled with 0xEE, catches any write beyond dataSize.
        std::vector<unsigned char> buffer(r.dataSize + 1, 0xEE);
        // Starting at 99 shows the size is written even when no item fits.
        std::uint32_t got = 99;
        EXPECT_EQ(server.read(r.object, AudioServer::address(r.selector), 0, nullptr, r.dataSize, &got, buffer.data()),
                  kStatusOK)
            << r.selector;
        EXPECT_EQ(got, r.expectedSize) << r.selector;
        EXPECT_EQ(buffer[r.dataSize], 0xEE) << "wrote past the buffer: " << r.selector;
    }
    ValueRange ranges[3];
    std::uint32_t got = 0;
    ASSERT_EQ(server.read(kDev, AudioServer::address(sel::kAvailableNominalSampleRates), 0, nullptr, 40, &got, ranges),
              kStatusOK);
    // Only the first two ranges were written, holding the first two table rates with equal ends.
    EXPECT_EQ(ranges[0].minimum, 8000);
    EXPECT_EQ(ranges[1].maximum, 16000);
}

// Both devices share every value but name, UID and hidden flag. Owner 1 is the plug-in. The scoped
// values are read in input or output scope because Has reports them only there.
TEST_F(PlugInTest, DeviceValues) {
    for (ObjectID d : {kDev, kDev2}) {
        const bool first = d == kDev;
        std::string s;
        ASSERT_EQ(server.get_string(d, sel::kName, &s), kStatusOK);
        EXPECT_EQ(s, first ? "StravikAudio" : "StravikAudio 2ch 2");
        ASSERT_EQ(server.get_string(d, sel::kDeviceUID, &s), kStatusOK);
        EXPECT_EQ(s, first ? "StravikAudio2ch_UID" : "StravikAudio2ch_2_UID");
        ASSERT_EQ(server.get_string(d, sel::kModelUID, &s), kStatusOK);
        EXPECT_EQ(s, "StravikAudio2ch_ModelUID");
        ASSERT_EQ(server.get_string(d, sel::kManufacturer, &s), kStatusOK);
        // The manufacturer text is only required to be present.
        EXPECT_FALSE(s.empty());

        const struct {
            std::uint32_t selector, scope, expected;
        } words[] = {
            {sel::kBaseClass, kGlob, cls::kObject},
            {sel::kClass, kGlob, cls::kDevice},
            {sel::kOwner, kGlob, 1},
            {sel::kTransportType, kGlob, kTransportTypeVirtual},
            {sel::kClockDomain, kGlob, 0},
            {sel::kDeviceIsAlive, kGlob, 1},
            {sel::kDeviceIsRunning, kGlob, 0},
            {sel::kCanBeDefaultDevice, kOutp, 1},
            {sel::kCanBeDefaultSystemDevice, kInpt, 1},
            {sel::kLatency, kOutp, 0},
            {sel::kSafetyOffset, kInpt, 0},
            {sel::kIsHidden, kGlob, first ? 0u : 1u},
            {sel::kZeroTimeStampPeriod, kGlob, 16384},
        };
        for (const auto& w : words) EXPECT_EQ(value<std::uint32_t>(d, w.selector, w.scope), w.expected) << w.selector;
        EXPECT_EQ(list(d, sel::kRelatedDevices), V{d});
        EXPECT_EQ(value<double>(d, sel::kNominalSampleRate), 48000);

        using Pair = std::array<std::uint32_t, 2>;
        EXPECT_EQ(value<Pair>(d, sel::kPreferredChannelsForStereo, kOutp), (Pair{1, 2}));
        // Tag 0 and bitmap 0 (described channel by channel), then left (1) and right (2) with no flags or position.
        std::uint32_t layout[13];
        std::uint32_t got = 0;
        const PropertyAddress layoutAddress = AudioServer::address(sel::kPreferredChannelLayout, kOutp);
        // 52 bytes are three header words followed by two five-word channel descriptions.
        ASSERT_EQ(server.read(d, layoutAddress, 0, nullptr, 52, &got, layout), kStatusOK);
        ASSERT_EQ(got, 52u);
        const std::uint32_t expectedLayout[13] = {0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(layout, expectedLayout, 52), 0);
    }
}

// On either device, the six scoped properties are not reported in the global scope. An unscoped
// property such as the name is. A selector of another kind of object is not reported at all.
TEST_F(PlugInTest, ScopedDevicePropertiesAreReportedOnlyForInputAndOutput) {
    for (std::uint32_t s : {sel::kCanBeDefaultDevice, sel::kCanBeDefaultSystemDevice, sel::kLatency, sel::kSafetyOffset,
                            sel::kPreferredChannelsForStereo, sel::kPreferredChannelLayout}) {
        EXPECT_FALSE(server.has(kDev, s, kGlob)) << s;
        EXPECT_TRUE(server.has(kDev, s, kInpt)) << s;
        EXPECT_TRUE(server.has(kDev2, s, kOutp)) << s;
    }
    EXPECT_TRUE(server.has(kDev, sel::kName, kGlob));
    EXPECT_FALSE(server.has(kDev, sel::kBoxList, kGlob));
}

// Rows cover devices, streams and each control kind. Only values the server may change are
// settable; fixed and derived values, conversions and item names are not.
TEST_F(PlugInTest, SettableFlagsAndUnknownSelectors) {
    const struct {
        ObjectID object;
        std::uint32_t selector;
        bool settable;
    } rows[] = {
        {kDev, sel::kNominalSampleRate, true},
        {kDev2, sel::kNominalSampleRate, true},
        {kDev, sel::kName, false},
        {kDev, sel::kControlList, false},
        {kInStream, sel::kStreamIsActive, true},
        {kOutStream, sel::kStreamVirtualFormat, true},
        {kInStream, sel::kStreamPhysicalFormat, true},
        {kOutStream, sel::kStreamAvailableVirtualFormats, false},
        {kInStream, sel::kStreamDirection, false},
        {kInVolume, sel::kVolumeScalarValue, true},
        {kOutVolume, sel::kVolumeDecibelValue, true},
        {kOutVolume, sel::kVolumeDecibelRange, false},
        {kInVolume, sel::kVolumeScalarToDecibels, false},
        {kInMute, sel::kBooleanValue, true},
        {kPitch, sel::kSliderValue, true},
        {kClockSource, sel::kSelectorCurrentItem, true},
        {kClockSource, sel::kSelectorItemName, false},
        {kOutMute, sel::kControlScope, false},
    };
    for (const auto& r : rows) {
        // Starting from the opposite value makes a call that never writes the flag fail the check.
        bool settable = !r.settable;
        EXPECT_EQ(server.settable(r.object, r.selector, &settable), kStatusOK) << r.object << " " << r.selector;
        EXPECT_EQ(settable, r.settable) << r.object << " " << r.selector;
    }
    // A selector another kind of object has: 'who?' everywhere but Has, and a write of a fixed value is 'who?' too.
    const std::uint32_t junk = 0;
    bool flag;
    std::uint32_t size;
    // One object of each kind.
    for (ObjectID o : {kDev, kInStream, kInVolume, kInMute, kPitch, kClockSource}) {
        EXPECT_FALSE(server.has(o, sel::kBoxList)) << o;
        EXPECT_EQ(server.settable(o, sel::kBoxList, &flag), kStatusUnknownProperty) << o;
        EXPECT_EQ(server.size(o, sel::kBoxList, &size), kStatusUnknownProperty) << o;
        EXPECT_EQ(server.get(o, sel::kBoxList, &size), kStatusUnknownProperty) << o;
        EXPECT_EQ(server.set(o, sel::kBoxList, junk), kStatusUnknownProperty) << o;
        // The class is a known selector but fixed, and a write to it is still answered as unknown.
        EXPECT_EQ(server.set(o, sel::kClass, junk), kStatusUnknownProperty) << o;
    }
    // A volume selector on the pitch control and a mute selector on a volume control are unknown,
    // even though another control kind answers them.
    EXPECT_EQ(server.get(kPitch, sel::kVolumeScalarValue, &size), kStatusUnknownProperty);
    EXPECT_EQ(server.get(kInVolume, sel::kBooleanValue, &size), kStatusUnknownProperty);
    // None of the refused calls reported anything.
    EXPECT_TRUE(reports().empty());
}

// Both streams share one format: 48000 Hz, two 32-bit channels in 8-byte frames, one frame per
// packet. They differ only in direction (1 for input, 0 for output) and terminal type.
TEST_F(PlugInTest, StreamValuesAndFormats) {
    for (ObjectID s : {kInStream, kOutStream}) {
        const bool input = s == kInStream;
        EXPECT_EQ(value<std::uint32_t>(s, sel::kClass), cls::kStream);
        EXPECT_EQ(value<std::uint32_t>(s, sel::kOwner), kDev);
        EXPECT_EQ(list(s, sel::kOwnedObjects), V{});
        EXPECT_EQ(value<std::uint32_t>(s, sel::kStreamIsActive), 1u);
        EXPECT_EQ(value<std::uint32_t>(s, sel::kStreamDirection), input ? 1u : 0u);
        EXPECT_EQ(value<std::uint32_t>(s, sel::kStreamTerminalType), input ? kTerminalMicrophone : kTerminalSpeaker);
        EXPECT_EQ(value<std::uint32_t>(s, sel::kStreamStartingChannel), 1u);
        EXPECT_EQ(value<std::uint32_t>(s, sel::kLatency), 0u);
        for (std::uint32_t f : {sel::kStreamVirtualFormat, sel::kStreamPhysicalFormat}) {
            const StreamFormat fmt = value<StreamFormat>(s, f);
            EXPECT_EQ(fmt.sampleRate, 48000);
            EXPECT_EQ(fmt.formatID, kFormatLinearPCM);
            EXPECT_EQ(fmt.formatFlags, 9u);
            EXPECT_EQ(fmt.bytesPerPacket, 8u);
            EXPECT_EQ(fmt.framesPerPacket, 1u);
            EXPECT_EQ(fmt.bytesPerFrame, 8u);
            EXPECT_EQ(fmt.channelsPerFrame, 2u);
            EXPECT_EQ(fmt.bitsPerChannel, 32u);
        }
        for (std::uint32_t f : {sel::kStreamAvailableVirtualFormats, sel::kStreamAvailablePhysicalFormats}) {
            // Room for 13 formats shows that exactly 12 come back, one per table rate, each with a
            // range whose ends equal that rate.
            RangedStreamFormat all[13];
            std::uint32_t got = 0;
            ASSERT_EQ(server.read(s, AudioServer::address(f), 0, nullptr, sizeof all, &got, all), kStatusOK);
            ASSERT_EQ(got, 12 * sizeof(RangedStreamFormat));
            const double rates[] = {8000,   16000,  44100,  48000,  88200,  96000,
                                    176400, 192000, 352800, 384000, 705600, 768000};
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(all[i].format.sampleRate, rates[i]);
                EXPECT_EQ(all[i].sampleRateRange.minimum, rates[i]);
                EXPECT_EQ(all[i].sampleRateRange.maximum, rates[i]);
                EXPECT_EQ(all[i].format.bitsPerChannel, 32u);
            }
        }
    }
}

TEST_F(PlugInTest, StreamActivityIsReportedOnTheStreamWrittenWhenItChanges) {
    // Writing 0 twice gives one report, since the second write changes nothing. The input stream
    // stays active.
    ASSERT_EQ(server.set(kOutStream, sel::kStreamIsActive, std::uint32_t(0)), kStatusOK);
    ASSERT_EQ(server.set(kOutStream, sel::kStreamIsActive, std::uint32_t(0)), kStatusOK);
    EXPECT_EQ(value<std::uint32_t>(kOutStream, sel::kStreamIsActive), 0u);
    EXPECT_EQ(value<std::uint32_t>(kInStream, sel::kStreamIsActive), 1u);
    EXPECT_EQ(reports(), (std::vector<V>{{kOutStream, sel::kStreamIsActive}}));
    // A two-byte write is refused on size.
    EXPECT_EQ(server.write(kInStream, AudioServer::address(sel::kStreamIsActive), 2, "\0"), kStatusBadPropertySize);
}

// Collects six rates in a fixed order: both devices' nominal rates, then the virtual and physical
// format rates of the input stream and then the output stream. All six follow the one shared rate.
std::vector<double> rates_seen(AudioServer& server) {
    std::vector<double> seen;
    for (ObjectID d : {kDev, kDev2}) {
        double r = 0;
        EXPECT_EQ(server.get(d, sel::kNominalSampleRate, &r), kStatusOK);
        seen.push_back(r);
    }
    for (ObjectID s : {kInStream, kOutStream})
        for (std::uint32_t f : {sel::kStreamVirtualFormat, sel::kStreamPhysicalFormat}) {
            StreamFormat fmt{};
            EXPECT_EQ(server.get(s, f, &fmt), kStatusOK);
            seen.push_back(fmt.sampleRate);
        }
    return seen;
}

TEST_F(PlugInTest, RateChangesWaitForTheHostsConfigurationChange) {
    const std::vector<double> at48(6, 48000), at44(6, 44100);
    // The same rate asks for nothing.
    ASSERT_EQ(server.set(kDev, sel::kNominalSampleRate, 48000.0), kStatusOK);
    EXPECT_TRUE(requests().empty());

    // Through the second device: nothing changes until the host performs the change it was asked for.
    ASSERT_EQ(server.set(kDev2, sel::kNominalSampleRate, 44100.0), kStatusOK);
    EXPECT_EQ(rates_seen(server), at48);
    const auto asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    // The change is asked for on the first device even though the write came through the second.
    EXPECT_EQ(asked[0].device, kDev);
    EXPECT_EQ(asked[0].action, 1u);
    // perform_pending returns one status per change it performed.
    EXPECT_EQ(server.perform_pending(), std::vector<Status>{kStatusOK});
    EXPECT_EQ(rates_seen(server), at44);

    // Back to 48 kHz through a stream format.
    StreamFormat fmt = value<StreamFormat>(kInStream, sel::kStreamVirtualFormat);
    fmt.sampleRate = 48000;
    // A physical format write with a new rate asks for a rate change just as a device write does;
    // here the format was first read as the virtual format.
    ASSERT_EQ(server.set(kInStream, sel::kStreamPhysicalFormat, fmt), kStatusOK);
    EXPECT_EQ(rates_seen(server), at44);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(server.perform_pending(), std::vector<Status>{kStatusOK});
    EXPECT_EQ(rates_seen(server), at48);
    // A rate change reports nothing: the host learns of it through the change it performs.
    EXPECT_TRUE(reports().empty());
}

// Each row's call runs while the array is built, in order, so every refused write happens before
// any check. The lambda copies a valid 96000 Hz format and changes one field, so each row differs
// from an accepted write in that field alone. A shape the stream does not carry is refused as an
// unsupported format, a rate outside the table as an illegal operation, and a wrong size as a bad
// size.
TEST_F(PlugInTest, RefusedRateAndFormatWritesChangeNothing) {
    StreamFormat good = value<StreamFormat>(kOutStream, sel::kStreamVirtualFormat);
    good.sampleRate = 96000;
    auto format = [&](ObjectID stream, std::uint32_t selector, void (*change)(StreamFormat&)) {
        StreamFormat f = good;
        change(f);
        return server.set(stream, selector, f);
    };
    // A four-byte integer stands in the place of the eight-byte double.
    const std::uint32_t fourBytes = 0;
    const unsigned char short_format[39] = {};
    const struct {
        const char* what;
        Status got, expected;
    } rows[] = {
        {"22050 Hz", server.set(kDev, sel::kNominalSampleRate, 22050.0), kStatusIllegalOperation},
        {"NaN rate", server.set(kDev2, sel::kNominalSampleRate, std::nan("")), kStatusIllegalOperation},
        {"4-byte rate", server.set(kDev, sel::kNominalSampleRate, fourBytes), kStatusBadPropertySize},
        {"24 bits", format(kOutStream, sel::kStreamVirtualFormat, [](StreamFormat& f) { f.bitsPerChannel = 24; }),
         kStatusUnsupportedFormat},
        {"mono", format(kInStream, sel::kStreamPhysicalFormat, [](StreamFormat& f) { f.channelsPerFrame = 1; }),
         kStatusUnsupportedFormat},
        {"integer samples", format(kInStream, sel::kStreamVirtualFormat, [](StreamFormat& f) { f.formatFlags = 12; }),
         kStatusUnsupportedFormat},
        {"format at 22050 Hz",
         format(kOutStream, sel::kStreamPhysicalFormat, [](StreamFormat& f) { f.sampleRate = 22050; }),
         kStatusIllegalOperation},
        {"short format", server.write(kOutStream, AudioServer::address(sel::kStreamVirtualFormat), 39, short_format),
         kStatusBadPropertySize},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
    // No refused write asked for a change, and the shared rate stays 48000 everywhere.
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(rates_seen(server), std::vector<double>(6, 48000));
}

// The icon is a URL to the icon file in the registered bundle's resources. The bundle id is then
// registered to a directory without the file, and later unregistered; each read then fails with
// kStatusUnspecified. The last read goes through the second device, which uses the same lookup.
TEST_F(PlugInTest, IconComesFromTheBundleOrIsMissing) {
    std::uint32_t size = 0;
    pl::ObjRef url = nullptr;
    // The data is one object reference, released once its path has been taken.
    ASSERT_EQ(server.read(kDev, AudioServer::address(sel::kIcon), 0, nullptr, sizeof url, &size, &url), kStatusOK);
    ASSERT_TRUE(pl::is_kind(url, pl::Kind::URL));
    const std::string path = pl::url_path(url);
    pl::release(url);
    EXPECT_EQ(path, server.bundle_path() + "/Contents/Resources/StravikAudio.icns");

    // Registered without the resource, and not registered at all.
    const std::string empty = ::testing::TempDir() + "/StravikAudioNoIcon.driver";
    std::filesystem::create_directories(empty + "/Contents/Resources");
    pl::bundle_register("audio.Stravik.StravikAudio", empty);
    EXPECT_EQ(server.read(kDev, AudioServer::address(sel::kIcon), 0, nullptr, sizeof url, &size, &url),
              kStatusUnspecified);
    pl::bundle_unregister("audio.Stravik.StravikAudio");
    EXPECT_EQ(server.read(kDev2, AudioServer::address(sel::kIcon), 0, nullptr, sizeof url, &size, &url),
              kStatusUnspecified);
}

}  // namespace
}  // namespace murmel::testing
