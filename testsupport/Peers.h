// The real peers the tests stream to, each on a free loopback port of its own, and the tools that check what
// arrived. Every peer is started by start() (which waits until it accepts), stopped by stop() (graceful, so that
// recordings are complete) and stopped hard by kill() (the peer dies, as a crashed server would); the destructor
// stops what is still running. Each start() returns false with a reason in lastError() when the peer could not be
// brought up; tests then fail rather than wait.
//
// Child processes are started in a process group of their own and are killed when the thread that started them
// ends, so a crashed test leaves no server behind.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovra::qel::test {

using namespace std::chrono_literals;

// A directory of its own under the temporary folder, removed with everything in it.
class cTempDir {
public:
    explicit cTempDir(const std::string& prefix = "qel");
    ~cTempDir();
    cTempDir(const cTempDir&) = delete;
    cTempDir& operator=(const cTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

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

// nginx with its RTMP module: application "live" records every published stream to <key>.flv.
class cRtmpServer {
public:
    cRtmpServer();
    ~cRtmpServer();
    // port 0: a free port.
    bool start(uint16_t port = 0);
    uint16_t port() const { return port_; }
    std::string url(const std::string& key = "test") const;
    // Where the stream published under key is recorded; complete after stop().
    std::string recordingPath(const std::string& key = "test") const;
    bool stop();
    void kill();
    bool running() { return process_.running(); }
    std::string log() const;
    const std::string& lastError() const { return error_; }

private:
    cTempDir dir_;
    cChildProcess process_;
    uint16_t port_ = 0;
    std::string error_;
};

// srt-live-transmit as a listener writing what it receives (an MPEG-TS stream) to a file.
class cSrtListener {
public:
    struct sOptions {
        int latencyMs = 120;
        std::string passphrase;  // empty: no encryption
    };
    cSrtListener();
    ~cSrtListener();
    bool start();
    bool start(const sOptions& options);
    uint16_t port() const { return port_; }
    // "srt://127.0.0.1:<port>", without query.
    std::string url() const;
    const std::string& outputPath() const { return output_; }
    // The receive latency the two ends agreed on, from the listener's statistics; -1 before any were written.
    int negotiatedLatencyMs() const;
    // Packets the listener has passed on to its output so far, and those its receiver dropped as too late to play.
    int deliveredPackets() const;
    int droppedPackets() const;
    bool stop();
    void kill();
    bool running() { return process_.running(); }
    const std::string& lastError() const { return error_; }

private:
    cTempDir dir_;
    cChildProcess process_;
    uint16_t port_ = 0;
    std::string output_;
    std::string stats_;
    std::string error_;
};

// An SRT listener inside the test process (srtsrc) that records the stream id each caller connects with and writes
// what it receives to a file. Callers whose stream id is not the accepted one are refused when one is set.
class cSrtStreamIdListener {
public:
    cSrtStreamIdListener();
    ~cSrtStreamIdListener();
    bool start(int latencyMs = 120, const std::string& acceptedStreamId = {});
    uint16_t port() const { return port_; }
    std::string url() const;
    const std::string& outputPath() const { return output_; }
    std::vector<std::string> streamIds() const;
    // Waits at most timeout until a caller has asked to connect.
    bool waitForCaller(std::chrono::milliseconds timeout) const;
    void stop();
    const std::string& lastError() const { return error_; }

private:
    static gboolean onCallerConnecting(GstElement*, GSocketAddress*, gchar* streamId, gpointer self);

    cTempDir dir_;
    GstElement* pipeline_ = nullptr;
    uint16_t port_ = 0;
    std::string output_;
    std::string accepted_;
    mutable std::mutex mutex_;
    std::vector<std::string> streamIds_;
    std::string error_;
};

// An RTSP server taking RECORD sessions at "/test" (H.264 or H.265 video, Opus or AAC audio, in any order) and
// writing them to an MPEG-TS file.
class cRtspRecordServer {
public:
    cRtspRecordServer();
    ~cRtspRecordServer();
    // port 0: a free port, read back from the server.
    bool start(uint16_t port = 0);
    uint16_t port() const { return port_; }
    std::string url() const;
    // Complete after stop().
    const std::string& outputPath() const { return output_; }
    // The encodings of the streams the last client announced, in its order ("H264", "OPUS", ...).
    std::vector<std::string> announcedStreams() const;
    bool stop();
    void kill();
    bool running() { return process_.running(); }
    const std::string& lastError() const { return error_; }

private:
    cTempDir dir_;
    cChildProcess process_;
    uint16_t port_ = 0;
    std::string output_;
    std::string stdout_;
    std::string error_;
};

// What ffprobe reads from a file or URL.
struct sProbeStream {
    std::string codecType;  // "video", "audio"
    std::string codecName;  // "h264", "aac", "opus", "mjpeg", ...
    std::string profile;    // "High", "Main", "LC", ... or empty
    int width = 0;
    int height = 0;
    std::string frameRate;  // "30/1"
    int sampleRate = 0;
    int channels = 0;
    int64_t frames = -1;  // decoded frames, when counted
};
struct sProbeResult {
    bool ok = false;
    std::string error;
    std::string formatName;
    double durationSeconds = 0;
    std::vector<sProbeStream> streams;
    const sProbeStream* first(const std::string& codecType) const;
    const sProbeStream* video() const { return first("video"); }
    const sProbeStream* audio() const { return first("audio"); }
};
sProbeResult ffprobe(const std::string& fileOrUrl, bool countFrames = false);
// Decodes every stream; returns what the decoders complained about (empty: the file decodes cleanly).
std::string decodeErrors(const std::string& file);

// Runs a gst-launch text in this process until its end of stream, an error or the time limit. A pipeline still
// running at the limit is sent an end of stream and then stopped.
struct sRunResult {
    bool parsed = false;
    bool eos = false;
    std::string error;  // first error message, with the name of the element that posted it
};
// What a test does with the parsed pipeline before it plays, and after its end of stream while every element is
// still up (a sink still holds its connection).
struct sRunSteps {
    std::function<void(GstElement* pipeline)> beforePlaying;
    std::function<void(GstElement* pipeline)> afterEos;
};
sRunResult runPipeline(const std::string& launch, std::chrono::milliseconds limit = 20s, const sRunSteps& steps = {});

// The whole contents of a file (empty when it cannot be read).
std::string readFile(const std::string& path);
// Waits at most timeout until the file exists and holds at least minBytes.
bool waitForFileSize(const std::string& path, uint64_t minBytes, std::chrono::milliseconds timeout);

}  // namespace ovra::qel::test
