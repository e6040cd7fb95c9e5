// The program entry: signals, the command run, and the exit status with its line on standard output.
#pragma once

#include "internal/command/command.h"

namespace kesh::command {

// Runs the command tree with the process arguments and returns the exit status:
// - SIGINT and SIGTERM are captured for the whole run; they cancel the context the commands get (the foreground
//   server stops on it) instead of ending the process.
// - A failed command: "exit (N): <message>" on standard output, the message red on a terminal, N from the error table.
// - An exception escaping the command: "PANIC: <what>" and "Stack trace:" on standard output, the stack on standard
//   error, status 1.
int Main(Command& root, int argc, const char* const* argv);

}  // namespace kesh::command
