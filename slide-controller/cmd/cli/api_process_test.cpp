// `kesh api start` (foreground and detached) and `kesh api stop`: the built program run as processes in a scratch
// folder, spoken to with curl.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A missing or unreadable file gives an empty string, which callers treat as nothing written yet.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls until the condition holds or the limit passes; the condition's last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        // After the deadline the condition gets one last check, so a state reached during the
        // final 10 ms sleep still counts as success.
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Checks run in order. First waitpid reaps the process if it is one of this test's exited
// children. Then kill with signal 0 checks the process exists. Then the state letter in
// /proc/<pid>/stat is read. For a process that is not a child, waitpid just fails and the later
// checks decide.
bool alive(pid_t pid) {
    // A zombie child counts as gone.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    if (kill(pid, 0) != 0) return false;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is used; in "1234
    // (sleep) S ..." the state letter sits two characters after it. If the stat file cannot be
    // read, the process counts as alive.
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// status stays 0 and both strings stay empty when curl fails or its output does not start with an
// HTTP/1.1 status line.
struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
};

// One request with curl; the status, the header block and the body.
Reply curl(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
    // -i puts the response headers before the body, and --max-time bounds each request at 60
    // seconds; headers and body are wrapped in single quotes for the shell.
    std::string command = "curl -s -i --max-time 60 -X " + method;
    for (const auto& h : headers) command += " -H '" + h + "'";
    if (!body.empty()) command += " --data-binary '" + body + "'";
    command += " http://127.0.0.1:" + std::to_string(port) + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> chunk;
    while (pipe && std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    if (pipe) pclose(pipe);
    Reply reply;
    // The first blank line separates headers from body; in "HTTP/1.1 404 Not Found" the three
    // status digits start at index 9.
    const auto split = out.find("\r\n\r\n");
    if (out.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return reply;
    reply.status = std::stoi(out.substr(9, 3));
    reply.headers = out.substr(0, split);
    reply.body = out.substr(split + 4);
    return reply;
}

class ApiProcess : public ::testing::Test {
protected:
    // The scratch folder is named from the process id and the test name so concurrent runs and
    // tests do not share it; leftovers from an earlier run are removed first.
    void SetUp() override {
        const char* kesh = std::getenv("STRAVIK_KESH");
        ASSERT_NE(kesh, nullptr) << "STRAVIK_KESH names the built program";
        kesh_ = kesh;
        dir_ = fs::temp_directory_path() / ("kesh-api-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Children still running are killed and reaped so none outlives the test.
        for (const pid_t pid : started_)
            if (alive(pid)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        // A detached server a failed test left behind.
        const std::string pid = readFile(dir_ / "kesh.pid");
        // Only all-digit content is used as a process id, so an empty or malformed pid file
        // signals nothing.
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) kill(std::stoi(pid), SIGKILL);
        fs::remove_all(dir_);
    }

    // Starts the program in the scratch folder; its standard output and error go to files named after tag.
    pid_t start(const std::vector<std::string>& args, const std::string& tag) {
        const fs::path out = dir_ / (tag + ".out"), err = dir_ / (tag + ".err");
        const pid_t pid = fork();
        if (pid == 0) {
            // The child runs with the scratch folder as its working directory, so relative files
            // such as kesh.pid and server.log land there; exit code 127 marks a failed chdir or
            // exec.
            if (chdir(dir_.c_str()) != 0) _exit(127);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            setenv("NO_COLOR", "1", 1);
            // Points the program's simulated presentation state at a file in the scratch folder.
            setenv("STRAVIK_SIM_PRESENTATION", (dir_ / ".ppt-state.json").c_str(), 1);
            std::vector<const char*> argv{kesh_.c_str()};
            for (const auto& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(kesh_.c_str(), const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        // Recorded so TearDown can kill the process if the test does not end it.
        started_.push_back(pid);
        return pid;
    }
    // Waits for the process to end; its exit code, or -1 when it did not end within the limit.
    int finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
        int status = 0;
        // A process that has not ended by the limit is left running and -1 is returned; TearDown
        // kills it later.
        const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        // A death by signal maps to 128 plus the signal number, as shells report it, so SIGTERM
        // gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    struct Result {
        int code;
        std::string out, err;
    };
    Result run(const std::vector<std::string>& args) {
        // Uses the fixed tag run, so each call overwrites the previous run's output files.
        const pid_t pid = start(args, "run");
        const int code = finish(pid);
        return {code, readFile(dir_ / "run.out"), readFile(dir_ / "run.err")};
    }
    // The port a server announced in the file, waiting for the line.
    std::uint16_t announcedPort(const fs::path& file) {
        std::smatch match;
        const std::regex line("listening on port (\\d+)");
        std::string text;
        // match points into text, so text must keep the string of the last search. The result is 0
        // when the line has not appeared within the 30 second wait.
        waitUntil([&] {
            text = readFile(file);
            return std::regex_search(text, match, line);
        });
        return match.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    std::string kesh_;
    fs::path dir_;
    std::vector<pid_t> started_;
};

TEST_F(ApiProcess, ForegroundServerAnnouncesItsPortAndStopsOnSigterm) {
    // Port 0 makes the server take a free port, which it announces on standard output.
    const pid_t server = start({"api", "start", "--port", "0", "-v"}, "server");
    const std::uint16_t port = announcedPort(dir_ / "server.out");
    ASSERT_NE(port, 0) << readFile(dir_ / "server.out") << readFile(dir_ / "server.err");

    const Reply health = curl(port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");
    const Reply none = curl(port, "GET", "/kesh/api/v1/ppt/slideshows");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "{\"code\":\"CodeNoPresentationOpen\",\"message\":\"no presentation is open\"}\n");
    // The error body is JSON with a trailing line feed, and replies carry the API version header.
    EXPECT_NE(none.headers.find("X-API-Version: 1.1.7"), std::string::npos) << none.headers;

    // SIGTERM must lead to a graceful shutdown with exit code 0 and the shutdown lines in the log;
    // -v is what makes requests appear there.
    kill(server, SIGTERM);
    EXPECT_EQ(finish(server), 0);
    const std::string log = readFile(dir_ / "server.out");
    EXPECT_NE(log.find("Shutting down server..."), std::string::npos);
    EXPECT_NE(log.find("Server gracefully stopped"), std::string::npos);
    EXPECT_NE(log.find("request responded"), std::string::npos);
}

TEST_F(ApiProcess, PortErrorsAndExtraArgumentsEndWithTheirCodes) {
    // A port of 99999 is out of range and ends with code 3. A port held by another server ends
    // with code 2. Too many positional arguments end with code 1.
    const Result invalid = run({"api", "start", "--port", "99999"});
    EXPECT_EQ(invalid.code, 3);
    EXPECT_NE(invalid.out.find("exit (3): port is invalid: "), std::string::npos) << invalid.out;

    const pid_t first = start({"api", "start", "-p", "0", "-v"}, "first");
    const std::uint16_t port = announcedPort(dir_ / "first.out");
    ASSERT_NE(port, 0);
    const Result taken = run({"api", "start", "-p", std::to_string(port)});
    EXPECT_EQ(taken.code, 2);
    EXPECT_NE(taken.out.find("exit (2): port is already bound: "), std::string::npos) << taken.out;
    EXPECT_EQ(curl(port, "GET", "/health").body, "OK");  // the first server still has the port to itself
    // SIGINT must end the server as gracefully as SIGTERM.
    kill(first, SIGINT);
    EXPECT_EQ(finish(first), 0);

    const Result extra = run({"api", "start", "a", "b"});
    EXPECT_EQ(extra.code, 1);
    EXPECT_NE(extra.out.find("accepts at most 1 arg(s), received 2"), std::string::npos) << extra.out;
}

TEST_F(ApiProcess, DetachedServerStartsOnceAndStops) {
    // A detached start returns at once with code 0 and writes one timestamped line to standard
    // error. It also writes the child's id to kesh.pid with mode 0644 and no line feed. The
    // server's own log goes to server.log.
    const Result started = run({"api", "start", "-d", "-p", "0"});
    ASSERT_EQ(started.code, 0) << started.err;
    EXPECT_TRUE(
        std::regex_search(started.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d daemon started with PID \d+\n$)")))
        << started.err;
    const std::string pidText = readFile(dir_ / "kesh.pid");
    ASSERT_FALSE(pidText.empty());
    EXPECT_EQ(pidText.find_first_not_of("0123456789"), std::string::npos) << "no line feed: " << pidText;
    const pid_t daemon = std::stoi(pidText);
    EXPECT_EQ(fs::status(dir_ / "kesh.pid").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::uint16_t port = announcedPort(dir_ / "server.log");
    ASSERT_NE(port, 0) << readFile(dir_ / "server.log");
    EXPECT_EQ(curl(port, "GET", "/health").body, "OK");

    // A second detached start while kesh.pid names a live server is refused with code 1 and leaves
    // the file as it was.
    const Result again = run({"api", "start", "--daemon"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("daemon: already started"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(dir_ / "kesh.pid"), pidText);

    // stop removes the pid file and the server ends gracefully; a second stop with no pid file
    // still exits 0 and only reports it.
    const Result stop = run({"api", "stop", "-v"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_NE(stop.out.find("Server stopped"), std::string::npos) << stop.out;
    EXPECT_FALSE(fs::exists(dir_ / "kesh.pid"));
    EXPECT_TRUE(waitUntil([&] { return !alive(daemon); }));
    EXPECT_NE(readFile(dir_ / "server.log").find("Server gracefully stopped"), std::string::npos);

    const Result nothing = run({"api", "stop"});
    EXPECT_EQ(nothing.code, 0);
    EXPECT_NE(nothing.out.find("failed to get daemon process"), std::string::npos) << nothing.out;
}

TEST_F(ApiProcess, StaleOrMalformedPidFilesNeverSignalAnotherProgram) {
    // A number that now belongs to another program of the user.
    const pid_t stranger = fork();
    if (stranger == 0) {
        execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Added to started_ so TearDown kills the sleep.
    started_.push_back(stranger);
    // Written without a line feed, the same form the program itself writes.
    std::ofstream(dir_ / "kesh.pid") << stranger;
    // stop must refuse to signal a process that is not the server: it exits 0, leaves the process
    // alive and keeps the stale file.
    const Result stop = run({"api", "stop"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_NE(stop.out.find("failed to get daemon process"), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find("is not the detached API server"), std::string::npos) << stop.out;
    EXPECT_TRUE(alive(stranger));
    EXPECT_TRUE(fs::exists(dir_ / "kesh.pid"));

    // A detached start replaces the stale file with its own server.
    const Result started = run({"api", "start", "-d"});
    ASSERT_EQ(started.code, 0) << started.err;
    EXPECT_NE(readFile(dir_ / "kesh.pid"), std::to_string(stranger));
    EXPECT_EQ(run({"api", "stop"}).code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "kesh.pid"));
    EXPECT_TRUE(alive(stranger));

    // A trailing line feed makes the file unparsable, so stop reports the parse failure.
    std::ofstream(dir_ / "kesh.pid") << "123\n";
    const Result lineFeed = run({"api", "stop"});
    EXPECT_NE(lineFeed.out.find("failed to parse PID"), std::string::npos) << lineFeed.out;
}

TEST_F(ApiProcess, HandlersDriveTheSimulatedApplication) {
    // The simulated application starts installed with nothing open. The deck's name contains a
    // space, which must survive the JSON body and the path handling.
    std::ofstream(dir_ / ".ppt-state.json") << R"({"installed":true,"presentations":[]})";
    const std::string deck = (dir_ / "say hi.pptx").string();
    std::ofstream(deck) << "slides";
    const pid_t server = start({"api", "start", "-v"}, "server");
    const std::uint16_t port = announcedPort(dir_ / "server.out");
    ASSERT_NE(port, 0) << readFile(dir_ / "server.err");
    const std::string slideshows = "/kesh/api/v1/ppt/slideshows";
    const std::string json = "Content-Type: application/json";

    // Navigation before any deck is open answers 404.
    EXPECT_EQ(curl(port, "POST", slideshows + "/action/next").status, 404);
    EXPECT_EQ(curl(port, "GET", "/kesh/api/v1/ppt/health").body, "{\"isPptFileFound\":true,\"isPptInstalled\":true}\n");
    const Reply opened = curl(port, "POST", slideshows, "{\"filePath\":\"" + deck + "\"}", {json});
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_NE(opened.body.find("\"filePath\":\"" + deck + "\""), std::string::npos) << opened.body;
    EXPECT_NE(opened.body.find("\"currentSlide\":1"), std::string::npos) << opened.body;
    EXPECT_NE(curl(port, "POST", slideshows + "/action/next").body.find("\"currentSlide\":2"), std::string::npos);

    // Parallel readers while one client navigates: every read answers with the state of the one open deck.
    std::vector<std::thread> readers;
    // Four readers make five reads each, 20 in all. Every read must succeed and name the deck
    // while the main thread moves forward twice.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const Reply r = curl(port, "GET", slideshows);
                good += r.status == 200 && r.body.find(deck) != std::string::npos;
            }
        });
    for (int i = 0; i < 2; ++i) EXPECT_EQ(curl(port, "POST", slideshows + "/action/next").status, 200);
    for (auto& r : readers) r.join();
    EXPECT_EQ(good, 20);
    // Slide 2 plus the two concurrent next calls gives 4, so previous lands on 3.
    EXPECT_NE(curl(port, "POST", slideshows + "/action/previous").body.find("\"currentSlide\":3"), std::string::npos);

    const Reply closed = curl(port, "DELETE", slideshows);
    EXPECT_EQ(closed.status, 200) << closed.body;
    const Reply gone = curl(port, "GET", slideshows);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "{\"code\":\"CodeNoPresentationOpen\",\"message\":\"no presentation is open\"}\n");

    // The state file is rewritten while the server runs, and the health check must see the change,
    // answering 503 with the not-installed error.
    std::ofstream(dir_ / ".ppt-state.json", std::ios::trunc) << R"({"installed":false})";
    const Reply missing = curl(port, "GET", "/kesh/api/v1/ppt/health");
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(missing.body, "{\"code\":\"CodePptNotInstalled\",\"message\":\"powerpoint is not installed\"}\n");

    kill(server, SIGTERM);
    EXPECT_EQ(finish(server), 0);
}

}  // namespace
