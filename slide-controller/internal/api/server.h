#pragma once
// The API server: a root router with the bare liveness route GET /health, and under it the API router with the
// fixed chain of twelve steps in front of the API routes. RunHTTPServer blocks for the server's whole life and
// returns once it has stopped (the context ended: the entry cancels it on SIGINT and SIGTERM) or failed.
#include "internal/api/document.h"
#include "internal/api/http.h"
#include "internal/app/context.h"
#include "internal/errors/errors.h"
#include "internal/log/log.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kesh::api {

// Receives the API router and returns the handler to mount under the root router.
using HandlerFactory = std::function<Handler(Router&)>;

struct ServerLimits {
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};
    std::chrono::milliseconds shutdownLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds idleLimit{std::chrono::seconds(15)};
};

// Serves the API on the loopback addresses at the port text ("0" lets the system choose; the bound port is logged
// as "listening on port %d"). Returns no error after a graceful stop; a port error matches ErrPortInvalid or
// ErrPortAlreadyBound.
errors::Error RunHTTPServer(const app::Context& ctx, log::Logger logger, std::string_view portText,
                            const HandlerFactory& factory);

// The same on "host:port": "localhost" is both loopback addresses, an empty host every interface; a host that is
// not a loopback address is served with a warning on standard error.
errors::Error RunHTTPServerOnAddr(const app::Context& ctx, std::string_view address, const log::Logger& logger,
                                  const HandlerFactory& factory, const ServerLimits& limits = {});

// The twelve steps of the API router, in order; the first sees the request first.
std::vector<Middleware> setMiddlewares(std::shared_ptr<const Document> document, const log::Logger& logger,
                                       const ServerLimits& limits = {});
Middleware CorsMiddleware();
Middleware RequestValidatorMiddleware(std::shared_ptr<const Document> document, const log::Logger& logger);
Middleware LoggerMiddleware(const log::Logger& logger);

// Answers with the message as one JSON string and a line feed.
void JSONError(ResponseWriter& w, std::string_view message, int status);

// The port of a port text: decimal digits only, at most 65535; "" is 0.
bool parsePort(std::string_view text, std::uint16_t& port);

// Whether a Host header names this server: a loopback name or address, or the bound address when that is not a
// wildcard. An absent Host (HTTP/1.0) is accepted.
bool isHostAllowed(std::string_view host, std::string_view boundHost);

}  // namespace kesh::api
