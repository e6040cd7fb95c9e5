// A program that starts the way the engine's GLib test programs do (initTest) and prints what it then finds,
// one "key=value" a line, for the start-up tests that need a process of their own.
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/Startup.h"
#include "library/utils/Log.h"

int main(int argc, char** argv) {
    ovra::qel::utils::setLogSink([](const std::string& line) { std::printf("log=%s\n", line.c_str()); });
    initTest(&argc, &argv);
    const char* debug = g_getenv("GST_DEBUG");
    std::printf("GST_DEBUG=%s\n", debug ? debug : "");
    std::printf("gst_initialized=%d\n", gst_is_initialized() ? 1 : 0);
    std::printf("test_initialized=%d\n", g_test_initialized() ? 1 : 0);
    for (const char* name : {"vtenc_h264", "vtenc_h264_hw", "vtenc_h265", "vtenc_h265_hw", "avfvideosrc",
                             "osxaudiosrc", "osxvideosink", "fdkaacenc", "rtmp2sink"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        std::printf("found %s=%d\n", name, factory ? 1 : 0);
        if (factory) gst_object_unref(factory);
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("rtmp2sink location=rtmp://127.0.0.1/live/x", &error);
    std::printf("rtmp2sink_parse_error=%d\n", error ? error->code : -1);
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    std::fflush(stdout);
    return 0;
}
