#pragma once
// The detached API server: `kesh api start --daemon` starts a copy of the program serving in the background, records
// its process number in kesh.pid and its output in server.log (both in the working directory); `kesh api stop`
// ends it. Only our own detached server is ever signalled: a kesh.pid whose number now belongs to another program
// counts as stale.
#include "internal/errors/errors.h"
#include "internal/log/log.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace kesh::daemon {

inline constexpr const char* kPidFile = "kesh.pid";
inline constexpr const char* kLogFile = "server.log";

// The process number in the file: decimal digits only (no blank, no line feed), greater than zero.
std::pair<pid_t, errors::Error> GetPID(const std::string& file);

// The process the file names, when it exists and is our detached API server.
std::pair<pid_t, errors::Error> GetProcess(const std::string& file);

// Whether the process runs this program's `api start` (and not some other program that got the number later).
bool isOurServer(pid_t pid);

// Starts the detached server on the port text and ends the process: 0 once it runs and kesh.pid names it, 1 when it
// is running already or cannot be started. argv0 is the program as it was invoked.
[[noreturn]] void daemonize(std::string_view argv0, std::string_view portText);

// Stops the detached server named by kesh.pid and removes the file; problems are logged, never returned.
void stopServer(const log::Logger& logger);

}  // namespace kesh::daemon
