// The built StravikKesh run as a process in a scratch folder, with the stand-in osascript first on PATH.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// code is the exit code, or 128 plus the signal number when the program was killed; out and err
// hold the whole of each stream.
struct Result {
    int code = -1;
    std::string out, err;
};

// A missing file reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KeshProcess : public ::testing::Test {
protected:
    // The scratch folder gets these entries. folder.pptx is a directory despite its name,
    // CAPS.PPTX has an upper-case extension and notes.txt a wrong one. Each file holds a few bytes
    // so that it exists.
    void SetUp() override {
        const char* kesh = std::getenv("STRAVIK_KESH");
        ASSERT_NE(kesh, nullptr) << "STRAVIK_KESH names the built program";
        kesh_ = kesh;
        dir_ = fs::temp_directory_path() / ("kesh-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "folder.pptx");
        for (const char* name : {"deck.pptx", "old.ppt", "CAPS.PPTX", "notes.txt"}) {
            std::ofstream(dir_ / name) << "slides";
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the program in the scratch folder with these extra environment entries ("NAME=value", or "NAME" to unset).
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // Both streams go to fixed files in the scratch folder, overwritten by each run.
        const fs::path outFile = dir_ / ".stdout", errFile = dir_ / ".stderr";
        const pid_t pid = ::fork();
        // Published so another thread, as in the signal test, can find the running program's id;
        // it is also set in the child, where nothing reads it.
        child_ = pid;
        if (pid == 0) {
            if (::chdir(dir_.c_str()) != 0) {
                ::_exit(127);
            }
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Log lines are matched as plain text, whatever the developer's settings;
            // a case about colours sets its own.
            ::setenv("NO_COLOR", "1", 1);
            ::setenv("TERM", "xterm", 1);
            // Applied after NO_COLOR and TERM so a case can override or unset them. putenv keeps a
            // pointer to the string, which stays valid because env lives until execv replaces the
            // process.
            for (const auto& e : env) {
                if (e.find('=') == std::string::npos) {
                    ::unsetenv(e.c_str());
                } else {
                    ::putenv(const_cast<char*>(e.c_str()));
                }
            }
            std::vector<const char*> argv{kesh_.c_str()};
            for (const auto& a : args) {
                argv.push_back(a.c_str());
            }
            argv.push_back(nullptr);
            ::execv(kesh_.c_str(), const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        // waitpid blocks with no time limit, so a hung program hangs the test.
        int status = 0;
        ::waitpid(pid, &status, 0);
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readFile(outFile);
        r.err = readFile(errFile);
        return r;
    }

    // The stand-in's state file and call log, in the scratch folder.
    std::vector<std::string> simEnv() const {
        // The simulated application reads and updates the state file and appends each script call
        // to the log.
        return {"STRAVIK_SIM_PRESENTATION=" + (dir_ / ".ppt-state.json").string(),
                "STRAVIK_SIM_OSASCRIPT_LOG=" + (dir_ / ".osascript.log").string()};
    }
    void writeState(const nlohmann::json& state) const { std::ofstream(dir_ / ".ppt-state.json") << state.dump(); }
    nlohmann::json readState() const { return nlohmann::json::parse(readFile(dir_ / ".ppt-state.json")); }
    // The state with the deck open at this position of its five slides, its show running or not.
    nlohmann::json deckOpen(int position, bool running) const {
        // position counts from 1 among the deck's five slides; start, end and rangeAll describe
        // the show's slide range.
        return {{"installed", true},
                {"presentations",
                 {{{"path", (dir_ / "deck.pptx").string()},
                   {"slides", 5},
                   {"running", running},
                   {"position", position},
                   {"start", 1},
                   {"end", 5},
                   {"rangeAll", true},
                   {"windowName", "Slide Show - deck.pptx"}}}}};
    }

    std::string kesh_;
    fs::path dir_;
    std::atomic<pid_t> child_{0};  // the program while run() waits for it
};

// "exit (N): <message>" is the last line of standard output of a failed command.
std::string lastLine(const std::string& text) {
    // One trailing line feed is dropped first. For "Error\nexit (1): x\n" the search for the
    // previous line feed starts just before the last one, so the result is "exit (1): x". Text
    // without any line feed is returned whole.
    if (text.empty()) {
        return "";
    }
    const auto end = text.back() == '\n' ? text.size() - 1 : text.size();
    const auto start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST_F(KeshProcess, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Each failure leaves standard output holding only the exit line, and standard error starts
    // with the usage text. A missing file gives 4, both an upper-case .PPTX and a .txt give 7, a
    // directory gives 9, and argument-count and flag errors give 1.
    const std::vector<Case> cases = {
        {{"open", "missing.pptx"}, 4, "file not found"},
        {{"open", "CAPS.PPTX"}, 7, "file extension not supported"},
        {{"close", "notes.txt"}, 7, "file extension not supported"},
        {{"get", "folder.pptx"}, 9, "path is a directory, not a file"},
        {{"next"}, 1, "exactly 1 argument is required"},
        {{"previous", "deck.pptx", "old.ppt"}, 1, "exactly 1 argument is required"},
        {{"health", "app", "x"}, 1, "unknown command \"x\" for \"kesh health app\""},
        {{"health", "file"}, 1, "accepts 1 arg(s), received 0"},
        {{"api", "start", "a", "b"}, 1, "accepts at most 1 arg(s), received 2"},
        {{"bogus"}, 1, "unknown command \"bogus\" for \"kesh\""},
        {{"open", "--bogus", "deck.pptx"}, 1, "unknown flag: --bogus"},
        {{"open", "-z", "deck.pptx"}, 1, "unknown shorthand flag: 'z' in -z"},
        {{"open", "deck.pptx", "--version"}, 1, "unknown flag: --version"},
    };
    for (const auto& c : cases) {
        // Labels each case by its first one or two arguments.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        // Nothing ran: the argument rule comes before the logger and the scripts.
        EXPECT_EQ(r.out, "exit (" + std::to_string(c.code) + "): " + c.message + "\n");
        EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n  kesh", 0), 0u) << r.err;
    }
}

TEST_F(KeshProcess, PathThatCannotBeSanitisedEndsBeforeTheBody) {
    // An empty path fails while being sanitised, which prints its own line before the exit line.
    const Result r = run({"health", "file", ""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Error sanitizing file path: file path cannot be empty\nexit (1): file path cannot be empty\n");
    EXPECT_EQ(r.err.rfind("Error: file path cannot be empty\n", 0), 0u);
}

TEST_F(KeshProcess, HealthFileNeedsNoApplication) {
    // No osascript at all: the file check runs no script.
    const std::vector<std::string> env{"KESH_OSASCRIPT=/nonexistent/osascript"};
    struct Case {
        std::string arg, status;
    };
    for (const Case& c : std::vector<Case>{
             {"deck.pptx", "true"}, {"folder.pptx", "true"}, {"gone.pptx", "false"}, {"sub/../deck.pptx", "true"}}) {
        SCOPED_TRACE(c.arg);
        const Result r = run({"health", "file", c.arg}, env);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "status: " + c.status + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(KeshProcess, WithoutThePresentationApplication) {
    // With osascript pointing nowhere the application check fails. health app reports not
    // installed with code 8, while open reports the script error itself with code 1.
    const std::vector<std::string> env{"KESH_OSASCRIPT=/nonexistent/osascript"};
    Result r = run({"health", "app"}, env);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(lastLine(r.out), "exit (8): powerpoint is not installed");

    r = run({"open", "deck.pptx"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lastLine(r.out).rfind("exit (1): error while verifying ppt installation: error executing applescript for "
                                    "'IsPptInstalled' : ",
                                    0),
              0u)
        << r.out;
}

TEST_F(KeshProcess, CommandsAgainstTheApplication) {
    const nlohmann::json nothingOpen = {{"installed", true}, {"presentations", nlohmann::json::array()}};
    const nlohmann::json notInstalled = {{"installed", false}};
    struct Case {
        const char* name;
        nlohmann::json state;
        std::vector<std::string> args;
        int code;
        std::string out;  // the whole of standard output
        // position 0 also covers a deck removed from the state, as after close.
        int position;     // of the deck afterwards; 0: the deck is not open
    };
    // In these rows, next from slide 5 of 5 is expected to leave position 6. next with no show
    // running succeeds and leaves position 1. get with no show fails but leaves the deck open.
    const std::vector<Case> cases = {
        {"health app", nothingOpen, {"health", "app"}, 0, "status: true\n", 0},
        {"health app, not installed", notInstalled, {"health", "app"}, 8, "exit (8): powerpoint is not installed\n", 0},
        {"open", nothingOpen, {"open", "deck.pptx"}, 0, "Slide Show - deck.pptx\n", 1},
        {"open, relative path", nothingOpen, {"open", "./folder.pptx/../deck.pptx"}, 0, "Slide Show - deck.pptx\n", 1},
        {"open, already showing", deckOpen(3, true), {"open", "deck.pptx"}, 0, "Slide Show - deck.pptx\n", 3},
        {"open, not installed", notInstalled, {"open", "deck.pptx"}, 8, "exit (8): powerpoint is not installed\n", 0},
        {"next", deckOpen(2, true), {"next", "deck.pptx"}, 0, "", 3},
        {"next from the last slide", deckOpen(5, true), {"next", "deck.pptx"}, 0, "", 6},
        {"previous", deckOpen(2, true), {"previous", "deck.pptx"}, 0, "", 1},
        {"next, nothing open", nothingOpen, {"next", "deck.pptx"}, 1, "exit (1): no presentation is open\n", 0},
        {"previous, nothing open", nothingOpen, {"previous", "deck.pptx"}, 1, "exit (1): no presentation is open\n", 0},
        // The navigation fallback: no show running is not an error of next.
        {"next, no show", deckOpen(1, false), {"next", "deck.pptx"}, 0, "", 1},
        {"get", deckOpen(4, true), {"get", "deck.pptx"}, 0, "", 4},
        {"get, no show", deckOpen(1, false), {"get", "deck.pptx"}, 1, "exit (1): no slideshow is running\n", 1},
        {"get, nothing open", nothingOpen, {"get", "deck.pptx"}, 1, "exit (1): no presentation is open\n", 0},
        {"close", deckOpen(2, true), {"close", "deck.pptx"}, 0, "", 0},
        {"close, nothing open", nothingOpen, {"close", "deck.pptx"}, 1, "exit (1): no presentation is open\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own state before running, since the previous run may have changed
        // the file.
        writeState(c.state);
        const Result r = run(c.args, simEnv());
        EXPECT_EQ(r.code, c.code) << r.err;
        // On success the whole output is compared; on failure only the last line, since log lines
        // may come before it.
        EXPECT_EQ(r.code == 0 ? r.out : lastLine(r.out) + "\n", c.out) << r.out;
        if (c.code == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            // Standard error must start with the message after the exit prefix: for "exit (1): no
            // presentation is open\n" that is "Error: no presentation is open\n".
            EXPECT_EQ(r.err.rfind("Error: " + c.out.substr(c.out.find(": ") + 2), 0), 0u) << r.err;
        }
        int position = 0;
        // A state without presentations, or without the deck, leaves position at 0.
        for (const auto& p : readState().value("presentations", nlohmann::json::array())) {
            if (p.value("path", "") == (dir_ / "deck.pptx").string()) {
                position = p.value("position", 0);
            }
        }
        EXPECT_EQ(position, c.position);
    }
}

TEST_F(KeshProcess, VerboseShowsTheResultOfGetAndClose) {
    writeState(deckOpen(2, true));
    // -v works after the arguments or before the command, and adds a cmd output line with the
    // result: JSON fields for get, key=value text for close.
    Result r = run({"get", "deck.pptx", "-v"}, simEnv());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("INF cmd output"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"CurrentSlideNumber\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"WindowName\":\"Slide Show - deck.pptx\""), std::string::npos) << r.out;

    r = run({"-v", "close", "deck.pptx"}, simEnv());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("INF cmd output "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" slideShowView=null "), std::string::npos) << r.out;
}

TEST_F(KeshProcess, ScriptFailuresKeepTheirText) {
    nlohmann::json state = deckOpen(1, true);
    // The fault entry makes the simulated osascript fail the named script, here with exit code 3
    // and boom on standard error; both must appear in the exit line.
    state["fault"] = {{"script", "GoToNextSlideWithMetadata"}, {"mode", "exit"}, {"code", 3}, {"stderr", "boom"}};
    writeState(state);
    Result r = run({"next", "deck.pptx"}, simEnv());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lastLine(r.out),
              "exit (1): error executing applescript for 'GoToNextSlideWithMetadata' : exit status 3, output: boom");

    // stdout mode makes the script print this text instead; get must report that it cannot
    // unmarshal it and exit with 1.
    state["fault"] = {{"script", "GetMetadata"}, {"mode", "stdout"}, {"text", "{\"slideNumber\": 70000}"}};
    writeState(state);
    r = run({"get", "deck.pptx"}, simEnv());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("ERR error unmarshalling JSON from getMetadata"), std::string::npos) << r.out;
}

// The log lines take their colours from the environment alone, so a run whose output goes to a file keeps them; the
// exit line is red only on a terminal, so never here.
TEST_F(KeshProcess, LogColoursFollowTheEnvironmentNotTheTerminal) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        bool colours;
    };
    // A bare name unsets the variable. Unset and empty NO_COLOR both keep colours, while a
    // non-empty NO_COLOR, or TERM=dumb, must leave no escape sequence in standard output.
    const std::vector<Case> cases = {
        {"NO_COLOR unset", {"NO_COLOR"}, true},
        {"NO_COLOR empty", {"NO_COLOR="}, true},
        {"NO_COLOR set", {"NO_COLOR=1"}, false},
        {"TERM=dumb", {"NO_COLOR", "TERM=dumb"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeState({{"installed", true}, {"presentations", nlohmann::json::array()}});
        std::vector<std::string> env = simEnv();
        env.insert(env.end(), c.env.begin(), c.env.end());
        // next with nothing open fails, which produces the ERR log line whose colouring is
        // checked.
        const Result r = run({"next", "deck.pptx"}, env);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(lastLine(r.out), "exit (1): no presentation is open");
        if (c.colours) {
            EXPECT_NE(r.out.find("\x1b[31mERR\x1b[0m \x1b[1mFailed to execute command\x1b[0m "), std::string::npos)
                << r.out;
        } else {
            EXPECT_NE(r.out.find(" ERR Failed to execute command "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        }
    }
}

TEST_F(KeshProcess, APresentationPathWithAQuoteIsData) {
    // The quote and ampersand must reach the simulated application as part of the path, in both
    // the window name and the stored state.
    std::ofstream(dir_ / "a\" & b.pptx") << "4 slides";
    // The state has no presentations key, and open must still add the deck as the first entry.
    writeState({{"installed", true}});
    const Result r = run({"open", "a\" & b.pptx"}, simEnv());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "Slide Show - a\" & b.pptx\n");
    EXPECT_EQ(readState()["presentations"][0]["path"], (dir_ / "a\" & b.pptx").string());
}

// A signal during a command cancels its context but does not end it: the script finishes and the command reports.
TEST_F(KeshProcess, SigtermDuringACommandDoesNotEndIt) {
    nlohmann::json state = {{"installed", true}};
    // The open script sleeps 1.5 seconds so the signals land while it runs.
    state["fault"] = {{"script", "OpenSlideShow"}, {"mode", "sleep"}, {"ms", 1500}};
    writeState(state);
    const fs::path log = dir_ / ".osascript.log";
    std::thread signaller([&] {
        // Once the open script has started, kesh has long captured its signals.
        for (int i = 0; i < 1000; ++i) {
            // child_ stays 0 until run forks. Once the log shows the open script started, SIGTERM
            // and SIGINT are both sent; polling gives up after 1000 rounds of 10 ms.
            if (child_ > 0 && readFile(log).find("\"script\":\"OpenSlideShow\"") != std::string::npos) {
                ::kill(child_, SIGTERM);
                ::kill(child_, SIGINT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the open script never started";
    });
    const Result r = run({"open", "deck.pptx"}, simEnv());
    signaller.join();
    // The command must still finish, printing the window name with code 0.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Slide Show - deck.pptx\n");
}

TEST_F(KeshProcess, VersionAndHelp) {
    Result r = run({"--version"});
    EXPECT_EQ(r.code, 0);
    // The first line must be exactly "kesh version " with a trailing space, and v1.1.7 must appear
    // on a later line.
    EXPECT_EQ(r.out.rfind("kesh version \n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" v1.1.7\n    \n"), std::string::npos) << r.out;

    // Running with no arguments prints the root help and exits 0.
    r = run({});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Presents a powerpoint file directly from cli. Supports MacOs and Windows\n\nUsage:\n  kesh "
                          "[command]\n",
                          0),
              0u)
        << r.out;
    // The help must list open, then api, then health; a missing entry gives npos, which fails the
    // ordering check.
    const auto open = r.out.find("\n  open "), api = r.out.find("\n  api "), health = r.out.find("\n  health ");
    EXPECT_TRUE(open < api && api < health) << r.out;

    // help health file and health file -h must print the same help text.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"help", "health", "file"}, {"health", "file", "-h"}}) {
        r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind("Check if powerpoint file is here\n\nUsage:\n  kesh health file [flags]\n", 0), 0u)
            << r.out;
    }
}

}  // namespace
