// A program that starts the way the engine's GLib test programs do (initTest) and prints what it then finds,
// one "key=value" a line, for the start-up tests that need a process of their own.
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/Startup.h"
#include "library/utils/Log.h"

namespace {

// With "real-fdkaac": a plug-in named like the real AAC encoder's, as an installed one would be.
gboolean registerRealFdkAac(GstPlugin* plugin) {
    return gst_element_register(plugin, "fdkaacenc", GST_RANK_PRIMARY, GST_TYPE_BIN);
}

}  // namespace

int main(int argc, char** argv) {
    ovra::qel::utils::setLogSink([](const std::string& line) { std::printf("log=%s\n", line.c_str()); });
    if (argc > 1 && std::string(argv[1]) == "real-fdkaac") {
        gst_init(&argc, &argv);
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "fdkaac", "AAC encoder", registerRealFdkAac,
                                   "1.22.0", "LGPL", "gst-plugins-bad", "GStreamer Bad Plug-ins",
                                   "https://example.invalid/");
    }
    initTest(&argc, &argv);
    const char* debug = g_getenv("GST_DEBUG");
    std::printf("GST_DEBUG=%s\n", debug ? debug : "");
    std::printf("gst_initialized=%d\n", gst_is_initialized() ? 1 : 0);
    std::printf("test_initialized=%d\n", g_test_initialized() ? 1 : 0);
    for (const char* name : {"vtenc_h264", "vtenc_h264_hw", "vtenc_h265", "vtenc_h265_hw", "avfvideosrc", "osxaudiosrc",
                             "osxvideosink", "fdkaacenc", "rtmp2sink"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        std::printf("found %s=%d\n", name, factory ? 1 : 0);
        if (factory) gst_object_unref(factory);
    }
    if (GstElementFactory* aac = gst_element_factory_find("fdkaacenc")) {
        GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(aac));
        std::printf("fdkaacenc_package=%s\n", plugin ? gst_plugin_get_package(plugin) : "");
        if (plugin) gst_object_unref(plugin);
        gst_object_unref(aac);
    }
    int fdkaacPlugins = 0;
    GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
    for (GList* p = plugins; p; p = p->next) {
        GstPlugin* plugin = GST_PLUGIN(p->data);
        // Linked in, not modules found on the plug-in path.
        fdkaacPlugins += g_strcmp0(gst_plugin_get_name(plugin), "fdkaac") == 0 && !gst_plugin_get_filename(plugin);
    }
    gst_plugin_list_free(plugins);
    std::printf("static_fdkaac_plugins=%d\n", fdkaacPlugins);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("rtmp2sink location=rtmp://127.0.0.1/live/x", &error);
    std::printf("rtmp2sink_parse_error=%d\n", error ? error->code : -1);
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    std::fflush(stdout);
    return 0;
}
