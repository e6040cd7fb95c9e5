/*
 * Runs and watches child processes for tests and finds loopback ports for them to use. start()
 * forks a child into a process group of its own and binds its standard streams to files. running()
 * reaps the child and records its exit status, and waitExit(), stop() and kill() are all built on
 * it. runCommand() combines a cChildProcess with a cTempDir to capture a program's output. The
 * port helpers bind to port 0 to get a free port and later poll until a peer listens on it.
 */
#include "Processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "TempFiles.h"

namespace ovra::qel::test {

namespace {

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back before the
// socket is closed. The result is 0 when the socket cannot be made or bound.
uint16_t boundPort(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    // On any failure port stays 0, and the socket is still closed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool tcpAccepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Each row of /proc/net/udp has the local address as hex address:port after the slot field; the
// header row is skipped first.
bool udpBound(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char loopback[16], any[16];
    // The port is four uppercase hex digits, e.g. 5000 gives "0100007F:1388"; a socket on the
    // wildcard address also counts.
    snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    snprintf(any, sizeof any, "00000000:%04X", port);
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local == loopback || local == any) return true;
    }
    return false;
}

}  // namespace

cChildProcess::~cChildProcess() {
    // The grace time here is 3s rather than stop()'s default of 5s.
    if (pid_ > 0 && running()) stop(SIGTERM, 3s);
}

bool cChildProcess::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                          const std::string& stderrPath) {
    // A start while the child still runs is refused, so one object never holds two children.
    if (argv.empty() || (pid_ > 0 && running())) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An empty path sends that stream to /dev/null.
    const char* out = stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str();
    const char* err = stderrPath.empty() ? "/dev/null" : stderrPath.c_str();
    // Read before fork, so the child can tell whether the process that forked it is already gone.
    const pid_t parent = getpid();
    exitStatus_.reset();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has other threads.
        setpgid(0, 0);
        // The child is killed when the thread that forked it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect; the signal would then never come, so
        // the child quits itself.
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit code 127 means the redirections or the exec failed, the same as an unknown command.
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Both sides call setpgid, so the group exists whichever of them runs first.
    setpgid(pid, pid);  // also from here, so that a signal sent right away reaches the group
    pid_ = pid;
    return true;
}

bool cChildProcess::running() {
    // After the first reap the stored status answers, so waitpid is never called again on a pid
    // that may be reused.
    if (pid_ <= 0 || exitStatus_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // An exit code is kept as it is; a signal becomes 128 + its number, e.g. SIGTERM (15)
        // gives 143.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Whatever the child left in its group goes with it.
        ::kill(-pid_, SIGKILL);
    } else {
        // waitpid failed (e.g. the child was reaped elsewhere), so the status is unknown and
        // recorded as -1.
        exitStatus_ = -1;
    }
    return false;
}

bool cChildProcess::waitExit(std::chrono::milliseconds timeout) {
    return waitWhileRunning([this] { return !running(); }, timeout, nullptr);
}

bool cChildProcess::stop(int signal, std::chrono::milliseconds grace) {
    // running() also reaps, so a child that has already ended is not signalled.
    if (!running()) return true;
    ::kill(-pid_, signal);
    // Only when the grace time runs out does the whole group get SIGKILL.
    if (waitExit(grace)) return true;
    kill();
    return false;
}

void cChildProcess::kill() {
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // The status is set to 137 without decoding what waitpid reported.
    if (waitpid(pid_, &status, 0) == pid_) exitStatus_ = 128 + SIGKILL;
}

sCommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    sCommandResult result;
    // The directory and its captured files are removed when the function returns.
    cTempDir dir("qel-cmd");
    if (dir.path().empty()) return result;
    cChildProcess process;
    if (!process.start(argv, dir.file("out"), dir.file("err"))) return result;
    if (!process.waitExit(timeout)) {
        process.kill();
        // 124 marks a timeout; it is set after kill(), so the child's own status is not used.
        result.exitStatus = 124;
    } else {
        result.exitStatus = process.exitStatus().value_or(-1);
    }
    // Output is read only after the child has ended or been killed, so the files are complete.
    result.out = readFile(dir.file("out"));
    result.err = readFile(dir.file("err"));
    return result;
}

uint16_t freeTcpPort() { return boundPort(SOCK_STREAM); }
uint16_t freeUdpPort() { return boundPort(SOCK_DGRAM); }

bool waitForTcpPort(uint16_t port, std::chrono::milliseconds timeout, cChildProcess* process) {
    return waitWhileRunning([port] { return tcpAccepts(port); }, timeout, process);
}

bool waitForUdpPort(uint16_t port, std::chrono::milliseconds timeout, cChildProcess* process) {
    return waitWhileRunning([port] { return udpBound(port); }, timeout, process);
}

}  // namespace ovra::qel::test
