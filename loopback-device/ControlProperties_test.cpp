// The volume, mute, pitch adjust and clock source controls as the audio server reads and writes them.
#include <cmath>
#include <limits>

#include "PlugInTestHost.h"

namespace murmel::testing {
namespace {

using V = std::vector<std::uint32_t>;

// Each of the six controls is checked for its class pair, owner, scope and element. Then its start
// value is checked: full volume (scalar 1, 0 dB) within a range of -64 to 0 dB, mute off, pitch
// adjust at the middle 0.5, and clock source on item 0 of the two items 0 and 1.
TEST_F(PlugInTest, ControlIdentities) {
    const struct {
        ObjectID control;
        std::uint32_t baseClass, classID, scope;
    } rows[] = {
        {kInVolume, cls::kLevelControl, cls::kVolumeControl, kInpt},
        {kOutVolume, cls::kLevelControl, cls::kVolumeControl, kOutp},
        {kInMute, cls::kBooleanControl, cls::kMuteControl, kInpt},
        {kOutMute, cls::kBooleanControl, cls::kMuteControl, kOutp},
        {kPitch, cls::kSliderControl, cls::kSliderControl, kOutp},
        {kClockSource, cls::kSelectorControl, cls::kClockSourceControl, kGlob},
    };
    for (const auto& r : rows) {
        // Streaming r.control makes any failure name the control it came from.
        EXPECT_EQ(value<std::uint32_t>(r.control, sel::kBaseClass), r.baseClass) << r.control;
        EXPECT_EQ(value<std::uint32_t>(r.control, sel::kClass), r.classID) << r.control;
        EXPECT_EQ(value<std::uint32_t>(r.control, sel::kOwner), kDev) << r.control;
        EXPECT_EQ(value<std::uint32_t>(r.control, sel::kControlScope), r.scope) << r.control;
        EXPECT_EQ(value<std::uint32_t>(r.control, sel::kControlElement), 0u) << r.control;
        // Controls own nothing, so the owned list is empty on every row.
        EXPECT_EQ(list(r.control, sel::kOwnedObjects), V{}) << r.control;
    }
    const ValueRange range = value<ValueRange>(kOutVolume, sel::kVolumeDecibelRange);
    EXPECT_EQ(range.minimum, -64.0);
    EXPECT_EQ(range.maximum, 0.0);
    EXPECT_EQ(value<float>(kInVolume, sel::kVolumeScalarValue), 1.0f);
    EXPECT_EQ(value<float>(kInVolume, sel::kVolumeDecibelValue), 0.0f);
    EXPECT_EQ(value<std::uint32_t>(kInMute, sel::kBooleanValue), 0u);
    EXPECT_EQ(value<float>(kPitch, sel::kSliderValue), 0.5f);
    EXPECT_EQ(value<std::uint32_t>(kClockSource, sel::kSelectorCurrentItem), 0u);
    EXPECT_EQ(list(kClockSource, sel::kSelectorAvailableItems), (V{0, 1}));
}

// Rows run in order, and each starts from the gain the previous row left. The decibel value is
// clamped to -64..0 and the scalar is linear in decibels. For example, -6 dB gives (-6 + 64) / 64
// = 58/64, and scalar 0.5 gives -64 + 0.5 * 64 = -32 dB. Writes above 0 dB, below -64 dB or at
// minus infinity land on the ends of the range.
TEST_F(PlugInTest, VolumeWritesFollowTheLawAndAreSharedByBothControls) {
    const struct {
        ObjectID control;
        std::uint32_t selector;
        float written, db, scalar;
    } rows[] = {
        {kOutVolume, sel::kVolumeDecibelValue, -64.0f, -64.0f, 0.0f},
        {kInVolume, sel::kVolumeDecibelValue, 6.0f, 0.0f, 1.0f},
        {kOutVolume, sel::kVolumeDecibelValue, -100.0f, -64.0f, 0.0f},
        {kInVolume, sel::kVolumeScalarValue, 0.5f, -32.0f, 0.5f},
        {kOutVolume, sel::kVolumeDecibelValue, -6.0f, -6.0f, 58.0f / 64},
        {kInVolume, sel::kVolumeScalarValue, 1.0f, 0.0f, 1.0f},
        {kOutVolume, sel::kVolumeDecibelValue, -std::numeric_limits<float>::infinity(), -64.0f, 0.0f},
    };
    for (const auto& r : rows) {
        // ASSERT stops at the first refused write, because every later row depends on the gain
        // this one leaves.
        ASSERT_EQ(server.set(r.control, r.selector, r.written), kStatusOK) << r.written;
        // Both the input and the output control are read after a write to either, since they share
        // one gain.
        for (ObjectID c : {kInVolume, kOutVolume}) {
            EXPECT_NEAR(value<float>(c, sel::kVolumeDecibelValue), r.db, 1e-4) << r.written;
            EXPECT_NEAR(value<float>(c, sel::kVolumeScalarValue), r.scalar, 1e-5) << r.written;
        }
        // Reported on the control written alone; its twin shares the gain but is not reported.
        EXPECT_EQ(reports(), (std::vector<V>{{r.control, sel::kVolumeScalarValue, sel::kVolumeDecibelValue}}))
            << r.written;
    }
    // The same gain again (silence) reports nothing; NaN and a wrong size are refused and change nothing.
    ASSERT_EQ(server.set(kOutVolume, sel::kVolumeScalarValue, 0.0f), kStatusOK);
    // NaN is refused through either control and either selector.
    EXPECT_EQ(server.set(kOutVolume, sel::kVolumeScalarValue, std::nanf("")), kStatusIllegalOperation);
    EXPECT_EQ(server.set(kInVolume, sel::kVolumeDecibelValue, std::nanf("")), kStatusIllegalOperation);
    // -6.0 is a double, eight bytes instead of a float's four, so it is refused on size.
    EXPECT_EQ(server.set(kInVolume, sel::kVolumeDecibelValue, -6.0), kStatusBadPropertySize);
    // Still -64 dB from the last row: none of the refused writes moved the gain.
    EXPECT_EQ(value<float>(kOutVolume, sel::kVolumeDecibelValue), -64.0f);
    // reports() returns only what was reported since its last call, so this covers just the writes
    // after the loop.
    EXPECT_TRUE(reports().empty());
}

// A conversion read passes its input in the data buffer and gets the converted value back in the
// same place. Scalar 0.5 pairs with -48 dB and 0 with -64 dB. Inputs outside the range clamp, so
// scalar 1.5 gives 0 dB and 3 dB gives scalar 1.
TEST_F(PlugInTest, ConversionPropertiesConvertInPlace) {
    const struct {
        std::uint32_t selector;
        float in, out;
    } rows[] = {
        {sel::kVolumeScalarToDecibels, 0.5f, -48.0f}, {sel::kVolumeScalarToDecibels, 0.0f, -64.0f},
        {sel::kVolumeScalarToDecibels, 1.5f, 0.0f},   {sel::kVolumeDecibelsToScalar, -48.0f, 0.5f},
        {sel::kVolumeDecibelsToScalar, -64.0f, 0.0f}, {sel::kVolumeDecibelsToScalar, 3.0f, 1.0f},
    };
    for (const auto& r : rows) {
        float v = r.in;
        std::uint32_t got = 0;
        // Four bytes is both the room offered and the size of the float that comes back.
        ASSERT_EQ(server.read(kOutVolume, AudioServer::address(r.selector), 0, nullptr, 4, &got, &v), kStatusOK);
        EXPECT_EQ(got, 4u);
        EXPECT_NEAR(v, r.out, 1e-5) << r.in;
    }
    float v = 0.5f;
    std::uint32_t got = 0;
    // Three bytes cannot hold a float, so the read is refused.
    EXPECT_EQ(server.read(kInVolume, AudioServer::address(sel::kVolumeScalarToDecibels), 0, nullptr, 3, &got, &v),
              kStatusBadPropertySize);
    EXPECT_EQ(value<float>(kInVolume, sel::kVolumeScalarValue), 1.0f);  // converting stores nothing
}

// Mute is one value shared by both controls, and 7 is stored as 1. Rewriting 1 through the output
// control changes nothing and reports nothing. That leaves two reports, each on the control that
// was written.
TEST_F(PlugInTest, MuteIsSharedAndReportedOnTheControlWritten) {
    ASSERT_EQ(server.set(kInMute, sel::kBooleanValue, std::uint32_t(7)), kStatusOK);
    EXPECT_EQ(value<std::uint32_t>(kInMute, sel::kBooleanValue), 1u);
    EXPECT_EQ(value<std::uint32_t>(kOutMute, sel::kBooleanValue), 1u);
    ASSERT_EQ(server.set(kOutMute, sel::kBooleanValue, std::uint32_t(1)), kStatusOK);  // no change
    ASSERT_EQ(server.set(kOutMute, sel::kBooleanValue, std::uint32_t(0)), kStatusOK);
    EXPECT_EQ(value<std::uint32_t>(kInMute, sel::kBooleanValue), 0u);
    EXPECT_EQ(reports(), (std::vector<V>{{kInMute, sel::kBooleanValue}, {kOutMute, sel::kBooleanValue}}));
}

// Rows run in order: 1.5 and infinity clamp to 1, -2 clamps to 0, and 0.25 is kept as written.
TEST_F(PlugInTest, PitchAdjustIsClampedAndRefusesNaN) {
    const struct {
        float written, stored;
    } rows[] = {{1.5f, 1.0f}, {std::numeric_limits<float>::infinity(), 1.0f}, {-2.0f, 0.0f}, {0.25f, 0.25f}};
    for (const auto& r : rows) {
        ASSERT_EQ(server.set(kPitch, sel::kSliderValue, r.written), kStatusOK);
        EXPECT_EQ(value<float>(kPitch, sel::kSliderValue), r.stored);
    }
    // The refused NaN leaves the last stored value, 0.25, in place.
    EXPECT_EQ(server.set(kPitch, sel::kSliderValue, std::nanf("")), kStatusIllegalOperation);
    EXPECT_EQ(value<float>(kPitch, sel::kSliderValue), 0.25f);
    // The infinity clamped to the value already stored: three reports, not four.
    EXPECT_EQ(reports(), (std::vector<V>(3, V{kPitch, sel::kSliderValue})));
}

// Selecting item 1 (5 is taken as 1) is reported on the clock source at once. The control list
// gains id 10 only after the host performs the requested change with action 2. Selecting 0 asks
// with action 3 and, once performed, drops 10 again.
TEST_F(PlugInTest, ClockSourceListsThePitchAdjustThroughTheHostsConfigurationChange) {
    ASSERT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(5)), kStatusOK);  // non-zero is 1
    EXPECT_EQ(value<std::uint32_t>(kClockSource, sel::kSelectorCurrentItem), 1u);
    EXPECT_EQ(reports(), (std::vector<V>{{kClockSource, sel::kSelectorCurrentItem}}));
    EXPECT_EQ(list(kDev, sel::kControlList), (V{5, 6, 8, 9, 11}));  // not before the host performs the change
    auto asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].device, kDev);
    EXPECT_EQ(asked[0].action, 2u);
    server.perform_pending();
    EXPECT_EQ(list(kDev, sel::kControlList), (V{5, 6, 8, 9, 10, 11}));

    // Writing the item already selected asks the host for nothing.
    ASSERT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(1)), kStatusOK);  // no change
    EXPECT_TRUE(requests().empty());
    ASSERT_EQ(server.set(kClockSource, sel::kSelectorCurrentItem, std::uint32_t(0)), kStatusOK);
    asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].action, 3u);
    server.perform_pending();
    EXPECT_EQ(list(kDev, sel::kControlList), (V{5, 6, 8, 9, 11}));
    // The owned list keeps 10 whatever the selection; only the control list follows it.
    EXPECT_EQ(list(kDev, sel::kOwnedObjects), (V{4, 5, 6, 7, 8, 9, 10, 11}));
}

// The lambda reads one item name, with the qualifier as the item number. On success it copies the
// returned string object into a std::string and releases it.
TEST_F(PlugInTest, ClockSourceItemNames) {
    auto name = [&](std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize, std::string* out) {
        pl::ObjRef s = nullptr;
        std::uint32_t got = 0;
        const Status st = server.read(kClockSource, AudioServer::address(sel::kSelectorItemName), qualifierSize,
                                      qualifier, dataSize, &got, &s);
        if (st == kStatusOK) {
            // The data is a single object reference, so the size returned is that of a pointer.
            EXPECT_EQ(got, sizeof s);
            *out = pl::str_utf8(s);
            pl::release(s);
        }
        return st;
    };
    const std::uint32_t items[] = {0, 1, 2};
    const std::uint64_t wide = 0;
    std::string s;
    EXPECT_EQ(name(4, &items[0], 8, &s), kStatusOK);
    EXPECT_EQ(s, "Internal Fixed");
    EXPECT_EQ(name(4, &items[1], 8, &s), kStatusOK);
    EXPECT_EQ(s, "Internal Adjustable");
    // Only items 0 and 1 exist, and item 2 is refused as an illegal operation, not a size error.
    EXPECT_EQ(name(4, &items[2], 8, &s), kStatusIllegalOperation);
    // The qualifier must be present and exactly four bytes, so eight bytes and null both fail on
    // size. Seven bytes of data room cannot hold a reference and fails the same way.
    EXPECT_EQ(name(8, &wide, 8, &s), kStatusBadPropertySize);
    EXPECT_EQ(name(4, nullptr, 8, &s), kStatusBadPropertySize);
    EXPECT_EQ(name(4, &items[0], 7, &s), kStatusBadPropertySize);
}

}  // namespace
}  // namespace murmel::testing
