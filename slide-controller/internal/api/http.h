#pragma once
// The HTTP request and response as the routers, the middleware chain and the handlers see them; the transport that
// reads and writes them on sockets is in transport.h. Nothing here knows about sockets, so every step is testable
// with plain values.

#include <chrono>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh::api {

// Header fields in the order they were set; names compare without regard to letter case.
class Headers {
public:
    // The first value of the field, or "" when it is absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces every value of the field.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
    std::string method;     // as received, e.g. "GET"
    std::string target;     // the request target as received
    std::string path;       // the decoded path of the target, without the query
    std::string routePath;  // the path the routers match on (the trailing-slash step may shorten it)
    std::string proto = "HTTP/1.1";
    Headers headers;
    std::string body;
    std::string remoteAddress;  // "address:port" of the peer, or what the client-address step put there
    std::string requestId;      // set by the request-identifier step, for log lines only
    // Set by the time-out step: when the request's handling should have ended.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Collects one answer. The status is fixed by the first writeHeader or write; header changes after that are not
// sent, as with a real connection whose status line has gone out.
class ResponseWriter {
public:
    Headers& header() { return headers_; }
    void writeHeader(int status);
    void write(std::string_view data);

    int status() const { return status_; }  // 0 until something was written
    std::size_t bytes() const { return body_.size(); }
    const Headers& sentHeaders() const { return sent_; }
    const std::string& body() const { return body_; }

private:
    Headers headers_;
    Headers sent_;
    int status_ = 0;
    std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Exact (method, path) routes on Request::routePath; a request that matches none goes to the fallback.
class Router {
public:
    void handle(std::string method, std::string path, Handler handler);
    // Serves every request that no route takes.
    void mount(Handler fallback) { fallback_ = std::move(fallback); }
    void serve(ResponseWriter& w, Request& r) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
    Handler fallback_;
};

// Applies middlewares so that the first listed sees the request first.
Handler chain(const std::vector<Middleware>& middlewares, Handler last);

// The target's path, percent-decoded, without query or fragment; the absolute form "http://host/p" gives "/p".
std::string pathOfTarget(std::string_view target);

// Compact JSON and a line feed, with "<", ">" and "&" (and U+2028, U+2029) written as \u escapes inside strings;
// bytes that are not UTF-8 become U+FFFD instead of failing.
std::string encodeJSON(const nlohmann::ordered_json& value);

}  // namespace kesh::api
