// Runs one script through osascript as a child process: "-e <script> <data args...>", standard input empty, both
// outputs captured, a hard time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::repository {

struct RunResult {
    bool started = false;   // false: the program could not be started (startError says why)
    bool timedOut = false;  // the limit passed; the child's whole process group was killed
    int exitCode = -1;      // the exit status when the child exited, else -1
    int signal = 0;         // the signal that ended the child, else 0
    std::string out;        // standard output as captured
    std::string err;        // standard error as captured
    std::string startError;

    // Ran to the end with status 0.
    bool ok() const { return started && !timedOut && signal == 0 && exitCode == 0; }
    // The failure as text: the start error, "exit status N" or "signal: killed"; empty when ok().
    std::string errorText() const;
};

class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;
    virtual RunResult Run(std::string_view script, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) = 0;
};

// The environment variable that names another program to run in place of "osascript" (found through PATH).
inline constexpr const char* kOsascriptEnv = "KESH_OSASCRIPT";

// Starts the program in its own process group with the default signal dispositions and an empty signal mask, reads
// both pipes until end of file or the limit, and at the limit kills the whole group and reaps the child, so a
// grandchild that holds the pipes open cannot keep the call waiting. A data argument that starts with "-" is refused
// before anything starts (osascript would read it as an option).
class ProcessScriptRunner : public ScriptRunner {
public:
    // The program: the given one, else $KESH_OSASCRIPT when set and not empty, else "osascript".
    explicit ProcessScriptRunner(std::string program = {});
    RunResult Run(std::string_view script, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit) override;
    const std::string& program() const { return program_; }

private:
    std::string program_;
};

}  // namespace kesh::repository
