#include "internal/api/start.h"
#include "internal/app/application.h"
#include "internal/command/root.h"
#include "internal/daemon/daemon.h"

namespace kesh::command {

// `kesh api start` and `kesh api stop` with their flags and argument rules. Their bodies run the HTTP server in the
// foreground or detached, and stop the detached one.
void AddApiCommands(Command& api) {
    Command& start = api.AddCommand("start", "Start the HTTP server");
    start.StringFlag("p", "port", "0", "Port for the HTTP server (0 = OS-assigned)");
    start.BoolFlag("d", "daemon", "Use Daemon Process");
    start.args = MaximumNArgs(1);
    start.run = [](Command& cmd, const app::Context& ctx, const Args&) {
        const std::string port = cmd.String("port");
        if (cmd.Bool("daemon")) {
            daemon::daemonize(cmd.Program(), port);
        }
        return api::startServer(ctx, app::GetLoggerCtx(ctx), *app::GetApplicationCtx(ctx), port);
    };

    Command& stop = api.AddCommand("stop", "Stop the HTTP server");
    stop.run = [](Command&, const app::Context& ctx, const Args&) {
        daemon::stopServer(app::GetLoggerCtx(ctx));
        return errors::Error{};
    };
}

}  // namespace kesh::command
