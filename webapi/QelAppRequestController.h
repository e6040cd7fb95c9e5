// One Web API request: picks a route by method and by substrings of the raw target, calls the server's slot and
// composes the reply.
#pragma once

#include "HttpConnection.h"
#include "QelJsonParser.h"

#include <string>

namespace ovra::qel {

class QelAppWebSrv;

class QelAppRequestController : public HttpConnection {
public:
    QelAppRequestController(WebSrv* server, boost::asio::ip::tcp::socket socket);
    ~QelAppRequestController() override;

    void process_request() override;

    enum class eRoute {
        InfoApp,
        InfoApi,
        SourceNdi,
        SourceWindow,
        SourceDevice,
        PipelinesStatus,
        PipelineStatus,
        Statistics,
        PipelineMetrics,
        PipelineStart,
        PipelinesStop,
        PipelineStop,
        PipelineDelete,
        Options,
        NoRoute,        // 404 "requested operation doesn't exist"
        UnknownMethod,  // 400 "Unknown request type"
    };
    // The route of a request: by method, then the first route whose text the raw target holds.
    static eRoute routeOf(boost::beast::http::verb method, const std::string& target);
    // Why a pipeline with this identifier could not be reached by the routes that name one (status, metrics, stop
    // and delete), or empty when it can. Targets are not decoded, so the identifier must be sendable as it is.
    static std::string unreachableIdentifier(const std::string& pipelineId);

    // What follows the first `prefix` in `target`; empty when the target lacks it (as for a bare route).
    static std::string identifierAfter(const std::string& target, const std::string& prefix);

private:
    void processRequestGet();
    void processRequestPost();
    void processRequestDelete();
    void processRequestDefault();
    void serveRoute(eRoute route);

    void processInfoApp();
    void processInfoApi();
    void processSourceNdi();
    void processSourceWindow();
    void processSourceDevice();
    void processPipelinesStatus();
    void processPipelineStatus();
    void processStatistics();
    void processPipelineMetrics();
    void processPipelineStart();
    void processPipelinesStop();
    void processPipelineStop();
    void processPipelineDelete();

    // prepareResponse, then on success the value as compact JSON in the body.
    template <typename T> void replyWith(const Error& e, const T& value);
    QelAppWebSrv& srv();
    std::string target() const;

    QelAppJsonParser parser_;
};

// The statistics page: reloads every five seconds and shows the list as indented JSON, escaped for HTML.
std::string statisticsPage(const std::vector<QelPipelineStatistics>& list);

}  // namespace ovra::qel
