/*
 * Starts the real peers the tests stream to, waits until they listen on a loopback port, and runs
 * the tools that check what they received. External peers run through cChildProcess, which forks
 * each into a process group of its own, sends its output to files in a cTempDir, and reaps it once
 * it ends. A peer's start() writes its configuration or command line, starts the process and polls
 * with waitFor until the port answers or the process ends; when no fixed port is given it tries up
 * to kStartAttempts fresh ports. cSrtStreamIdListener and runPipeline run GStreamer pipelines
 * inside the test process instead, and ffprobe and decodeErrors run through runCommand and parse
 * what it collected.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#ifndef QEL_RTSP_RECORD_SERVER
// An empty path makes cRtspRecordServer::start() fail with a reason instead of trying to run
// anything.
#define QEL_RTSP_RECORD_SERVER ""
#endif

namespace ovra::qel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Attempts at bringing a peer up on a fresh port: another process may take a port between our check and the
// peer's bind.
constexpr int kStartAttempts = 3;
// Bounds one wait for a peer to listen, per attempt, so three failed attempts can take about 30
// seconds.
constexpr auto kStartTimeout = 10s;
// With a 10 second timeout waitFor checks its condition about 1000 times.
constexpr auto kPoll = 10ms;

// TMPDIR is used only when it is set and not empty; otherwise the root is /tmp.
std::string tempRoot() {
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket is
// then closed so the peer can bind it. The result is 0 when the socket, bind or getsockname fails.
uint16_t boundPort(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// A blocking connect that succeeds only once something listens on the port; the connection is
// closed right away.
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

// UDP has no accept to probe, so this looks for the port among the local addresses the kernel
// lists for IPv4 UDP sockets.
bool udpBound(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char loopback[16], any[16];
    // The file shows the port as four uppercase hex digits, so port 5000 must match
    // "0100007F:1388".
    snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    snprintf(any, sizeof any, "00000000:%04X", port);
    // Skips the column header line.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        // The first field is the slot number, the second the local address and port.
        fields >> slot >> local;
        if (local == loopback || local == any) return true;
    }
    return false;
}

// Polls cond until it holds, the time is up or the process has ended.
template <typename Cond>
bool waitFor(Cond cond, std::chrono::milliseconds timeout, cChildProcess* process) {
    // The condition is checked before the process and the deadline, so a timeout of zero still
    // checks it once, and a condition that holds as the process ends still counts.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (cond()) return true;
        // running() also reaps an ended child, which records the exit status that exitText
        // reports.
        if (process && !process->running()) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Calls running() first so that a child which ended since the last check has its status recorded;
// with no status the child is still running, so the wait timed out.
std::string exitText(cChildProcess& process) {
    process.running();
    if (auto status = process.exitStatus()) return "exited with status " + std::to_string(*status);
    return "did not become ready in time";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

cTempDir::cTempDir(const std::string& prefix) {
    // mkdtemp replaces the trailing XXXXXX in a writable buffer, e.g. "/tmp/qel-rtmp-XXXXXX"; on
    // failure path_ stays empty, which the peers' start() checks.
    std::string pattern = tempRoot() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
}

cTempDir::~cTempDir() {
    // Any value of QEL_KEEP_TEST_FILES, even an empty one, keeps the directory for inspection.
    if (path_.empty() || getenv("QEL_KEEP_TEST_FILES")) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

// ---------------------------------------------------------------------------------------------------------------

cChildProcess::~cChildProcess() {
    // Gives the child 3 seconds after SIGTERM before stop() kills its group.
    if (pid_ > 0 && running()) stop(SIGTERM, 3s);
}

bool cChildProcess::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                          const std::string& stderrPath) {
    // A child that has ended may be replaced by a new one; a running one may not.
    if (argv.empty() || (pid_ > 0 && running())) return false;
    std::vector<char*> args;
    // The argument pointers are built before fork, since the child may make only async-signal-safe
    // calls before exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* out = stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str();
    const char* err = stderrPath.empty() ? "/dev/null" : stderrPath.c_str();
    // Taken before fork so the child can tell whether its parent ended before the death signal was
    // set.
    const pid_t parent = getpid();
    // Cleared so running() treats the new child as live rather than returning the old status.
    exitStatus_.reset();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has other threads.
        setpgid(0, 0);
        // The child gets SIGKILL when the thread that forked it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect the signal will never come, so the child
        // gives up; 127 marks any setup or exec failure in exitStatus.
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        // O_TRUNC makes each start begin with empty output files, which callers later read whole.
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also from here, so that a signal sent right away reaches the group
    pid_ = pid;
    return true;
}

// The cached status answers at once after the child was reaped; waitpid with WNOHANG returns 0
// while it still runs.
bool cChildProcess::running() {
    if (pid_ <= 0 || exitStatus_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // A normal exit keeps its code; a signal gives 128 plus its number, e.g. SIGKILL (9) gives
        // 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Whatever the child left in its group goes with it.
        ::kill(-pid_, SIGKILL);
    } else {
        // A failed waitpid is taken as an end with status -1.
        exitStatus_ = -1;
    }
    return false;
}

bool cChildProcess::waitExit(std::chrono::milliseconds timeout) {
    // No process is passed to waitFor because the condition itself is whether this child runs.
    return waitFor([this] { return !running(); }, timeout, nullptr);
}

bool cChildProcess::stop(int signal, std::chrono::milliseconds grace) {
    // Also true when the child had already ended or was never started.
    if (!running()) return true;
    ::kill(-pid_, signal);
    if (waitExit(grace)) return true;
    kill();
    return false;
}

void cChildProcess::kill() {
    // Waits without a timeout after SIGKILL, which cannot be caught, and records 137 once reaped.
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) exitStatus_ = 128 + SIGKILL;
}

// ---------------------------------------------------------------------------------------------------------------

sCommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // Each call uses a temporary directory of its own; exitStatus stays -1 when the directory or
    // the fork fails, while a failed exec shows as 127.
    sCommandResult result;
    cTempDir dir("qel-cmd");
    if (dir.path().empty()) return result;
    cChildProcess process;
    if (!process.start(argv, dir.file("out"), dir.file("err"))) return result;
    if (!process.waitExit(timeout)) {
        process.kill();
        result.exitStatus = 124;
    } else {
        result.exitStatus = process.exitStatus().value_or(-1);
    }
    // Read after the child has ended, so the files are complete; the directory is removed when the
    // function returns.
    result.out = readFile(dir.file("out"));
    result.err = readFile(dir.file("err"));
    return result;
}

uint16_t freeTcpPort() { return boundPort(SOCK_STREAM); }
uint16_t freeUdpPort() { return boundPort(SOCK_DGRAM); }

bool waitForTcpPort(uint16_t port, std::chrono::milliseconds timeout, cChildProcess* process) {
    return waitFor([port] { return tcpAccepts(port); }, timeout, process);
}

bool waitForUdpPort(uint16_t port, std::chrono::milliseconds timeout, cChildProcess* process) {
    return waitFor([port] { return udpBound(port); }, timeout, process);
}

// An unopenable file leaves the stream empty (the insertion only sets a failbit), so the result is
// an empty string rather than an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitForFileSize(const std::string& path, uint64_t minBytes, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            std::error_code ec;
            // The error_code overload makes a missing file count as not yet there instead of
            // throwing.
            auto size = fs::file_size(path, ec);
            return !ec && size >= minBytes;
        },
        timeout, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------

cRtmpServer::cRtmpServer() : dir_("qel-rtmp") {}
cRtmpServer::~cRtmpServer() { stop(); }

bool cRtmpServer::start(uint16_t port) {
    // The comma expression stores the reason and returns false.
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    const std::string rec = dir_.file("rec");
    fs::create_directories(rec);
    fs::create_directories(dir_.file("logs"));
    // nginx started as root runs its worker as nobody, which must reach and write the record folder.
    chmod(dir_.path().c_str(), 0755);
    // The record folder must be writable by the worker so it can create the .flv files.
    chmod(rec.c_str(), 0777);
    // A fixed port gets one attempt, since retrying it cannot help; port 0 gets a fresh port on
    // each attempt.
    for (int attempt = 0; attempt < (port ? 1 : kStartAttempts); ++attempt) {
        port_ = port ? port : freeTcpPort();
        // The configuration is rewritten on each attempt because it holds the port.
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
        if (!process_.start({"nginx", "-p", dir_.path() + "/", "-e", dir_.file("logs/error.log"), "-c",
                             dir_.file("rtmp.conf")},
                            {}, dir_.file("logs/stderr.log"))) {
            return error_ = "nginx could not be started", false;
        }
        // Returns early with false if nginx exits, for example when another process took the port.
        if (waitForTcpPort(port_, kStartTimeout, &process_)) return true;
        error_ = "nginx " + exitText(process_) + ": " + readFile(dir_.file("logs/stderr.log")) + log();
        // The failed child must be reaped before process_.start() accepts a new one.
        process_.kill();
    }
    return false;
}

std::string cRtmpServer::url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
}

// record_unique off keeps the file name exactly <key>.flv, e.g. rec/test.flv.
std::string cRtmpServer::recordingPath(const std::string& key) const { return dir_.file("rec/" + key + ".flv"); }

// SIGQUIT lets nginx finish its sessions and close the recordings.
bool cRtmpServer::stop() { return process_.stop(SIGQUIT, 5s); }

void cRtmpServer::kill() { process_.kill(); }

std::string cRtmpServer::log() const { return readFile(dir_.file("logs/error.log")); }

// ---------------------------------------------------------------------------------------------------------------

cSrtListener::cSrtListener() : dir_("qel-srt") {
    // The paths are fixed at construction, so they stay valid across attempts.
    output_ = dir_.file("recv.ts");
    stats_ = dir_.file("stats.json");
}
cSrtListener::~cSrtListener() { stop(); }

bool cSrtListener::start() { return start(sOptions{}); }

bool cSrtListener::start(const sOptions& options) {
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    // The port is always picked here, so every start gets up to kStartAttempts tries.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freeUdpPort();
        std::string uri = url() + "?mode=listener&latency=" + std::to_string(options.latencyMs);
        if (!options.passphrase.empty()) uri += "&passphrase=" + options.passphrase;
        // srt-live-transmit writes only to its standard output ("file://con"). It writes one line of statistics for
        // each packet it passes on, so the lines count what it delivered.
        if (!process_.start({"srt-live-transmit", "-q", "-s:1", "-pf:json", "-statsout:" + stats_, uri,
                             "file://con"},
                            output_, dir_.file("stderr.log"))) {
            return error_ = "srt-live-transmit could not be started", false;
        }
        // The SRT listener only binds UDP, so readiness is read from the kernel's socket list.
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
    // The text after the last newline may be a line still being written, so only the line before
    // it is parsed: "A\nB\nC" yields "B".
    const size_t end = stats.rfind('\n');
    if (end == std::string::npos) return -1;
    // Guards against end - 1 wrapping around when the only newline is the first character.
    const size_t previous = end == 0 ? std::string::npos : stats.rfind('\n', end - 1);
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    auto j = nlohmann::json::parse(stats.substr(start, end - start), nullptr, false);
    if (j.is_discarded() || !j.contains("recv") || !j["recv"].contains(name) || !j["recv"][name].is_number())
        return -1;
    return j["recv"][name].get<int>();
}

}  // namespace

// msTsbPdDelay is taken from the "recv" object of the last complete line.
int cSrtListener::negotiatedLatencyMs() const { return lastReceiveFigure(readFile(stats_), "msTsbPdDelay"); }

int cSrtListener::deliveredPackets() const {
    const std::string stats = readFile(stats_);
    // Counts newline characters, so a line still being written is not counted yet.
    return static_cast<int>(std::count(stats.begin(), stats.end(), '\n'));
}

int cSrtListener::droppedPackets() const {
    // The -1 returned before any statistics exist is shown as 0 drops.
    return std::max(0, lastReceiveFigure(readFile(stats_), "packetsDropped"));
}

bool cSrtListener::stop() { return process_.stop(SIGTERM, 5s); }

void cSrtListener::kill() { process_.kill(); }

// ---------------------------------------------------------------------------------------------------------------

cSrtStreamIdListener::cSrtStreamIdListener() : dir_("qel-srtid") { output_ = dir_.file("recv.ts"); }
cSrtStreamIdListener::~cSrtStreamIdListener() { stop(); }

// Records every caller, refused ones too, under mutex_ because streamIds() may read the list from
// the test's thread. A null id is stored as empty. With "live/a" accepted, a caller with "live/b"
// is recorded and refused.
gboolean cSrtStreamIdListener::onCallerConnecting(GstElement*, GSocketAddress*, gchar* streamId, gpointer data) {
    auto* self = static_cast<cSrtStreamIdListener*>(data);
    std::lock_guard lock(self->mutex_);
    self->streamIds_.push_back(streamId ? streamId : "");
    return self->accepted_.empty() || self->accepted_ == (streamId ? streamId : "");
}

bool cSrtStreamIdListener::start(int latencyMs, const std::string& acceptedStreamId) {
    if (dir_.path().empty()) return error_ = "no temporary directory", false;
    // Set before the pipeline plays so the callback compares against it.
    accepted_ = acceptedStreamId;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freeUdpPort();
        GError* error = nullptr;
        // The stream id reaches "caller-connecting" only with authentication set explicitly (its default does
        // not take effect).
        std::string launch = "srtsrc name=src uri=" + url() + "?mode=listener authentication=true latency=" +
                             std::to_string(latencyMs) + " ! filesink name=sink";
        // gst_parse_launch can return a pipeline along with an error, so both are released before
        // returning.
        pipeline_ = gst_parse_launch(launch.c_str(), &error);
        if (error) {
            error_ = error->message;
            g_error_free(error);
            if (pipeline_) gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            return false;
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        // The output file is set on the filesink found by the name given in the launch text.
        g_object_set(sink, "location", output_.c_str(), nullptr);
        gst_object_unref(sink);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        // The object is the signal's user data, so it must outlive the pipeline; the destructor's
        // stop() tears the pipeline down first.
        g_signal_connect(src, "caller-connecting", G_CALLBACK(onCallerConnecting), this);
        gst_object_unref(src);
        // There is no child process to watch here, so only the timeout ends the wait.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
            waitForUdpPort(port_, kStartTimeout))
            return true;
        error_ = "srtsrc listener did not bind 127.0.0.1:" + std::to_string(port_);
        // Tears down the failed pipeline so the next attempt builds a new one.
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
    // True once any caller has asked, whether or not it was accepted.
    return waitFor([this] { return !streamIds().empty(); }, timeout, nullptr);
}

void cSrtStreamIdListener::stop() {
    // pipeline_ is cleared below, so a second call does nothing.
    if (!pipeline_) return;
    // The pipeline is brought to NULL before the last reference is dropped, so the listener socket
    // and file are closed.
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
    if (std::string(QEL_RTSP_RECORD_SERVER).empty()) return error_ = "the RTSP RECORD server was not built", false;
    // Same rule as for nginx: one attempt for a fixed port, several for port 0.
    for (int attempt = 0; attempt < (port ? 1 : kStartAttempts); ++attempt) {
        // The server is given the requested port (0 to let it choose) and the file to record to.
        if (!process_.start({QEL_RTSP_RECORD_SERVER, std::to_string(port), output_}, stdout_,
                            dir_.file("stderr.log")))
            return error_ = "the RTSP RECORD server could not be started", false;
        // The server prints the port it listens on once it does.
        port_ = 0;
        bool listening = waitFor(
            [this] {
                // Rereads the whole output on each poll; the last "PORT n" pair wins, e.g. "PORT
                // 8554" gives 8554.
                std::istringstream lines(readFile(stdout_));
                std::string word;
                int value = 0;
                while (lines >> word)
                    if (word == "PORT" && lines >> value) port_ = static_cast<uint16_t>(value);
                return port_ != 0;
            },
            kStartTimeout, &process_);
        // The printed port is confirmed by an accepted TCP connection before start() reports
        // success.
        if (listening && waitForTcpPort(port_, kStartTimeout, &process_)) return true;
        error_ = "RTSP RECORD server " + exitText(process_) + ": " + readFile(dir_.file("stderr.log"));
        process_.kill();
    }
    return false;
}

std::string cRtspRecordServer::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/test"; }

// Reads lines "STREAM <index> <encoding>"; lines of other forms are skipped. Index 0 starts a new
// list, so only the last client's streams remain: "STREAM 0 H264", "STREAM 1 OPUS", "STREAM 0
// H265" give {"H265"}.
std::vector<std::string> cRtspRecordServer::announcedStreams() const {
    std::vector<std::string> streams;
    std::istringstream lines(readFile(stdout_));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, encoding;
        unsigned index = 0;
        if (!(words >> word) || word != "STREAM" || !(words >> index >> encoding)) continue;
        if (index == 0) streams.clear();  // a new announcement
        streams.push_back(encoding);
    }
    return streams;
}

bool cRtspRecordServer::stop() { return process_.stop(SIGTERM, 5s); }

void cRtspRecordServer::kill() { process_.kill(); }

// ---------------------------------------------------------------------------------------------------------------

const sProbeStream* sProbeResult::first(const std::string& codecType) const {
    // Returns the first match in ffprobe's order, or nullptr when no stream has that type.
    for (const auto& s : streams)
        if (s.codecType == codecType) return &s;
    return nullptr;
}

sProbeResult ffprobe(const std::string& fileOrUrl, bool countFrames) {
    sProbeResult result;
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                                     "-show_format"};
    // Counting frames decodes every stream, which is slower; only then does ffprobe report
    // nb_read_frames.
    if (countFrames) argv.push_back("-count_frames");
    argv.push_back(fileOrUrl);
    // A probe still running after 30 seconds is killed and reported with status 124.
    sCommandResult run = runCommand(argv, 30s);
    if (run.exitStatus != 0) {
        result.error = "ffprobe exited with " + std::to_string(run.exitStatus) + ": " + run.err;
        return result;
    }
    // Parsing without exceptions turns unexpected output into an error text.
    auto j = nlohmann::json::parse(run.out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        result.error = "ffprobe wrote no JSON: " + run.out;
        return result;
    }
    auto text = [](const nlohmann::json& o, const char* key) {
        return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    // ffprobe writes some numbers as JSON strings, so both forms are accepted; an absent key gives
    // -1 and a non-numeric string gives 0.
    auto number = [&](const nlohmann::json& o, const char* key) -> int64_t {
        if (!o.contains(key)) return -1;
        if (o[key].is_number_integer()) return o[key].get<int64_t>();
        if (o[key].is_string()) return std::strtoll(o[key].get<std::string>().c_str(), nullptr, 10);
        return -1;
    };
    if (j.contains("format")) {
        result.formatName = text(j["format"], "format_name");
        // The duration comes as a string; a missing one becomes "" and so 0.
        result.durationSeconds = std::strtod(text(j["format"], "duration").c_str(), nullptr);
    }
    if (j.contains("streams") && j["streams"].is_array()) {
        for (const auto& s : j["streams"]) {
            sProbeStream st;
            st.codecType = text(s, "codec_type");
            st.codecName = text(s, "codec_name");
            st.profile = text(s, "profile");
            // Missing or invalid sizes and rates are clamped to 0, while frames keeps -1 when not
            // counted.
            st.width = static_cast<int>(std::max<int64_t>(0, number(s, "width")));
            st.height = static_cast<int>(std::max<int64_t>(0, number(s, "height")));
            st.frameRate = text(s, "r_frame_rate");
            st.sampleRate = static_cast<int>(std::max<int64_t>(0, number(s, "sample_rate")));
            st.channels = static_cast<int>(std::max<int64_t>(0, number(s, "channels")));
            if (countFrames) st.frames = number(s, "nb_read_frames");
            result.streams.push_back(st);
        }
    }
    result.ok = true;
    return result;
}

std::string decodeErrors(const std::string& file) {
    // Listing the frames decodes every stream; only the decoders write to standard error then.
    sCommandResult run =
        runCommand({"ffprobe", "-v", "error", "-show_entries", "frame=media_type", "-of", "csv=p=0", file}, 60s);
    // A failed run is also returned as text, so any non-empty result means the file did not decode
    // cleanly.
    if (run.exitStatus != 0) return "ffprobe exited with " + std::to_string(run.exitStatus) + ": " + run.err;
    return run.err;
}

// ---------------------------------------------------------------------------------------------------------------

sRunResult runPipeline(const std::string& launch, std::chrono::milliseconds limit, const sRunSteps& steps) {
    sRunResult result;
    GError* error = nullptr;
    // With fatal errors set, an unknown element or an unlinkable pair fails the parse instead of
    // leaving a partial pipeline.
    GstElement* pipeline = gst_parse_launch_full(launch.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (error) {
        result.error = std::string("parse: ") + error->message;
        g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return result;
    }
    result.parsed = true;
    GstBus* bus = gst_element_get_bus(pipeline);
    // Runs while the pipeline is parsed but not yet playing.
    if (steps.beforePlaying) steps.beforePlaying(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Pops the first end of stream or error and records it; false only when neither arrived within
    // the timeout.
    auto waitEnd = [&](GstClockTime timeout) {
        GstMessage* msg =
            gst_bus_timed_pop_filtered(bus, timeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (!msg) return false;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
            result.eos = true;
        } else {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            result.error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err ? err->message : "");
            if (err) g_error_free(err);
        }
        gst_message_unref(msg);
        return true;
    };
    // The limit becomes nanoseconds for GstClockTime, e.g. 20 s is 20000000000.
    if (!waitEnd(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count())) {
        // An end of stream lets the elements finish their output before the pipeline is stopped;
        // the wait for it is capped at 3 seconds.
        gst_element_send_event(pipeline, gst_event_new_eos());
        waitEnd(3 * GST_SECOND);
        if (!result.eos && result.error.empty()) result.error = "no end of stream within the time limit";
    }
    // Only after a real end of stream, and before the NULL state, so the elements still hold their
    // connections.
    if (result.eos && steps.afterEos) steps.afterEos(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return result;
}

}  // namespace ovra::qel::test
