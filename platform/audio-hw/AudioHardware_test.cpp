/*
 * Exercises the hardware layer against the simulated platform's in-process model: each fixture
 * test clears STRAVIK_SIM_PLATFORM and resets the model before and after, calls the property,
 * create and destroy functions, and checks both the returned status and the model as
 * ovra::sim::current() shows it. The fixture helpers read and write single ObjectId properties at
 * the default global scope and element 0. Tests also change the model directly through
 * ovra::sim::update, to inject faults or rearrange devices before a call. The text test needs no
 * model and checks copyUtf8 on its own.
 */
#include "AudioHardware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/sim/SimPlatform.h"

namespace {

namespace hw = ovra::audiohw;
namespace st = hw::status;
using hw::ObjectId;
using hw::PropertyAddress;

// The in-process model: no file is involved.
class AudioHardware : public ::testing::Test {
protected:
    void SetUp() override {
        // With the variable unset, calls change only the in-process model and touch no shared
        // file; reset gives each test the default model again.
        unsetenv("STRAVIK_SIM_PLATFORM");
        ovra::sim::reset();
    }
    void TearDown() override { ovra::sim::reset(); }

    // size defaults to one ObjectId; passing a smaller size lets a test reach kBadSize.
    static hw::Status getId(ObjectId object, uint32_t selector, ObjectId* id, uint32_t size = sizeof(ObjectId)) {
        const PropertyAddress a{selector};
        return hw::getPropertyData(object, &a, 0, nullptr, &size, id);
    }
    static hw::Status setId(ObjectId object, uint32_t selector, ObjectId id) {
        const PropertyAddress a{selector};
        return hw::setPropertyData(object, &a, 0, nullptr, sizeof id, &id);
    }
    static hw::Status create(const hw::Value& description, ObjectId* id) {
        return hw::createAggregateDevice(&description, id);
    }
};

TEST_F(AudioHardware, AnswersOnlyWhatEachObjectHas) {
    const PropertyAddress name{hw::property::kName};
    uint32_t size = 0;
    bool settable = true;
    // An unknown object is reported as kBadObject, the system object without a name as
    // kUnknownProperty, and a null address as kIllegal.
    EXPECT_EQ(hw::getPropertyDataSize(99, &name, 0, nullptr, &size), st::kBadObject);
    EXPECT_EQ(hw::getPropertyDataSize(hw::kSystemObject, &name, 0, nullptr, &size), st::kUnknownProperty);
    EXPECT_EQ(hw::getPropertyDataSize(51, nullptr, 0, nullptr, &size), st::kIllegal);
    EXPECT_EQ(hw::getPropertyDataSize(51, &name, 0, nullptr, &size), st::kOk);
    // A string property's data is one value reference, 8 bytes, not the text.
    EXPECT_EQ(size, sizeof(hw::ValueRef));
    ASSERT_EQ(hw::isPropertySettable(51, &name, &settable), st::kOk);
    EXPECT_FALSE(settable);
    const hw::Value text = "renamed";
    const hw::ValueRef ref = &text;
    // Writing an unsettable property reports kUnknownProperty.
    EXPECT_EQ(hw::setPropertyData(51, &name, 0, nullptr, sizeof ref, &ref), st::kUnknownProperty);

    ObjectId id = 0;
    EXPECT_EQ(getId(51, hw::property::kActiveSubDevices, &id), st::kUnknownProperty);  // not an aggregate
    EXPECT_EQ(getId(hw::kSystemObject, hw::property::kDefaultOutputDevice, &id, 2), st::kBadSize);
    // Object 50 offers no output, so it cannot become the default output; 99 does not exist.
    EXPECT_EQ(setId(hw::kSystemObject, hw::property::kDefaultOutputDevice, 50), st::kBadDevice);  // no output
    EXPECT_EQ(setId(hw::kSystemObject, hw::property::kDefaultOutputDevice, 99), st::kBadDevice);
    EXPECT_EQ(setId(hw::kSystemObject, hw::property::kDefaultOutputDevice, 60), st::kOk);
    EXPECT_EQ(ovra::sim::current()->defaultOutputDevice, 60u);

    // A list is cut to the whole ids that fit.
    ObjectId ids[3] = {};
    const PropertyAddress devices{hw::property::kDevices};
    // Nine bytes hold two whole 4-byte ids, so 8 bytes come back and the third slot keeps its
    // zero.
    size = 9;
    ASSERT_EQ(hw::getPropertyData(hw::kSystemObject, &devices, 0, nullptr, &size, ids), st::kOk);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(ids[0], 50u);
    EXPECT_EQ(ids[1], 51u);
    EXPECT_EQ(ids[2], 0u);
}

TEST_F(AudioHardware, TranslatesOnlyTheSystemPlugInsBundleId) {
    const PropertyAddress a{hw::property::kPlugInForBundleId};
    // The translation's input points at a value reference, and its inputSize must be that
    // reference's 8 bytes; the size passed to getPropertyData is the size of the translation
    // struct itself.
    const auto translate = [&](const hw::Value& bundle, uint32_t inputSize, ObjectId* plugIn) {
        const hw::ValueRef ref = &bundle;
        hw::ValueTranslation t{&ref, inputSize, plugIn, sizeof *plugIn};
        uint32_t size = sizeof t;
        return hw::getPropertyData(hw::kSystemObject, &a, 0, nullptr, &size, &t);
    };
    ObjectId plugIn = 99;
    ASSERT_EQ(translate(hw::kSystemPlugInBundleId, 8, &plugIn), st::kOk);
    EXPECT_NE(plugIn, hw::kUnknownObject);
    ObjectId other = 99;
    ASSERT_EQ(translate("com.example.other", 8, &other), st::kOk);
    EXPECT_EQ(other, hw::kUnknownObject);
    // An inputSize of 4 is not one reference and is refused with kBadSize.
    EXPECT_EQ(translate(hw::kSystemPlugInBundleId, 4, &other), st::kBadSize);

    // The plug-in creates through 'cagg' what createAggregateDevice creates.
    const hw::Value description = {
        {"name", "Agg"}, {"uid", "agg-1"}, {"subdevices", {{{"uid", "StravikAudio2ch_UID"}}}}};
    const hw::ValueRef ref = &description;
    const PropertyAddress cagg{hw::property::kCreateAggregateDevice};
    ObjectId id = 0;
    uint32_t size = sizeof id;
    // The description reference goes in as the qualifier and the new id comes back as the data.
    ASSERT_EQ(hw::getPropertyData(plugIn, &cagg, sizeof ref, &ref, &size, &id), st::kOk);
    const auto* d = ovra::sim::current()->findAudioDevice(id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, "aggregate");
    EXPECT_EQ(d->inputTotal(), 2);  // an aggregate offers its members' inputs and outputs
    EXPECT_EQ(d->outputTotal(), 2);
}

TEST_F(AudioHardware, CreatesFromAValidDescriptionAndPicksANewDefaultWhenTheDefaultGoes) {
    ObjectId id = 0;
    // Each bad description is refused with kIllegal: an unknown key, a missing uid, a uid already
    // in use, a member given as a bare string instead of {"uid"}, or a "stacked" value that is
    // neither 1 nor true.
    EXPECT_EQ(create({{"name", "X"}, {"uid", "x"}, {"colour", "red"}}, &id), st::kIllegal);
    EXPECT_EQ(create({{"name", "X"}}, &id), st::kIllegal);
    EXPECT_EQ(create({{"name", "X"}, {"uid", "BuiltInSpeakerDevice"}}, &id), st::kIllegal);
    EXPECT_EQ(create({{"name", "X"}, {"uid", "x"}, {"subdevices", {"BuiltInSpeakerDevice"}}}, &id), st::kIllegal);
    EXPECT_EQ(create({{"name", "X"}, {"uid", "x"}, {"stacked", "yes"}}, &id), st::kIllegal);
    // None of the refused descriptions left a device behind.
    EXPECT_EQ(ovra::sim::current()->audioDevices.size(), ovra::sim::defaultModel().audioDevices.size());

    const hw::Value stacked = {{"name", "Multi"},
                               {"uid", "multi-1"},
                               {"subdevices", {{{"uid", "BuiltInSpeakerDevice"}}, {{"uid", "StravikAudio2ch_UID"}}}},
                               {"master", "BuiltInSpeakerDevice"},
                               {"stacked", true}};
    ASSERT_EQ(create(stacked, &id), st::kOk);
    ObjectId second = 0;
    // A description with only a name and a uid is accepted, and the new device gets an id distinct
    // from the first.
    ASSERT_EQ(create({{"name", "Other"}, {"uid", "other"}}, &second), st::kOk);
    EXPECT_NE(second, id);
    const auto* d = ovra::sim::current()->findAudioDevice(id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, "multi-output");
    EXPECT_EQ(d->inputTotal(), 0);  // plays through its master's outputs
    EXPECT_EQ(d->outputTotal(), 2);

    ObjectId members[4] = {};
    uint32_t size = sizeof members;
    const PropertyAddress active{hw::property::kActiveSubDevices};
    ASSERT_EQ(hw::getPropertyData(id, &active, 0, nullptr, &size, members), st::kOk);
    // Two members give 8 bytes, listed in the order of the description's "subdevices".
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(members[0], 51u);
    EXPECT_EQ(members[1], 60u);

    EXPECT_EQ(hw::destroyAggregateDevice(51), st::kBadDevice);  // only aggregates are destroyed
    EXPECT_EQ(hw::destroyAggregateDevice(999), st::kBadObject);
    // Hiding the speakers and making the aggregate both defaults forces the destroy call to pick
    // replacements.
    ovra::sim::update([&](ovra::sim::Model& m) {
        m.audioDevices[1].hidden = true;  // the speakers: the next visible output is the loop-back device
        m.defaultOutputDevice = id;
        m.defaultInputDevice = id;
    });
    ASSERT_EQ(hw::destroyAggregateDevice(id), st::kOk);
    const auto m = ovra::sim::current();
    EXPECT_EQ(m->findAudioDevice(id), nullptr);
    // The output default moves to 60, the next visible output, and the input default moves to 50.
    EXPECT_EQ(m->defaultOutputDevice, 60u);
    EXPECT_EQ(m->defaultInputDevice, 50u);
}

TEST_F(AudioHardware, FaultsMatchTheirCallAndTheLogKeepsTheLatestCalls) {
    // The fault applies only to a "get" of 'lnam' on object 50, which then returns -7 and no
    // value; the same read on 51 is unaffected.
    ovra::sim::update([](ovra::sim::Model& m) { m.audioFaults = {{"get", "lnam", 50, -7}}; });
    const PropertyAddress name{hw::property::kName};
    for (ObjectId device : {50u, 51u}) {
        hw::ValueRef ref = nullptr;
        uint32_t size = sizeof ref;
        const hw::Status s = hw::getPropertyData(device, &name, 0, nullptr, &size, &ref);
        // OwnedValue releases the reference when it leaves scope; after the fault it holds null.
        const hw::OwnedValue value(ref);
        EXPECT_EQ(s, device == 50 ? -7 : st::kOk);
        EXPECT_EQ(value != nullptr, device == 51);
    }
    EXPECT_EQ(ovra::sim::current()->audioCalls, (std::vector<std::string>{"get 50 'lnam'", "get 51 'lnam'"}));

    ObjectId id = 0;
    // Together with the two earlier reads there are 1007 calls; the log keeps the latest 1000, so
    // the 7 oldest, including both 'lnam' reads, are dropped and the front is a 'dOut' read.
    for (int i = 0; i < 1005; ++i) getId(hw::kSystemObject, hw::property::kDefaultOutputDevice, &id);
    const auto m = ovra::sim::current();
    ASSERT_EQ(m->audioCalls.size(), 1000u);
    EXPECT_EQ(m->audioCalls.front(), "get 1 'dOut'");
}

TEST(AudioHardwareText, CopiesOnlyUtf8ThatFits) {
    // Each case pairs a text with a buffer size; 255 letters plus the terminator just fit in 256
    // bytes, while 256 letters need 257.
    const struct {
        std::string text;
        size_t buffer;
        bool copied;
    } cases[] = {
        {"StravikAudio", 256, true},
        {"Lautsprecher \xC3\xBC \xE2\x9C\x85 \xF0\x9F\x94\x84", 256, true},
        {std::string(255, 'a'), 256, true},
        {std::string(256, 'a'), 256, false},
        {"bad \xC3\x28", 256, false},       // a lead byte without its continuation
        {"cut \xE2\x9C", 256, false},       // ends inside a character
        {"overlong \xC0\x80", 256, false},  // a NUL spelt in two bytes
        {"surrogate \xED\xA0\x80", 256, false},
        {"beyond \xF4\x90\x80\x80", 256, false},
    };
    for (const auto& c : cases) {
        const hw::Value v = c.text;
        char buf[256];
        // Filling the buffer with 'x' first shows that a refused copy really leaves an empty
        // string rather than old bytes.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(hw::copyUtf8(&v, buf, c.buffer), c.copied) << c.text;
        EXPECT_STREQ(buf, c.copied ? c.text.c_str() : "") << c.text;
    }
    const hw::Value number = 5;
    char buf[8];
    // A number and a null reference are both refused; these two calls check only the return value,
    // not the buffer.
    EXPECT_FALSE(hw::copyUtf8(&number, buf, sizeof buf));
    EXPECT_FALSE(hw::copyUtf8(nullptr, buf, sizeof buf));
}

}  // namespace
