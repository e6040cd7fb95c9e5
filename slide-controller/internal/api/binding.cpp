/*
 * Turns HTTP requests into calls of the six typed operations and turns their answers back into
 * HTTP. Each strictHandler method builds its operation's request record and passes it to serve.
 * serve wraps the call in the operation middlewares, runs it with the request's context, and lets
 * the answer write itself through visit. Operation errors, write errors and answers of the wrong
 * type all go to the response error function. HandlerWithOptions then registers each strictHandler
 * method as a route, wrapped in the HTTP middlewares, so the handler it returns is the single
 * entry point for requests.
 */
#include "internal/api/binding.h"

#include <sstream>
#include <boost/core/demangle.hpp>
#include <typeinfo>

namespace kesh::api {

// Returns an empty error, so the write-error branch in serve is never taken for answers written
// here.
errors::Error writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(encodeJSON(body));
    return {};
}

// ordered_json keeps insertion order, so the keys come out alphabetically as listed. The uint16
// counters are written as JSON numbers, for example CurrentSlide 3 gives "currentSlide":3.
nlohmann::ordered_json toJSON(const SlideShowViewFields& v) {
    return {{"cpuArch", v.CpuArch},
            {"currentSlide", v.CurrentSlide},
            {"endSlide", v.EndSlide},
            {"filePath", v.FilePath},
            {"isFirst", v.IsFirst},
            {"isLast", v.IsLast},
            {"os", v.Os},
            {"rangeType", v.RangeType},
            {"showType", v.ShowType},
            {"startSlide", v.StartSlide},
            {"totalSlides", v.TotalSlides},
            {"windowName", v.WindowName}};
}

// Gives the API error body with its two keys in a fixed order, code then message.
nlohmann::ordered_json toJSON(const Error& error) { return {{"code", error.Code}, {"message", error.Message}}; }

// Always status 200; the two booleans are the whole body, in the order listed.
errors::Error HealthCheck200JSONResponse::visit(ResponseWriter& w) const {
    return writeJSON(w, 200, {{"isPptFileFound", IsPptFileFound}, {"isPptInstalled", IsPptInstalled}});
}

// A request without a deadline gets the plain default context, with no time limit added.
app::Context requestContext(const Request& r) {
    app::Context ctx;
    return r.deadline ? ctx.WithDeadline(*r.deadline) : ctx;
}

strictHandler::strictHandler(std::shared_ptr<StrictServerInterface> ssi, std::vector<StrictMiddlewareFunc> middlewares,
                             StrictHTTPServerOptions options)
    : ssi_(std::move(ssi)), middlewares_(std::move(middlewares)), options_(std::move(options)) {}

// Response is the operation's answer base type. An answer that is not of this type is refused
// rather than written.
template <class Response, class RequestObject, class Call>
void strictHandler::serve(ResponseWriter& w, Request& r, const std::string& operationId, const RequestObject& request,
                          Call call) {
    // Adapts the typed call to the middlewares' untyped signature. any_cast needs the std::any to
    // still hold a RequestObject, so a middleware must pass the request it got along unchanged in
    // type.
    StrictHandlerFunc handler = [call](
                                    const app::Context& ctx, ResponseWriter&, Request&,
                                    const std::any& req) -> std::pair<std::shared_ptr<ResponseObject>, errors::Error> {
        auto [response, err] = call(ctx, std::any_cast<const RequestObject&>(req));
        return {std::move(response), std::move(err)};
    };
    // Each middleware wraps the chain built so far. For middlewares [a, b] the result is
    // b(a(call)), so b runs outermost.
    for (const auto& middleware : middlewares_) handler = middleware(std::move(handler), operationId);

    auto [response, err] = handler(requestContext(r), w, r, std::any(request));
    // An operation error wins over any answer returned with it; that answer is then not written.
    if (err) return options_.ResponseErrorHandlerFunc(w, r, err);
    // No answer and no error means nothing is written at all.
    if (!response) return;
    // This checks that the answer belongs to this operation. For example, a GoToPrevious answer
    // returned through GoToNext fails here.
    if (const auto* typed = dynamic_cast<const Response*>(response.get())) {
        if (auto writeErr = typed->visit(w)) options_.ResponseErrorHandlerFunc(w, r, writeErr);
        return;
    }
    // typeid on the dereferenced polymorphic object names its dynamic type, not ResponseObject.
    const auto& object = *response;
    options_.ResponseErrorHandlerFunc(
        w, r, errors::New("unexpected response type: " + boost::core::demangle(typeid(object).name())));
}

// Health checks carry no input, so the request record is always empty.
void strictHandler::HealthCheck(ResponseWriter& w, Request& r) {
    serve<HealthCheckResponseObject>(
        w, r, "HealthCheck", HealthCheckRequestObject{},
        [this](const app::Context& ctx, const HealthCheckRequestObject& req) { return ssi_->HealthCheck(ctx, req); });
}

void strictHandler::GetSlideShow(ResponseWriter& w, Request& r) {
    serve<GetSlideShowResponseObject>(
        w, r, "GetSlideShow", GetSlideShowRequestObject{},
        [this](const app::Context& ctx, const GetSlideShowRequestObject& req) { return ssi_->GetSlideShow(ctx, req); });
}

void strictHandler::CloseSlideShow(ResponseWriter& w, Request& r) {
    serve<CloseSlideShowResponseObject>(w, r, "CloseSlideShow", CloseSlideShowRequestObject{},
                                        [this](const app::Context& ctx, const CloseSlideShowRequestObject& req) {
                                            return ssi_->CloseSlideShow(ctx, req);
                                        });
}

void strictHandler::OpenSlideShow(ResponseWriter& w, Request& r) {
    // The first JSON value of the body; keys other than filePath are ignored.
    auto body = std::make_shared<OpenSlideShowJSONRequestBody>();
    try {
        // Reading with operator>> consumes only the first JSON value, so text after it is never
        // examined. An empty or truncated body throws and ends up in the catch below.
        std::istringstream in(r.body);
        nlohmann::json value;
        in >> value;
        // For example, a body of [] is rejected here with "json: cannot unmarshal array into the
        // request body object".
        if (!value.is_object())
            throw std::invalid_argument("json: cannot unmarshal " + std::string(value.type_name()) +
                                        " into the request body object");
        // A missing key and an explicit null both leave FilePath unset.
        if (const auto path = value.find("filePath"); path != value.end() && !path->is_null()) {
            // For example, {"filePath":5} is rejected, naming the number type.
            if (!path->is_string())
                throw std::invalid_argument("json: cannot unmarshal " + std::string(path->type_name()) +
                                            " into field filePath of type string");
            body->FilePath = path->get<std::string>();
        }
    } catch (const std::exception& e) {
        // Decode failures go to the request error function and the operation is never called. The
        // message starts with "can't decode JSON body: ", as the test checks.
        return options_.RequestErrorHandlerFunc(w, r, errors::Wrapf("can't decode JSON body", errors::New(e.what())));
    }
    // The decoded body travels by shared pointer, so copies of the request record share it.
    serve<OpenSlideShowResponseObject>(w, r, "OpenSlideShow", OpenSlideShowRequestObject{body},
                                       [this](const app::Context& ctx, const OpenSlideShowRequestObject& req) {
                                           return ssi_->OpenSlideShow(ctx, req);
                                       });
}

void strictHandler::GoToNext(ResponseWriter& w, Request& r) {
    serve<GoToNextResponseObject>(
        w, r, "GoToNext", GoToNextRequestObject{},
        [this](const app::Context& ctx, const GoToNextRequestObject& req) { return ssi_->GoToNext(ctx, req); });
}

void strictHandler::GoToPrevious(ResponseWriter& w, Request& r) {
    serve<GoToPreviousResponseObject>(
        w, r, "GoToPrevious", GoToPreviousRequestObject{},
        [this](const app::Context& ctx, const GoToPreviousRequestObject& req) { return ssi_->GoToPrevious(ctx, req); });
}

std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                                                  std::vector<StrictMiddlewareFunc> middlewares,
                                                  StrictHTTPServerOptions options) {
    return std::make_shared<strictHandler>(std::move(ssi), std::move(middlewares), std::move(options));
}

Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, RouterServerOptions options) {
    std::shared_ptr<Router> own;
    // A given BaseRouter is only borrowed, so the caller must keep it alive as long as the
    // returned handler.
    Router* router = options.BaseRouter;
    if (!router) {
        own = std::make_shared<Router>();
        router = own.get();
    }
    // The default answer for wrapper errors is plain-text 400 with the error message and a line
    // feed.
    if (!options.ErrorHandlerFunc)
        options.ErrorHandlerFunc = [](ResponseWriter& w, Request&, const errors::Error& err) {
            w.header().set("Content-Type", "text/plain; charset=utf-8");
            w.header().set("X-Content-Type-Options", "nosniff");
            w.writeHeader(400);
            w.write(err.message() + "\n");
        };
    // One wrapper is shared by all six routes and by every request they serve.
    auto wrapper = std::make_shared<ServerInterfaceWrapper>(
        ServerInterfaceWrapper{std::move(si), std::move(options.Middlewares), std::move(options.ErrorHandlerFunc)});
    // Each route: the operation's handler inside the wrapper's middlewares, the last listed running first.
    const auto route = [&](const char* method, const char* path,
                           void (ServerInterface::*operation)(ResponseWriter&, Request&)) {
        // BaseURL is prefixed verbatim. For example, "/x" gives "/x/kesh/api/v1/ppt/health".
        router->handle(method, options.BaseURL + path, [wrapper, operation](ResponseWriter& w, Request& r) {
            Handler handler = [wrapper, operation](ResponseWriter& w, Request& r) {
                ((*wrapper->Handler).*operation)(w, r);
            };
            // The HTTP middleware chain is rebuilt on each request around a fresh call of the
            // operation.
            for (const auto& middleware : wrapper->HandlerMiddlewares) handler = middleware(std::move(handler));
            handler(w, r);
        });
    };
    route("GET", "/kesh/api/v1/ppt/health", &ServerInterface::HealthCheck);
    // The three slideshow routes share one path and are told apart only by method.
    route("DELETE", "/kesh/api/v1/ppt/slideshows", &ServerInterface::CloseSlideShow);
    route("GET", "/kesh/api/v1/ppt/slideshows", &ServerInterface::GetSlideShow);
    route("POST", "/kesh/api/v1/ppt/slideshows", &ServerInterface::OpenSlideShow);
    route("POST", "/kesh/api/v1/ppt/slideshows/action/next", &ServerInterface::GoToNext);
    route("POST", "/kesh/api/v1/ppt/slideshows/action/previous", &ServerInterface::GoToPrevious);
    // Capturing own keeps a self-made router alive inside the returned handler; own is null when a
    // base router was given.
    return [router, own](ResponseWriter& w, Request& r) { router->serve(w, r); };
}

}  // namespace kesh::api
