/*
 * Starts, finds and stops the detached API server through a process-number file in the working
 * directory. daemonize refuses if GetProcess already finds a live server. Otherwise it spawns the
 * program again as "api start --port … -v" in a new session, appends the child's output to the log
 * file, records the child's number and exits. stopServer reads the same file, sends SIGTERM and
 * removes the file. GetProcess accepts a number only if it parses, the process exists, and /proc
 * shows it running this program's api start, so a stale or reused number is refused.
 */
#include "internal/daemon/daemon.h"

#include "internal/errors/quote.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace kesh::daemon {

namespace {

// Builds messages such as "open kesh.pid: No such file or directory" from an errno value.
errors::Error systemError(std::string_view operation, const std::string& file, int code) {
    return errors::New(std::string(operation) + " " + file + ": " + std::strerror(code));
}

std::string readText(const std::string& file, int& code) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // If the stream failed while errno is still 0, the failure is reported as a missing file.
        code = errno ? errno : ENOENT;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    code = 0;
    return text.str();
}

// The target of a /proc link; "" when it cannot be read (gone, or another user's process).
std::string readLink(const std::string& path) {
    char buffer[4096];
    // One byte is kept back and readlink writes no terminator; exactly n bytes are copied, and a
    // longer target is cut short.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string baseName(std::string path) {
    // A program replaced on disk while it runs shows as "<path> (deleted)".
    if (constexpr std::string_view kDeleted = " (deleted)"; path.ends_with(kDeleted))
        path.erase(path.size() - kDeleted.size());
    // With no '/', rfind gives npos, npos + 1 wraps to 0, and the whole text is kept.
    return path.substr(path.rfind('/') + 1);
}

// The lines of the detached start go to standard error with the local date and time in front.
void note(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local struct instead of the shared one that localtime returns.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::fprintf(stderr, "%s%s\n", stamp, line.c_str());
}

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips destructors and atexit handlers, so buffered output is flushed by hand first.
    _exit(status);
}

[[noreturn]] void fail(const std::string& line) {
    note(line);
    finish(1);
}

}  // namespace

std::pair<pid_t, errors::Error> GetPID(const std::string& file) {
    int code = 0;
    const std::string text = readText(file, code);
    if (code) return {0, errors::Wrapf("failed to read PID file", systemError("open", file, code))};
    // Nine digits always fit in a 32-bit pid_t and never overflow stol; signs, blanks, line feeds
    // and exponents fail the check before parsing.
    const bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    const long value = digits ? std::stol(text) : 0;
    // "0" passes the digit check but is refused here, because kill with 0 would reach the whole
    // process group.
    if (value <= 0)
        return {0, errors::Wrapf("failed to parse PID",
                                 errors::New("parsing " + errors::Quote(text) + ": invalid syntax"))};
    return {static_cast<pid_t>(value), {}};
}

bool isOurServer(pid_t pid) {
    int code = 0;
    const std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline", code);
    if (code) return false;
    std::vector<std::string> args;
    // cmdline holds the arguments separated by NUL bytes; the final NUL ends the loop without
    // adding an empty argument.
    for (std::size_t at = 0; at < cmdline.size();) {
        const auto end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    // args[0] is not compared, because the child gets argv0 as it was invoked; the exe links
    // decide which program it is.
    if (args.size() < 3 || args[1] != "api" || args[2] != "start") return false;
    const std::string ours = readLink("/proc/self/exe");
    const std::string theirs = readLink("/proc/" + std::to_string(pid) + "/exe");
    // Comparing base names lets a program replaced on disk still match; if the other process's
    // link is unreadable, "" never equals our non-empty name.
    return !ours.empty() && baseName(ours) == baseName(theirs);
}

std::pair<pid_t, errors::Error> GetProcess(const std::string& file) {
    auto [pid, err] = GetPID(file);
    if (err) return {0, errors::Wrapf("failed to get process", err)};
    // Signal 0 checks only existence and permission; EPERM for another user's process also counts
    // as a failure.
    if (kill(pid, 0) != 0) return {0, errors::Wrapf("failed to get process", errors::New(std::strerror(errno)))};
    if (!isOurServer(pid))
        return {0, errors::Wrapf("failed to get process",
                                 errors::New("process " + std::to_string(pid) + " is not the detached API server"))};
    return {pid, {}};
}

void daemonize(std::string_view argv0, std::string_view portText) {
    // A live server stops the start. Any error, including a stale file, lets it continue, and the
    // stale file is removed next.
    if (!GetProcess(kPidFile).second) fail("daemon: already started");
    unlink(kPidFile);

    // O_CLOEXEC keeps this descriptor out of the child; the dup2 actions give the child its own
    // copies on standard output and standard error.
    const int log = open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) fail("Failed to open log file: " + systemError("open", kLogFile, errno).message());

    // The program itself, found through /proc; argv0 as invoked stays the child's first argument.
    std::string program = readLink("/proc/self/exe");
    // If /proc is unreadable, argv0 is used as the path, and posix_spawn does not search PATH for
    // it.
    if (program.empty()) program = std::string(argv0);
    const std::string name(argv0);
    const std::string port(portText);
    // The strings behind these pointers must stay alive until posix_spawn returns.
    std::vector<char*> argv = {const_cast<char*>(name.c_str()),
                               const_cast<char*>("api"),
                               const_cast<char*>("start"),
                               const_cast<char*>("--port"),
                               const_cast<char*>(port.c_str()),
                               const_cast<char*>("-v"),
                               nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Detached from the terminal's session, with the signals the entry captures back at their defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    // An empty mask unblocks, in the child, any signals the parent had blocked.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int rc = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(log);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) fail("Failed to start daemon: fork/exec " + program + ": " + std::strerror(rc));
    note("daemon started with PID " + std::to_string(child));

    const std::string number = std::to_string(child);
    const int pidFile = open(kPidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = pidFile >= 0 &&
                         write(pidFile, number.data(), number.size()) == static_cast<ssize_t>(number.size());
    // errno is saved before close can overwrite it.
    const int writeErrno = errno;
    if (pidFile >= 0) close(pidFile);
    if (!written) {
        // Nothing could stop a server whose number is recorded nowhere.
        kill(child, SIGTERM);
        fail("Failed to write PID file: " + systemError("open", kPidFile, writeErrno).message());
    }
    // The parent exits with 0 only after the child's number is on disk.
    finish(0);
}

void stopServer(const log::Logger& logger) {
    auto [pid, err] = GetProcess(kPidFile);
    if (err) {
        logger.Error(err, "failed to get daemon process");
        return;
    }
    // The file is removed only after the signal was sent; every failure returns early and leaves
    // the file in place.
    if (kill(pid, SIGTERM) != 0) {
        logger.Error(errors::New(std::strerror(errno)), "failed to stop process");
        return;
    }
    if (unlink(kPidFile) != 0) {
        logger.Error(systemError("remove", kPidFile, errno), "failed to remove PID file");
        return;
    }
    logger.Info("Server stopped");
}

}  // namespace kesh::daemon
