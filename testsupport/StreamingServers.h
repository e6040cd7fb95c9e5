// The real streaming peers the tests send to, each on a free loopback port of its own. Every peer is started by
// start() (which waits until it accepts), stopped by stop() (graceful, so that recordings are complete) and stopped
// hard by kill() (the peer dies, as a crashed server would); the destructor stops what is still running. Each start()
// returns false with a reason in lastError() when the peer could not be brought up; tests then fail rather than wait.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Processes.h"
#include "TempFiles.h"

namespace ovra::qel::test {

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

}  // namespace ovra::qel::test
