/*
 * Turns the parsed options into one of the program's modes and returns its exit code. Pipeline and
 * web API modes run a GLib main loop that idle callbacks poll about once a second. Pipeline mode
 * ends when the pipeline goes inactive, when the optional duration passes, or when a signal's end
 * of stream completes or times out. Web API mode ends on SIGINT, SIGTERM or a line starting with q
 * on standard input. The callbacks share state through the application object passed as their
 * data: mainLoop, pipeline, stopRequested and the recorded interrupt signal.
 */
#include "QelApp.h"

#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "AppPipelineFactory.h"
#include "DeviceListing/DeviceLister.h"
#include "DeviceListing/ListingUtils.h"
#include "DeviceListing/NdiSourceLister.h"
#include "DeviceListing/WindowListing.h"
#include "PerformanceTestRunner.h"
#include "utils/Log.h"
#include "utils/QelStatus.h"

namespace ovra::qel {

std::string getResultText(int code) { return qelStatusText(code); }

// A missing pipeline reports the status text of -1.
std::string getResultText(const std::shared_ptr<cPipeline>& pipeline) {
    return pipeline ? qelStatusText(pipeline->lastStatusCode) : qelStatusText(-1);
}

namespace qelapp {

namespace {
utils::LogLine log() { return utils::LogLine("cQelApp"); }
// How long an interrupted pipeline may take to finish its files before the program ends anyway.
constexpr guint kInterruptGraceSeconds = 5;
}  // namespace

cQelApp::cQelApp() : startTime(std::chrono::system_clock::now()) {}

// Only pipeline mode leaves its loop here. Web API mode releases its own loop and resets the
// pointer, so the loop is not released twice.
cQelApp::~cQelApp() {
    if (mainLoop) g_main_loop_unref(mainLoop);
}

int cQelApp::notAvailable() {
    std::cerr << "This mode is not available in this build." << std::endl;
    return -1;
}

std::string cQelApp::getVersionString() { return "v26.2-1-g00000000"; }

int cQelApp::runMain(int argc, char** argv) {
    try {
        // The default configuration file is applied before the command line is parsed, and any
        // exception it throws is dropped.
        options.applyDefaultConfigFile("default_config.txt");
    } catch (...) {
        // A configuration file that cannot be read or parsed leaves the command line alone to decide.
    }
    const int parsed = options.parse(argc, argv, false);
    // A nonzero parse result becomes the exit code, and no mode runs.
    if (parsed != 0) return parsed;

    switch (options.getMode()) {
        case eAppMode::Pipeline: return runPipelineMode();
        case eAppMode::Version:
            g_print("MirelVideoEngine Application version %s (release build)\n", getVersionString().c_str());
            return 0;
        case eAppMode::ListNdiSources: return listNdiSources();
        case eAppMode::ListSourceDevices: return listSourceDevices();
        case eAppMode::ListWindows: return listWindows();
        case eAppMode::NdiCheck: return checkNdiSupported();
        case eAppMode::PerformanceTest: return runPerformanceTest() ? 1 : 0;
        case eAppMode::WebApi: return runWebApiMode();
        case eAppMode::Help:
        case eAppMode::ArgumentError: return 0;
    }
    return 0;
}

int cQelApp::listNdiSources() {
    const std::string json = getJsonFormattedNdiSources();
    // An empty list still prints [] on standard output, so the output stays valid JSON; the notice
    // goes to standard error.
    if (json == "[]") std::cerr << "No NDI source found!" << std::endl;
    std::cout << json << std::endl;
    return 0;
}

int cQelApp::listSourceDevices() {
    std::string format;
    try {
        format = options.getListSourceDevicesPrintFormat();
    } catch (const std::exception& e) {
        log() << e.what();
        return -1;
    }
    // Only plain and json are known; any other format ends with -1 and no message.
    cDeviceListFormatter::DevicePrintFormat printFormat;
    if (format == "plain")
        printFormat = cDeviceListFormatter::plain;
    else if (format == "json")
        printFormat = cDeviceListFormatter::json;
    else
        return -1;
    cStaticDeviceLister lister;
    cDeviceListFormatter formatter;
    std::cout << formatter.formatDeviceList(lister.listInputDevices(), printFormat);
    std::cout.flush();
    return 0;
}

int cQelApp::listWindows() {
    const auto windows = cWindowListing::listAllWindows();
    // The JSON is built by hand: a comma and newline go before every entry but the first, and
    // names are escaped. The id is quoted while width and height are bare numbers. With no
    // windows, the brackets surround an empty line.
    std::string text = "[\n";
    bool first = true;
    for (const auto& w : *windows) {
        if (!first) text += ",\n";
        first = false;
        text += "{ \"id\": \"" + std::to_string(w.getWindowId()) +
                "\", \"width\": " + std::to_string(w.getWindowSize().width) +
                ", \"height\": " + std::to_string(w.getWindowSize().height) + ", \"application\": \"" +
                EscapeJson(w.getAppName()) + "\", \"label\": \"" + EscapeJson(w.getWindowName()) + "\"}";
    }
    text += "\n]\n";
    std::cout << text;
    std::cout.flush();
    return 0;
}

int cQelApp::checkNdiSupported() {
    std::string version;
    if (checkLibraryNdiAvailable(&version)) {
        std::cout << "NDI " << version << " supported" << std::endl;
        return 0;
    }
    std::cout << "NDI unsupported" << std::endl;
    return -1;
}

// A thrown exception is logged, and the result is true, the same as for a completed suite.
bool cQelApp::runPerformanceTest() {
    try {
        return runPerformanceTestMode(options);
    } catch (const std::exception& e) {
        log() << "The performance test stopped: " << e.what();
    } catch (...) {
        log() << "The performance test stopped.";
    }
    return true;
}

gboolean cQelApp::pipelineActivityCallback(gpointer data) {
    // Runs as an idle source on every turn of the loop and quits it once the pipeline is no longer
    // active. The one-second sleep makes this a poll about once a second. While it sleeps the loop
    // dispatches nothing else, so signals and the duration limit are seen only after it wakes.
    auto* app = static_cast<cQelApp*>(data);
    if (app->pipeline && !app->pipeline->isActive()) g_main_loop_quit(app->mainLoop);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return TRUE;
}

gboolean cQelApp::durationLimitCallback(gpointer data) {
    auto* app = static_cast<cQelApp*>(data);
    // Elapsed milliseconds come from a microsecond count. The loop quits once they strictly exceed
    // the limit; a 10-second limit, for example, quits at the first check after 10000 ms.
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                                 app->startTime)
                               .count() /
                           1000;
    if (static_cast<int64_t>(app->durationSeconds * 1000) < elapsedMs) g_main_loop_quit(app->mainLoop);
    return TRUE;
}

// Both signals go through interrupt, which records the first one.
gboolean cQelApp::interruptCallback(gpointer data) { return static_cast<cQelApp*>(data)->interrupt(SIGINT); }

gboolean cQelApp::terminateCallback(gpointer data) { return static_cast<cQelApp*>(data)->interrupt(SIGTERM); }

// An interrupt finishes the pipeline's media (end of stream) so that a recording stays playable; the activity
// callback then ends the loop. A pipeline that does not finish in time, or a second signal, ends it anyway.
gboolean cQelApp::interrupt(int signal) {
    const bool again = interruptSignal_ != 0;
    if (!again) interruptSignal_ = signal;
    // A second signal, a missing pipeline or an end of stream that cannot be sent ends the loop at
    // once. The signal source stays installed, so a later signal can still force the end.
    if (again || !pipeline || !pipeline->sendEndOfStream()) {
        g_main_loop_quit(mainLoop);
        return G_SOURCE_CONTINUE;
    }
    // The activity callback normally ends the loop when the pipeline turns inactive; if it has not
    // within five seconds, this timer quits the loop.
    g_timeout_add_seconds(kInterruptGraceSeconds, &cQelApp::interruptTimeoutCallback, this);
    return G_SOURCE_CONTINUE;
}

gboolean cQelApp::interruptTimeoutCallback(gpointer data) {
    // One-shot: the timer removes itself after quitting the loop.
    g_main_loop_quit(static_cast<cQelApp*>(data)->mainLoop);
    return G_SOURCE_REMOVE;
}

int cQelApp::runPipelineMode() {
    // A URL is required unless snapshot streaming is chosen.
    if (!options.hasUrl() && !options.isSnapshotStreaming()) {
        log() << "You should provide a <RTSP|RTMP|SRT>-URL";
        return -1;
    }
    int error = 0;
    cAppPipelineFactory factory;
    pipeline = factory.createPipeline(&options, &error);
    // The factory's error code takes precedence; a missing pipeline with no code gives -1.
    if (!pipeline || error != 0) return error != 0 ? error : -1;

    pipeline->showMetricInConsole(options.isShowMetricInConsole());
    pipeline->start(false);

    mainLoop = g_main_loop_new(nullptr, FALSE);
    g_idle_add(&cQelApp::pipelineActivityCallback, this);
    // A duration under one second means no limit. The start time is reset here, so the limit
    // counts from the pipeline start rather than from construction.
    if (options.getDuration() >= 1) {
        durationSeconds = static_cast<uint64_t>(options.getDuration());
        startTime = std::chrono::system_clock::now();
        g_idle_add(&cQelApp::durationLimitCallback, this);
    }
    const guint interrupt = g_unix_signal_add(SIGINT, &cQelApp::interruptCallback, this);
    const guint terminate = g_unix_signal_add(SIGTERM, &cQelApp::terminateCallback, this);
    g_main_loop_run(mainLoop);
    // The signal sources are removed once the loop ends, so no later signal calls into this mode.
    g_source_remove(interrupt);
    g_source_remove(terminate);

    pipeline->stop();
    // The pipeline's last status code becomes the exit code; the loop itself is released by the
    // destructor.
    const int code = pipeline->lastStatusCode;
    log() << "Applicated ended with termination code " << code << " (" << getResultText(code) << ")";
    return code;
}

gboolean cQelApp::sigintHandler(gpointer data) {
    // Only the flag is set here; stopRequestCallback quits the loop on its next poll.
    static_cast<cQelApp*>(data)->stopRequested = true;
    return G_SOURCE_CONTINUE;
}

// At the end of input (or after a read error) the watch goes: the channel would be readable at every turn of the loop
// and, with its higher priority, keep the stop request from ever being seen.
gboolean cQelApp::stdinMsgHandler(GIOChannel* channel, GIOCondition, gpointer data) {
    gchar* line = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    // No complete line is available yet, so the watch stays and reading is retried at the next
    // readiness.
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    if (status != G_IO_STATUS_NORMAL) {
        g_free(line);
        return G_SOURCE_REMOVE;
    }
    // Any line whose first byte is q or Q requests a stop; other lines are ignored.
    if (line && g_ascii_tolower(line[0]) == 'q') static_cast<cQelApp*>(data)->stopRequested = true;
    g_free(line);
    return G_SOURCE_CONTINUE;
}

gboolean cQelApp::stopRequestCallback(gpointer data) {
    // Polls the stop flag about once a second, quits the loop and clears the flag.
    auto* app = static_cast<cQelApp*>(data);
    if (app->stopRequested) {
        if (app->mainLoop) g_main_loop_quit(app->mainLoop);
        app->stopRequested = false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return G_SOURCE_CONTINUE;
}

int cQelApp::runWebApiMode() {
    // Without a server maker this build cannot serve, and the mode ends with -1.
    if (!webApiServerMaker_) return notAvailable();
    std::string address;
    uint16_t port = 0;
    try {
        address = options.getWebApiAddress();
        port = options.getWebApiPort();
    } catch (const std::exception& e) {
        // Without an address and port there is nothing to serve; saying so beats an idle process.
        std::cerr << e.what() << std::endl;
        return 10;
    }

    // The server receives this application together with the address and port.
    std::unique_ptr<cWebApiServer> server = webApiServerMaker_(this, address, port);
    server->start();

    mainLoop = g_main_loop_new(nullptr, FALSE);
    // A host or service manager ends the program with SIGTERM; it gets the same orderly stop as SIGINT.
    const guint interrupt = g_unix_signal_add(SIGINT, &cQelApp::sigintHandler, this);
    const guint terminate = g_unix_signal_add(SIGTERM, &cQelApp::sigintHandler, this);
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    // Raw bytes: a line that is not UTF-8 is just not a stop request.
    g_io_channel_set_encoding(input, nullptr, nullptr);
    // Hang-up and error are watched as well, so the handler sees the end of input and can remove
    // the watch.
    const guint inputWatch = g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                            &cQelApp::stdinMsgHandler, this);
    const guint idle = g_idle_add(&cQelApp::stopRequestCallback, this);
    g_main_loop_run(mainLoop);
    // The sources go before the loop is released, and mainLoop is reset so the destructor does not
    // release the loop again.
    g_source_remove(idle);
    // The watch may have removed itself at the end of input.
    if (GSource* watch = g_main_context_find_source_by_id(nullptr, inputWatch)) g_source_destroy(watch);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    g_main_loop_unref(mainLoop);
    mainLoop = nullptr;
    g_io_channel_unref(input);

    // The server is stopped only after the loop has ended, then released before the mode returns
    // 0.
    server->stop();
    log() << "terminate the application";
    server.reset();
    return 0;
}

}  // namespace qelapp
}  // namespace ovra::qel
