/*
 * Supports tests that drive the API server over real sockets. ServerRun starts RunHTTPServerOnAddr
 * as an async task, with a CapturedLog behind its logger. It learns the system-chosen port by
 * waiting for the "listening on port" line, and cancels its context on stop or destruction.
 * RawClient and exchange send hand-built text from requestText and parse each answer into an
 * HttpReply. Every wait, for a log line or for socket input, is bounded by a deadline, so a silent
 * server yields an empty result instead of hanging the test.
 */
#pragma once
// Test helpers of the API server: a logger whose lines are captured, a raw HTTP client with bounded waits, and a
// server run in-process on a free loopback port.
#include "internal/api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesh::api::testing {

// Log sink whose lines are kept in order. Each write wakes any waitFor, so tests wait on server
// events instead of sleeping.
class CapturedLog : public log::Writer {
public:
    void Write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        changed_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Takes a locked copy through lines() first, so the filtering runs without holding the mutex.
    std::vector<std::string> matching(std::string_view text) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // The first line containing text, waiting up to limit for it; "" when none came.
    std::string waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        std::string found;
        // The predicate is checked before the first wait and after each wake-up, so a line logged
        // before the call is found at once. If the limit passes with no match, found stays empty.
        changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_)
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct HttpReply {
    int status = 0;                                           // 0: no answer (connection closed or timed out)
    std::map<std::string, std::vector<std::string>> headers;  // names in lower case
    std::string body;
    // Returns the first value stored under the name, or an empty string when the name is absent.
    // Callers must pass the lower-case name, because read lowers every name it stores.
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
    }
    bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// One client connection with bounded waits.
class RawClient {
public:
    // Connects synchronously to the loopback address. A failed socket or connect leaves
    // connected() false instead of throwing, and the destructor still closes any descriptor that
    // was opened.
    explicit RawClient(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than
            // SIGPIPE. A short write loops to send the rest; an error or a zero count returns
            // false.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the sending side: the server sees the end of the stream after what was sent.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }
    // Reads one answer; a HEAD request's answer has no body whatever its Content-Length says.
    HttpReply read(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // Bytes received past this answer stay in buffer_, so several answers on one kept-alive
        // connection are read one call at a time.
        HttpReply reply;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t headEnd;
        // Reads until the blank line that ends the head. Reaching the deadline or end of stream
        // first returns status 0.
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return reply;
        std::string head_text = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        std::size_t at = head_text.find("\r\n");
        const std::string statusLine = head_text.substr(0, at);
        // In a line such as "HTTP/1.1 200 OK" the three status digits sit at offsets 9 to 11, so a
        // line shorter than 12 characters counts as no answer.
        if (statusLine.size() < 12) return reply;
        reply.status = std::stoi(statusLine.substr(9, 3));
        // Each pass takes the text between the CRLF at `at` and the next one, and lines without a
        // colon are skipped. The value starts after the spaces that follow the colon, so
        // "Content-Type:  text/plain" stores "text/plain" under "content-type". Repeated names
        // append to one vector.
        while (at != std::string::npos && at < head_text.size()) {
            const auto next = head_text.find("\r\n", at + 2);
            const std::string line = head_text.substr(at + 2,
                                                      next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            reply.headers[name].push_back(line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                                          ? line.size()
                                                          : line.find_first_not_of(' ', colon + 1)));
        }
        // Answers to HEAD, and 1xx, 204 and 304 answers, carry no body, so read does not wait for
        // their Content-Length.
        if (head || reply.status == 204 || reply.status == 304 || reply.status < 200) return reply;
        // The body is framed only by Content-Length, and no header means an empty body. A time-out
        // or close before length bytes arrive leaves the shorter body that did arrive.
        const std::size_t length = reply.has("content-length") ? std::stoul(reply.header("content-length")) : 0;
        while (buffer_.size() < length)
            if (!fill(deadline)) break;
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, std::min(length, buffer_.size()));
        return reply;
    }
    // True when the server closed the connection within the limit.
    bool closedByPeer(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return eof_;
    }

private:
    // Waits for input no longer than the time left and appends the result of one recv, of at most
    // 64 KiB. Returns false at the deadline, on a poll failure, or once eof_ is set; eof_ stays
    // set, so later calls fail at once.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 || eof_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

// A request in wire form with Host set to the loopback name (unless headers carry their own Host).
inline std::string requestText(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "", bool withLength = true) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [name, value] : headers) {
        host = host || name == "Host";
        text += name + ": " + value + "\r\n";
    }
    if (!host) text += "Host: 127.0.0.1\r\n";
    // Content-Length is sent for any non-empty body, and for POST and PUT even when the body is
    // empty. Passing withLength false leaves it out.
    if (withLength && (!body.empty() || method == "POST" || method == "PUT"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Sends one request on a new connection. A failed connect or send gives a default HttpReply with
// status 0, and the socket closes when client leaves scope.
inline HttpReply exchange(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "") {
    RawClient client(port);
    if (!client.connected() || !client.send(requestText(method, target, headers, body))) return {};
    return client.read(method == "HEAD");
}

// RunHTTPServerOnAddr on a thread; the port comes from its "listening on port" line.
class ServerRun {
public:
    // The constructor blocks for up to waitFor's default 20 seconds for the listening line; if
    // none comes, port() stays 0. The default address ending in :0 lets the system choose a free
    // port.
    ServerRun(const HandlerFactory& factory, ServerLimits limits = {}, std::string address = "127.0.0.1:0")
        : log_(std::make_shared<CapturedLog>()), logger_(log::NewConsoleLogger(log_, false)) {
        // The level is process-wide and set to Trace so that every line, at any level, reaches the
        // captured log.
        log::SetGlobalLevel(log::Level::Trace);
        result_ = std::async(std::launch::async, [this, factory, limits, address] {
            return RunHTTPServerOnAddr(ctx_, address, logger_, factory, limits);
        });
        const std::string line = log_->waitFor("listening on port ");
        if (!line.empty())
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find("listening on port ") + 18)));
    }
    ~ServerRun() { stop(); }
    // Ends the server as SIGTERM would and returns its result.
    errors::Error stop() {
        // Only the first call cancels ctx_ and blocks until RunHTTPServerOnAddr returns. Later
        // calls, including the destructor's, return the stored error.
        if (!stopped_) {
            stopped_ = true;
            ctx_.Cancel();
            err_ = result_.get();
        }
        return err_;
    }
    std::uint16_t port() const { return port_; }
    CapturedLog& log() { return *log_; }
    const log::Logger& logger() const { return logger_; }

private:
    // The server task captures this and reads ctx_ and logger_. Both are built before the
    // constructor body starts the task. The destructor's stop() waits for the task to finish
    // before any member is destroyed.
    app::Context ctx_ = app::Context().WithCancel();
    std::shared_ptr<CapturedLog> log_;
    log::Logger logger_;
    std::future<errors::Error> result_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    errors::Error err_;
};

}  // namespace kesh::api::testing
