// CPU time of the engine program running the default 1080p30 H.264 pipeline (test picture and tone, fake target) for
// a while, against gst-launch-1.0 running the same description for the same time. Prints both and the ratio. The
// description is the one the engine itself builds, taken from its own pipeline factory. Argument: seconds (30).
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppPipelineFactory.h"
#include "Startup.h"
#include "utils/Log.h"

namespace {

const std::vector<std::string> kOptions = {
    "--video-source-type=test", "--audio-source-type=test", "--width=1920", "--height=1080",
    "--framerate=30",           "--streaming-protocol=fake"};

// Runs the program to its end and returns the CPU seconds it used.
double childCpu(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The description the engine builds for the options, as its diagnostic log shows it.
std::string engineDescription() {
    std::string description;
    ovra::qel::utils::setLogSink([&](const std::string& line) {
        const std::string marker = "Pipeline description: ";
        if (const auto at = line.find(marker); at != std::string::npos) description = line.substr(at + marker.size());
    });
    ovra::qel::cAppOptions options;
    std::vector<std::string> argv = {"StravikVideoEngine"};
    argv.insert(argv.end(), kOptions.begin(), kOptions.end());
    argv.push_back("fake://bench");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    options.parse(static_cast<int>(args.size()), args.data(), false);
    int error = 0;
    ovra::qel::cAppPipelineFactory().createPipeline(&options, &error);
    ovra::qel::utils::setLogSink(nullptr);
    return description;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    setenv("GST_DEBUG", "0", 1);
    setenv("GST_PLUGIN_PATH", QEL_PLUGIN_DIR, 0);  // gst-launch finds the project's plug-ins there
    gst_init(nullptr, nullptr);
    qel_gst_init_static_plugins();
    const std::string description = engineDescription();
    if (description.empty()) {
        std::fprintf(stderr, "the engine built no description\n");
        return 1;
    }
    const std::string self = argv[0];
    const std::string engine = self.substr(0, self.rfind('/') + 1) + "StravikVideoEngine";

    std::vector<std::string> engineArgs = {engine};
    engineArgs.insert(engineArgs.end(), kOptions.begin(), kOptions.end());
    engineArgs.push_back("--duration=" + std::to_string(seconds));
    engineArgs.push_back("fake://bench");
    const double engineCpu = childCpu(engineArgs);

    // gst-launch needs the project's plug-ins from the module folder, and the same length of run.
    std::vector<std::string> launch = {"timeout",        "-s", "INT", "-k", "5", std::to_string(seconds + 1),
                                       "gst-launch-1.0", "-e", "-q"};
    gchar** tokens = nullptr;
    gint count = 0;
    if (!g_shell_parse_argv(description.c_str(), &count, &tokens, nullptr)) return 1;
    for (int i = 0; i < count; ++i) launch.push_back(tokens[i]);
    g_strfreev(tokens);
    const double launchCpu = childCpu(launch);

    std::printf("default 1080p30 H.264 pipeline, %d s each\n", seconds);
    std::printf("StravikVideoEngine: %.2f s CPU\n", engineCpu);
    std::printf("gst-launch-1.0:     %.2f s CPU\n", launchCpu);
    std::printf("ratio engine/gst-launch: %.3f\n", launchCpu > 0 ? engineCpu / launchCpu : 0.0);
    return 0;
}
