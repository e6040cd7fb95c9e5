/*
 * Tests the qelvideoscale element in real pipelines and also calls gst_qelvideoscale_fit directly.
 * scaleOnce builds a pipeline of videotestsrc, a caps filter, qelvideoscale and appsink, pulls one
 * frame and reads the negotiated caps. It can also hand back the element's inner scaler with an
 * extra reference. The size tests compare those caps, or the fit function's output, against tables
 * of expected sides. The other tests inspect the property specs and the plugin's registration,
 * including loading it as a module in a separate gst-inspect-1.0 process.
 */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gstqelvideoscale.h"
#include "testsupport/Sanitized.h"

// Descriptor of the statically linked plugin, whose fields are compared with the running GStreamer
// version.
extern "C" const GstPluginDesc* gst_plugin_qelvideoscale_get_desc(void);

namespace {

// Fields stay at zero or empty when the caps lack them or no sample arrives, so a failed run shows
// up as mismatched numbers.
struct Size {
    int width = 0, height = 0;
    int parN = 0, parD = 0;
    std::string format;
};

// Runs one frame of W x H through the bin and returns the caps that reached the sink.
Size scaleOnce(const std::string& inputCaps, const std::string& properties, GstElement** keepInner = nullptr) {
    // properties is pasted as written after the element name, so it must be space-separated
    // key=value pairs that qelvideoscale accepts.
    const std::string text = "videotestsrc num-buffers=1 ! " + inputCaps + " ! qelvideoscale name=scale " + properties +
                             " ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    // gst_parse_launch can return a pipeline together with an error, so the error is reported and
    // freed but a non-null pipeline is still used.
    EXPECT_EQ(error, nullptr) << text << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    Size out;
    if (!pipeline) return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Waits up to ten seconds for the single buffer; on timeout the sample is null, the
    // expectation fails and out keeps its zeros.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    EXPECT_NE(sample, nullptr) << text;
    if (sample) {
        GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(s, "width", &out.width);
        gst_structure_get_int(s, "height", &out.height);
        gst_structure_get_fraction(s, "pixel-aspect-ratio", &out.parN, &out.parD);
        if (const char* f = gst_structure_get_string(s, "format")) out.format = f;
        gst_sample_unref(sample);
    }
    // The inner scaler is read straight from the instance struct and given its own reference
    // before the pipeline is torn down, so it stays valid after the bin is released; the caller
    // owns that reference and must unref it.
    if (keepInner) {
        GstElement* scale = gst_bin_get_by_name(GST_BIN(pipeline), "scale");
        *keepInner = GST_QEL_VIDEO_SCALE(scale)->scaler;
        gst_object_ref(*keepInner);
        gst_object_unref(scale);
    }
    // The pipeline is set to NULL before the references from gst_bin_get_by_name and
    // gst_parse_launch are dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

}  // namespace

// Each row is input size, maximum (0 leaves that side unbounded), expected output. For 1920x1200
// into 1920x1080 height is the tighter limit, factor 0.9, giving 1728x1080. For 4096x2160 into
// 1920x1080 width limits, factor 0.46875, so height 1012.5 is expected as 1012. 1280x720 is not
// enlarged to fill 1920x1080, 1281x721 with no limits keeps its odd sides, and 1281 as a width
// limit gives 1280.
TEST(QelVideoScale, FitsIntoTheMaximumKeepingProportionsWithEvenSides) {
    struct Case {
        int w, h, maxW, maxH, outW, outH;
    } cases[] = {
        {3840, 2160, 1920, 1080, 1920, 1080}, {1920, 1200, 1920, 1080, 1728, 1080},
        {1080, 1920, 1920, 1080, 608, 1080},  {4096, 2160, 1920, 1080, 1920, 1012},
        {1920, 1080, 1281, 0, 1280, 720},     {1280, 720, 1920, 1080, 1280, 720},
        {1920, 1080, 1920, 0, 1920, 1080},    {1281, 721, 0, 0, 1281, 721},
        {4096, 2160, 3840, 2160, 3840, 2024}, {1001, 563, 1000, 0, 1000, 562},
    };
    for (const auto& c : cases) {
        const std::string caps = "video/x-raw,format=I420,width=" + std::to_string(c.w) +
                                 ",height=" + std::to_string(c.h);
        const Size out = scaleOnce(caps,
                                   "max-width=" + std::to_string(c.maxW) + " max-height=" + std::to_string(c.maxH));
        EXPECT_EQ(out.width, c.outW) << c.w << "x" << c.h << " into " << c.maxW << "x" << c.maxH;
        EXPECT_EQ(out.height, c.outH) << c.w << "x" << c.h << " into " << c.maxW << "x" << c.maxH;
        // Scaling must not change the pixel format that the caps filter fixed.
        EXPECT_EQ(out.format, "I420");
    }
}

// Calls the fit function directly, without a pipeline. 10000x1 into width 100 would give a height
// of 0.01, which is expected as 2. 3x3 into 1x1 gives 2x2, so the floor of two overrides the
// limit. 99999 is the largest maximum the property allows, and it leaves the size unchanged.
TEST(QelVideoScale, ComputedSidesAreNeverBelowTwo) {
    struct Case {
        int w, h, maxW, maxH, outW, outH;
    } cases[] = {
        {10000, 1, 100, 0, 100, 2},
        {3, 3, 1, 1, 2, 2},
        {64, 64, 0, 0, 64, 64},
        {99999, 99999, 99999, 99999, 99999, 99999},
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        gst_qelvideoscale_fit(c.w, c.h, c.maxW, c.maxH, &w, &h);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
    }
}

// The input pixel-aspect-ratio 4/3 must pass through unchanged while only the sides shrink:
// 1920x1080 limited to width 960 becomes 960x540. The inner scaler must then carry n-threads and
// method as set on the outer element, with add-borders off.
TEST(QelVideoScale, KeepsPixelAspectRatioAndHandsSettingsToTheScaler) {
    GstElement* scaler = nullptr;
    const Size out = scaleOnce("video/x-raw,format=I420,width=1920,height=1080,pixel-aspect-ratio=4/3",
                               "max-width=960 max-height=0 n-threads=3 method=lanczos", &scaler);
    EXPECT_EQ(out.width, 960);
    EXPECT_EQ(out.height, 540);
    EXPECT_EQ(out.parN, 4);
    EXPECT_EQ(out.parD, 3);
    ASSERT_NE(scaler, nullptr);
    guint threads = 0;
    gint method = -1;
    gboolean borders = TRUE;
    g_object_get(scaler, "n-threads", &threads, "method", &method, "add-borders", &borders, nullptr);
    EXPECT_EQ(threads, 3u);
    // method is read into a plain gint, so this compares the enum's numeric value.
    EXPECT_EQ(method, 3);
    EXPECT_FALSE(borders);
    gst_object_unref(scaler);
}

// The four properties can be set but not read back, which is why the test above reads the inner
// scaler instead. max-width tops out at 99999, method uses the element's own enum type with ten
// values and default 1, and n-threads is a construct property defaulting to 1.
TEST(QelVideoScale, PropertiesAreWriteOnly) {
    GstElement* scale = gst_element_factory_make("qelvideoscale", nullptr);
    ASSERT_NE(scale, nullptr);
    for (const char* name : {"max-width", "max-height", "method", "n-threads"}) {
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(scale), name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_TRUE(spec->flags & G_PARAM_WRITABLE) << name;
        EXPECT_FALSE(spec->flags & G_PARAM_READABLE) << name;
    }
    GParamSpec* maxWidth = g_object_class_find_property(G_OBJECT_GET_CLASS(scale), "max-width");
    EXPECT_EQ(G_PARAM_SPEC_INT(maxWidth)->maximum, 99999);
    GParamSpec* method = g_object_class_find_property(G_OBJECT_GET_CLASS(scale), "method");
    EXPECT_STREQ(g_type_name(method->value_type), "GstQelVideoScaleMethod");
    EXPECT_EQ(G_PARAM_SPEC_ENUM(method)->enum_class->n_values, 10u);
    EXPECT_EQ(G_PARAM_SPEC_ENUM(method)->default_value, 1);
    GParamSpec* threads = g_object_class_find_property(G_OBJECT_GET_CLASS(scale), "n-threads");
    EXPECT_TRUE(threads->flags & G_PARAM_CONSTRUCT);
    EXPECT_EQ(G_PARAM_SPEC_UINT(threads)->default_value, 1u);
    gst_object_unref(scale);
}

// The descriptor's major and minor version must match the GStreamer the test runs against. Rank
// NONE means the factory exists but is never picked automatically.
TEST(QelVideoScale, RegisteredStaticallyAndLoadableAsModule) {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    const GstPluginDesc* desc = gst_plugin_qelvideoscale_get_desc();
    EXPECT_EQ(desc->major_version, static_cast<gint>(major));
    EXPECT_EQ(desc->minor_version, static_cast<gint>(minor));
    EXPECT_STREQ(desc->name, "qelvideoscale");
    EXPECT_STREQ(desc->description, "Resizes video and keep aspect ratio");

    GstElementFactory* factory = gst_element_factory_find("qelvideoscale");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), static_cast<guint>(GST_RANK_NONE));
    gst_object_unref(factory);

    // The module is inspected in its own process: this one already holds the statically registered type.
    QEL_SKIP_WHERE_TOOLS_CANNOT_LOAD_OUR_MODULES();
    // QEL_BINARY_DIR in the environment overrides the build-time directory that holds the
    // gst-plugins folder.
    const char* binaryDir = std::getenv("QEL_BINARY_DIR");
    if (!binaryDir) binaryDir = QEL_BINARY_DIR_BUILD;
    // A fresh registry file in a temporary folder makes gst-inspect-1.0 scan GST_PLUGIN_PATH
    // rather than reuse a cached registry.
    gchar* tmp = g_dir_make_tmp("qelvideoscale-XXXXXX", nullptr);
    ASSERT_NE(tmp, nullptr);
    const std::string registry = std::string(tmp) + "/registry.bin";
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "GST_PLUGIN_PATH", (std::string(binaryDir) + "/gst-plugins").c_str(), TRUE);
    env = g_environ_setenv(env, "GST_REGISTRY", registry.c_str(), TRUE);
    const gchar* argv[] = {"gst-inspect-1.0", "qelvideoscale", nullptr};
    gchar* out = nullptr;
    gint status = -1;
    // G_SPAWN_SEARCH_PATH finds gst-inspect-1.0 on PATH; only standard output is captured.
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    const std::string inspected = out ? out : "";
    // g_spawn_check_wait_status returns false on a non-zero exit, and the captured output is
    // attached to the failure.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << inspected;
    EXPECT_NE(inspected.find("Resizes video and keep aspect ratio"), std::string::npos) << inspected;
    // Finding the library file name shows the element was loaded from the built module.
    EXPECT_NE(inspected.find("libgstqelvideoscale.so"), std::string::npos) << inspected;
    EXPECT_NE(inspected.find("GstQelVideoScale"), std::string::npos) << inspected;
    g_free(out);
    g_strfreev(env);
    // The registry file is removed before its folder, because g_rmdir only removes empty
    // directories.
    g_remove(registry.c_str());
    g_rmdir(tmp);
    g_free(tmp);
}
