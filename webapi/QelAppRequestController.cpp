/*
 * Answers one HTTP request taken from a connection. process_request marks the reply as not
 * keep-alive and dispatches on the method; routeOf then picks a route by searching the raw,
 * undecoded target for fixed substrings in a set order, and serveRoute calls the matching handler.
 * Most handlers fill a value through srv()'s Handle methods and write it as JSON with replyWith;
 * statistics is written as an HTML page instead. Per-pipeline routes take the identifier as
 * whatever follows the route prefix, and unreachableIdentifier checks that an identifier survives
 * that round trip through routeOf and identifierAfter.
 */
#include "QelAppRequestController.h"

#include "QelAppWebSrv.h"

#include <algorithm>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/ostream.hpp>

namespace beast = boost::beast;
namespace http = beast::http;

namespace ovra::qel {

QelAppRequestController::QelAppRequestController(WebSrv* server, boost::asio::ip::tcp::socket socket)
    : HttpConnection(server, std::move(socket)) {}

QelAppRequestController::~QelAppRequestController() = default;

// server_ is only a WebSrv pointer; the cast holds for controllers built by
// QelAppWebSrv::httpServer, which passes itself.
QelAppWebSrv& QelAppRequestController::srv() { return *static_cast<QelAppWebSrv*>(server_); }

// The copy keeps the target exactly as sent, query string and percent escapes included; nothing
// here decodes it.
std::string QelAppRequestController::target() const {
    const auto t = request_.target();
    return std::string(t.data(), t.size());
}

// The prefix may occur anywhere, not only at the start, and everything after it is kept:
// "/pipeline/status/a?x=1" with prefix "/pipeline/status/" gives "a?x=1".
std::string QelAppRequestController::identifierAfter(const std::string& target, const std::string& prefix) {
    const auto at = target.find(prefix);
    if (at == std::string::npos) return {};
    return target.substr(at + prefix.size());
}

std::string statisticsPage(const std::vector<QelPipelineStatistics>& list) {
    const nlohmann::ordered_json json = list;
    // Indent of 4 and non-ASCII kept as is; bytes that are not valid UTF-8 are replaced instead of
    // making dump throw.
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

// Only a code of exactly 200 gets a body, so any other code, even another 2xx, goes out with no
// serialized value.
template <typename T> void QelAppRequestController::replyWith(const Error& e, const T& value) {
    prepareResponse(e);
    if (e.code == 200) beast::ostream(response_.body()) << parser_.ConvertToSerializedString(value);
}

// The first match wins and a match may sit anywhere in the target, so a GET of
// "/pipeline/metrics/statistics" is served as Statistics, because "/statistics" is tested before
// "/pipeline/metrics".
QelAppRequestController::eRoute QelAppRequestController::routeOf(http::verb method, const std::string& target) {
    const auto has = [&](const char* route) { return target.find(route) != std::string::npos; };
    switch (method) {
        case http::verb::get:
            if (has("/info/app")) return eRoute::InfoApp;
            if (has("/info/api")) return eRoute::InfoApi;
            if (has("/source/ndi")) return eRoute::SourceNdi;
            if (has("/source/window")) return eRoute::SourceWindow;
            if (has("/source/device")) return eRoute::SourceDevice;
            if (has("/pipelines/status")) return eRoute::PipelinesStatus;
            if (has("/pipeline/status")) return eRoute::PipelineStatus;
            if (has("/statistics")) return eRoute::Statistics;
            if (has("/pipeline/metrics")) return eRoute::PipelineMetrics;
            return eRoute::NoRoute;
        case http::verb::post:
            if (has("/pipeline/start")) return eRoute::PipelineStart;
            if (has("/pipelines/stop")) return eRoute::PipelinesStop;
            if (has("/pipeline/stop")) return eRoute::PipelineStop;
            return eRoute::NoRoute;
        case http::verb::delete_:
            // Nothing matched must not look like a success.
            return has("/pipeline/") ? eRoute::PipelineDelete : eRoute::NoRoute;
        // Any target is accepted for OPTIONS.
        case http::verb::options: return eRoute::Options;
        // process_request never passes other methods here, but serveRoute still maps UnknownMethod
        // to the 400 reply for callers that do.
        default: return eRoute::UnknownMethod;
    }
}

namespace {

// Longer identifiers are rejected by unreachableIdentifier before any route is tried.
constexpr std::size_t kMaxIdentifierBytes = 1024;

// What a URL carries as it is in a path and query: clients percent-encode everything else. The routes do not
// decode, so an identifier holding "%20" is reached by a target holding "%20".
bool sentAsIs(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Space, '#', '"', '<' and '>' are absent from this set, so an identifier holding any of them
    // is rejected.
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

}  // namespace

// The checks run in order: empty, then length, then characters, then the route round trip. For
// that last check a target is built for each of the four per-pipeline routes; it must route back
// to the same route, and identifierAfter must give the identifier back. For example, "info/app"
// fails because "/pipeline/status/info/app" is routed to InfoApp.
std::string QelAppRequestController::unreachableIdentifier(const std::string& pipelineId) {
    if (pipelineId.empty()) return "PipelineId is empty";
    if (pipelineId.size() > kMaxIdentifierBytes)
        return "PipelineId is longer than " + std::to_string(kMaxIdentifierBytes) + " bytes";
    if (!std::all_of(pipelineId.begin(), pipelineId.end(), sentAsIs))
        return "PipelineId may hold only letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ / ? %";
    struct PerPipeline {
        http::verb method;
        const char* prefix;
        eRoute route;
    };
    // DELETE uses the bare "/pipeline/" prefix, so its identifier is whatever follows the first
    // "/pipeline/" in the target.
    static constexpr PerPipeline routes[] = {
        {http::verb::get, "/pipeline/status/", eRoute::PipelineStatus},
        {http::verb::get, "/pipeline/metrics/", eRoute::PipelineMetrics},
        {http::verb::post, "/pipeline/stop/", eRoute::PipelineStop},
        {http::verb::delete_, "/pipeline/", eRoute::PipelineDelete},
    };
    for (const auto& r : routes) {
        const std::string target = r.prefix + pipelineId;
        if (routeOf(r.method, target) != r.route || identifierAfter(target, r.prefix) != pipelineId)
            return "PipelineId holds the text of a route: " + target + " would not reach it";
    }
    return {};
}

// The reply copies the request's HTTP version before any handler fills it.
void QelAppRequestController::process_request() {
    response_.version(request_.version());
    response_.keep_alive(false);
    // The same verb is passed on to routeOf, so the method decides here which family of routes is
    // tried.
    switch (request_.method()) {
        case http::verb::delete_: processRequestDelete(); break;
        case http::verb::get: processRequestGet(); break;
        case http::verb::post: processRequestPost(); break;
        case http::verb::options: processRequestOptions(); break;
        default: processRequestDefault(); break;
    }
}

void QelAppRequestController::processRequestGet() { serveRoute(routeOf(http::verb::get, target())); }

void QelAppRequestController::processRequestPost() { serveRoute(routeOf(http::verb::post, target())); }

void QelAppRequestController::processRequestDelete() { serveRoute(routeOf(http::verb::delete_, target())); }

// Reached both from the default method branch and from UnknownMethod in serveRoute.
void QelAppRequestController::processRequestDefault() { prepareBareResponse(Error(400, "Unknown request type")); }

// Each eRoute value has its own case; NoRoute is the only one that answers 404.
void QelAppRequestController::serveRoute(eRoute route) {
    switch (route) {
        case eRoute::InfoApp: processInfoApp(); break;
        case eRoute::InfoApi: processInfoApi(); break;
        case eRoute::SourceNdi: processSourceNdi(); break;
        case eRoute::SourceWindow: processSourceWindow(); break;
        case eRoute::SourceDevice: processSourceDevice(); break;
        case eRoute::PipelinesStatus: processPipelinesStatus(); break;
        case eRoute::PipelineStatus: processPipelineStatus(); break;
        case eRoute::Statistics: processStatistics(); break;
        case eRoute::PipelineMetrics: processPipelineMetrics(); break;
        case eRoute::PipelineStart: processPipelineStart(); break;
        case eRoute::PipelinesStop: processPipelinesStop(); break;
        case eRoute::PipelineStop: processPipelineStop(); break;
        case eRoute::PipelineDelete: processPipelineDelete(); break;
        case eRoute::Options: processRequestOptions(); break;
        case eRoute::NoRoute: prepareBareResponse(Error(404, "requested operation doesn't exist")); break;
        case eRoute::UnknownMethod: processRequestDefault(); break;
    }
}

void QelAppRequestController::processInfoApp() {
    QelAppInfoApp info;
    const Error e = srv().HandleInfoApp(info);
    replyWith(e, info);
}

// Fixed name and version, answered without consulting the server or its infoApi_ slot.
void QelAppRequestController::processInfoApi() {
    QelAppInfoApi info;
    info.name = "QelApp Web API";
    info.version = "1.0";
    replyWith(Error(), info);
}

void QelAppRequestController::processSourceNdi() {
    std::vector<QelAppSourceNdi> list;
    const Error e = srv().HandleSourceNdi(list);
    replyWith(e, list);
}

void QelAppRequestController::processSourceWindow() {
    std::vector<QelAppSourceWindow> list;
    const Error e = srv().HandleSourceWindow(list);
    replyWith(e, list);
}

void QelAppRequestController::processSourceDevice() {
    std::vector<QelAppSourceDevice> list;
    const Error e = srv().HandleSourceDevice(list);
    replyWith(e, list);
}

void QelAppRequestController::processPipelinesStatus() {
    std::vector<QelAppPipelineStatus> list;
    const Error e = srv().HandlePipelinesStatus(list);
    replyWith(e, list);
}

// A target of "/pipeline/status" lacks the trailing slash of the prefix, so the slot receives an
// empty pipelineId; unlike delete, there is no empty check here.
void QelAppRequestController::processPipelineStatus() {
    QelAppPipelineStatus status;
    status.pipelineId = identifierAfter(target(), "/pipeline/status/");
    const Error e = srv().HandlePipelineStatus(status);
    replyWith(e, status);
}

void QelAppRequestController::processPipelineMetrics() {
    QelAppPipelineMetrics metrics;
    metrics.pipelineId = identifierAfter(target(), "/pipeline/metrics/");
    const Error e = srv().HandlePipelineMetrics(metrics);
    replyWith(e, metrics);
}

// The content type is set after prepareResponse, so error replies are also marked text/html,
// though their body is not the page.
void QelAppRequestController::processStatistics() {
    std::vector<QelPipelineStatistics> list;
    const Error e = srv().HandleStatistics(list);
    prepareResponse(e);
    response_.set(http::field::content_type, "text/html");
    if (e.code == 200) beast::ostream(response_.body()) << statisticsPage(list);
}

// When the body does not parse into the config, the parser's error is the reply and the start slot
// is never called.
void QelAppRequestController::processPipelineStart() {
    std::string body = beast::buffers_to_string(request_.body().data());
    QelAppPipelineConfig config;
    Error e = parser_.ParseTo(body, config);
    if (e.code == 200) e = srv().HandlePipelineStart(config);
    prepareResponse(e);
}

void QelAppRequestController::processPipelinesStop() { prepareResponse(srv().HandlePipelinesStop()); }

void QelAppRequestController::processPipelineStop() {
    QelAppPipelineId id;
    id.pipelineId = identifierAfter(target(), "/pipeline/stop/");
    prepareResponse(srv().HandlePipelineStop(id));
}

// routeOf only sends targets holding "/pipeline/" here, so the identifier is empty only when
// nothing follows it, as in "/pipeline/".
void QelAppRequestController::processPipelineDelete() {
    QelAppPipelineId id;
    id.pipelineId = identifierAfter(target(), "/pipeline/");
    if (id.pipelineId.empty()) {
        prepareResponse(Error(400, "PipelineId is empty"));
        return;
    }
    prepareResponse(srv().HandlePipelineDelete(id));
}

}  // namespace ovra::qel
