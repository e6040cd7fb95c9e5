// The engine's Web API server: binds the first free of ten ports from the configured one, announces it, accepts
// connections as request controllers and holds the handler slots the controllers call.
#pragma once

#include "Error.h"
#include "QelAppJson.h"
#include "QelStatisticsJson.h"
#include "WebSrv.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovra::qel {

class QelAppWebSrv : public WebSrv {
public:
    template <typename Arg> using Slot = std::function<Error(Arg&)>;
    using SlotNoArg = std::function<Error()>;

    explicit QelAppWebSrv(unsigned char workerCount);
    ~QelAppWebSrv() override;

    // Sets the listening address and first port; 0, or the address parse's error value (-1 when something else
    // failed), after which the server listens nowhere. Before Start.
    int32_t Initialize(const std::string& address, uint16_t port);

    // Fill the slots before Start: they are read without a lock afterwards.
    void RegisterPipelineStart(Slot<const QelAppPipelineConfig> handler);
    void RegisterPipelineStop(Slot<const QelAppPipelineId> handler);
    void RegisterPipelinesStop(SlotNoArg handler);
    void RegisterPipelinesStatus(Slot<std::vector<QelAppPipelineStatus>> handler);
    void RegisterPipelineStatus(Slot<QelAppPipelineStatus> handler);
    void RegisterPipelineDelete(Slot<const QelAppPipelineId> handler);
    void RegisterInfoApp(Slot<QelAppInfoApp> handler);
    void RegisterInfoApi(Slot<QelAppInfoApi> handler);
    void RegisterSourceNdi(Slot<std::vector<QelAppSourceNdi>> handler);
    void RegisterSourceWindow(Slot<std::vector<QelAppSourceWindow>> handler);
    void RegisterSourceDevice(Slot<std::vector<QelAppSourceDevice>> handler);
    void RegisterStatistics(Slot<std::vector<QelPipelineStatistics>> handler);
    void RegisterPipelineMetrics(Slot<QelAppPipelineMetrics> handler);

    // Call the slot, or answer 503 naming the path when it is empty.
    Error HandlePipelineStart(const QelAppPipelineConfig& config);
    Error HandlePipelineStop(const QelAppPipelineId& id);
    Error HandlePipelinesStop();
    Error HandlePipelinesStatus(std::vector<QelAppPipelineStatus>& list);
    Error HandlePipelineStatus(QelAppPipelineStatus& status);
    Error HandlePipelineDelete(const QelAppPipelineId& id);
    Error HandleInfoApp(QelAppInfoApp& info);
    Error HandleInfoApi(QelAppInfoApi& info);
    Error HandleSourceNdi(std::vector<QelAppSourceNdi>& list);
    Error HandleSourceWindow(std::vector<QelAppSourceWindow>& list);
    Error HandleSourceDevice(std::vector<QelAppSourceDevice>& list);
    Error HandleStatistics(std::vector<QelPipelineStatistics>& list);
    Error HandlePipelineMetrics(QelAppPipelineMetrics& metrics);

    static constexpr int kPortAttempts = 10;

protected:
    void run() override;
    // Arms one accept into the socket; re-arms after every completion but an aborted one.
    void httpServer(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket);

private:
    bool hasAddress_ = true;
    // Out of descriptors, every accept fails at once: pause before the next one instead of spinning.
    boost::asio::steady_timer acceptPause_;

    Slot<const QelAppPipelineConfig> pipelineStart_;
    Slot<const QelAppPipelineId> pipelineStop_;
    SlotNoArg pipelinesStop_;
    Slot<std::vector<QelAppPipelineStatus>> pipelinesStatus_;
    Slot<QelAppPipelineStatus> pipelineStatus_;
    Slot<const QelAppPipelineId> pipelineDelete_;
    Slot<QelAppInfoApp> infoApp_;
    Slot<QelAppInfoApi> infoApi_;
    Slot<std::vector<QelAppSourceNdi>> sourceNdi_;
    Slot<std::vector<QelAppSourceWindow>> sourceWindow_;
    Slot<std::vector<QelAppSourceDevice>> sourceDevice_;
    Slot<std::vector<QelPipelineStatistics>> statistics_;
    Slot<QelAppPipelineMetrics> pipelineMetrics_;
};

}  // namespace ovra::qel
