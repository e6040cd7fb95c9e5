/*
 * Builds the API handler chain and runs the HTTP server with it. startServer takes the Application
 * returned by Fresh() and passes it to apiHandlerFactory. Each server run then wraps it in an
 * HttpServer behind the strict adapter and registers that on its router, with plain-text answers
 * for request errors and handler errors.
 */
#include "internal/api/start.h"

#include "internal/api/handlers.h"

namespace kesh::api {

namespace {

// Every error the strict adapter reports becomes the fixed status given here, with the error
// message as one text line. The nosniff header keeps browsers from reading that text as another
// content type.
ErrorFunc plainTextError(int status) {
    return [status](ResponseWriter& w, Request&, const errors::Error& err) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.writeHeader(status);
        w.write(err.message() + "\n");
    };
}

}  // namespace

HandlerFactory apiHandlerFactory(std::shared_ptr<app::Application> application, const log::Logger& logger) {
    return [application = std::move(application), logger](Router& router) {
        auto server = std::make_shared<HttpServer>(application, logger);
        // The first error function answers 400 and the second answers 500, so a bad request and a
        // failing handler stay distinct for clients.
        auto strict = NewStrictHandler(server, {}, StrictHTTPServerOptions{plainTextError(400), plainTextError(500)});
        return HandlerWithOptions(strict, RouterServerOptions{"", &router, {}, {}});
    };
}

errors::Error startServer(const app::Context& ctx, const log::Logger& logger, const app::Application& application,
                          std::string_view portText) {
    // One Application for every request task, uninitialised: the handlers make it ready on demand.
    auto shared = application.Fresh();
    logger.Debug("No file path provided, skipping file watcher");
    return RunHTTPServer(ctx, logger, portText, apiHandlerFactory(shared, logger));
}

}  // namespace kesh::api
