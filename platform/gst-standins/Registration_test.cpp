// The stand-ins after start-up: found by name, registered once, failing with the texts the error mapping reads.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "library/Pipeline/MessageError.h"
#include "library/Startup.h"
#include "testsupport/Sanitized.h"

namespace {

// Deleter that lets ElementPtr drop its reference with gst_object_unref when it goes out of scope.
struct GstUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

// gst_parse_launch can return a pipeline and still set an error for recoverable problems, such as
// an unknown property. An error records a non-fatal test failure, and the pipeline, possibly null,
// is returned either way so callers can assert on it.
ElementPtr parse(const std::string& text) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    if (error) {
        ADD_FAILURE() << text << ": " << error->message;
        g_clear_error(&error);
    }
    return ElementPtr(pipeline);
}

// Starts the pipeline and returns the status the first error maps to (0 when it reached PLAYING).
int startAndMap(GstElement* pipeline) {
    // An ASYNC result is resolved by waiting up to 5 seconds for the change to finish; a timeout
    // still yields ASYNC, which leaves the status at 0.
    GstStateChangeReturn r = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (r == GST_STATE_CHANGE_ASYNC) r = gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    int status = 0;
    if (r == GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(pipeline);
        // Pops without waiting, because an error posted during a failed change is already on the
        // bus. If no error message is present, the status is -1.
        GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        status = msg ? ovra::qel::cMessageError(msg).getQelStatus() : -1;
        if (msg) gst_message_unref(msg);
        gst_object_unref(bus);
    }
    // The pipeline is always returned to NULL, so each case starts from scratch.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return status;
}

TEST(StandinRegistration, EveryElementTheEngineNamesIsFound) {
    qel_gst_init_static_plugins();  // a second call changes nothing
    for (const char* name :
         {"rtmp2sink", "srtsink", "rtspclientsink", "openh264enc", "fdkaacenc", "vtenc_h264", "vtenc_h264_hw",
          "vtenc_h265", "vtenc_h265_hw", "avfvideosrc", "osxaudiosrc", "osxvideosink"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        EXPECT_NE(factory, nullptr) << name;
        if (factory) gst_object_unref(factory);
    }
    for (const char* name : {"avfdeviceprovider", "osxaudiodeviceprovider"}) {
        GstDeviceProviderFactory* factory = gst_device_provider_factory_find(name);
        ASSERT_NE(factory, nullptr) << name;
        EXPECT_GT(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), static_cast<guint>(GST_RANK_NONE));
        gst_object_unref(factory);
    }
}

// Only looks each plug-in name up in the registry; no element from these plug-ins is created.
TEST(StandinRegistration, EveryPluginOfTheStartUpTableIsInTheRegistry) {
    for (const char* name : {"coreelements",
                             "app",
                             "audioconvert",
                             "audiomixer",
                             "audiorate",
                             "audioresample",
                             "audiotestsrc",
                             "playback",
                             "typefindfunctions",
                             "videoconvertscale",
                             "videorate",
                             "videotestsrc",
                             "volume",
                             "opus",
                             "audiofx",
                             "audioparsers",
                             "wavparse",
                             "multifile",
                             "deinterlace",
                             "isomp4",
                             "rtp",
                             "rtpmanager",
                             "udp",
                             "rtpmanagerbad",
                             "videoparsersbad",
                             "openh264",
                             "rtspclientsink",
                             "flv",
                             "rtmp2",
                             "fdkaac",
                             "autodetect",
                             "jpeg",
                             "srt",
                             "mpegtsmux",
                             "videofilter",
                             "qelvideoscale",
                             "doxndivideosrc",
                             "doxndiaudiosrc",
                             "applemedia",
                             "osxaudio",
                             "osxvideo",
                             "qelsckaudio",
                             "qelsckvideo",
                             "decklink"}) {
        GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
        EXPECT_NE(plugin, nullptr) << name;
        if (plugin) gst_object_unref(plugin);
    }
}

TEST(StandinRegistration, StandInsAreStaticAtRankNoneAndMadeUnderTheirFactoryName) {
    for (const char* name : {"vtenc_h264", "vtenc_h264_hw", "vtenc_h265", "vtenc_h265_hw", "avfvideosrc", "osxaudiosrc",
                             "osxvideosink", "fdkaacenc"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        ASSERT_NE(factory, nullptr) << name;
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), static_cast<guint>(GST_RANK_NONE));
        GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
        ASSERT_NE(plugin, nullptr);
        // Linked in, not loaded from the module folder the tests also see.
        EXPECT_EQ(gst_plugin_get_filename(plugin), nullptr) << name;
        gst_object_unref(plugin);
        ElementPtr element(gst_element_factory_create(factory, nullptr));
        ASSERT_TRUE(element) << name;
        EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(element.get())), name);
        gst_object_unref(factory);
    }
}

TEST(StandinRegistration, TheSectionPropertiesParseAndOthersAreRefused) {
    const char* texts[] = {
        "avfvideosrc do-stats=true device-index=0 ! fakesink",
        "avfvideosrc do-stats=true device-index=1 capture-screen=true capture-screen-mouse-clicks=false "
        "capture-screen-cursor=false ! fakesink",
        "osxaudiosrc device=60 ! fakesink",
        "videotestsrc ! vtenc_h264_hw max-keyframe-interval=30 bitrate=5000 realtime=true "
        "allow-frame-reordering=false name=video-encoding-element ! h264parse config-interval=-1 ! fakesink",
        "videotestsrc ! vtenc_h265 max-keyframe-interval=30 bitrate=5000 realtime=true allow-frame-reordering=false "
        "name=video-encoding-element ! video/x-h265,profile=main-422-10 ! h265parse config-interval=-1 ! fakesink",
        "audiotestsrc ! audio/x-raw, format=S16LE, channels=2 ! fdkaacenc bitrate=128000 ! fakesink",
        "videotestsrc ! osxvideosink sync=false name=streaming-out-element",
    };
    for (const char* text : texts) EXPECT_TRUE(parse(text)) << text;

    for (const char* bad : {"osxaudiosrc num-buffers=1 ! fakesink", "avfvideosrc pattern=ball ! fakesink",
                            "videotestsrc ! vtenc_h264 key-int-max=30 ! fakesink"}) {
        GError* error = nullptr;
        // A pipeline may come back alongside the error, so it is released separately.
        GstElement* pipeline = gst_parse_launch(bad, &error);
        EXPECT_NE(error, nullptr) << bad;
        g_clear_error(&error);
        if (pipeline) gst_object_unref(pipeline);
    }
}

// Each case names a device id or index that yields no usable capture device, including the
// negative id that wraps when cast. The expected value is whatever the error mapping returns for
// the error posted while starting.
TEST(StandinRegistration, CaptureDeviceErrorsMapToTheirStatus) {
    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"osxaudiosrc device=4242 name=audio-capture-element ! fakesink", 205},
        // An output-only device is no input device either.
        {"osxaudiosrc device=51 name=audio-capture-element ! fakesink", 205},
        {"osxaudiosrc device=-5 name=audio-capture-element ! fakesink", 205},
        {"avfvideosrc do-stats=true device-index=7 name=video-capture-element ! fakesink", 210},
        {"avfvideosrc device-index=2 capture-screen=true name=video-capture-element ! fakesink", 210},
    };
    for (const auto& c : cases) {
        ElementPtr pipeline = parse(c.text);
        ASSERT_TRUE(pipeline);
        EXPECT_EQ(startAndMap(pipeline.get()), c.status) << c.text;
    }
}

TEST(StandinRegistration, AnInnerElementsErrorIsPostedUnderTheStandInsName) {
    // Odd caps the inner converter cannot meet make the inner elements fail; the error must name the stand-in.
    ElementPtr pipeline = parse(
        "osxaudiosrc device=60 name=audio-capture-element ! audio/x-raw,format=S16LE ! "
        "fakesink");
    ASSERT_TRUE(pipeline);
    // The error comes from caps negotiation failing between F32LE and the S16LE filter once data
    // flows, so the bus is waited on for up to 5 seconds rather than checked at once.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_ERROR);
    ASSERT_NE(msg, nullptr);
    // The message source must be the bin itself, not the inner element where the failure starts.
    EXPECT_STREQ(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), "audio-capture-element");
    GError* error = nullptr;
    gst_message_parse_error(msg, &error, nullptr);
    EXPECT_EQ(error->domain, GST_STREAM_ERROR);
    g_clear_error(&error);
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

TEST(StandinRegistration, GstToolsShowAndRunTheStandInsFromTheModuleFolder) {
    QEL_SKIP_WHERE_TOOLS_CANNOT_LOAD_OUR_MODULES();
    const char* dir = g_getenv("GST_PLUGIN_PATH");
    ASSERT_NE(dir, nullptr);
    // The tools see what the tests see: the same plug-in path and registry.
    gchar** env = g_environ_setenv(g_get_environ(), "GST_DEBUG", "0", TRUE);
    const struct {
        const char* argument;  // an element or a plug-in
        const char* shows;
    } cases[] = {
        {"vtenc_h264", "max-keyframe-interval"},
        {"vtenc_h264_hw", "allow-frame-reordering"},
        {"vtenc_h265", "realtime"},
        {"vtenc_h265_hw", "bitrate"},
        {"avfvideosrc", "capture-screen-mouse-clicks"},
        {"osxaudiosrc", "device"},
        {"osxvideosink", "sync"},
        {"fdkaacenc", "bitrate"},
        {"applemedia", "avfdeviceprovider"},
        {"osxaudio", "osxaudiodeviceprovider"},
    };
    // gst-inspect-1.0 prints a Filename line for a plug-in loaded from a file. Finding the plug-in
    // path in that output shows the module copy was used rather than the linked-in one, and
    // c.shows must also appear in the output.
    for (const auto& c : cases) {
        const char* element = c.argument;
        gchar* argv[] = {g_strdup("gst-inspect-1.0"), g_strdup(element), nullptr};
        gchar* out = nullptr;
        gint status = -1;
        GError* error = nullptr;
        // G_SPAWN_SEARCH_PATH finds the tool on PATH; only stdout is captured here.
        const bool ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                                      &error);
        // The loop also reaches the terminating null, which g_free ignores.
        for (gchar* a : argv) g_free(a);
        ASSERT_TRUE(ran) << (error ? error->message : "");
        EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << element;
        const std::string text = out ? out : "";
        g_free(out);
        EXPECT_NE(text.find(std::string("Filename") + " "), std::string::npos) << text;
        EXPECT_NE(text.find(dir), std::string::npos) << element << ": " << text;
        EXPECT_NE(text.find(c.shows), std::string::npos) << element << ": " << text;
    }

    // And gst-launch-1.0 runs them from there, errors included.
    const struct {
        const char* pipeline;
        // This flag is compared with the exit status. The osxvideosink run with num-buffers is
        // expected to fail because that sink exposes only sync.
        bool succeeds;
        const char* says;
    } runs[] = {
        {"videotestsrc num-buffers=10 ! vtenc_h265 max-keyframe-interval=5 bitrate=500 realtime=true "
         "allow-frame-reordering=false ! h265parse config-interval=-1 ! fakesink",
         true, ""},
        {"audiotestsrc num-buffers=20 ! audio/x-raw,format=S16LE,channels=2 ! fdkaacenc bitrate=96000 ! fakesink", true,
         ""},
        {"osxaudiosrc device=60 ! fakesink num-buffers=5", true, ""},
        {"avfvideosrc device-index=0 ! osxvideosink sync=false num-buffers=3", false, "no property"},
        {"avfvideosrc device-index=0 ! fakesink num-buffers=3", true, ""},
        {"osxaudiosrc device=4242 name=audio-capture-element ! fakesink", false, "CoreAudio device not found"},
    };
    // Each run uses -q and captures stderr to match the expected text. An empty expected text is
    // always found, so those runs are judged by exit status alone.
    for (const auto& r : runs) {
        // One argument per word, as a shell gives them.
        gchar** argv = nullptr;
        // g_shell_parse_argv splits the line into one argument per word, as a shell does; an
        // unparsable line ends the test.
        ASSERT_TRUE(
            g_shell_parse_argv((std::string("gst-launch-1.0 -q ") + r.pipeline).c_str(), nullptr, &argv, nullptr));
        gchar* err = nullptr;
        gint status = -1;
        const bool ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err, &status,
                                      nullptr);
        g_strfreev(argv);
        ASSERT_TRUE(ran);
        const std::string errors = err ? err : "";
        g_free(err);
        EXPECT_EQ(g_spawn_check_wait_status(status, nullptr), r.succeeds) << r.pipeline << ": " << errors;
        EXPECT_NE(errors.find(r.says), std::string::npos) << r.pipeline << ": " << errors;
    }
    g_strfreev(env);
}

}  // namespace
