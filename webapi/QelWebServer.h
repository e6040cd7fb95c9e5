// The server object of Web API mode: the named pipelines (as their manager), the HTTP server whose slots it fills
// with the request handlers, the capture-device lister, the NDI source discoverer and the host's description.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceListing/DeviceLister.h"
#include "DeviceListing/NdiSourceLister.h"
#include "Error.h"
#include "QelApp.h"
#include "QelAppJson.h"
#include "QelAppWebSrv.h"
#include "QelPipelinesManager.h"
#include "QelStatisticsJson.h"

namespace ovra::qel {

class QelWebServer : public QelPipelinesManager {
public:
    QelWebServer(qelapp::cQelApp* app, std::string address, uint16_t port, const sMonitorTiming& timing = {});
    ~QelWebServer() override;

    // Starts the device lister, the NDI discoverer and the HTTP server; their failures are not reported here.
    void start();
    // Stops every pipeline, then ends request processing (no handler runs afterwards) and the listers.
    void stop();
    // Stops every named pipeline, in identifier order; the entries stay.
    void stopAllPipelines();

    // Fills the status of one map entry; false when the identifier was not found.
    bool fillPipelineStatus(bool found, const Entry& entry, QelAppPipelineStatus& status);

    Error onInfoApp(QelAppInfoApp& info);
    Error onInfoApi(QelAppInfoApi& info);
    Error onPipelineStart(const QelAppPipelineConfig& config);
    Error onPipelineStop(const QelAppPipelineId& id);
    Error onPipelinesStop();
    Error onPipelineDelete(const QelAppPipelineId& id);
    Error onSourceDevice(std::vector<QelAppSourceDevice>& devices);
    Error onSourceNdi(std::vector<QelAppSourceNdi>& sources);
    Error onSourceWindow(std::vector<QelAppSourceWindow>& windows);
    Error onPipelinesStatus(std::vector<QelAppPipelineStatus>& statuses);
    Error onPipelineStatus(QelAppPipelineStatus& status);
    Error onPipelineMetrics(QelAppPipelineMetrics& metrics);
    Error onStatistics(std::vector<QelPipelineStatistics>& statistics);

private:
    void shutDownServer();

    qelapp::cQelApp* app_;
    QelAppWebSrv server_;
    cDynamicDeviceLister deviceLister_;
    cDynamicSourceNdiLister ndiLister_;
    QelPipelineStatisticsHardware hardware_;
    bool serverShutDown_ = false;
};

// What the program registers with the application object for Web API mode.
std::unique_ptr<qelapp::cWebApiServer> makeWebApiServer(qelapp::cQelApp* app, std::string address, uint16_t port);

}  // namespace ovra::qel
