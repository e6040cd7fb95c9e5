/*
 * Serves Web API mode by binding each route of the embedded HTTP server to a handler that reads or
 * changes the named-pipeline map inherited from QelPipelinesManager. Each map entry holds either a
 * live pipeline or the int32 code of a creation that failed. Handlers that visit many pipelines
 * work on a snapshot of the entries, so slow pipeline calls run outside the map's lock;
 * single-pipeline handlers look the identifier up with findPipeline. The constructor registers
 * every handler, start() then runs the listers and the server, and stop() or the destructor ends
 * the server before the listers. A small wrapper exposes the object to the application as a
 * cWebApiServer.
 */
#include "QelWebServer.h"

#include <chrono>
#include <variant>

#include "DeviceListing/SystemDescription.h"
#include "DeviceListing/WindowListing.h"
#include "QelAppRequestController.h"
#include "QelJsonParser.h"
#include "QelRecordsFromEngine.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

constexpr unsigned char kWorkerThreads = 5;
// The one 404 text shared by stop, delete, status and metrics, so clients see the same message for
// any missing identifier.
const char* const kPipelineNotFound = "Pipeline not found";

utils::LogLine webLog() { return utils::LogLine("QelWebServer"); }

// One diagnostic line when a handler begins and one with its duration when it ends.
class cWebApiRequestTimer {
public:
    explicit cWebApiRequestTimer(std::string label) : label_(std::move(label)) {
        webLog() << "QelApp Web API -> " << label_;
    }
    ~cWebApiRequestTimer() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin_)
                            .count();
        webLog() << label_ << " done in [" << ms << "] ms";
    }

private:
    std::string label_;
    // Both members are set before the constructor body runs, so the logged time covers the opening
    // line and the whole handler. The destructor runs on every exit, early error returns included.
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

// Gives nullptr when the entry holds a failure code; callers treat that as "nothing to run" and
// skip the entry or answer 404.
std::shared_ptr<QelAppPipeline> namedPipelineOf(const QelPipelinesManager::Entry& entry) {
    const auto* named = std::get_if<std::shared_ptr<QelAppPipeline>>(&entry);
    return named ? *named : nullptr;
}

}  // namespace

QelWebServer::QelWebServer(qelapp::cQelApp* app, std::string address, uint16_t port, const sMonitorTiming& timing)
    : QelPipelinesManager(timing), app_(app), server_(kWorkerThreads) {
    // Only binds the address and port; requests are served once start() calls Start.
    server_.Initialize(address, port);

    // An unreadable description leaves the hardware figures empty.
    try {
        std::string description = cSystemDescription().getHardwareSpecs();
        QelCommonJsonParser().ParseTo(description, hardware_);
    } catch (...) {
    }

    // Each slot captures this without ownership, which is why the server must be terminated and
    // joined before any member it reaches is destroyed.
    server_.RegisterInfoApp([this](QelAppInfoApp& info) { return onInfoApp(info); });
    server_.RegisterInfoApi([this](QelAppInfoApi& info) { return onInfoApi(info); });
    server_.RegisterPipelineStart([this](const QelAppPipelineConfig& config) { return onPipelineStart(config); });
    server_.RegisterPipelineStop([this](const QelAppPipelineId& id) { return onPipelineStop(id); });
    server_.RegisterPipelinesStop([this]() { return onPipelinesStop(); });
    server_.RegisterSourceDevice([this](std::vector<QelAppSourceDevice>& list) { return onSourceDevice(list); });
    server_.RegisterSourceNdi([this](std::vector<QelAppSourceNdi>& list) { return onSourceNdi(list); });
    server_.RegisterSourceWindow([this](std::vector<QelAppSourceWindow>& list) { return onSourceWindow(list); });
    server_.RegisterPipelinesStatus(
        [this](std::vector<QelAppPipelineStatus>& list) { return onPipelinesStatus(list); });
    server_.RegisterPipelineStatus([this](QelAppPipelineStatus& status) { return onPipelineStatus(status); });
    server_.RegisterPipelineDelete([this](const QelAppPipelineId& id) { return onPipelineDelete(id); });
    server_.RegisterPipelineMetrics([this](QelAppPipelineMetrics& metrics) { return onPipelineMetrics(metrics); });
    server_.RegisterStatistics([this](std::vector<QelPipelineStatistics>& list) { return onStatistics(list); });
}

QelWebServer::~QelWebServer() {
    // No handler may run once the listers and the pipelines below start going away.
    shutDownServer();
    deviceLister_.stop();
    ndiLister_.stop();
}

void QelWebServer::start() {
    deviceLister_.start();
    ndiLister_.start();
    server_.Start();
}

void QelWebServer::shutDownServer() {
    // The flag makes a second call a no-op, so stop() followed by the destructor terminates and
    // joins the server only once.
    if (serverShutDown_) return;
    serverShutDown_ = true;
    server_.Terminate();
    server_.Join();
}

// The pipelines are stopped while the server still answers, so that the host can watch them end. A start that comes
// in meanwhile makes a pipeline that the destructor stops with the rest of the map, after the server has ended.
void QelWebServer::stop() {
    stopAllPipelines();
    shutDownServer();
    deviceLister_.stop();
    ndiLister_.stop();
}

void QelWebServer::stopAllPipelines() {
    webLog() << "Stopping all pipelines";
    // Stopped outside the map mutex: a stop can last a second, and other requests need the map meanwhile. All are
    // asked to finish their media first, so that their waits for it overlap.
    const auto entries = snapshotEntries();
    // Entries holding a failure code are skipped in both passes.
    for (const auto& [id, entry] : entries) {
        if (auto named = namedPipelineOf(entry)) named->finishMedia();
    }
    for (const auto& [id, entry] : entries) {
        if (auto named = namedPipelineOf(entry)) named->stop();
    }
    webLog() << "All pipelines stopped";
}

bool QelWebServer::fillPipelineStatus(bool found, const Entry& entry, QelAppPipelineStatus& status) {
    // When not found the status is left untouched and the caller answers 404.
    if (!found) return false;
    const auto named = namedPipelineOf(entry);
    if (!named) {
        // A failed creation fills only the error code; every other field keeps its default, so for
        // example pipelineParameters reads back empty.
        status.pipelineErrorCode = std::get<int32_t>(entry);
        return true;
    }
    const auto engine = named->getPipeline();
    // Read once so that pipelineErrorCode and pipelineErrorString agree, even if a monitor restart
    // changes lastStatusCode meanwhile.
    const int code = engine->lastStatusCode;
    const auto times = named->getTimes();
    int64_t kbps = 0;
    engine->getCurrentStreamingBitrate(kbps);

    status.pipelineStatus = engine->getPipelineStatusString();
    status.pipelineErrorCode = code;
    status.pipelineErrorString = getResultText(code);
    status.pipelineParameters = named->getArguments();
    status.pipelineCreationTimestamp = times.build;
    status.pipelineStartTimestamp = times.start;
    status.pipelineStopTimestamp = times.stop;
    status.pipelineRunningtime = engine->getStatsRunningTimePipeline();
    status.pipelineAudioEnabled = engine->getAudioEnabled();
    status.pipelineRestartAttemps = named->getRestartAttempts();
    status.pipelineSuccessfulAttemps = named->getSuccessfulRestarts();
    status.streamUrl = engine->getStreamingUrl();
    status.streamOutputBitrateKbps = static_cast<uint32_t>(kbps);
    status.streamStatus = engine->getStreamingStatusString();
    return true;
}

Error QelWebServer::onInfoApp(QelAppInfoApp& info) {
    cWebApiRequestTimer timer("info/app");
    info.name = "MirelVideoEngine";
    info.version = qelapp::cQelApp::getVersionString();
    return {};
}

Error QelWebServer::onInfoApi(QelAppInfoApi& info) {
    cWebApiRequestTimer timer("info/api");
    info.name = "QelApp Web API";
    info.version = "1.0";
    return {};
}

Error QelWebServer::onPipelineStart(const QelAppPipelineConfig& config) {
    cWebApiRequestTimer timer("pipeline/start");
    // A pipeline that no later request could name could never be stopped or deleted.
    const std::string unreachable = QelAppRequestController::unreachableIdentifier(config.pipelineId);
    // A non-empty text is the rejection reason and becomes a 400 reply before any map change.
    if (!unreachable.empty()) return Error(400, unreachable);
    const int created = addPipeline(config.pipelineId, config.pipelineParams);
    // Only a creation code of 213 maps to 409; any other nonzero creation code, e.g. 201, gives
    // 400 with that code's text. The identifier keeps an entry holding the code either way.
    if (created != 0) return Error(created == 213 ? 409 : 400, getResultText(created));

    Entry entry;
    // If a concurrent delete removed the entry between add and find, the start still reports
    // success.
    if (!findPipeline(config.pipelineId, entry)) return {};
    const auto named = namedPipelineOf(entry);
    if (!named) return {};  // a newer request has taken the identifier meanwhile
    const int started = named->start();
    if (started == 0) return {};
    // A start code of 201, 202 or 205 gives 404; any other, including 213, gives 400. The pipeline
    // stays in the map with its code readable through status.
    const bool notFound = started == 201 || started == 202 || started == 205;
    return Error(notFound ? 404 : 400, getResultText(started));
}

Error QelWebServer::onPipelineStop(const QelAppPipelineId& id) {
    cWebApiRequestTimer timer("pipeline/stop");
    Entry entry;
    if (!findPipeline(id.pipelineId, entry)) return Error(404, kPipelineNotFound);
    // A failure-code entry counts as found, so stopping it answers success without doing anything.
    if (auto named = namedPipelineOf(entry)) named->stop();
    return {};
}

Error QelWebServer::onPipelinesStop() {
    cWebApiRequestTimer timer("pipelines/stop");
    stopAllPipelines();
    return {};
}

Error QelWebServer::onPipelineDelete(const QelAppPipelineId& id) {
    cWebApiRequestTimer timer("pipeline/delete");
    if (!deletePipeline(id.pipelineId)) return Error(404, kPipelineNotFound);
    return {};
}

Error QelWebServer::onSourceDevice(std::vector<QelAppSourceDevice>& devices) {
    cWebApiRequestTimer timer("source/device");
    // An empty result leaves the list unchanged and still answers success; devices are appended,
    // not replaced.
    if (const auto listed = deviceLister_.listInputDevices()) {
        for (const auto& device : *listed) devices.push_back(toSourceDevice(device));
    }
    return {};
}

Error QelWebServer::onSourceNdi(std::vector<QelAppSourceNdi>& sources) {
    cWebApiRequestTimer timer("source/ndi");
    sources.clear();
    // Reads the discoverer's cache, so the request does no network discovery of its own.
    for (const auto& source : ndiLister_.getCachedSources()) sources.push_back(toSourceNdi(source));
    return {};
}

Error QelWebServer::onSourceWindow(std::vector<QelAppSourceWindow>& windows) {
    cWebApiRequestTimer timer("source/window");
    if (const auto listed = cWindowListing::listAllWindows()) {
        for (const auto& window : *listed) windows.push_back(toSourceWindow(window));
    }
    return {};
}

Error QelWebServer::onPipelinesStatus(std::vector<QelAppPipelineStatus>& statuses) {
    cWebApiRequestTimer timer("pipelines/status");
    statuses.clear();
    // One status per entry, failures included, so a failed creation appears with only its
    // identifier and code.
    for (const auto& [id, entry] : snapshotEntries()) {
        QelAppPipelineStatus status;
        status.pipelineId = id;
        // true because the entry came from the snapshot and so was found.
        fillPipelineStatus(true, entry, status);
        statuses.push_back(std::move(status));
    }
    return {};
}

Error QelWebServer::onPipelineStatus(QelAppPipelineStatus& status) {
    cWebApiRequestTimer timer("pipeline/status");
    Entry entry;
    // The caller supplies pipelineId; everything else is written by fillPipelineStatus.
    const bool found = findPipeline(status.pipelineId, entry);
    if (!fillPipelineStatus(found, entry, status)) return Error(404, kPipelineNotFound);
    return {};
}

Error QelWebServer::onPipelineMetrics(QelAppPipelineMetrics& metrics) {
    cWebApiRequestTimer timer("pipeline/metrics");
    Entry entry;
    if (!findPipeline(metrics.pipelineId, entry)) return Error(404, kPipelineNotFound);
    const auto named = namedPipelineOf(entry);
    // A failure-code entry has no metrics and is reported exactly like a missing identifier.
    if (!named) return Error(404, kPipelineNotFound);
    metrics.statistics = named->getMetrics();
    return {};
}

Error QelWebServer::onStatistics(std::vector<QelPipelineStatistics>& statistics) {
    cWebApiRequestTimer timer("statistics");
    // Failure-code entries are skipped, and results are appended to whatever the list already
    // holds.
    for (const auto& [id, entry] : snapshotEntries()) {
        const auto named = namedPipelineOf(entry);
        if (!named) continue;
        statistics.push_back(makePipelineStatistics(id, *named->getPipeline(), named->getOptions(), hardware_,
                                                    qelapp::cQelApp::getVersionString()));
    }
    return {};
}

namespace {

// Adapts the server to the application's start/stop interface and keeps it alive as a member, with
// default monitor timing.
class cWebApiModeServer : public qelapp::cWebApiServer {
public:
    cWebApiModeServer(qelapp::cQelApp* app, std::string address, uint16_t port)
        : server_(app, std::move(address), port) {}
    void start() override { server_.start(); }
    void stop() override { server_.stop(); }

private:
    QelWebServer server_;
};

}  // namespace

// The returned object owns the whole server; destroying it runs the shutdown order of the
// destructor.
std::unique_ptr<qelapp::cWebApiServer> makeWebApiServer(qelapp::cQelApp* app, std::string address, uint16_t port) {
    return std::make_unique<cWebApiModeServer>(app, std::move(address), port);
}

}  // namespace ovra::qel
