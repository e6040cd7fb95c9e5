// The engine program run as the desktop host runs it: a process with a command line, checked by its output, its exit
// status and what the real servers received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

#include "testsupport/MediaChecks.h"
#include "testsupport/Processes.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel::test;

namespace {

std::string engine() { return std::string(std::getenv("QEL_BINARY_DIR")) + "/app/StravikVideoEngine"; }

// Runs the engine in a working directory of its own (default_config.txt is read from there).
sCommandResult runEngine(const cTempDir& dir, std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> argv = {"env", "-C", dir.path(), engine()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, limit);
}

// A short, light test picture and tone.
std::vector<std::string> testMedia(std::vector<std::string> more) {
    std::vector<std::string> args = {"--video-source-type=test",
                                     "--audio-source-type=test",
                                     "--width=320",
                                     "--height=240",
                                     "--bitrate=500",
                                     "--framerate=30"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(EngineProgram, VersionAndHelp) {
    cTempDir dir;
    const auto version = runEngine(dir, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, "MirelVideoEngine Application version v26.2-1-g00000000 (release build)\n");
    const auto help = runEngine(dir, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--video-source-type"), std::string::npos);
}

TEST(EngineProgram, RefusedArgumentsAndUrls) {
    cTempDir dir;
    EXPECT_EQ(runEngine(dir, {"--no-such-option"}).exitStatus, 10);
    EXPECT_EQ(runEngine(dir, {"--bitrate=abc", "rtmp://127.0.0.1/live/x"}).exitStatus, 10);
    EXPECT_EQ(runEngine(dir, testMedia({"rtmp://127.0.0.1/live/with space"})).exitStatus, 101);
    // play needs a URL in pipeline mode; a snapshot without its path is refused by the builder.
    EXPECT_EQ(runEngine(dir, testMedia({"--streaming-protocol=play"})).exitStatus, 255);
    EXPECT_EQ(runEngine(dir, testMedia({"--streaming-protocol=snapshot"})).exitStatus, 3);
}

// A display or window id is read by its leading decimal digits, as the option check reads it: "99x" is display 99
// (which does not exist), not a refused text; an id without leading digits is refused by the check.
TEST(EngineProgram, SourceIdsAreReadByTheirLeadingDigits) {
    struct sCase {
        std::vector<std::string> source;
        int exitStatus;
    };
    const sCase cases[] = {
        {{"--video-source-id=0x"}, 0},
        {{"--video-source-id=99x"}, 201},  // "Invalid monitor ID was provided, associated monitor not found"
        {{"--video-source-type=window", "--video-source-id=101x"}, 0},
        {{"--video-source-type=window", "--video-source-id=999999x"}, 202},  // "Invalid window"
        {{"--video-source-id=x0"}, 10},
    };
    cTempDir dir;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"fake://x", "--audio-source-type=test", "--duration=1"};
        args.insert(args.end(), c.source.begin(), c.source.end());
        const auto r = runEngine(dir, args);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.source.back() << "\n" << r.err;
    }
}

TEST(EngineProgram, DefaultConfigFileComesBeforeTheCommandLine) {
    cTempDir dir;
    writeFile(dir.file("default_config.txt"), "--version\n");
    auto r = runEngine(dir, {});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("MirelVideoEngine Application version", 0), 0u);
    // A first line the parser refuses is ignored with a word on standard error; the command line decides.
    writeFile(dir.file("default_config.txt"), "--no-such-option\n");
    r = runEngine(dir, {"--version"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("MirelVideoEngine Application version", 0), 0u);
    EXPECT_NE(r.err.find("default_config.txt"), std::string::npos);
}

// Web API mode chosen by default_config.txt skips the command line's checks; an address that the mode cannot use then
// ends the program with 10 and a word on standard error, before anything listens.
TEST(EngineProgram, WebApiModeFromTheFileEndsOnABadAddress) {
    cTempDir dir;
    writeFile(dir.file("default_config.txt"), "--web-api-mode\n");
    const auto r = runEngine(dir, {"--web-api-address=1.2.3", "--web-api-port=" + std::to_string(freeTcpPort())}, 30s);
    EXPECT_EQ(r.exitStatus, 10);
    EXPECT_NE(r.err.find("Invalid Web API IP address: 1.2.3"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
}

TEST(EngineProgram, Listings) {
    cTempDir dir;
    const auto windows = runEngine(dir, {"--list-windows"});
    EXPECT_EQ(windows.exitStatus, 0);
    const auto list = nlohmann::json::parse(windows.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["id"], "101");
    EXPECT_EQ(list[0]["label"], "Shopping list");
    EXPECT_EQ(list[0]["width"], 800);

    const auto devices = runEngine(dir, {"--list-source-devices", "--list-source-devices-print-format=PLAIN"});
    EXPECT_EQ(devices.exitStatus, 0);
    EXPECT_EQ(devices.out.rfind("source-devices-list-begin\n[\n", 0), 0u) << devices.out;
    EXPECT_NE(devices.out.find("\"name\": \"StravikAudio\""), std::string::npos);
    EXPECT_NE(devices.out.find("\"type\": \"monitor\""), std::string::npos);
    const auto xml = runEngine(dir, {"--list-source-devices", "--list-source-devices-print-format=xml"});
    EXPECT_EQ(xml.exitStatus, 255);
    EXPECT_EQ(xml.out, "");

    const auto ndi = runEngine(dir, {"--list-ndi-sources"});
    EXPECT_EQ(ndi.exitStatus, 0);
    EXPECT_EQ(nlohmann::json::parse(ndi.out)[0]["name"], "STUDIO-PC (Camera 1)");
    // The check finds the runtime by its file name on the loader's path.
    const auto supported = runCommand({"env", "-C", dir.path(),
                                       "LD_LIBRARY_PATH=" + std::string(std::getenv("NDI_RUNTIME_DIR_V6")), engine(),
                                       "--ndi-supported"});
    EXPECT_EQ(supported.exitStatus, 0);
    EXPECT_EQ(supported.out, "NDI 6.0.0 supported\n");
}

TEST(EngineProgram, ListingsWithoutNdi) {
    cTempDir dir;
    writeFile(dir.file("sim.json"), R"({"ndiSenders": []})");
    const auto none = runCommand(
        {"env", "-C", dir.path(), "STRAVIK_SIM_PLATFORM=" + dir.file("sim.json"), engine(), "--list-ndi-sources"});
    EXPECT_EQ(none.exitStatus, 0);
    EXPECT_EQ(none.out, "[]\n");
    EXPECT_EQ(none.err, "No NDI source found!\n");
    // NDI_RUNTIME_DIR_V6 is where the NDI elements load the runtime from; the check asks the loader's path alone.
    const auto unsupported = runEngine(dir, {"--ndi-supported"});
    EXPECT_EQ(unsupported.exitStatus, 255);
    EXPECT_EQ(unsupported.out, "NDI unsupported\n");
}

TEST(EngineProgram, StreamsToRtmp) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    cTempDir dir;
    const auto r = runEngine(dir, testMedia({"--duration=3", server.url("engine")}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_TRUE(server.stop());
    const auto probe = ffprobe(server.recordingPath("engine"));
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
    EXPECT_EQ(probe.video()->width, 320);
    ASSERT_NE(probe.audio(), nullptr);
    EXPECT_EQ(probe.audio()->codecName, "aac");  // RTMP carries AAC, whatever the audio codec option says
}

TEST(EngineProgram, StreamsToSrt) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    cTempDir dir;
    const auto r = runEngine(dir, testMedia({"--duration=3", listener.url() + "?streamid=engine"}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    listener.stop();
    const auto probe = ffprobe(listener.outputPath());
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
    ASSERT_NE(probe.audio(), nullptr);
    EXPECT_EQ(probe.audio()->codecName, "opus");
}

TEST(EngineProgram, StreamsToRtsp) {
    cRtspRecordServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    cTempDir dir;
    const auto r = runEngine(dir, testMedia({"--duration=3", server.url()}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_TRUE(server.stop());
    const auto probe = ffprobe(server.outputPath());
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
}

// The defaults: the simulated main display and the system sound. The display is a small one: a busy machine paints
// and converts its frames in time.
TEST(EngineProgram, StreamsTheDisplayAndSystemSound) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    cTempDir dir;
    writeFile(
        dir.file("sim.json"),
        R"({"displays": [{"id": 69733378, "name": "Built-in Display", "width": 640, "height": 416, "scale": 1}]})");
    const auto r = runCommand(
        {"env", "-C", dir.path(), "STRAVIK_SIM_PLATFORM=" + dir.file("sim.json"), engine(), "--width=640",
         "--height=416", "--bitrate=500", "--duration=3", listener.url() + "?streamid=display"},
        60s);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    listener.stop();
    const auto probe = ffprobe(listener.outputPath());
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
    EXPECT_EQ(probe.video()->width, 640);
    ASSERT_NE(probe.audio(), nullptr);
    EXPECT_EQ(probe.audio()->channels, 2);
}

TEST(EngineProgram, SnapshotToAFile) {
    cTempDir dir;
    const std::string path = dir.file("shot.jpg");
    const auto r = runEngine(dir,
                             testMedia({"--streaming-protocol=snapshot", "--snapshot-path=" + path, "--duration=5"}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string jpeg = readFile(path);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    const auto probe = ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.video()->width, 320);
}

TEST(EngineProgram, ServerDownGivesTheMappedStatus) {
    cTempDir dir;
    const auto r = runEngine(dir, testMedia({"rtmp://127.0.0.1:" + std::to_string(freeTcpPort()) + "/live/x"}));
    EXPECT_GE(r.exitStatus, 100) << r.err;
    EXPECT_LE(r.exitStatus, 103);
}

namespace {

// Streams to the url until the peer's recording has some size, stops the program with the signal (Ctrl-C, or a
// service manager's stop) and has the peer close its recording. The program finishes the stream, then ends by that
// signal as its default action would; the recording must be complete and decode.
void interruptAndCheckTheRecording(int signal, const std::string& url, const std::string& recording,
                                   const std::function<bool()>& stopPeer) {
    cTempDir dir;
    cChildProcess process;
    std::vector<std::string> argv = {"env", "-C", dir.path(), engine()};
    for (const auto& a : testMedia({url})) argv.push_back(a);
    ASSERT_TRUE(process.start(argv, dir.file("out"), dir.file("err")));
    ASSERT_TRUE(waitForFileSize(recording, 50000, 20s));
    EXPECT_TRUE(process.stop(signal, 15s));
    EXPECT_EQ(process.exitStatus().value_or(-1), 128 + signal) << readFile(dir.file("err"));
    ASSERT_TRUE(stopPeer());
    EXPECT_EQ(decodeErrors(recording), "");
    const auto probe = ffprobe(recording);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_NE(probe.video(), nullptr);
}

}  // namespace

// Ctrl-C and SIGTERM finish the stream: the server's recording is complete and decodes.
TEST(EngineProgram, InterruptEndsCleanlyAndBySignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        cRtmpServer server;
        ASSERT_TRUE(server.start()) << server.lastError();
        interruptAndCheckTheRecording(signal, server.url("interrupted"), server.recordingPath("interrupted"),
                                      [&] { return server.stop(); });
    }
}

// The same over SRT, whose listener holds the last packets for its latency and drops them if the connection closes
// first.
TEST(EngineProgram, InterruptEndsAnSrtStreamCleanly) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    interruptAndCheckTheRecording(SIGINT, listener.url() + "?streamid=interrupted", listener.outputPath(),
                                  [&] { return listener.stop(); });
}

// The performance test: every source against every target, one real pipeline per case for the (minimum) ten
// seconds, its figures read from the pipeline's statistics into the results file.
TEST(EngineProgram, PerformanceTestRunsEveryPairAndWritesItsResults) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    cTempDir dir;
    const std::string snapshot = dir.file("shot.jpg");
    writeFile(dir.file("suite.cfg"),
              "[general]\n"
              "enable-capture-only-test-case=false\n"
              "enable-capture-and-encoding-test-case=false\n"
              "output-filename=auto\n"
              "[sources]\n"
              "test=--video-source-type=test\n"
              "display=--video-source-type=monitor --video-source-id=69733378\n"
              "[targets]\n"
              "srt=--bitrate=800\n"
              "file=--streaming-protocol=snapshot --snapshot-path=" +
                  snapshot + "\n");
    const auto r = runEngine(
        dir,
        {"--performance-test", "--performance-test-cfg-file=suite.cfg", "--width=320", "--height=240", "--framerate=10",
         "--audio-source-type=test", listener.url() + "?streamid=perf"},
        120s);
    EXPECT_EQ(r.exitStatus, 1) << r.err;  // the performance test always ends with 1

    std::string resultsPath;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (std::regex_match(entry.path().filename().string(),
                             std::regex(R"(performance_test_results-\d{4}(-\d\d){5}\.txt)")))
            resultsPath = entry.path().string();
    ASSERT_FALSE(resultsPath.empty()) << r.out;
    const std::string results = readFile(resultsPath);
    EXPECT_EQ(results, r.out);

    // One block per pair, sources and targets in name order, each with the full case's four checks.
    const std::string figures =
        R"(Average: \[(-?[\d.]+)\], Min: \[(-?[\d.]+)\], Max: \[(-?[\d.]+)\], Last: \[(-?[\d.]+)\]\n)";
    const std::string check = R"(\t\t\[(SUCCESS|FAILURE)\] Check )";
    const std::regex block(
        std::string(R"(Test 1\.(\d) - (\w+) -> (\w+)\n\tTest Capture, Encoding and Streaming \(full\):\n)") + check +
        R"(Video Capture Framerate:  Target: \[10\.00\], )" + figures + check +
        R"(Video Encoding Framerate: Target: \[10\.00\], )" + figures + check +
        R"(Video Encoding Bitrate:   Target: \[(\d+)\], )" + figures + check +
        R"(Streaming Bitrate:        Target: \[(\d+)\], )" + figures);
    // The four figures of a check, from its first group on.
    struct Figures {
        double average, min, max, last;
    };
    auto figuresAt = [](const std::smatch& m, int group) {
        return Figures{std::stod(m[group]), std::stod(m[group + 1]), std::stod(m[group + 2]), std::stod(m[group + 3])};
    };
    std::vector<std::string> pairs;
    size_t matched = 0;
    for (std::sregex_iterator it(results.begin(), results.end(), block), end; it != end; ++it) {
        const std::smatch& m = *it;
        EXPECT_EQ(m.position(), static_cast<long>(matched)) << "unexpected text before " << m.str();
        matched = m.position() + m.length();
        pairs.push_back(m[1].str() + " " + m[2].str() + " -> " + m[3].str());
        const Figures capture = figuresAt(m, 5), encode = figuresAt(m, 10), encodeKbps = figuresAt(m, 16),
                      streamKbps = figuresAt(m, 22);
        if (m[3] == "file") {
            // A snapshot file pipeline publishes no statistics: every check fails with -1.
            EXPECT_EQ(m[4], "FAILURE");
            EXPECT_EQ(capture.average, -1);
            EXPECT_EQ(encodeKbps.average, -1);
            EXPECT_EQ(streamKbps.average, -1);
        } else {
            EXPECT_EQ(m[15], "800");
            // Rates are what this machine managed in the run: measured, and summed up consistently.
            for (const Figures& f : {capture, encode, encodeKbps, streamKbps}) {
                EXPECT_GT(f.average, 0) << m.str();
                EXPECT_LE(f.min, f.average) << m.str();
                EXPECT_LE(f.average, f.max) << m.str();
                EXPECT_LE(f.min, f.last) << m.str();
                EXPECT_LE(f.last, f.max) << m.str();
            }
        }
    }
    EXPECT_EQ(matched, results.size()) << results;
    EXPECT_EQ(pairs,
              (std::vector<std::string>{"1 display -> file", "2 display -> srt", "1 test -> file", "2 test -> srt"}));

    // The targets really received the media.
    listener.stop();
    const auto probe = ffprobe(listener.outputPath());
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
    EXPECT_EQ(probe.video()->width, 320);
    const std::string jpeg = readFile(snapshot);
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
}

// The performance test's diagnostics (bad lines, a file that cannot be opened) go to the engine's log, never to the
// console: a configuration that gives no test leaves both standard streams empty.
TEST(EngineProgram, PerformanceTestKeepsItsDiagnosticsOffTheConsole) {
    cTempDir dir;
    writeFile(dir.file("bad.cfg"),
              "[general]\n"
              "test-duration=5\n"
              "enable-capture-only-test-case=maybe\n"
              "this line has no value\n"
              "[sources]\n"
              "test=--video-source-type=test\n"
              "test=--video-source-type=monitor\n");
    for (const char* file : {"bad.cfg", "missing.cfg"}) {
        const auto r = runEngine(dir, {"--performance-test", "--streaming-protocol=fake",
                                       std::string("--performance-test-cfg-file=") + file});
        EXPECT_EQ(r.exitStatus, 1) << file;
        EXPECT_EQ(r.out, "") << file;
        EXPECT_EQ(r.err, "") << file;
    }
}
