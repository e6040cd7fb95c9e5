#pragma once
// `kesh api start` in the foreground: the API handlers over one shared Application, served until the context ends.
#include "internal/api/server.h"
#include "internal/app/application.h"

#include <memory>
#include <string_view>

namespace kesh::api {

// The handler factory of the API server: HttpServer behind the strict adapter, registered on the router.
HandlerFactory apiHandlerFactory(std::shared_ptr<app::Application> application, const log::Logger& logger);

// Serves the API at the port text until ctx ends; returns the server's error.
errors::Error startServer(const app::Context& ctx, const log::Logger& logger, const app::Application& application,
                          std::string_view portText);

}  // namespace kesh::api
