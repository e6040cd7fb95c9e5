// StravikVideoEngine: brings the media framework up on the engine's thread, registers the plug-ins, initialises the
// NDI runtime and runs the application object; its result is the exit code.
#include <glib.h>
#include <gst/gst.h>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "EngineMain.h"
#include "QelApp.h"
#include "QelWebServer.h"
#include "Startup.h"

namespace {

// A launcher may start the program with standard input, output or error closed. The first file opened afterwards
// (an event descriptor of the I/O machinery, say) would then take that number and be read, written or watched as
// if it were the standard stream. Each closed one is opened on /dev/null instead, before anything else opens a file;
// going up from 0, each open takes the lowest free number, which is the one being filled.
void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

// In Web API mode every pipeline start runs a dozen short streaming threads. glibc gives a thread that allocates an
// arena of its own, up to eight per core, and an idle arena keeps the pages freed in it: an engine that starts and
// stops pipelines all day would keep tens of MB spread over idle arenas. Two shared arenas are reused
// instead (the per-thread caches keep small allocations off their locks). Set before any thread runs, so that no
// arena escapes the limit; a limit the host set in MALLOC_ARENA_MAX is kept.
void limitAllocationArenas() {
#ifdef __GLIBC__
    constexpr int kArenas = 2;
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kArenas);
#endif
}

void silentLogHandler(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The signal that interrupted the run, 0 when none did. Written on the engine's thread before it is joined.
int interruptSignal = 0;

// Ends the process by the signal's default action, as if no handler had held it back: a caller then sees an
// interrupted run for what it is. Exit handlers do not run after this, so the media must be stopped and released
// before; the standard streams are flushed here.
void endBySignal(int signal) {
    std::cout.flush();
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
}

int realMain(int argc, char** argv) {
    setenv("GST_DEBUG", "0", 1);
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, silentLogHandler, nullptr);
    g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, silentLogHandler, nullptr);
    gst_init(&argc, &argv);
    qel_gst_init_static_plugins();
    qel_init();
    ovra::qel::qelapp::cQelApp app;
    app.setWebApiServerMaker(&ovra::qel::makeWebApiServer);
    const int result = app.runMain(argc, argv);
    interruptSignal = app.interruptSignal();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    openClosedStandardStreams();
    limitAllocationArenas();
    const int result = qel_platform_main(realMain, argc, argv);
    gst_deinit();
    qel_destroy();
    if (interruptSignal != 0) endBySignal(interruptSignal);
    return result;
}
