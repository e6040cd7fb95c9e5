// Test clients for the Web API tests: curl as the real peer, and a raw socket for what curl cannot send (half
// requests, oversized heads, pipelined requests).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace ovra::qel::test {

struct Reply {
    bool ok = false;  // a status line came back
    std::string statusLine;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool has(const std::string& name) const {
        for (auto& [k, v] : headers)
            if (lower(k) == lower(name)) return true;
        return false;
    }
    std::string header(const std::string& name) const {
        for (auto& [k, v] : headers)
            if (lower(k) == lower(name)) return v;
        return {};
    }
    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

// Splits raw reply bytes: status line, headers, body.
inline Reply parseReply(const std::string& raw) {
    Reply r;
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/", 0) != 0 || headEnd == std::string::npos) return r;
    r.ok = true;
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.statusLine = line;
    r.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    r.body = raw.substr(headEnd + 4);
    return r;
}

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs curl with the given arguments (each quoted) and returns what it printed with -i.
inline Reply curl(const std::vector<std::string>& args) {
    std::string cmd = "curl -s -i --max-time 15";
    for (auto& a : args) cmd += " " + shellQuote(a);
    std::string raw;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) raw.append(buf, n);
        pclose(p);
    }
    return parseReply(raw);
}

inline std::string url(unsigned short port, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
}

struct RawResult {
    std::string bytes;                     // everything the server sent
    std::chrono::milliseconds elapsed{0};  // from connect to end of stream
};

// Sends the bytes, then reads until the server ends the stream (bounded by a receive timeout).
inline RawResult rawExchange(unsigned short port, const std::string& request, int timeoutSeconds = 10) {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    const auto start = std::chrono::steady_clock::now();
    s.connect({net::ip::make_address("127.0.0.1"), port});
    timeval tv{timeoutSeconds, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    if (!request.empty()) net::write(s, net::buffer(request), ec);
    RawResult r;
    char buf[8192];
    for (;;) {
        const auto n = s.read_some(net::buffer(buf), ec);
        if (ec) break;
        r.bytes.append(buf, n);
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

}  // namespace ovra::qel::test
