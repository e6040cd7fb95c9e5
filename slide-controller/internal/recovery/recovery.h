// Containment of unexpected failures (exceptions that escape a call) at the edges that must survive them: the
// repository decorator, background tasks, the HTTP middleware and the program entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/log/log.h"

namespace kesh::recovery {

// The text of the exception being handled; call only inside a catch block. "unknown exception" for a value of a
// type that carries no text.
std::string CurrentExceptionText();

// The calling thread's stack as text, one frame a line (empty where the platform gives none).
std::string StackTrace();

// Runs fn on a thread of its own and returns that thread (to join or detach). An exception escaping fn is logged
// with its text and the stack; a critical task then ends the process with status 1 (after flushing standard output
// and error, and without running static destructors under the other threads), any other task just ends.
[[nodiscard]] std::thread SafeGo(const log::Logger& logger, std::string name, bool critical, std::function<void()> fn);

}  // namespace kesh::recovery
