#include "internal/command/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "internal/log/log.h"
#include "internal/recovery/recovery.h"

namespace kesh::command {

namespace {

// Red on a terminal that takes colours, plain otherwise (unlike the log lines, which keep theirs in a file).
std::string red(const std::string& text) {
    return ::isatty(STDOUT_FILENO) && log::ColorsAllowed() ? "\x1b[31m" + text + "\x1b[0m" : text;
}

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started after it) and hands them to one thread
// that cancels ctx. Children started with the repository's or the daemon's spawn get their defaults back.
void captureSignals(const app::Context& ctx) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([ctx, set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) {
                ctx.Cancel();
            }
        }
    }).detach();
}

}  // namespace

int Main(Command& root, int argc, const char* const* argv) {
    app::Context ctx = app::Context().WithCancel();
    captureSignals(ctx);
    try {
        const errors::Error err = root.Execute(argc, argv, ctx);
        if (!err) {
            return 0;
        }
        const int code = errors::Lookup(err).exitCode;
        std::cout << "exit (" << code << "): " << red(err.message()) << std::endl;
        return code;
    } catch (...) {
        const std::string what = recovery::CurrentExceptionText();
        std::cout << red("PANIC:") << " " << what << "\n"
                  << "Stack trace:" << std::endl;
        std::cerr << recovery::StackTrace() << std::flush;
        return 1;
    }
}

}  // namespace kesh::command
