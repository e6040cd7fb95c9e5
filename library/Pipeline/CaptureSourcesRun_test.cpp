// Capture section texts meeting the real parser and real elements.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Pipeline/CaptureAudioSources.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Pipeline/MessageError.h"
#include "platform/sim/SimPlatform.h"

using namespace ovra::qel;
namespace fs = std::filesystem;

namespace {

// An element with a string property for every outside value a capture text sets, to see what the parser makes of
// the text without the real element.
struct ProbeSrc {
    // The instance holds only its parent. Property values live in the object's data table under
    // the property name, so one pair of handlers serves every property.
    GstElement parent;
};
struct ProbeSrcClass {
    GstElementClass parentClass;
};

// Property ids run from 1 in this order, because GObject reserves id 0. Every name is a readable,
// writable string, so the parser accepts any quoted value for it.
const char* const kProbeProperties[] = {"ndi-name",
                                        "captured-window-name",
                                        "captured-window-id",
                                        "ignored-app-name",
                                        "device",
                                        "device-index",
                                        "persistent-id",
                                        "timeout",
                                        "do-stats",
                                        "framerate",
                                        "show-cursor"};

// Stores a copy of the string under the property name; g_object_set_data_full frees the earlier
// copy with g_free when the property is set again.
void probeSet(GObject* object, guint, const GValue* value, GParamSpec* pspec) {
    g_object_set_data_full(object, pspec->name, g_value_dup_string(value), g_free);
}
// Returns the stored string, or null for a property never set, which stringProperty turns into an
// empty string.
void probeGet(GObject* object, guint, GValue* value, GParamSpec* pspec) {
    g_value_set_string(value, static_cast<const char*>(g_object_get_data(object, pspec->name)));
}
void probeClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = probeSet;
    objectClass->get_property = probeGet;
    guint id = 1;
    for (const char* name : kProbeProperties)
        g_object_class_install_property(objectClass, id++,
                                        g_param_spec_string(name, name, name, nullptr, G_PARAM_READWRITE));
    // Gives the element class the four metadata fields GStreamer asks of every element class.
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "probe", "Source", "test probe", "tests");
}

void registerProbe() {
    // The function-local static registers the GType only once per process, since registering the
    // same type name twice fails and every test that needs the probe calls registerProbe.
    static const GType type = g_type_register_static_simple(GST_TYPE_ELEMENT, "QelTestCaptureProbe",
                                                            sizeof(ProbeSrcClass), probeClassInit, sizeof(ProbeSrc),
                                                            nullptr, GTypeFlags(0));
    // With a null plugin the factory is registered directly, so the parser finds
    // "qeltestcaptureprobe" by name.
    gst_element_register(nullptr, "qeltestcaptureprobe", GST_RANK_NONE, type);
}

// Deleter for ElementPtr; it drops the reference the parser handed back.
struct Unref {
    void operator()(gpointer p) const {
        if (p) gst_object_unref(p);
    }
};
using ElementPtr = std::unique_ptr<GstElement, Unref>;

// With GST_PARSE_FLAG_FATAL_ERRORS, any parse error, such as an unknown factory or property,
// yields an error instead of a partial pipeline. The message goes to *error when asked for, and
// any element built alongside it is released, so callers get either null or a whole element.
ElementPtr parse(const std::string& text, std::string* error = nullptr) {
    GError* err = nullptr;
    GstElement* element = gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
    if (err) {
        if (error) *error = err->message;
        g_error_free(err);
        if (element) gst_object_unref(element);
        return nullptr;
    }
    // A text with a single element yields that element itself rather than a bin, which the
    // GST_IS_BIN check further down relies on.
    return ElementPtr(element);
}

std::string stringProperty(GstElement* element, const char* name) {
    gchar* value = nullptr;
    // g_object_get hands back a copy of the string, which is freed once it has been copied into
    // out.
    g_object_get(element, name, &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

// Lets tests skip when an element is not installed; the reference to the found factory is dropped
// at once.
bool hasFactory(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

// Runs the text until the sink named "sink" has seen `buffers` buffers, an error comes or 10 s pass.
struct RunResult {
    // playing is set only after the pipeline itself reports PLAYING; status holds the qel status
    // cMessageError maps the first error to.
    bool playing = false;
    int buffers = 0;
    std::string error;
    int status = 0;
};

// A parse error returns at once, with error set and playing false. Buffers are counted on the
// element named "sink"; if there is none, the count stays 0.
RunResult run(const std::string& text, int buffers) {
    RunResult result;
    ElementPtr pipeline = parse(text, &result.error);
    if (!pipeline) return result;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
    // Atomic because handoffs arrive on a streaming thread while this thread polls the bus.
    std::atomic<int> count{0};
    if (sink) {
        g_object_set(sink, "signal-handoffs", TRUE, nullptr);
        // The unary plus turns the captureless lambda into a plain function pointer that
        // G_CALLBACK can cast.
        g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                             static_cast<std::atomic<int>*>(data)->fetch_add(1);
                         }),
                         &count);
    }
    GstBus* bus = gst_element_get_bus(pipeline.get());
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop ends at the 10 s deadline, at the first error, or at the break below.
    while (std::chrono::steady_clock::now() < deadline && result.error.empty()) {
        // Waiting at most 20 ms per step keeps the count check below running even when no message
        // arrives; with buffers = 5, the run can end within one step after the fifth handoff.
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_MSECOND,
                                                     GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_STATE_CHANGED));
        if (msg) {
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                cMessageError mapped(msg);
                result.error = mapped.getMessage();
                result.status = mapped.getQelStatus();
            } else if (GST_MESSAGE_SRC(msg) == GST_OBJECT(pipeline.get())) {
                GstState newState;
                gst_message_parse_state_changed(msg, nullptr, &newState, nullptr);
                if (newState == GST_STATE_PLAYING) result.playing = true;
            }
            gst_message_unref(msg);
        }
        // Buffers counted before the pipeline reports PLAYING never end the run on their own.
        if (result.playing && count.load() >= buffers) break;
    }
    // The pipeline is taken to NULL before the ElementPtr drops its last reference on return.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    gst_object_unref(bus);
    result.buffers = count.load();
    if (sink) gst_object_unref(sink);
    return result;
}

class CaptureRun : public ::testing::Test {
protected:
    // The directory name holds the process id and the test name, so separate runs and tests never
    // share files; TearDown removes it with its contents.
    void SetUp() override {
        ovra::sim::reset();
        dir = fs::temp_directory_path() / ("qel-capture-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        ovra::sim::reset();
    }
    // Writes a media file with a pipeline ending in "filesink name=out".
    void make(const std::string& text, const fs::path& path) {
        ElementPtr pipeline = parse(text);
        ASSERT_TRUE(pipeline) << text;
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline.get()), "out");
        g_object_set(out, "location", path.c_str(), nullptr);
        gst_object_unref(out);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline.get());
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
        gst_message_unref(msg);
        gst_object_unref(bus);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        ASSERT_GT(fs::file_size(path), 1000u);
    }
    fs::path dir;
};

// Each value holds something the parser treats specially: a link to a filesink, a closing quote, a
// tab and a newline, a trailing backslash, quotes, blanks with parentheses, or an equals sign
// followed by another property.
const char* const kHostile[] = {
    "a ! filesink location=/tmp/qel-hostile",
    "x\" ! fakesink name=evil \"",
    "tab\there, new\nline",
    "back\\slash\\",
    "\"already quoted\"",
    "STUDIO-PC (Camera 1)",
    "it's = name=other",
};

}  // namespace

TEST_F(CaptureRun, OutsideValuesStayOnePropertyValue) {
    registerProbe();
    // Each value is copied into a std::string, the type the source constructors and the path
    // building below take.
    for (const std::string value : kHostile) {
        struct Case {
            std::string text;
            const char* property;
        } cases[] = {
            {cCaptureVideoNdiSrc(value).buildCapturePlugin(), "ndi-name"},
            {cCaptureAudioNdiSrc(value).buildCapturePlugin(), "ndi-name"},
            {cCaptureVideoDeviceSrc(value).buildCapturePlugin(), "device-index"},
            {cCaptureVideoBlackMagicSrc(value).buildCapturePlugin(), "persistent-id"},
            {cCaptureAudioBlackmagicSrc(value).buildCapturePlugin(), "persistent-id"},
            {cCaptureAudioDeviceSrc(value).buildCapturePlugin(), "device"},
            {cCaptureVideoWindowCaptureSCKSrc(value).buildCapturePlugin(), "captured-window-name"},
            {cCaptureAudioWindowSrc(true, value).buildCapturePlugin(), "captured-window-name"},
            {cCaptureAudioWindowSrc(false, value).buildCapturePlugin(), "captured-window-id"},
            {[&] {
                 cCaptureAudioLoopbackSrc src;
                 src.excludeApp(value);
                 return src.buildCapturePlugin();
             }(),
             "ignored-app-name"},
        };
        for (const auto& c : cases) {
            // The probe stands where the capture element is; everything after the factory name is the real text.
            const std::string text = "qeltestcaptureprobe" + c.text.substr(c.text.find(' '));
            std::string error;
            ElementPtr element = parse(text, &error);
            ASSERT_TRUE(element) << text << ": " << error;
            // One element came out of the text, not a bin holding others.
            EXPECT_FALSE(GST_IS_BIN(element.get())) << text;
            // The property must read back exactly equal to the value, with quotes, backslashes and
            // whitespace intact.
            EXPECT_EQ(stringProperty(element.get(), c.property), value) << text;
        }

        // The file chains, with the real elements.
        const std::string wav = "/tmp/" + value + ".wav";
        cCaptureAudioFileSrc wavSrc(wav, AUDIO_INPUT_WAV);
        ElementPtr wavChain = parse(wavSrc.buildCapturePlugin());
        ASSERT_TRUE(wavChain) << wavSrc.buildCapturePlugin();
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(wavChain.get())), 2);
        const std::string mp4 = "/tmp/" + value + ".mp4";
        cCaptureAudioFileSrc mp4Src(mp4, AUDIO_INPUT_MP4);
        ElementPtr mp4Chain = parse(mp4Src.buildCapturePlugin());
        ASSERT_TRUE(mp4Chain) << mp4Src.buildCapturePlugin();
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(mp4Chain.get())), 2);
        // filesrc0 is the name the parser gives the first filesrc; if it is named otherwise, the
        // first source element of the bin is taken instead.
        GstElement* filesrc = gst_bin_get_by_name(GST_BIN(mp4Chain.get()), "filesrc0");
        if (!filesrc) {
            GstIterator* it = gst_bin_iterate_sources(GST_BIN(mp4Chain.get()));
            GValue item = G_VALUE_INIT;
            if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) filesrc = GST_ELEMENT(g_value_dup_object(&item));
            g_value_unset(&item);
            gst_iterator_free(it);
        }
        ASSERT_NE(filesrc, nullptr);
        // filesrc takes its location as is, so the path read back must equal the one given,
        // percent signs included.
        EXPECT_EQ(stringProperty(filesrc, "location"), mp4);
        gst_object_unref(filesrc);
    }
    // One value names this path in a filesink link; since the file is absent, no text ever created
    // such an element.
    EXPECT_FALSE(fs::exists("/tmp/qel-hostile"));
}

TEST_F(CaptureRun, TestPatternReachesPlaying) {
    cCaptureVideoTestSrc src;
    src.setVerticalFlip(true);
    // The vertically flipped test pattern must reach PLAYING and deliver five buffers within the
    // 10 s limit.
    const auto result = run(src.build() + " ! fakesink name=sink", 5);
    EXPECT_TRUE(result.playing) << result.error;
    EXPECT_GE(result.buffers, 5);
}

TEST_F(CaptureRun, TickSourceReachesPlaying) {
    cCaptureAudioTestSrc src;
    const auto result = run(src.build() + " ! audioconvert ! fakesink name=sink", 5);
    EXPECT_TRUE(result.playing) << result.error;
    EXPECT_GE(result.buffers, 5);
}

TEST_F(CaptureRun, WavFileReachesPlaying) {
    // A name the pattern reader and the parser would both misread if written as it stands.
    const fs::path wav = dir / "take 100%s \"one\".wav";
    // Writes 20 buffers of stereo 44100 Hz WAV under the awkward name, so the source must escape
    // the path for both readers.
    make("audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! wavenc ! filesink name=out", wav);
    cCaptureAudioFileSrc src(wav.string(), AUDIO_INPUT_AUTO);
    const std::string section = src.build();
    ASSERT_FALSE(section.empty());
    // The capture section is followed by conversion and resampling before the counting sink, and
    // must play with no error.
    const auto result = run(section + " ! audioconvert ! audioresample ! fakesink name=sink", 10);
    EXPECT_TRUE(result.playing) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_GE(result.buffers, 10);
}

TEST_F(CaptureRun, Mp4FileReachesPlaying) {
    // Video and sound in one file: only the sound may reach the audio chain.
    const fs::path mp4 = dir / "clip (1).mp4";
    make(
        "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 ! x264enc ! h264parse ! "
        "mp4mux name=mux ! filesink name=out "
        "audiotestsrc num-buffers=30 ! audioconvert ! avenc_aac ! aacparse ! mux.",
        mp4);
    cCaptureAudioFileSrc src(mp4.string(), AUDIO_INPUT_AUTO);
    // Five buffers from the file's sound, with no error, show that the video stream does not
    // disturb the audio chain.
    const auto result = run(src.build() + " ! audioconvert ! audioresample ! fakesink name=sink", 5);
    EXPECT_TRUE(result.playing) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_GE(result.buffers, 5);
}

// Both texts must parse with the real DeckLink elements; without a card, the change to PLAYING
// fails at once and set_state returns the failure.
TEST_F(CaptureRun, DeckLinkTextParsesAndFailsWithoutACard) {
    if (!hasFactory("decklinkvideosrc")) GTEST_SKIP() << "no decklink plug-in";
    cCaptureVideoBlackMagicSrc video("1");
    ElementPtr pipeline = parse(video.build() + " ! fakesink");
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    cCaptureAudioBlackmagicSrc audio("1");
    ElementPtr audioPipeline = parse(audio.build() + " ! fakesink");
    ASSERT_TRUE(audioPipeline);
    EXPECT_EQ(gst_element_set_state(audioPipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    gst_element_set_state(audioPipeline.get(), GST_STATE_NULL);
}

TEST_F(CaptureRun, CameraReachesPlaying) {
    if (!hasFactory("avfvideosrc")) GTEST_SKIP() << "avfvideosrc not registered";
    cCaptureVideoDeviceSrc src("0");
    const auto result = run(src.build() + " ! fakesink name=sink", 5);
    EXPECT_TRUE(result.playing) << result.error;
    EXPECT_GE(result.buffers, 5);
}

// Device 60 must report two channels and play; an id the platform does not know must fail before
// PLAYING and map to qel status 205.
TEST_F(CaptureRun, UnknownAudioDeviceGives205) {
    if (!hasFactory("osxaudiosrc")) GTEST_SKIP() << "osxaudiosrc not registered";
    cCaptureAudioDeviceSrc known("60");
    EXPECT_EQ(known.getNbChannels(), 2u);
    const auto ok = run(known.build() + " ! audioconvert ! fakesink name=sink", 5);
    EXPECT_TRUE(ok.playing) << ok.error;

    cCaptureAudioDeviceSrc unknown("4242");
    const auto result = run(unknown.build() + " ! audioconvert ! fakesink name=sink", 1);
    EXPECT_FALSE(result.playing);
    EXPECT_EQ(result.status, 205) << result.error;
}

// The engine's own capture elements and the platform's stand-ins take the texts as written.
TEST_F(CaptureRun, CaptureElementsTakeTheTexts) {
    struct Case {
        const char* factory;
        std::string section;
        const char* element;
        const char* property;
        // Read back either as a string or through gst_value_serialize, so non-string properties
        // are compared in text form.
        std::string expected;  // the property's value in the framework's text form
    };
    // A window name holding quotes and a link must come back from the real element as one whole
    // value.
    auto windowVideo = [] {
        cCaptureVideoWindowCaptureSCKSrc src(std::string("say \"hi\" ! fakesink"));
        src.setPixelFormat("422-10");
        src.setHighDynamicRange(true);
        return src.build();
    };
    // Monitor 2 at 60000/1001 frames per second; both values are read back as text below.
    auto display = [] {
        cCaptureVideoDesktopSrc src;
        src.setMonitorId(2);
        src.setFramerate(60000, 1001);
        src.setPixelFormat("444");
        return src.build();
    };
    auto loopback = [] {
        cCaptureAudioLoopbackSrc src;
        // The excluded app name holds a filesink link, so its absence as a file is checked once
        // the cases have run.
        src.excludeApp("Music ! filesink location=/tmp/qel-hostile");
        return src.build();
    };
    auto ndiVideo = [] {
        cCaptureVideoNdiSrc src("STUDIO-PC (Camera 1)");
        src.setPixelFormat("422-16");
        return src.build();
    };
    const Case cases[] = {
        {"qelsckvideosrc", windowVideo(), "video-capture-element", "captured-window-name", "say \"hi\" ! fakesink"},
        {"qelsckvideosrc", display(), "video-capture-element", "captured-display-id", "2"},
        {"qelsckvideosrc", display(), "video-capture-element", "framerate", "60000/1001"},
        {"qelsckaudiosrc", loopback(), "audio-capture-element", "ignored-app-name",
         "Music ! filesink location=/tmp/qel-hostile"},
        {"qelsckaudiosrc", cCaptureAudioWindowSrc(false, "4711").build(), "audio-capture-element", "captured-window-id",
         "4711"},
        {"doxndivideosrc", ndiVideo(), "video-capture-element", "ndi-name", "STUDIO-PC (Camera 1)"},
        {"doxndiaudiosrc", cCaptureAudioNdiSrc("STUDIO-PC (Camera 1)").build(), "audio-capture-element", "ndi-name",
         "STUDIO-PC (Camera 1)"},
        {"avfvideosrc", cCaptureVideoDeviceSrc("0").build(), "video-capture-element", "device-index", "0"},
        {"osxaudiosrc", cCaptureAudioDeviceSrc("60").build(), "audio-capture-element", "device", "60"},
    };
    int checked = 0;
    for (const auto& c : cases) {
        // Missing factories are skipped; checked counts the cases that ran, so the test reports as
        // skipped instead of passing when none could run.
        if (!hasFactory(c.factory)) continue;
        std::string error;
        ElementPtr pipeline = parse(c.section + " ! fakesink", &error);
        ASSERT_TRUE(pipeline) << c.section << ": " << error;
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), c.element);
        ASSERT_NE(element, nullptr) << c.section;
        // The GValue is set up with the property's own type; strings are compared directly, while
        // other types are serialized, giving for example "2" for the display id and "60000/1001"
        // for the framerate.
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), c.property);
        ASSERT_NE(spec, nullptr) << c.factory << " has no " << c.property;
        GValue value = G_VALUE_INIT;
        g_value_init(&value, spec->value_type);
        g_object_get_property(G_OBJECT(element), c.property, &value);
        std::string text;
        if (G_VALUE_HOLDS_STRING(&value)) {
            text = g_value_get_string(&value) ? g_value_get_string(&value) : "";
        } else {
            gchar* serialized = gst_value_serialize(&value);
            text = serialized ? serialized : "";
            g_free(serialized);
        }
        EXPECT_EQ(text, c.expected) << c.section;
        g_value_unset(&value);
        gst_object_unref(element);
        ++checked;
    }
    EXPECT_FALSE(fs::exists("/tmp/qel-hostile"));
    if (checked == 0) GTEST_SKIP() << "none of the capture elements is registered";
}

// A real sender name (blank and parentheses) reaches the NDI receivers as one value and they play it.
TEST_F(CaptureRun, NdiSenderByItsRealName) {
    // Both NDI receivers must be present; each must take the name with its blank and parentheses
    // as one value, reach PLAYING and deliver three buffers.
    if (!hasFactory("doxndivideosrc") || !hasFactory("doxndiaudiosrc")) GTEST_SKIP() << "NDI receivers not registered";
    cCaptureVideoNdiSrc video("STUDIO-PC (Camera 1)");
    const auto videoRun = run(video.build() + " ! fakesink name=sink", 3);
    EXPECT_TRUE(videoRun.playing) << videoRun.error;
    EXPECT_GE(videoRun.buffers, 3);

    cCaptureAudioNdiSrc audio("STUDIO-PC (Camera 1)");
    const auto audioRun = run(audio.build() + " ! audioconvert ! fakesink name=sink", 3);
    EXPECT_TRUE(audioRun.playing) << audioRun.error;
    EXPECT_GE(audioRun.buffers, 3);
}

// Display, window and sound capture through the screen-capture elements, with the model's displays and windows.
TEST_F(CaptureRun, ScreenCaptureSourcesPlay) {
    // The display case also turns on the mouse cursor; the window is chosen by its title and the
    // application sound by the window id 102, with the system sound leaving out Music.
    if (!hasFactory("qelsckvideosrc") || !hasFactory("qelsckaudiosrc")) GTEST_SKIP() << "screen capture not registered";
    cCaptureVideoDesktopSrc display;
    display.setMonitorId(2);
    display.setCaptureMouseCursor(true);
    cCaptureVideoWindowCaptureSCKSrc window(std::string("Quarterly review"));
    cCaptureAudioLoopbackSrc loopback;
    loopback.excludeApp("Music");
    cCaptureAudioWindowSrc appAudio(false, "102");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"display", display.build() + " ! fakesink name=sink"},
        {"window", window.build() + " ! fakesink name=sink"},
        {"system sound", loopback.build() + " ! audioconvert ! fakesink name=sink"},
        {"application sound", appAudio.build() + " ! audioconvert ! fakesink name=sink"},
    };
    // Each case runs on its own pipeline and must reach PLAYING and deliver three buffers; the
    // case name labels any failure.
    for (const auto& c : cases) {
        const auto result = run(c.text, 3);
        EXPECT_TRUE(result.playing) << c.what << ": " << result.error;
        EXPECT_GE(result.buffers, 3) << c.what;
    }
}
