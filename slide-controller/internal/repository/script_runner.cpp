#include "internal/repository/script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/errors/quote.h"

extern char** environ;

namespace kesh::repository {

namespace {

// More output than any of our scripts prints; the rest is read and dropped so the child never blocks on a pipe.
constexpr size_t kOutputCap = 4 << 20;

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is there; returns false at end of file or on an error.
bool Drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (into.size() < kOutputCap) into.append(buf, std::min(static_cast<size_t>(n), kOutputCap - into.size()));
            if (static_cast<size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

std::string StartErrorText(const std::string& program, int err) {
    if (err == ENOENT && program.find('/') == std::string::npos) {
        return "exec: \"" + program + "\": executable file not found in $PATH";
    }
    return "fork/exec " + program + ": " + std::strerror(err);
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        CloseFd(read);
        CloseFd(write);
    }
};

}  // namespace

std::string RunResult::errorText() const {
    if (!started) return startError;
    if (signal != 0) {
        std::string name = strsignal(signal);
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return "signal: " + name;
    }
    if (exitCode != 0) return "exit status " + std::to_string(exitCode);
    return {};
}

ProcessScriptRunner::ProcessScriptRunner(std::string program) : program_(std::move(program)) {
    if (program_.empty()) {
        const char* env = std::getenv(kOsascriptEnv);
        program_ = env && *env ? env : "osascript";
    }
}

RunResult ProcessScriptRunner::Run(std::string_view script, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
    RunResult r;
    for (const std::string& a : args) {
        if (!a.empty() && a[0] == '-') {
            r.startError = "refusing data argument " + errors::Quote(a) + ": it starts with \"-\"";
            return r;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;

    // Close-on-exec, so children that other threads start at the same moment do not hold our pipes open.
    Pipe out, err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.startError = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    out.read = fds[0], out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.startError = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    err.read = fds[0], err.write = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

    // Its own process group (so the whole group can be killed at the limit), an empty signal mask and default
    // dispositions: the program may block SIGINT/SIGTERM for a signal-waiting thread, and children must not inherit it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::string scriptText(script);
    std::vector<char*> argv;
    argv.push_back(program_.data());
    argv.push_back(const_cast<char*>("-e"));
    argv.push_back(scriptText.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    CloseFd(out.write);
    CloseFd(err.write);
    if (rc != 0) {
        r.startError = StartErrorText(program_, rc);
        return r;
    }
    r.started = true;

    // The child is not reaped before the end: while it is a zombie its number, and so its group's, cannot be reused,
    // which keeps the group kill below aimed at our own processes. Without pidfd (old kernels, valgrind) its exit is
    // polled for once both pipes are closed, and it is reaped as soon as it is seen.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool exited = false;
    bool reaped = false;
    bool killGroup = false;
    int status = 0;
    ::fcntl(out.read, F_SETFL, O_NONBLOCK);
    ::fcntl(err.read, F_SETFL, O_NONBLOCK);
    while (out.read >= 0 || err.read >= 0 || !exited) {
        const bool pipesOpen = out.read >= 0 || err.read >= 0;
        if (pidfd < 0 && !pipesOpen && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = killGroup = true;
            break;
        }
        pollfd pfds[3];
        int* owners[3];
        int n = 0;
        for (int* fd : {&out.read, &err.read}) {
            if (*fd >= 0) owners[n] = fd, pfds[n++] = {*fd, POLLIN, 0};
        }
        if (pidfd >= 0 && !exited) owners[n] = &pidfd, pfds[n++] = {pidfd, POLLIN, 0};
        const int64_t wait = pidfd < 0 && !pipesOpen ? 10 : 60000;
        const int ready = ::poll(pfds, n, static_cast<int>(std::min<int64_t>(left.count(), wait)));
        if (ready < 0 && errno != EINTR) {
            killGroup = true;
            break;
        }
        for (int i = 0; i < n && ready > 0; ++i) {
            if (pfds[i].revents == 0) continue;
            if (owners[i] == &pidfd) {
                exited = true;
            } else if (!Drain(*owners[i], owners[i] == &out.read ? r.out : r.err)) {
                CloseFd(*owners[i]);
            }
        }
    }
    if (killGroup) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);  // in case it left its group
    }
    CloseFd(out.read);
    CloseFd(err.read);
    if (pidfd >= 0) ::close(pidfd);

    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace kesh::repository
