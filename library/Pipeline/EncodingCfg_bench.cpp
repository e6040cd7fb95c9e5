// Frames per second of the default 1080p30 H.264 encoding section against its bare encoder element with the same
// settings, both fed the same pre-rendered frames. The ratio shows what the section around the encoder costs
// (limiter, scaler, queues, frame-rate control, caps, parser, identity).
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Pipeline/EncodingCfg.h"
#include "Startup.h"

using namespace ovra::qel;

namespace {

// Number of frames rendered once and pushed through each pipeline on every iteration; 90 frames at
// 30/1 is three seconds of video.
constexpr int kFrames = 90;
// These raw caps are shared by the rendering pipeline and the appsrc, so both encoders receive
// exactly the frames that were rendered.
const char* kCaps = "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1";

// Each buffer here holds its own reference, taken in renderFrames and dropped by main at exit, so
// the frames outlive every pipeline that uses them.
std::vector<GstBuffer*> g_frames;
// Written by run when each benchmark finishes; main prints the ratio only when both are above
// zero.
double g_sectionFps = 0.0;
double g_bareFps = 0.0;

// Renders kFrames test frames into g_frames through an appsink with sync off, so rendering runs as
// fast as the source allows rather than at 30 fps.
void renderFrames() {
    const std::string text = "videotestsrc num-buffers=" + std::to_string(kFrames) + " pattern=ball ! " + kCaps +
                             " ! appsink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(text.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstSample* sample = nullptr;
    // pull_sample returns null at end of stream, which ends the loop after the last of the kFrames
    // buffers.
    while ((sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))) {
        // The buffer is referenced before the sample is released, so it stays alive once the
        // sample is gone.
        g_frames.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Pushes every frame through "appsrc ! <middle> ! fakesink" and waits for the end of stream. False on any error.
bool encodeAll(const std::string& middle) {
    const std::string text = std::string("appsrc name=src format=time caps=") + kCaps + " ! " + middle +
                             " ! fakesink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", text.c_str(), error->message);
        g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Each push passes on an extra reference, so g_frames keeps its own and the same frames can
    // feed the next iteration and the next benchmark.
    for (GstBuffer* frame : g_frames) gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(frame));
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks for up to 120 seconds for end of stream or an error; a timeout yields null, which
    // counts as failure below.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // Only end of stream counts as success: an error message or a timeout both return false.
    const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return ok;
}

// True when a factory with this name is registered; the reference from the lookup is released at
// once.
bool haveElement(const char* name) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (f) gst_object_unref(f);
    return f != nullptr;
}

// The default H.264 configuration; on a machine without its VideoToolbox encoder, the CPU one.
cEncodingVideoH264Cfg defaultConfiguration() {
    cEncodingVideoH264Cfg cfg;
    // Moves to the CPU unit only when the default chose VideoToolbox and no vtenc_h264 element is
    // registered.
    if (cfg.getEncoder() == H264_ENCODER_VIDEOTOOLBOX && !haveElement("vtenc_h264"))
        cfg.setPreferredProcessingUnit(PROCESSING_UNIT_CPU);
    return cfg;
}

// Plugin name taken in the section benchmark; main uses it to start the summary line.
std::string g_encoderName;

// Frames per second over all iterations of one benchmark.
void run(benchmark::State& state, const std::string& middle, double& fps) {
    // The clock spans every iteration, including pipeline creation and teardown. For example, 3
    // iterations of 90 frames in 4.5 s give 270 / 4.5 = 60 fps.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!encodeAll(middle)) {
            state.SkipWithError("pipeline failed");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * kFrames);
    // Guards against a zero duration; if the loop stopped on an error, fps is still computed from
    // the iterations counted so far.
    fps = seconds > 0 ? static_cast<double>(state.iterations() * kFrames) / seconds : 0.0;
}

void BM_Section(benchmark::State& state) {
    auto cfg = defaultConfiguration();
    const std::string section = cfg.build();
    g_encoderName = cfg.getPluginName();
    state.SetLabel(g_encoderName + " in its section");
    run(state, section, g_sectionFps);
}

void BM_BareEncoder(benchmark::State& state) {
    auto cfg = defaultConfiguration();
    // In place of the full section, only the configuration text of whichever encoder was chosen is
    // run: OpenH264's settings when OpenH264 is chosen, VideoToolbox's otherwise.
    const std::string bare = cfg.getEncoder() == H264_ENCODER_OPENH264 ? cfg.configureOpenH264Encoder()
                                                                       : cfg.configureAppleVideoToolboxH264Encoder();
    state.SetLabel(cfg.getPluginName() + " alone");
    run(state, bare, g_bareFps);
}

// Three fixed iterations timed on the wall clock, since the encoding runs on GStreamer threads
// rather than on the benchmark thread.
BENCHMARK(BM_Section)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    qel_gst_init_static_plugins();
    benchmark::Initialize(&argc, argv);
    // Frames are rendered after benchmark flags are parsed and before any benchmark runs, so
    // neither measurement includes rendering.
    renderFrames();
    if (g_frames.size() != static_cast<size_t>(kFrames)) {
        std::fprintf(stderr, "could not render the input frames\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark skipped with an error leaves its rate at 0, and then no ratio is printed.
    if (g_sectionFps > 0 && g_bareFps > 0) {
        std::printf("%s: section %.1f fps, bare encoder %.1f fps, section/bare ratio %.3f\n", g_encoderName.c_str(),
                    g_sectionFps, g_bareFps, g_sectionFps / g_bareFps);
    }
    // Drops the references taken in renderFrames.
    for (GstBuffer* b : g_frames) gst_buffer_unref(b);
    return 0;
}
