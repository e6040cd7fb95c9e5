// The command line of kesh: the root command with its pre-run, the presentation commands, health and api.
#pragma once

#include <memory>
#include <string>

#include "internal/app/context.h"
#include "internal/command/command.h"

namespace kesh::command {

// The whole tree, in the order help lists it: open, close, next, get, previous, api, health.
std::unique_ptr<Command> NewRootCommand();

// The root pre-run: the process's root logger (verbose with -v) and a fresh Application, stored in the context.
errors::Error rootPreRun(Command& cmd, app::Context& ctx, const Args& args);

// The file-path pre-run: the one argument sanitised (a placeholder path when there is none), then
// UpdateContextWithFilePath. A path that cannot be sanitised ends the command before its body.
errors::Error UpdateContextWithFileInfoFromArgs(Command& cmd, app::Context& ctx, const Args& args);
// Initialises the context's Application for the path and stores it back in the context.
void UpdateContextWithFilePath(app::Context& ctx, const std::string& path);

// The sub-commands of `kesh api` (start and stop), registered on the api command.
void AddApiCommands(Command& api);

}  // namespace kesh::command
