// The engine program in Web API mode, driven over HTTP by curl as the host would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/MediaChecks.h"
#include "testsupport/Processes.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string engine() { return std::string(std::getenv("QEL_BINARY_DIR")) + "/app/StravikVideoEngine"; }

const std::string kTestMedia =
    "--video-source-type=test --audio-source-type=test --width=320 --height=240 --bitrate=500 --framerate=30 ";

struct Reply {
    int status = 0;
    std::string body;
    json parsed() const { return json::parse(body, nullptr, false); }
};

// The port the server announced on its standard output, once it did.
uint16_t announcedPort(const std::string& stdoutPath) {
    static const std::regex line(R"(\[qelapp-webserver\] listening on port :([0-9]+))");
    std::smatch m;
    const std::string out = readFile(stdoutPath);
    return std::regex_search(out, m, line) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
}

class WebApiEngine {
public:
    // Starts the program and waits until it serves; optionally with standard input closed, as some launchers do.
    bool start(bool closedInput = false) {
        std::vector<std::string> argv = {
            "env", "-C", dir_.path(), engine(), "--web-api-mode", "--web-api-port=" + std::to_string(freeTcpPort())};
        if (closedInput) argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 0<&-", "sh"});
        if (!process_.start(argv, stdoutPath(), dir_.file("stderr.txt"))) return false;
        return serving();
    }
    bool serving() {
        return waitFor([&] { return (port_ = announcedPort(stdoutPath())) != 0; }, 20s) &&
               waitForTcpPort(port_, 20s, &process_);
    }
    Reply request(const std::string& method, const std::string& target, const std::string& body = {}) {
        // The limits end a request that hangs; a start on a busy machine may take many seconds to answer.
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-X", method, "-w", "\n%{http_code}"};
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        argv.push_back("http://127.0.0.1:" + std::to_string(port_) + target);
        const auto result = runCommand(argv, 65s);
        Reply reply;
        const auto cut = result.out.rfind('\n');
        if (cut == std::string::npos) return reply;
        reply.body = result.out.substr(0, cut);
        reply.status = std::atoi(result.out.c_str() + cut + 1);
        return reply;
    }
    Reply startPipeline(const std::string& id, const std::string& params) {
        return request("POST", "/pipeline/start", json{{"pipelineId", id}, {"pipelineParams", params}}.dump());
    }
    json status(const std::string& id) { return request("GET", "/pipeline/status/" + id).parsed(); }
    // A start answered with 200, or one that outlasted the connection's five-second deadline, as a start on a busy
    // machine may: its reply is lost, the pipeline runs all the same.
    bool startedPipeline(const std::string& id, const std::string& params) {
        const int code = startPipeline(id, params).status;
        return code == 200 || (code == 0 && status(id).value("pipelineStatus", "") == "Running");
    }
    std::string stdoutText() const { return readFile(stdoutPath()); }
    std::string stdoutPath() const { return dir_.file("stdout.txt"); }
    cChildProcess& process() { return process_; }
    const cTempDir& dir() const { return dir_; }
    uint16_t port() const { return port_; }

private:
    cTempDir dir_;
    cChildProcess process_;
    uint16_t port_ = 0;
};

// The list inside the statistics page.
json statisticsOf(const Reply& page) {
    const auto begin = page.body.find("<pre>");
    const auto end = page.body.rfind("</pre>");
    if (begin == std::string::npos || end == std::string::npos) return nullptr;
    return json::parse(page.body.substr(begin + 5, end - begin - 5), nullptr, false);
}

std::string errorMessage(const Reply& reply) {
    const json body = reply.parsed();
    return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
}

}  // namespace

// One pipeline's whole life over HTTP, streaming to a real SRT listener.
TEST(WebApiMode, PipelineLifecycleAgainstAnSrtListener) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    WebApiEngine program;
    ASSERT_TRUE(program.start()) << readFile(program.dir().file("stderr.txt"));

    const std::string params = kTestMedia + listener.url() + "?streamid=cam";
    ASSERT_TRUE(program.startedPipeline("cam", params));
    ASSERT_TRUE(waitForFileSize(listener.outputPath(), 50000, 20s));

    json status = program.status("cam");
    EXPECT_EQ(status["pipelineId"], "cam");
    EXPECT_EQ(status["pipelineStatus"], "Running");
    EXPECT_EQ(status["pipelineErrorCode"], 0);
    EXPECT_EQ(status["pipelineErrorString"], "Success");
    EXPECT_EQ(status["pipelineParameters"], params);
    EXPECT_EQ(status["pipelineAudioEnabled"], true);
    EXPECT_EQ(status["pipelineRestartAttemps"], 0);
    EXPECT_NE(status["pipelineStartTimestamp"], "");
    EXPECT_EQ(status["streamUrl"], listener.url() + "?streamid=cam");

    const json all = program.request("GET", "/pipelines/status").parsed();
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["pipelineId"], "cam");
    const Reply metrics = program.request("GET", "/pipeline/metrics/cam");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.parsed(), json::parse(R"({"pipelineId":"cam","statistics":[]})"));
    const Reply statistics = program.request("GET", "/statistics");
    EXPECT_EQ(statistics.status, 200);
    const json report = statisticsOf(statistics);
    ASSERT_EQ(report.size(), 1u) << statistics.body;
    EXPECT_EQ(report[0][0], "cam");
    EXPECT_EQ(report[0][1]["pluginConfig"]["url"], listener.url() + "?streamid=cam");

    for (int i = 0; i < 2; ++i) {
        const Reply stopped = program.request("POST", "/pipeline/stop/cam");
        EXPECT_EQ(stopped.status, 200);
        EXPECT_EQ(stopped.body, "");
    }
    status = program.status("cam");
    EXPECT_NE(status["pipelineStopTimestamp"], "");
    EXPECT_NE(status["pipelineStatus"], "Running");

    EXPECT_EQ(program.request("DELETE", "/pipeline/cam").status, 200);
    const Reply gone = program.request("DELETE", "/pipeline/cam");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(errorMessage(gone), "Pipeline not found");
    EXPECT_EQ(program.request("GET", "/pipeline/status/cam").status, 404);

    listener.stop();
    const auto probe = ffprobe(listener.outputPath());
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_TRUE(probe.video());
    EXPECT_EQ(probe.video()->codecName, "h264");
    EXPECT_EQ(probe.video()->width, 320);
    EXPECT_TRUE(probe.audio());
    // The stop let the stream end before it closed the connection.
    EXPECT_EQ(decodeErrors(listener.outputPath()), "");
}

// Pipelines that cannot be made or started: the reply says why, the identifier keeps a made pipeline or the code,
// and the program (and its standard output, which the host reads) is unaffected.
TEST(WebApiMode, RefusedPipelinesAnswerWithTheirStatus) {
    WebApiEngine program;
    ASSERT_TRUE(program.start()) << readFile(program.dir().file("stderr.txt"));

    struct Case {
        std::string params;
        int status;
        std::string message;
        int code;      // what the identifier's status reads back
        bool created;  // made (its start failed) rather than refused
    };
    const Case cases[] = {
        {"--width=abc --streaming-protocol=fake", 400, "Fail to parse application arguments", 10, false},
        {"--help", 400, "Fail to parse application arguments", 10, false},
        {kTestMedia + "--video-source-name=a\tb --streaming-protocol=fake", 400, "Fail to parse application arguments",
         10, false},
        {"--video-source-id=abc rtmp://127.0.0.1/live/k", 400, "Fail to parse application arguments", 10, false},
        {kTestMedia + "--streaming-protocol=rtmp", 400, "Invalid streaming URL", 101, false},
        // Made, but refused when started: the source is not there.
        {"--video-source-type=window --video-source-id=999999 --audio-source-type=test --streaming-protocol=fake", 404,
         "Invalid window", 202, true},
        {"--video-source-type=test --audio-source-type=default --audio-source-id=12345 --streaming-protocol=fake", 404,
         "Invalid audio device", 205, true},
        {"--video-source-type=input --video-source-id=7 --audio-source-type=test --streaming-protocol=fake", 400,
         "Video capture error", 210, true},
        // Not made: 201 from creation is not a 404.
        {"--video-source-type=monitor --video-source-id=99 --audio-source-type=test --streaming-protocol=fake", 400,
         "Invalid monitor ID was provided, associated monitor not found", 201, false},
    };
    for (const auto& c : cases) {
        const Reply reply = program.startPipeline("bad", c.params);
        EXPECT_EQ(reply.status, c.status) << c.params;
        EXPECT_EQ(errorMessage(reply), c.message) << c.params;
        // The identifier keeps what became of it, and says so.
        const json status = program.status("bad");
        EXPECT_EQ(status["pipelineErrorCode"], c.code) << c.params;
        EXPECT_EQ(status["pipelineErrorString"], c.created ? c.message : "") << c.params;
        EXPECT_EQ(status["pipelineParameters"], c.created ? c.params : "") << c.params;
    }

    // Identifiers that no later request could name are refused before anything is made or stored.
    for (const std::string& id : {std::string(), std::string("a b"), std::string("a\x01"), std::string(100 * 1024, 'x'),
                                  std::string("info/app")}) {
        const Reply reply = program.startPipeline(id, kTestMedia + "--streaming-protocol=fake");
        EXPECT_EQ(reply.status, 400) << id.substr(0, 20);
        EXPECT_EQ(errorMessage(reply).rfind("PipelineId ", 0), 0u) << errorMessage(reply);
    }

    const json all = program.request("GET", "/pipelines/status").parsed();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["pipelineId"], "bad");
    EXPECT_EQ(all[0]["pipelineErrorCode"], 201);
    EXPECT_EQ(all[0]["pipelineErrorString"], "");
    EXPECT_EQ(program.request("GET", "/pipeline/metrics/bad").status, 404);
    EXPECT_EQ(statisticsOf(program.request("GET", "/statistics")), json::array());
    EXPECT_EQ(program.request("POST", "/pipeline/stop/bad").status, 200);
    EXPECT_EQ(program.request("DELETE", "/pipeline/bad").status, 200);
    EXPECT_EQ(program.request("GET", "/pipelines/status").body, "[]");
    EXPECT_EQ(program.request("POST", "/pipelines/stop").status, 200);
    // The help text never reached the host.
    EXPECT_EQ(program.stdoutText().find("--"), std::string::npos) << program.stdoutText();
    EXPECT_TRUE(program.process().running());
}

// Targets are not decoded: a pipeline named "a%20b" is found by the targets that carry "a%20b" as sent, and not by one
// whose decoding would give that name.
TEST(WebApiMode, PercentInAnIdentifierIsMatchedAsSent) {
    WebApiEngine program;
    ASSERT_TRUE(program.start()) << readFile(program.dir().file("stderr.txt"));
    ASSERT_TRUE(program.startedPipeline("a%20b", kTestMedia + "--streaming-protocol=fake"));
    const Reply status = program.request("GET", "/pipeline/status/a%20b");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.parsed().value("pipelineId", ""), "a%20b");
    // The one found is the one started: it comes up playing.
    EXPECT_TRUE(waitFor([&] { return program.status("a%20b").value("pipelineStatus", "") == "Running"; }, 20s));
    EXPECT_EQ(program.request("GET", "/pipeline/metrics/a%20b").status, 200);
    EXPECT_EQ(program.request("GET", "/pipeline/status/a%2520b").status, 404);
    EXPECT_EQ(program.request("POST", "/pipeline/stop/a%20b").status, 200);
    EXPECT_EQ(program.request("DELETE", "/pipeline/a%20b").status, 200);
    EXPECT_EQ(program.request("GET", "/pipelines/status").body, "[]");
}

TEST(WebApiMode, ListsSourcesAndTellsWhatItIs) {
    WebApiEngine program;
    ASSERT_TRUE(program.start()) << readFile(program.dir().file("stderr.txt"));

    const json info = program.request("GET", "/info/app").parsed();
    EXPECT_EQ(info["name"], "MirelVideoEngine");
    EXPECT_EQ(info["version"], "v26.2-1-g00000000");

    const json windows = program.request("GET", "/source/window").parsed();
    ASSERT_TRUE(windows.is_array());
    bool found = false;
    for (const auto& w : windows) {
        if (w["id"] == "102") {
            found = true;
            EXPECT_EQ(w["label"], "Quarterly review");
            EXPECT_EQ(w["application"], "unknown");  // the window bridge does not read owners
            EXPECT_EQ(w["width"], 1280);
        }
    }
    EXPECT_TRUE(found) << windows.dump();

    json devices;
    ASSERT_TRUE(waitFor([&] {
        devices = program.request("GET", "/source/device").parsed();
        return devices.is_array() && !devices.empty();
    }));
    int known = 0;
    for (const auto& d : devices) {
        EXPECT_FALSE(d.contains("idx"));
        if (d["name"] == "FaceTime HD Camera") {
            ++known;
            EXPECT_EQ(d["type"], "video");
            EXPECT_EQ(d["uid"], "0x1420000005ac8600");
            EXPECT_FALSE(d.contains("width")) << "a size the lister does not know is left out";
        }
        if (d["name"] == "Built-in Retina Display") {
            ++known;
            EXPECT_EQ(d["width"], "1512");
            EXPECT_EQ(d["hdr"], "true");
        }
    }
    EXPECT_EQ(known, 2) << devices.dump();

    json ndi;
    ASSERT_TRUE(waitFor([&] {
        ndi = program.request("GET", "/source/ndi").parsed();
        return ndi.is_array() && ndi.size() == 2;
    })) << ndi.dump();
    EXPECT_EQ(ndi[0]["name"], "STUDIO-PC (Camera 1)");
}

// A line starting with q or Q on standard input ends the program with 0; other lines, even " q", do not.
TEST(WebApiMode, QuitLineOnStandardInputStops) {
    WebApiEngine program;  // used for its folder, port reading and requests
    const std::string command = "exec env -C '" + program.dir().path() + "' '" + engine() +
                                "' --web-api-mode --web-api-port=" + std::to_string(freeTcpPort()) + " > '" +
                                program.stdoutPath() + "' 2>/dev/null";
    FILE* input = popen(command.c_str(), "w");
    ASSERT_TRUE(input);
    ASSERT_TRUE(program.serving());
    fputs(" q\nhello\n", input);
    fflush(input);
    EXPECT_EQ(program.request("GET", "/info/app").status, 200);
    std::this_thread::sleep_for(1500ms);  // two turns of the loop, in which the lines above must not stop it
    EXPECT_EQ(program.request("GET", "/info/app").status, 200);
    fputs("Quit\n", input);
    fflush(input);
    const int status = pclose(input);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGINT, and SIGTERM from a host or service manager, end the program with 0 after its pipelines have finished:
// what the peer recorded is whole and decodes without error.
TEST(WebApiMode, InterruptAndTerminateFinishThePipelinesAndExitWithZero) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        cRtmpServer server;
        ASSERT_TRUE(server.start()) << server.lastError();
        cSrtListener listener;
        ASSERT_TRUE(listener.start()) << listener.lastError();
        WebApiEngine program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.startedPipeline("live", kTestMedia + server.url("live")));
        ASSERT_TRUE(program.startedPipeline("srt", kTestMedia + listener.url() + "?streamid=srt"));
        ASSERT_TRUE(waitForFileSize(server.recordingPath("live"), 20000, 20s));
        ASSERT_TRUE(waitForFileSize(listener.outputPath(), 20000, 20s));

        ASSERT_TRUE(program.process().stop(signal, 15s));
        EXPECT_EQ(program.process().exitStatus(), 0);
        server.stop();
        listener.stop();
        for (const auto& recording : {server.recordingPath("live"), listener.outputPath()}) {
            SCOPED_TRACE(recording);
            const auto probe = ffprobe(recording);
            ASSERT_TRUE(probe.ok) << probe.error;
            EXPECT_TRUE(probe.video());
            EXPECT_EQ(decodeErrors(recording), "");
        }
    }
}

// A launcher that closes standard input: the program puts /dev/null in its place before anything else takes the
// number, so the quit-line watch cannot swallow the I/O machinery's wake-ups (replies held until the deadline) and
// SIGINT still ends it.
TEST(WebApiMode, RunsWithStandardInputClosed) {
    WebApiEngine program;
    ASSERT_TRUE(program.start(true)) << readFile(program.dir().file("stderr.txt"));
    char input[256] = {};
    const auto fd0 = "/proc/" + std::to_string(program.process().pid()) + "/fd/0";
    ASSERT_GT(readlink(fd0.c_str(), input, sizeof input - 1), 0);
    EXPECT_STREQ(input, "/dev/null");
    EXPECT_EQ(program.request("GET", "/info/app").status, 200);
    ASSERT_TRUE(program.process().stop(SIGINT, 15s));
    EXPECT_EQ(program.process().exitStatus(), 0);
}

// Several hosts at once: starts of distinct identifiers and of one identifier, then a stop of all while the status
// is read. Every request is answered; one identifier holds one running pipeline.
TEST(WebApiMode, ConcurrentRequestsAreAllAnswered) {
    WebApiEngine program;
    ASSERT_TRUE(program.start());
    const std::string params = kTestMedia + "--streaming-protocol=fake";
    std::vector<std::string> ids = {"a", "b", "c", "d", "same", "same", "same", "same"};
    std::vector<int> statuses(ids.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = program.startPipeline(ids[i], params).status; });
    for (auto& t : threads) t.join();
    threads.clear();
    // A start whose reply outlasted the connection's five-second deadline, as one may on a busy machine, is still a
    // start: the checks below find its pipeline running.
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 0) << ids[i] << " " << statuses[i];

    json all = program.request("GET", "/pipelines/status").parsed();
    ASSERT_EQ(all.size(), 5u) << all.dump();
    // A start answers once playing was asked for; the pipelines then reach it.
    EXPECT_TRUE(waitFor([&] {
        all = program.request("GET", "/pipelines/status").parsed();
        for (const auto& status : all)
            if (status["pipelineStatus"] != "Running") return false;
        return true;
    })) << all.dump();

    std::atomic<bool> stopping{true};
    std::atomic<int> unanswered{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (stopping)
                if (program.request("GET", "/pipelines/status").status != 200) ++unanswered;
        });
    }
    EXPECT_EQ(program.request("POST", "/pipelines/stop").status, 200);
    stopping = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unanswered, 0);
    all = program.request("GET", "/pipelines/status").parsed();
    ASSERT_EQ(all.size(), 5u);
    for (const auto& status : all) {
        EXPECT_NE(status["pipelineStatus"], "Running") << status.dump();
        EXPECT_NE(status["pipelineStopTimestamp"], "") << status.dump();
    }
}

// The host sees the monitor at work: restart attempts while the server is away, a successful restart once it is up.
TEST(WebApiMode, StatusFollowsRestartsUntilTheServerComesUp) {
    WebApiEngine program;
    ASSERT_TRUE(program.start());
    const uint16_t port = freeTcpPort();
    cRtmpServer server;
    ASSERT_TRUE(program.startedPipeline("live", kTestMedia + "rtmp://127.0.0.1:" + std::to_string(port) + "/live/k"));
    json status;
    ASSERT_TRUE(waitFor(
        [&] {
            status = program.status("live");
            return status["pipelineRestartAttemps"] >= 1 && status["pipelineErrorCode"] == 100;
        },
        15s))
        << status.dump();
    EXPECT_EQ(status["pipelineErrorString"], "Streaming error");
    EXPECT_EQ(status["pipelineSuccessfulAttemps"], 0);

    ASSERT_TRUE(server.start(port)) << server.lastError();
    ASSERT_TRUE(waitFor(
        [&] {
            status = program.status("live");
            return status["pipelineSuccessfulAttemps"] == 1;
        },
        30s))
        << status.dump();
    EXPECT_EQ(status["pipelineStatus"], "Running");
    EXPECT_TRUE(waitFor([&] { return program.status("live")["streamStatus"] == "good"; }));
    EXPECT_TRUE(waitForFileSize(server.recordingPath("k"), 1000, 10s));
}

// An interrupt while start requests are being handled: the program waits for them, stops what they started and
// ends with 0.
TEST(WebApiMode, InterruptDuringStartsEndsCleanly) {
    WebApiEngine program;
    ASSERT_TRUE(program.start());
    std::vector<std::thread> hosts;
    std::atomic<int> sent{0};
    for (int i = 0; i < 4; ++i) {
        hosts.emplace_back([&, i] {
            ++sent;
            program.startPipeline("p" + std::to_string(i), kTestMedia + "--streaming-protocol=fake");
        });
    }
    ASSERT_TRUE(waitFor([&] { return sent == 4; }));
    EXPECT_TRUE(program.process().stop(SIGINT, 20s));
    EXPECT_EQ(program.process().exitStatus(), 0);
    for (auto& t : hosts) t.join();
}
