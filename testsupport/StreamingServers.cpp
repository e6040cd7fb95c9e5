/*
 * Starts real streaming peers on loopback for tests and tears them down afterwards. nginx,
 * srt-live-transmit and the RTSP RECORD server each run as a cChildProcess that writes into its
 * own cTempDir. cSrtStreamIdListener instead runs a GStreamer pipeline inside the test process.
 * Each start() takes a fresh port on each attempt and waits until the peer is reachable, with the
 * child process as a watch so that a peer that dies ends the wait early. A failed attempt kills
 * the peer and records the reason in error_, and a later attempt that succeeds leaves that text in
 * place. Status and recordings are read back from the files the peers write.
 */
#include "StreamingServers.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef QEL_RTSP_RECORD_SERVER
#define QEL_RTSP_RECORD_SERVER ""
#endif

namespace ovra::qel::test {

namespace fs = std::filesystem;

namespace {

// Attempts at bringing a peer up on a fresh port: another process may take a port between our check and the
// peer's bind.
constexpr int kStartAttempts = 3;
// This one limit applies to each wait during an attempt, so an attempt can take longer than 10s in
// all.
constexpr auto kStartTimeout = 10s;

std::string exitText(cChildProcess& process) {
    // Reaps the child if it has ended, so exitStatus() is set and the message can tell a crash
    // from a slow start.
    process.running();
    if (auto status = process.exitStatus()) return "exited with status " + std::to_string(*status);
    return "did not become ready in time";
}

}  // namespace

cRtmpServer::cRtmpServer() : dir_("qel-rtmp") {}
cRtmpServer::~cRtmpServer() { stop(); }

bool cRtmpServer::start(uint16_t port) {
    // The comma expression stores the reason and returns false; the other start() functions use
    // the same form.
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    const std::string rec = dir_.file("rec");
    fs::create_directories(rec);
    fs::create_directories(dir_.file("logs"));
    // nginx started as root runs its worker as nobody, which must reach and write the record folder.
    chmod(dir_.path().c_str(), 0755);
    chmod(rec.c_str(), 0777);
    // A port the caller fixed gets only one attempt, since trying it again would meet the same
    // conflict.
    for (int attempt = 0; attempt < (port ? 1 : kStartAttempts); ++attempt) {
        // The config is rewritten on each attempt with the new port.
        port_ = port ? port : freeTcpPort();
        std::ofstream conf(dir_.file("rtmp.conf"));
        conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                "worker_processes 1;\n"
                "daemon off;\n"
                "pid "
             << dir_.file("logs/rtmp.pid") << ";\n"
             << "error_log " << dir_.file("logs/error.log") << " info;\n"
             << "events { worker_connections 256; }\n"
                "rtmp {\n"
                "  server {\n"
                "    listen 127.0.0.1:"
             << port_ << ";\n"
             << "    chunk_size 4096;\n"
                "    application live {\n"
                "      live on;\n"
                "      allow publish 127.0.0.1; deny publish all;\n"
                "      allow play 127.0.0.1; deny play all;\n"
                "      record all;\n"
                "      record_path "
             << rec << ";\n"
             << "      record_unique off;\n"
                "    }\n"
                "  }\n"
                "}\n";
        conf.close();
        // The "-p" prefix needs a trailing slash; nginx's standard output is discarded and its
        // standard error kept.
        if (!process_.start(
                {"nginx", "-p", dir_.path() + "/", "-e", dir_.file("logs/error.log"), "-c", dir_.file("rtmp.conf")}, {},
                dir_.file("logs/stderr.log"))) {
            return error_ = "nginx could not be started", false;
        }
        // Passing the process ends the wait as soon as nginx exits, e.g. when the port was taken.
        if (waitForTcpPort(port_, kStartTimeout, &process_)) return true;
        // nginx's standard error and its own error log are both read into the reason before the
        // kill.
        error_ = "nginx " + exitText(process_) + ": " + readFile(dir_.file("logs/stderr.log")) + log();
        process_.kill();
    }
    return false;
}

std::string cRtmpServer::url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
}

// The name follows from record_unique off in the config: one <key>.flv per key, with no timestamp
// suffix.
std::string cRtmpServer::recordingPath(const std::string& key) const { return dir_.file("rec/" + key + ".flv"); }

// SIGQUIT lets nginx finish its sessions and close the recordings.
bool cRtmpServer::stop() { return process_.stop(SIGQUIT, 5s); }

void cRtmpServer::kill() { process_.kill(); }

std::string cRtmpServer::log() const { return readFile(dir_.file("logs/error.log")); }

// ---------------------------------------------------------------------------------------------------------------

cSrtListener::cSrtListener() : dir_("qel-srt") {
    // Both paths are fixed at construction; start() truncates the output file each time it
    // launches the child.
    output_ = dir_.file("recv.ts");
    stats_ = dir_.file("stats.json");
}
cSrtListener::~cSrtListener() { stop(); }

bool cSrtListener::start() { return start(sOptions{}); }

bool cSrtListener::start(const sOptions& options) {
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // A new port for each attempt, in case another process bound the previous one after it was
        // probed.
        port_ = freeUdpPort();
        std::string uri = url() + "?mode=listener&latency=" + std::to_string(options.latencyMs);
        // The passphrase is added to the query as given, without escaping.
        if (!options.passphrase.empty()) uri += "&passphrase=" + options.passphrase;
        // srt-live-transmit writes only to its standard output ("file://con"). It writes one line of statistics for
        // each packet it passes on, so the lines count what it delivered.
        if (!process_.start({"srt-live-transmit", "-q", "-s:1", "-pf:json", "-statsout:" + stats_, uri, "file://con"},
                            output_, dir_.file("stderr.log"))) {
            return error_ = "srt-live-transmit could not be started", false;
        }
        // srt-live-transmit gets no TCP check; its bound socket is seen in /proc/net/udp.
        if (waitForUdpPort(port_, kStartTimeout, &process_)) return true;
        error_ = "srt-live-transmit " + exitText(process_) + ": " + readFile(dir_.file("stderr.log"));
        process_.kill();
    }
    return false;
}

std::string cSrtListener::url() const { return "srt://127.0.0.1:" + std::to_string(port_); }

namespace {

// The receiver's figure of that name from the last complete statistics line; -1 before any was written.
int lastReceiveFigure(const std::string& stats, const char* name) {
    // Only a line ending in '\n' counts, so a line still being written is ignored.
    const size_t end = stats.rfind('\n');
    if (end == std::string::npos) return -1;
    // E.g. stats "A\nB\n": end is 3, previous is 1, start is 2, and the line parsed is "B".
    const size_t previous = end == 0 ? std::string::npos : stats.rfind('\n', end - 1);
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    // Parsing without exceptions: bad JSON gives a discarded value and -1 instead of a throw.
    auto j = nlohmann::json::parse(stats.substr(start, end - start), nullptr, false);
    if (j.is_discarded() || !j.contains("recv") || !j["recv"].contains(name) || !j["recv"][name].is_number()) return -1;
    return j["recv"][name].get<int>();
}

}  // namespace

int cSrtListener::negotiatedLatencyMs() const { return lastReceiveFigure(readFile(stats_), "msTsbPdDelay"); }

// One line per packet passed on, so the newline count is the delivered count; it is 0 before the
// file exists.
int cSrtListener::deliveredPackets() const {
    const std::string stats = readFile(stats_);
    return static_cast<int>(std::count(stats.begin(), stats.end(), '\n'));
}

// The -1 for "no statistics yet" becomes 0 here.
int cSrtListener::droppedPackets() const { return std::max(0, lastReceiveFigure(readFile(stats_), "packetsDropped")); }

bool cSrtListener::stop() { return process_.stop(SIGTERM, 5s); }

void cSrtListener::kill() { process_.kill(); }

// ---------------------------------------------------------------------------------------------------------------

cSrtStreamIdListener::cSrtStreamIdListener() : dir_("qel-srtid") { output_ = dir_.file("recv.ts"); }
cSrtStreamIdListener::~cSrtStreamIdListener() { stop(); }

// The mutex guards streamIds_ against streamIds() and waitForCaller() reading it at the same time.
gboolean cSrtStreamIdListener::onCallerConnecting(GstElement*, GSocketAddress*, gchar* streamId, gpointer data) {
    auto* self = static_cast<cSrtStreamIdListener*>(data);
    std::lock_guard lock(self->mutex_);
    // A caller with no stream id is recorded as an empty string.
    self->streamIds_.push_back(streamId ? streamId : "");
    // Returning true accepts the caller; with no accepted id set, every caller is accepted.
    return self->accepted_.empty() || self->accepted_ == (streamId ? streamId : "");
}

bool cSrtStreamIdListener::start(int latencyMs, const std::string& acceptedStreamId) {
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    // Set before the pipeline runs, so the callback never sees it change.
    accepted_ = acceptedStreamId;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freeUdpPort();
        GError* error = nullptr;
        // The stream id reaches "caller-connecting" only with authentication set explicitly (its default does
        // not take effect).
        std::string launch = "srtsrc name=src uri=" + url() +
                             "?mode=listener authentication=true latency=" + std::to_string(latencyMs) +
                             " ! filesink name=sink";
        // gst_parse_launch can return a pipeline together with an error; any error is treated as a
        // failure here.
        pipeline_ = gst_parse_launch(launch.c_str(), &error);
        // A launch error is not retried: a new port would not change the launch text's validity.
        if (error) {
            error_ = error->message;
            g_error_free(error);
            if (pipeline_) gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            return false;
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        g_object_set(sink, "location", output_.c_str(), nullptr);
        gst_object_unref(sink);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        g_signal_connect(src, "caller-connecting", G_CALLBACK(onCallerConnecting), this);
        gst_object_unref(src);
        // The pipeline runs inside this process, so no child is passed to the wait; only the
        // socket in /proc/net/udp shows readiness.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
            waitForUdpPort(port_, kStartTimeout))
            return true;
        error_ = "srtsrc listener did not bind 127.0.0.1:" + std::to_string(port_);
        // stop() releases the pipeline so the next attempt builds a fresh one on a new port.
        stop();
    }
    return false;
}

std::string cSrtStreamIdListener::url() const { return "srt://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> cSrtStreamIdListener::streamIds() const {
    std::lock_guard lock(mutex_);
    return streamIds_;
}

bool cSrtStreamIdListener::waitForCaller(std::chrono::milliseconds timeout) const {
    return waitWhileRunning([this] { return !streamIds().empty(); }, timeout, nullptr);
}

void cSrtStreamIdListener::stop() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------

cRtspRecordServer::cRtspRecordServer() : dir_("qel-rtsp") {
    output_ = dir_.file("rec.ts");
    stdout_ = dir_.file("stdout.log");
}
cRtspRecordServer::~cRtspRecordServer() { stop(); }

bool cRtspRecordServer::start(uint16_t port) {
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    // The server path is compiled in; when it is empty, the server was not built.
    if (std::string(QEL_RTSP_RECORD_SERVER).empty()) return error_ = "the RTSP RECORD server was not built", false;
    // With port 0 the server picks the port itself, so each attempt reads back a port instead of
    // probing one.
    for (int attempt = 0; attempt < (port ? 1 : kStartAttempts); ++attempt) {
        if (!process_.start({QEL_RTSP_RECORD_SERVER, std::to_string(port), output_}, stdout_, dir_.file("stderr.log")))
            return error_ = "the RTSP RECORD server could not be started", false;
        // The server prints the port it listens on once it does.
        port_ = 0;
        bool listening = waitWhileRunning(
            [this] {
                std::istringstream lines(readFile(stdout_));
                std::string word;
                int value = 0;
                // The last "PORT" word wins; port_ stays 0 until the line appears.
                while (lines >> word)
                    if (word == "PORT" && lines >> value) port_ = static_cast<uint16_t>(value);
                return port_ != 0;
            },
            kStartTimeout, &process_);
        // The printed port is then checked with a real TCP connection.
        if (listening && waitForTcpPort(port_, kStartTimeout, &process_)) return true;
        error_ = "RTSP RECORD server " + exitText(process_) + ": " + readFile(dir_.file("stderr.log"));
        process_.kill();
    }
    return false;
}

std::string cRtspRecordServer::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/test"; }

std::vector<std::string> cRtspRecordServer::announcedStreams() const {
    std::vector<std::string> streams;
    std::istringstream lines(readFile(stdout_));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, encoding;
        unsigned index = 0;
        // Lines that do not match "STREAM <index> <encoding>" are skipped.
        if (!(words >> word) || word != "STREAM" || !(words >> index >> encoding)) continue;
        // Only the last announcement is kept: e.g. "STREAM 0 H264", "STREAM 1 OPUS", "STREAM 0
        // H265" gives {"H265"}.
        if (index == 0) streams.clear();  // a new announcement
        streams.push_back(encoding);
    }
    return streams;
}

bool cRtspRecordServer::stop() { return process_.stop(SIGTERM, 5s); }

void cRtspRecordServer::kill() { process_.kill(); }

}  // namespace ovra::qel::test
