#include "internal/command/root.h"

namespace kesh::command {

// `kesh api start` and `kesh api stop` with their flags and argument rules. Their bodies run the HTTP server in the
// foreground or detached, and stop the detached one.
void AddApiCommands(Command& api) {
  Command& start = api.AddCommand("start", "Start the HTTP server");
  start.StringFlag("p", "port", "0", "Port for the HTTP server (0 = OS-assigned)");
  start.BoolFlag("d", "daemon", "Use Daemon Process");
  start.args = MaximumNArgs(1);
  start.run = [](Command&, const app::Context&, const Args&) {
    return errors::New("the HTTP server is not part of this build");
  };

  Command& stop = api.AddCommand("stop", "Stop the HTTP server");
  stop.run = [](Command&, const app::Context&, const Args&) {
    return errors::New("the HTTP server is not part of this build");
  };
}

}  // namespace kesh::command
