// One Web API request: picks a route by method and by substrings of the raw target, calls the server's slot and
// composes the reply.
#pragma once

#include "HttpConnection.h"
#include "QelJsonParser.h"

#include <string>

class QelAppWebSrv;

class QelAppRequestController : public HttpConnection {
public:
    QelAppRequestController(WebSrv* server, boost::asio::ip::tcp::socket socket);
    ~QelAppRequestController() override;

    void process_request() override;

    // What follows the first `prefix` in `target`; empty when the target lacks it (as for a bare route).
    static std::string identifierAfter(const std::string& target, const std::string& prefix);

private:
    void processRequestGet();
    void processRequestPost();
    void processRequestDelete();
    void processRequestDefault();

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
    template <typename T>
    void replyWith(const Error& e, const T& value);
    QelAppWebSrv& srv();
    std::string target() const;

    QelAppJsonParser parser_;
};

// The statistics page: reloads every five seconds and shows the list as indented JSON, escaped for HTML.
std::string statisticsPage(const std::vector<QelPipelineStatistics>& list);
