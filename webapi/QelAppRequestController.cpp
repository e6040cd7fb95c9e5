#include "QelAppRequestController.h"

#include "QelAppWebSrv.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/ostream.hpp>

namespace beast = boost::beast;
namespace http = beast::http;

QelAppRequestController::QelAppRequestController(WebSrv* server, boost::asio::ip::tcp::socket socket)
    : HttpConnection(server, std::move(socket))
{
}

QelAppRequestController::~QelAppRequestController() = default;

QelAppWebSrv& QelAppRequestController::srv() { return *static_cast<QelAppWebSrv*>(server_); }

std::string QelAppRequestController::target() const
{
    const auto t = request_.target();
    return std::string(t.data(), t.size());
}

std::string QelAppRequestController::identifierAfter(const std::string& target, const std::string& prefix)
{
    const auto at = target.find(prefix);
    if (at == std::string::npos)
        return {};
    return target.substr(at + prefix.size());
}

std::string statisticsPage(const std::vector<QelPipelineStatistics>& list)
{
    const nlohmann::ordered_json json = list;
    const std::string text = json.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Identifiers and URLs come from callers: inside <pre> they must stay text, never markup.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return "<meta http-equiv=\"refresh\" content=\"5\" ><pre>" + escaped + "</pre>";
}

template <typename T>
void QelAppRequestController::replyWith(const Error& e, const T& value)
{
    prepareResponse(e);
    if (e.code == 200)
        beast::ostream(response_.body()) << parser_.ConvertToSerializedString(value);
}

void QelAppRequestController::process_request()
{
    response_.version(request_.version());
    response_.keep_alive(false);
    switch (request_.method()) {
    case http::verb::delete_: processRequestDelete(); break;
    case http::verb::get: processRequestGet(); break;
    case http::verb::post: processRequestPost(); break;
    case http::verb::options: processRequestOptions(); break;
    default: processRequestDefault(); break;
    }
}

void QelAppRequestController::processRequestDefault() { prepareBareResponse(Error(400, "Unknown request type")); }

void QelAppRequestController::processRequestGet()
{
    const auto t = target();
    const auto has = [&](const char* route) { return t.find(route) != std::string::npos; };
    if (has("/info/app"))
        processInfoApp();
    else if (has("/info/api"))
        processInfoApi();
    else if (has("/source/ndi"))
        processSourceNdi();
    else if (has("/source/window"))
        processSourceWindow();
    else if (has("/source/device"))
        processSourceDevice();
    else if (has("/pipelines/status"))
        processPipelinesStatus();
    else if (has("/pipeline/status"))
        processPipelineStatus();
    else if (has("/statistics"))
        processStatistics();
    else if (has("/pipeline/metrics"))
        processPipelineMetrics();
    else
        prepareBareResponse(Error(404, "requested operation doesn't exist"));
}

void QelAppRequestController::processRequestPost()
{
    const auto t = target();
    if (t.find("/pipeline/start") != std::string::npos)
        processPipelineStart();
    else if (t.find("/pipelines/stop") != std::string::npos)
        processPipelinesStop();
    else if (t.find("/pipeline/stop") != std::string::npos)
        processPipelineStop();
    else
        prepareBareResponse(Error(404, "requested operation doesn't exist"));
}

void QelAppRequestController::processRequestDelete()
{
    // Nothing matched must not look like a success.
    if (target().find("/pipeline/") != std::string::npos)
        processPipelineDelete();
    else
        prepareBareResponse(Error(404, "requested operation doesn't exist"));
}

void QelAppRequestController::processInfoApp()
{
    QelAppInfoApp info;
    const Error e = srv().HandleInfoApp(info);
    replyWith(e, info);
}

void QelAppRequestController::processInfoApi()
{
    QelAppInfoApi info;
    info.name = "QelApp Web API";
    info.version = "1.0";
    replyWith(Error(), info);
}

void QelAppRequestController::processSourceNdi()
{
    std::vector<QelAppSourceNdi> list;
    const Error e = srv().HandleSourceNdi(list);
    replyWith(e, list);
}

void QelAppRequestController::processSourceWindow()
{
    std::vector<QelAppSourceWindow> list;
    const Error e = srv().HandleSourceWindow(list);
    replyWith(e, list);
}

void QelAppRequestController::processSourceDevice()
{
    std::vector<QelAppSourceDevice> list;
    const Error e = srv().HandleSourceDevice(list);
    replyWith(e, list);
}

void QelAppRequestController::processPipelinesStatus()
{
    std::vector<QelAppPipelineStatus> list;
    const Error e = srv().HandlePipelinesStatus(list);
    replyWith(e, list);
}

void QelAppRequestController::processPipelineStatus()
{
    QelAppPipelineStatus status;
    status.pipelineId = identifierAfter(target(), "/pipeline/status/");
    const Error e = srv().HandlePipelineStatus(status);
    replyWith(e, status);
}

void QelAppRequestController::processPipelineMetrics()
{
    QelAppPipelineMetrics metrics;
    metrics.pipelineId = identifierAfter(target(), "/pipeline/metrics/");
    const Error e = srv().HandlePipelineMetrics(metrics);
    replyWith(e, metrics);
}

void QelAppRequestController::processStatistics()
{
    std::vector<QelPipelineStatistics> list;
    const Error e = srv().HandleStatistics(list);
    prepareResponse(e);
    response_.set(http::field::content_type, "text/html");
    if (e.code == 200)
        beast::ostream(response_.body()) << statisticsPage(list);
}

void QelAppRequestController::processPipelineStart()
{
    std::string body = beast::buffers_to_string(request_.body().data());
    QelAppPipelineConfig config;
    Error e = parser_.ParseTo(body, config);
    if (e.code == 200)
        e = srv().HandlePipelineStart(config);
    prepareResponse(e);
}

void QelAppRequestController::processPipelinesStop() { prepareResponse(srv().HandlePipelinesStop()); }

void QelAppRequestController::processPipelineStop()
{
    QelAppPipelineId id;
    id.pipelineId = identifierAfter(target(), "/pipeline/stop/");
    prepareResponse(srv().HandlePipelineStop(id));
}

void QelAppRequestController::processPipelineDelete()
{
    QelAppPipelineId id;
    id.pipelineId = identifierAfter(target(), "/pipeline/");
    if (id.pipelineId.empty()) {
        prepareResponse(Error(400, "PipelineId is empty"));
        return;
    }
    prepareResponse(srv().HandlePipelineDelete(id));
}
