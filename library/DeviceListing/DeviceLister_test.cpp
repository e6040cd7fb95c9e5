/*
 * Checks the device listing against the simulated platform model and against devices built by
 * hand: channel probing and audio lookups by id and name, the conversion of a device into a record
 * and its id, the device list block in both forms, and both listers end to end. Each test calls
 * sim::reset at its start and end to bring back the fixed model the expected names and ids rely
 * on, and uses sim::update to change that model while a lister watches. The dynamic tests need
 * DefaultLoop to run the default context and ScratchDir as the working directory, because starting
 * a monitor writes redirect files there.
 */
#include "DeviceListing/DeviceLister.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "DeviceListing/ListingUtils.h"
#include "platform/sim/SimPlatform.h"
#include "testsupport/LogCapture.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
namespace sim = ovra::sim;
using ovra::qel::test::waitFor;

TEST(DeviceLister, ProbeDeviceChannels) {
    sim::reset();
    sim::update([](sim::Model& m) {
        sim::AudioDevice d;
        d.id = 77;
        d.name = "Interface";
        // Two input buffers of one and two channels, so the probe is expected to report their sum,
        // 3.
        d.inputChannels = {1, 2};
        m.audioDevices.push_back(d);
    });
    // Ids 60, 50 and 51 are devices of the reset model. "4294967373" is above the 32-bit range (it
    // would wrap to 77) and must still give 0, as must the negative, empty and unknown ids.
    struct Case {
        const char* id;
        unsigned channels;
    } cases[] = {
        {"77", 3},                           // the sum over the input buffers
        {"  77", 3},                         // leading blanks
        {"77abc", 3},                        // trailing text ignored
        {"60", 2},    {"50", 1}, {"51", 0},  // output only
        {"abc", 0},   {"", 0},   {"-77", 0}, {"999", 0}, {"4294967373", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cDeviceLister::probeDeviceChannels(c.id), c.channels) << c.id;
    sim::reset();
}

TEST(DeviceLister, AudioDeviceIdByExactName) {
    sim::reset();
    // The expected id is taken from the model's own record, so it is not written out here.
    const auto* loopback = sim::current()->findAudioDeviceByName("StravikAudio");
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("StravikAudio"), loopback->id);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("stravikaudio"), 0xFFFFFFFFu);  // case matters
    EXPECT_EQ(cDeviceLister::getAudioDeviceID("StravikAudio "), 0xFFFFFFFFu);
    // An empty name and a null pointer both find nothing; neither matches the first device.
    EXPECT_EQ(cDeviceLister::getAudioDeviceID(""), 0xFFFFFFFFu);
    EXPECT_EQ(cDeviceLister::getAudioDeviceID(nullptr), 0xFFFFFFFFu);

    // Only the first 64 devices are read.
    sim::update([](sim::Model& m) {
        m.audioDevices.clear();
        // Seventy devices with ids 100 to 169. "Device 63" is the 64th one read and gives 163.
        // "Device 64" is the 65th, past the read limit.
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

// ---- a device of our own making, to drive the conversion ---------------------------------------------------

G_BEGIN_DECLS
#define TEST_TYPE_DEVICE (test_device_get_type())
G_DECLARE_FINAL_TYPE(TestDevice, test_device, TEST, DEVICE, GstDevice)
struct _TestDevice {
    GstDevice parent;
    const char* factory;   // null: the device makes no element
    const char* property;  // integer property set on the element, or null
    gint value;
};
G_END_DECLS

G_DEFINE_TYPE(TestDevice, test_device, GST_TYPE_DEVICE)

static GstElement* testDeviceCreateElement(GstDevice* device, const gchar* name) {
    auto* self = TEST_DEVICE(device);
    // A null factory makes a device that creates no element; getDeviceID and getDevicePluginName
    // then report null.
    if (!self->factory) return nullptr;
    GstElement* element = gst_element_factory_make(self->factory, name);
    // Setting the property after creation gives the element one setting that differs from its
    // default, and getDeviceID serialises that setting.
    if (element && self->property) g_object_set(element, self->property, self->value, nullptr);
    return element;
}

static void test_device_class_init(TestDeviceClass* klass) {
    // Only create_element is overridden; the listing code reaches the element through the
    // GstDevice class.
    GST_DEVICE_CLASS(klass)->create_element = testDeviceCreateElement;
}
static void test_device_init(TestDevice*) {}

namespace {

// A device with the given display name, classes, element and properties (given as a structure text, or null).
GstDevice* makeTestDevice(const char* name, const char* classes, const char* factory, const char* property = nullptr,
                          gint value = 0, const char* properties = nullptr) {
    // The structure text becomes the device's properties, which is where parseDevice reads the
    // uid, the display size and coordinates, and hdr.
    GstStructure* s = properties ? gst_structure_from_string(properties, nullptr) : nullptr;
    auto* device = TEST_DEVICE(
        g_object_new(TEST_TYPE_DEVICE, "display-name", name, "device-class", classes, "properties", s, nullptr));
    if (s) gst_structure_free(s);
    device->factory = factory;
    device->property = property;
    device->value = value;
    // The new object starts with a floating reference; ref_sink turns it into one plain reference,
    // which each test drops with gst_object_unref.
    return GST_DEVICE(gst_object_ref_sink(device));
}

// Lists the devices the way the engine's own device listing does, and takes the result apart.
class ProbeLister : public cDeviceLister {
public:
    // Returns an empty list. The subclass exists only to reach the conversion helpers of
    // cDeviceLister, which are not virtual.
    std::shared_ptr<InputDeviceList> listInputDevices() override { return std::make_shared<InputDeviceList>(); }
};

std::string formatOne(const InputDevice& d, cDeviceListFormatter::DevicePrintFormat f) {
    // Wraps one record in a list so a single row can be checked inside the full block.
    return cDeviceListFormatter().formatDeviceList(std::make_shared<InputDeviceList>(InputDeviceList{d}), f);
}

// Runs a GLib main loop on the default context on its own thread while it lives.
class DefaultLoop {
public:
    // The constructor spins until the loop runs, so a lister started straight after it gets its
    // default-context sources dispatched.
    DefaultLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {
        while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
    }
    // Quit must come before join, since the thread returns only once the loop stops. The loop is
    // released only after the thread no longer uses it.
    ~DefaultLoop() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }

private:
    GMainLoop* loop_;
    std::thread thread_;
};

// Runs the test in a folder of its own, so that the redirect files land there.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the X's in place, creates the directory and returns the same buffer.
        char dir[] = "/tmp/devicelisterXXXXXX";
        path_ = mkdtemp(dir);
        // getcwd with a null buffer allocates the text, so it is copied and then released with
        // free.
        char* cwd = getcwd(nullptr, 0);
        old_ = cwd;
        std::free(cwd);
        EXPECT_EQ(chdir(path_.c_str()), 0);
    }
    ~ScratchDir() {
        // The old directory is restored before the folder is removed, so the process does not stay
        // in a deleted directory.
        EXPECT_EQ(chdir(old_.c_str()), 0);
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
};

}  // namespace

TEST(DeviceListFormatter, WritesTheBlockByteForByte) {
    cDeviceListFormatter formatter;
    // An empty list still gives both markers and both brackets, with an empty line between the
    // brackets.
    EXPECT_EQ(formatter.formatDeviceList(std::make_shared<InputDeviceList>(), cDeviceListFormatter::json),
              "source-devices-list-begin\n[\n\n]\nsource-devices-list-end\n");

    // Optional fields left empty are dropped from the row. Numbers and flags that are set are
    // written as quoted text. elementFactoryName never appears.
    InputDevice camera{"FaceTime HD Camera", "video", "default", "0", "avfvideosrc", "0x14", {}, {}, {}};
    InputDevice display{"Built-in Display", "monitor", "default", "69733378", "qelsckvideosrc", {}, 3024u, 1964u, true};
    InputDevice mic{"Mic", "audio", "default", "50", "osxaudiosrc", {}, {}, {}, {}};
    auto list = std::make_shared<InputDeviceList>(InputDeviceList{camera, display, mic});
    const std::string expected =
        "source-devices-list-begin\n"
        "[\n"
        "{\"name\": \"FaceTime HD Camera\", \"type\": \"video\", \"module\": \"default\", \"id\": \"0\", \"uid\": \"0x14\"},\n"
        "{\"name\": \"Built-in Display\", \"type\": \"monitor\", \"module\": \"default\", \"id\": \"69733378\", "
        "\"width\": \"3024\", \"height\": \"1964\", \"hdr\": \"true\"},\n"
        "{\"name\": \"Mic\", \"type\": \"audio\", \"module\": \"default\", \"id\": \"50\"}\n"
        "]\n"
        "source-devices-list-end\n";
    EXPECT_EQ(formatter.formatDeviceList(list, cDeviceListFormatter::json), expected);
    // No value here needs escaping, so the plain form matches the json form byte for byte.
    EXPECT_EQ(formatter.formatDeviceList(list, cDeviceListFormatter::plain), expected);

    // A false hdr is still printed; a missing width drops only that one key.
    display.hdr = false;
    display.width.reset();
    EXPECT_EQ(formatOne(display, cDeviceListFormatter::plain),
              "source-devices-list-begin\n[\n{\"name\": \"Built-in Display\", \"type\": \"monitor\", \"module\": "
              "\"default\", \"id\": \"69733378\", \"height\": \"1964\", \"hdr\": \"false\"}\n]\n"
              "source-devices-list-end\n");
}

TEST(DeviceListFormatter, JsonFormEscapesEveryValuePlainFormNone) {
    // The name holds quotes and the byte 0xFF, which is not valid UTF-8. The id holds backslashes
    // and the uid holds a slash.
    InputDevice odd{"Cam \"A\"\xFF", "video", "default", "C:\\dev\\1", "avfvideosrc", std::string("u/1"), {}, {}, {}};
    // In json form the quotes and backslashes are escaped, the slash becomes \/ and 0xFF is
    // replaced by U+FFFD (bytes EF BF BD).
    EXPECT_EQ(formatOne(odd, cDeviceListFormatter::json),
              "source-devices-list-begin\n[\n{\"name\": \"Cam \\\"A\\\"\xEF\xBF\xBD\", \"type\": \"video\", "
              "\"module\": \"default\", \"id\": \"C:\\\\dev\\\\1\", \"uid\": \"u\\/1\"}\n]\nsource-devices-list-end\n");
    EXPECT_EQ(formatOne(odd, cDeviceListFormatter::plain),
              "source-devices-list-begin\n[\n{\"name\": \"Cam \"A\"\xFF\", \"type\": \"video\", \"module\": "
              "\"default\", \"id\": \"C:\\dev\\1\", \"uid\": \"u/1\"}\n]\nsource-devices-list-end\n");

    // The json block between its markers parses, whatever the names hold.
    const std::string block = formatOne(odd, cDeviceListFormatter::json);
    // The markers contain no brackets, so the first '[' and the last ']' bound the array.
    const auto begin = block.find('[');
    const auto end = block.rfind(']');
    const auto parsed = nlohmann::json::parse(block.substr(begin, end - begin + 1));
    EXPECT_EQ(parsed[0]["id"], "C:\\dev\\1");
}

TEST(DeviceLister, ConvertsDevicesOfTheAcceptedKinds) {
    // Every field is compared, including for rejected devices, because the record is expected to
    // be filled even when parseDevice returns false. The type follows the device classes, and the
    // module is blackmagic only for decklinkvideosrc.
    struct Case {
        const char* what;
        const char* classes;
        const char* factory;
        const char* property;
        gint value;
        const char* properties;
        // False for videotestsrc and for a device with no element. Both still get their name and
        // type, and the first also gets its serialised id.
        bool accepted;
        // For displays, four coordinates give width as right minus left and height as bottom minus
        // top (1920-0, 1080-0), and they win over display.size. With one coordinate missing and no
        // size, width and height stay empty, but hdr is still read.
        InputDevice expected;
    } cases[] = {
        {"camera",
         "Video/Source",
         "avfvideosrc",
         "device-index",
         2,
         "p, avf.unique_id=(string)0xABC",
         true,
         {"dev", "video", "default", "2", "avfvideosrc", std::string("0xABC"), {}, {}, {}}},
        {"audio input",
         "Audio/Source",
         "osxaudiosrc",
         "device",
         60,
         "p, coreaudio.device_id=(uint)60",
         true,
         {"dev", "audio", "default", "60", "osxaudiosrc", {}, {}, {}, {}}},
        {"deckLink video",
         "Video/Source",
         "decklinkvideosrc",
         "device-number",
         1,
         nullptr,
         true,
         {"dev", "video", "blackmagic", "1", "decklinkvideosrc", {}, {}, {}, {}}},
        {"monitor by size",
         "Source/Monitor",
         "decklinkvideosrc",
         nullptr,
         0,
         "p, display.size.width=(int)2560, display.size.height=(int)1440, display.hdr=(boolean)false",
         true,
         {"dev", "monitor", "blackmagic", "", "decklinkvideosrc", {}, 2560u, 1440u, false}},
        {"monitor by coordinates",
         "Source/Monitor",
         "decklinkvideosrc",
         nullptr,
         0,
         "p, display.coordinates.left=(int)0, display.coordinates.right=(int)1920, display.coordinates.top=(int)0, "
         "display.coordinates.bottom=(int)1080, display.size.width=(int)7",
         true,
         {"dev", "monitor", "blackmagic", "", "decklinkvideosrc", {}, 1920u, 1080u, {}}},
        {"monitor missing a coordinate",
         "Source/Monitor",
         "decklinkvideosrc",
         nullptr,
         0,
         "p, display.coordinates.left=(int)0, display.coordinates.right=(int)1920, display.coordinates.top=(int)0, "
         "display.hdr=(boolean)true",
         true,
         {"dev", "monitor", "blackmagic", "", "decklinkvideosrc", {}, {}, {}, true}},
        {"other factory",
         "Video/Source",
         "videotestsrc",
         "pattern",
         1,
         nullptr,
         false,
         {"dev", "video", "default", "snow", "videotestsrc", {}, {}, {}, {}}},
        {"no element",
         "Audio/Source",
         nullptr,
         nullptr,
         0,
         nullptr,
         false,
         {"dev", "audio", "default", "", "", {}, {}, {}, {}}},
    };
    ProbeLister lister;
    for (const auto& c : cases) {
        GstDevice* device = makeTestDevice("dev", c.classes, c.factory, c.property, c.value, c.properties);
        InputDevice got;
        EXPECT_EQ(lister.parseDevice(device, got), c.accepted) << c.what;
        const auto& e = c.expected;
        EXPECT_EQ(got.name, e.name) << c.what;
        EXPECT_EQ(got.type, e.type) << c.what;
        EXPECT_EQ(got.module, e.module) << c.what;
        EXPECT_EQ(got.id, e.id) << c.what;
        EXPECT_EQ(got.elementFactoryName, e.elementFactoryName) << c.what;
        EXPECT_EQ(got.uid, e.uid) << c.what;
        EXPECT_EQ(got.width, e.width) << c.what;
        EXPECT_EQ(got.height, e.height) << c.what;
        EXPECT_EQ(got.hdr, e.hdr) << c.what;
        gst_object_unref(device);
    }
}

TEST(DeviceLister, IdIsTheElementsNonDefaultSettings) {
    ProbeLister lister;
    // A device without an element has neither an id nor a factory name.
    GstDevice* none = makeTestDevice("x", "Video/Source", nullptr);
    EXPECT_EQ(lister.getDeviceID(none), nullptr);
    EXPECT_EQ(lister.getDevicePluginName(none), nullptr);
    gst_object_unref(none);

    // pattern is the only setting that differs from its default, so the id is that value alone,
    // written in its serialised enumeration form.
    GstDevice* pattern = makeTestDevice("x", "Video/Source", "videotestsrc", "pattern", 18);
    gchar* id = lister.getDeviceID(pattern);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "ball");  // enumerations in their serialised form
    g_free(id);
    gchar* factory = lister.getDevicePluginName(pattern);
    EXPECT_STREQ(factory, "videotestsrc");
    g_free(factory);
    gst_object_unref(pattern);
}

TEST(DeviceLister, AudioDeviceNameFromThePlatform) {
    sim::reset();
    char name[256];
    std::memset(name, 'x', sizeof name);
    // The buffer is filled with 'x' first, so STREQ also proves the name was terminated.
    EXPECT_EQ(cDeviceLister::getAudioDeviceName(60, name), 0);
    EXPECT_STREQ(name, "StravikAudio");
    // An unknown id returns a nonzero status.
    EXPECT_NE(cDeviceLister::getAudioDeviceName(12345, name), 0);

    // A 300-character name must be cut to 255 characters plus the terminator to fit 256 bytes.
    sim::update([](sim::Model& m) { m.audioDevices[0].name = std::string(300, 'n'); });
    EXPECT_EQ(cDeviceLister::getAudioDeviceName(sim::current()->audioDevices[0].id, name), 0);
    EXPECT_EQ(std::strlen(name), 255u);
    sim::reset();
}

// Cameras, audio inputs and displays of the platform model as the engine's listing prints them; no DeckLink card,
// no device of another kind.
TEST(StaticDeviceLister, ListsTheModelsDevicesInBothForms) {
    sim::reset();
    ScratchDir dir;
    std::shared_ptr<InputDeviceList> devices;
    {
        // The lister lives in its own scope, so its destructor has run before the files and
        // streams are checked.
        cStaticDeviceLister lister;
        devices = lister.listInputDevices();
    }
    ASSERT_TRUE(devices);
    // The redirect files were made in the working directory, and the streams came back.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/stdoutredirect.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/stderrredirect.txt"));
    // -1 means no switch is left open: every redirect made while the monitor started was reverted.
    EXPECT_EQ(revertStdout(), -1);
    EXPECT_EQ(revertStderr(), -1);

    // The expected rows fix the order: cameras first, then audio inputs, then displays.
    const std::string rows =
        "{\"name\": \"FaceTime HD Camera\", \"type\": \"video\", \"module\": \"default\", \"id\": \"0\", "
        "\"uid\": \"0x1420000005ac8600\"},\n"
        "{\"name\": \"MacBook Pro Microphone\", \"type\": \"audio\", \"module\": \"default\", \"id\": \"50\"},\n"
        "{\"name\": \"StravikAudio\", \"type\": \"audio\", \"module\": \"default\", \"id\": \"60\"},\n"
        "{\"name\": \"Built-in Retina Display\", \"type\": \"monitor\", \"module\": \"default\", "
        "\"id\": \"69733378\", \"width\": \"1512\", \"height\": \"982\", \"hdr\": \"true\"},\n"
        "{\"name\": \"External Display\", \"type\": \"monitor\", \"module\": \"default\", \"id\": \"2\", "
        "\"width\": \"2560\", \"height\": \"1440\", \"hdr\": \"false\"}";
    cDeviceListFormatter formatter;
    const std::string json = formatter.formatDeviceList(devices, cDeviceListFormatter::json);
    const std::string plain = formatter.formatDeviceList(devices, cDeviceListFormatter::plain);
    EXPECT_EQ(json, "source-devices-list-begin\n[\n" + rows + "\n]\nsource-devices-list-end\n");
    EXPECT_EQ(plain, json);
    for (const auto& d : *devices) EXPECT_NE(d.module, "blackmagic");
}

TEST(DynamicDeviceLister, FollowsDevicesAddedToAndRemovedFromThePlatform) {
    sim::reset();
    ScratchDir dir;
    auto hasCamera = [](cDynamicDeviceLister& l, const std::string& name) {
        const auto list = l.listInputDevices();
        return std::any_of(list->begin(), list->end(), [&](const InputDevice& d) { return d.name == name; });
    };
    {
        // The lister follows the main context of the thread that made it. No thread-default
        // context is pushed here, so that is the default context this loop runs.
        DefaultLoop loop;
        cDynamicDeviceLister lister;
        // Before start the list is empty, not null.
        EXPECT_TRUE(lister.listInputDevices()->empty());
        ASSERT_TRUE(lister.start());
        // Calling start again on a running lister also returns true.
        EXPECT_TRUE(lister.start());
        ASSERT_TRUE(waitFor([&] { return hasCamera(lister, "FaceTime HD Camera"); }));

        // The new camera is second in the model, and its id is expected to be 1; its uid comes
        // from the model record.
        sim::update([](sim::Model& m) { m.cameras.push_back({"USB Camera", "usb-0001", 640, 480, 30, 1, 1}); });
        ASSERT_TRUE(waitFor([&] { return hasCamera(lister, "USB Camera"); }));
        const auto list = lister.listInputDevices();
        const auto usb = std::find_if(list->begin(), list->end(),
                                      [](const InputDevice& d) { return d.name == "USB Camera"; });
        EXPECT_EQ(usb->id, "1");
        EXPECT_EQ(usb->uid, std::optional<std::string>("usb-0001"));

        sim::update([](sim::Model& m) { m.cameras.pop_back(); });
        ASSERT_TRUE(waitFor([&] { return !hasCamera(lister, "USB Camera"); }));
        EXPECT_TRUE(hasCamera(lister, "FaceTime HD Camera"));

        // Both stops return true, and the last list stays readable afterwards.
        EXPECT_TRUE(lister.stop());
        EXPECT_TRUE(lister.stop());
        EXPECT_TRUE(hasCamera(lister, "FaceTime HD Camera"));  // the list outlives a stop
    }
    sim::reset();
}

// Displays are listed as the monitor starts (their provider probes once); audio inputs follow the model.
TEST(DynamicDeviceLister, ListsDisplaysAndFollowsAudioInputs) {
    sim::reset();
    ScratchDir dir;
    {
        DefaultLoop loop;
        cDynamicDeviceLister lister;
        ASSERT_TRUE(lister.start());
        // Returns a copy of the record, so no check holds a reference into a list that may be
        // replaced.
        auto find = [&](const std::string& name) -> std::optional<InputDevice> {
            const auto list = lister.listInputDevices();
            for (const auto& d : *list)
                if (d.name == name) return d;
            return std::nullopt;
        };
        ASSERT_TRUE(waitFor([&] { return find("External Display").has_value(); }));
        EXPECT_EQ(find("External Display")->type, "monitor");
        EXPECT_EQ(find("External Display")->id, "2");
        EXPECT_EQ(find("External Display")->width, std::optional<uint32_t>(2560));

        sim::update([](sim::Model& m) {
            sim::AudioDevice usb;
            usb.id = 70;
            usb.name = "USB Interface";
            usb.uid = "usb-audio";
            // Input buffers make the device an audio input, so the listing picks it up.
            usb.inputChannels = {2, 2};
            m.audioDevices.push_back(usb);
        });
        ASSERT_TRUE(waitFor([&] { return find("USB Interface").has_value(); }));
        EXPECT_EQ(find("USB Interface")->id, "70");
        EXPECT_EQ(find("USB Interface")->type, "audio");

        sim::update([](sim::Model& m) { m.audioDevices.pop_back(); });
        ASSERT_TRUE(waitFor([&] { return !find("USB Interface"); }));
        EXPECT_TRUE(find("StravikAudio").has_value());
    }
    sim::reset();
}

// The lister may go while the loop's thread is handling its messages.
TEST(DynamicDeviceLister, CanBeDestroyedWhileTheLoopHandlesHotPlug) {
    sim::reset();
    ScratchDir dir;
    // One loop keeps running across all rounds while each lister is created and destroyed.
    DefaultLoop loop;
    for (int round = 0; round < 5; ++round) {
        auto lister = std::make_unique<cDynamicDeviceLister>();
        ASSERT_TRUE(lister->start());
        // Cameras are added and removed from another thread, so device messages keep arriving on
        // the loop's thread while the lister is being destroyed.
        std::thread churn([] {
            for (int i = 0; i < 20; ++i) {
                sim::update([&](sim::Model& m) {
                    if (i % 2 == 0)
                        m.cameras.push_back({"Hot " + std::to_string(i), "hot", 640, 480, 30, 1, 0});
                    else
                        m.cameras.pop_back();
                });
            }
        });
        // The lister is destroyed while the churn may still run; the round passes if nothing
        // crashes or hangs.
        lister.reset();
        churn.join();
    }
    sim::reset();
}

TEST(DynamicDeviceLister, RemovesOnlyTheFirstMatchAndIgnoresUnknownDevices) {
    // The callbacks are called directly, with no monitor or loop, and their log lines are
    // captured.
    ovra::qel::test::LogCapture log;
    cDynamicDeviceLister lister;
    // a and b share name, type and id and differ only in uid.
    GstDevice* a = makeTestDevice("Cam", "Video/Source", "avfvideosrc", "device-index", 1,
                                  "p, avf.unique_id=(string)A");
    GstDevice* b = makeTestDevice("Cam", "Video/Source", "avfvideosrc", "device-index", 1,
                                  "p, avf.unique_id=(string)B");
    // This device has the same id but another name, so it matches no record.
    GstDevice* other = makeTestDevice("Other", "Video/Source", "avfvideosrc", "device-index", 1);
    GstDevice* foreign = makeTestDevice("Test", "Video/Source", "videotestsrc");
    lister.newDeviceCallback(a);
    lister.newDeviceCallback(b);
    // A device from a factory that is not accepted is not added, so two records remain.
    lister.newDeviceCallback(foreign);
    ASSERT_EQ(lister.listInputDevices()->size(), 2u);

    lister.removedDeviceCallback(other);
    EXPECT_EQ(lister.listInputDevices()->size(), 2u);
    EXPECT_TRUE(log.contains("Impossible to remove the device [Other]. Device not found in the device list"));

    lister.changedDeviceCallback(a);
    lister.removedDeviceCallback(b);  // same id, name and type as the first: the first goes
    const auto left = lister.listInputDevices();
    ASSERT_EQ(left->size(), 1u);
    // The record left is b's, which shows the match ignored the uid.
    EXPECT_EQ(left->front().uid, std::optional<std::string>("B"));
    EXPECT_TRUE(log.contains("Removed input device [Cam], type: [video]"));
    for (GstDevice* d : {a, b, other, foreign}) gst_object_unref(d);
}
