// The engine program's one application object: reads default_config.txt and the command line into one options
// record and runs the chosen mode; the mode's result is the process exit code.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "Pipeline/CaptureAndStreamingPipeline.h"

namespace ovra::qel {

// The status table's text of a code ("Unknown status" for any other), and of a pipeline's last status code.
std::string getResultText(int code);
std::string getResultText(const std::shared_ptr<cPipeline>& pipeline);

namespace qelapp {

class cQelApp;

// The server of Web API mode. It lives in a library that builds on this one, so the program hands in the function
// that makes it.
class cWebApiServer {
public:
    virtual ~cWebApiServer() = default;
    virtual void start() = 0;
    // Stops the server and every pipeline it runs.
    virtual void stop() = 0;
};
using WebApiServerMaker =
    std::function<std::unique_ptr<cWebApiServer>(cQelApp* app, std::string address, uint16_t port)>;

class cQelApp {
public:
    cQelApp();
    ~cQelApp();
    cQelApp(const cQelApp&) = delete;
    cQelApp& operator=(const cQelApp&) = delete;

    int runMain(int argc, char** argv);

    int listNdiSources();
    int listSourceDevices();
    int listWindows();
    int checkNdiSupported();
    int runPipelineMode();
    // Always true: the performance test ends with exit code 1.
    bool runPerformanceTest();
    // Serves the Web API until SIGINT or a line starting with "q" on standard input.
    int runWebApiMode();
    void setWebApiServerMaker(WebApiServerMaker maker) { webApiServerMaker_ = std::move(maker); }

    static std::string getVersionString();
    // The signal (SIGINT or SIGTERM) that stopped pipeline mode, 0 when none did. The program ends by it once
    // everything is released, so that its caller tells an interrupted run from a clean end.
    int interruptSignal() const { return interruptSignal_; }

    std::shared_ptr<cCaptureAndStreamingPipeline> pipeline;
    cAppOptions options;
    GMainLoop* mainLoop = nullptr;
    uint64_t durationSeconds = 0;
    std::chrono::system_clock::time_point startTime;
    bool stopRequested = false;

private:
    static int notAvailable();
    static gboolean sigintHandler(gpointer app);
    static gboolean stdinMsgHandler(GIOChannel* channel, GIOCondition condition, gpointer app);
    static gboolean stopRequestCallback(gpointer app);

    WebApiServerMaker webApiServerMaker_;
    static gboolean pipelineActivityCallback(gpointer app);
    static gboolean durationLimitCallback(gpointer app);
    static gboolean interruptCallback(gpointer app);
    static gboolean terminateCallback(gpointer app);
    static gboolean interruptTimeoutCallback(gpointer app);
    gboolean interrupt(int signal);
    int interruptSignal_ = 0;
};

}  // namespace qelapp
}  // namespace ovra::qel
