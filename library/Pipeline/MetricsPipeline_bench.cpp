// CPU time of a live 1080p30 capture-and-encode pipeline run by the engine (control thread, one-second tick, every
// metric, the statistics report) against the same description parsed and run bare. The ratio is what the engine's
// watching costs. Prints both CPU times and the ratio; the run length is the first argument (seconds, default 10).
#include <gst/gst.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Pipeline/CaptureAndStreamingPipeline.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Startup.h"

using namespace ovra::qel;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Exposes the joined description so that the bare run parses exactly the same text.
class BenchPipeline : public cCaptureAndStreamingPipeline {
public:
    const std::string& description() const { return description_; }
};

double engineRun(int seconds, std::string& description) {
    auto p = std::make_shared<BenchPipeline>();
    p->showMetricInConsole(false);
    p->addSampleStatsStringHandle([](std::string) {});  // the report is built every second, as in the engine
    p->addVideoCaptureCfg(std::make_shared<cCaptureVideoTestSrc>());
    auto encoding = std::make_shared<cEncodingVideoH264Cfg>();
    encoding->setResolution(1920, 1080);
    encoding->setFramerate(30, 1);
    p->addVideoEncodingCfg(encoding);
    p->addStreamingCfg(std::make_shared<cStreamingFakeCfg>());
    if (!p->build()) {
        std::fprintf(stderr, "build failed: %d\n", p->lastStatusCode.load());
        std::exit(1);
    }
    description = p->description();
    const double before = cpuSeconds();
    p->start(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpuSeconds() - before;
    p->stop();
    return used;
}

double bareRun(int seconds, const std::string& description) {
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    const double before = cpuSeconds();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpuSeconds() - before;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return used;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    setenv("GST_DEBUG", "0", 1);
    gst_init(nullptr, nullptr);
    qel_gst_init_static_plugins();
    std::string description;
    const double engine = engineRun(seconds, description);
    const double bare = bareRun(seconds, description);
    std::printf("1080p30 H.264, %d s each\n", seconds);
    std::printf("engine pipeline with metrics: %.2f s CPU\n", engine);
    std::printf("bare parsed pipeline:         %.2f s CPU\n", bare);
    std::printf("ratio engine/bare:            %.3f\n", bare > 0 ? engine / bare : 0.0);
    return 0;
}
