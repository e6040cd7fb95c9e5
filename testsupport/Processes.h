// Child processes for tests, the commands they run and the loopback ports they listen on. Child processes are
// started in a process group of their own and are killed when the thread that started them ends, so a crashed test
// leaves no server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovra::qel::test {

using namespace std::chrono_literals;

// One child process, with its standard output and error sent to files (or discarded when no path is given).
class cChildProcess {
public:
    cChildProcess() = default;
    ~cChildProcess();
    cChildProcess(const cChildProcess&) = delete;
    cChildProcess& operator=(const cChildProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath = {},
               const std::string& stderrPath = {});
    pid_t pid() const { return pid_; }
    // Reaps the child when it has ended; false from then on.
    bool running();
    // The exit status once ended (exit code, or 128 + signal); empty while running or never started.
    std::optional<int> exitStatus() const { return exitStatus_; }
    // Sends the signal to the child's process group and waits at most grace for it to end; then kills it. True when
    // it ended within the grace time.
    bool stop(int signal, std::chrono::milliseconds grace = 5s);
    // Kills the whole process group at once (the peer dies) and reaps it.
    void kill();
    // Waits at most timeout for the child to end by itself.
    bool waitExit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// Polls cond until it holds, the time is up or the process (when one is given) has ended.
template <typename Cond> bool waitWhileRunning(Cond cond, std::chrono::milliseconds timeout, cChildProcess* process) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond()) return true;
        if (process && !process->running()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

struct sCommandResult {
    int exitStatus = -1;  // -1: could not be run; 124: killed after the time limit
    std::string out;
    std::string err;
};
// Runs a program (no shell) and collects its output; a program still running after timeout is killed.
sCommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// A port that was free on 127.0.0.1 a moment ago.
uint16_t freeTcpPort();
uint16_t freeUdpPort();
// True once a TCP connection to 127.0.0.1:port is accepted; false after timeout or once process has ended.
bool waitForTcpPort(uint16_t port, std::chrono::milliseconds timeout, cChildProcess* process = nullptr);
// True once a UDP socket is bound to 127.0.0.1:port (or the wildcard address); false after timeout or once process
// has ended.
bool waitForUdpPort(uint16_t port, std::chrono::milliseconds timeout, cChildProcess* process = nullptr);

}  // namespace ovra::qel::test
