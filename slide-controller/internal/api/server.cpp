/*
 * Builds and runs the API server. A fixed middleware chain wraps the operations' router, a root
 * router answers /health outside that chain, a Host check runs in front of both, and a Transport
 * listens on one or two addresses. RunHTTPServerOnAddr parses the address, binds, starts serving
 * on a thread from SafeGo, then polls the context and an error queue until cancellation or a
 * serving error. Either way it shuts the transport down within the configured limit and joins the
 * thread. A port already in use is reported as ErrPortAlreadyBound as well.
 */
#include "internal/api/server.h"

#include "internal/api/transport.h"
#include "internal/api/validator.h"
#include "internal/config/config.h"
#include "internal/recovery/recovery.h"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>

namespace kesh::api {

namespace {

using Clock = std::chrono::steady_clock;

// Trims spaces and tabs only; text that is all blank gives "".
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Step 1: a failure anywhere later is answered 500 with an empty body; the server keeps serving.
Middleware recoverer() {
    // Outermost step, so it also catches what the logging step rethrows. The report always ends in
    // a line feed. writeHeader does nothing when a status was already written, so a partly
    // answered request keeps its status; Upgrade requests get no status from here.
    return [](Handler next) {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            try {
                next(w, r);
            } catch (...) {
                const std::string what = recovery::CurrentExceptionText();
                std::string report = "panic: " + what + "\n" + recovery::StackTrace();
                if (report.back() != '\n') report += '\n';
                std::fputs(report.c_str(), stderr);
                if (!equalsIgnoreCase(r.headers.get("Connection"), "Upgrade")) w.writeHeader(500);
            }
        };
    };
}

// The per-process part of generated request identifiers: "<host>/<ten random characters>".
std::string requestIdPrefix() {
    // The array is zeroed and the call given one byte less, so the name stays terminated; a failed
    // or empty host name becomes "localhost". Each of the ten characters is one random_device draw
    // taken modulo 62.
    char host[256] = {};
    std::string name = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "localhost";
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string tag;
    while (tag.size() < 10) tag += kAlphabet[random() % kAlphabet.size()];
    return name + "/" + tag;
}

// Step 2.
Middleware requestId() {
    return [](Handler next) {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            // The prefix is made once per process and the counter is shared by all requests. A
            // client's X-Request-Id is kept as sent; otherwise counter 1 gives "<prefix>-000001",
            // and numbers above 999999 simply grow longer.
            static const std::string prefix = requestIdPrefix();
            static std::atomic<std::uint64_t> counter{0};
            r.requestId = r.headers.get("X-Request-Id");
            if (r.requestId.empty()) {
                char number[32];
                std::snprintf(number, sizeof number, "-%06llu", static_cast<unsigned long long>(++counter));
                r.requestId = prefix + number;
            }
            next(w, r);
        };
    };
}

// Step 3: the address a proxy reports, when it is a valid IP address.
Middleware realIp() {
    return [](Handler next) {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            // Only the first header present is considered, in the order True-Client-IP, X-Real-IP,
            // X-Forwarded-For; if it is invalid, the later ones are not tried. For X-Forwarded-For
            // the trimmed text before the first comma is used. Anything that does not parse as an
            // IP address leaves the peer address unchanged.
            std::string candidate;
            if (r.headers.has("True-Client-IP"))
                candidate = r.headers.get("True-Client-IP");
            else if (r.headers.has("X-Real-IP"))
                candidate = r.headers.get("X-Real-IP");
            else if (r.headers.has("X-Forwarded-For")) {
                const std::string forwarded = r.headers.get("X-Forwarded-For");
                candidate = trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
            }
            if (!candidate.empty()) {
                boost::system::error_code ec;
                boost::asio::ip::make_address(candidate, ec);
                if (!ec) r.remoteAddress = candidate;
            }
            next(w, r);
        };
    };
}

// Step 4: routing ignores one trailing slash; the request's own path stays as sent.
Middleware stripSlashes() {
    return [](Handler next) {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            // Removes a single trailing slash, so "/a//" routes as "/a/" and "/" stays "/";
            // Request::path is untouched.
            if (r.routePath.size() > 1 && r.routePath.back() == '/') r.routePath.pop_back();
            next(w, r);
        };
    };
}

// Step 8: the operations see a deadline 15 s ahead; 504 only when nothing was answered by then.
Middleware timeout(std::chrono::milliseconds limit) {
    return [limit](Handler next) {
        return [next = std::move(next), limit](ResponseWriter& w, Request& r) {
            // The deadline is only recorded for later steps; next is not interrupted. 504 is
            // written after next returns, and only when it is late and nothing was written.
            const auto deadline = Clock::now() + limit;
            r.deadline = deadline;
            next(w, r);
            if (Clock::now() >= deadline && w.status() == 0) w.writeHeader(504);
        };
    };
}

Middleware setHeader(std::string name, std::string value) {
    return [name = std::move(name), value = std::move(value)](Handler next) {
        return [next = std::move(next), name, value](ResponseWriter& w, Request& r) {
            // Set before next runs, so later steps or handlers can still replace the value with
            // set.
            w.header().set(name, value);
            next(w, r);
        };
    };
}

// Step 12.
Middleware noCache() {
    return [](Handler next) {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            static constexpr std::string_view kConditional[] = {
                "ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"};
            // Conditional request headers are removed, so no later step or handler can answer from
            // them; the response headers forbid every cache.
            for (const auto name : kConditional) r.headers.remove(name);
            w.header().set("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
            w.header().set("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
            w.header().set("Pragma", "no-cache");
            w.header().set("X-Accel-Expires", "0");
            next(w, r);
        };
    };
}

std::string bindErrorText(std::string_view address, const boost::system::error_code& ec) {
    return "listen tcp " + std::string(address) + ": bind: " + ec.message();
}

std::string endpointText(const boost::asio::ip::address& address, std::uint16_t port) {
    const std::string host = address.to_string();
    // IPv6 hosts get brackets, so ::1 and 8080 give "[::1]:8080".
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A failure to listen or to serve as the caller gets it: a port in use also matches ErrPortAlreadyBound, joined with
// the separator. (A port text that is no port never gets this far.)
errors::Error portFailure(const errors::Error& err, const boost::system::error_code& cause,
                          std::string_view separator) {
    // ErrPortAlreadyBound comes first, joined to the detailed error with the caller's separator.
    if (cause == boost::asio::error::address_in_use) return errors::Join(errors::ErrPortAlreadyBound, err, separator);
    return err;
}

// Host and port of "host:port", "[v6]:port" or ":port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
    // The last colon splits, so "[::1]:80" gives "::1" and "80"; ":80" gives an empty host; text
    // with no colon fails. Brackets are removed only when both are present.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

// An error of the serving task, with the system's error behind it when there is one.
struct ServeError {
    errors::Error err;
    boost::system::error_code cause;
};

// Errors of the serving task reach the waiting caller through this queue; it has room for every error the task can
// send, so the task never waits on it.
class ErrorQueue {
public:
    // Keeps at most three errors and drops any beyond; waiters are woken either way.
    void push(ServeError err) {
        std::lock_guard lock(mutex_);
        if (errors_.size() < 3) errors_.push_back(std::move(err));
        changed_.notify_all();
    }
    // Waits up to limit for any error, a limit of 0 only checks, and returns the oldest.
    std::optional<ServeError> waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return !errors_.empty(); });
        if (errors_.empty()) return std::nullopt;
        auto err = errors_.front();
        errors_.pop_front();
        return err;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ServeError> errors_;
};

}  // namespace

// The headers are set before writeHeader so that they are sent. The body is the message as a JSON
// string, e.g. "host not allowed" with quotes and a line feed.
void JSONError(ResponseWriter& w, std::string_view message, int status) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(encodeJSON(std::string(message)));
}

// Decimal digits only, at most five, at most 65535: "65536" fails, "080" gives 80, and empty text
// gives port 0.
bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// A missing Host is allowed. Otherwise the name must be localhost (any case), a loopback IP, or
// the bound address; any other host name fails to parse as an IP address and is refused.
bool isHostAllowed(std::string_view host, std::string_view boundHost) {
    if (host.empty()) return true;
    // The name part of "name", "name:port", "[v6]" or "[v6]:port"; nullopt for any other shape.
    const auto name = [&]() -> std::optional<std::string> {
        // "[::1]:8080" and "[::1]" give "::1"; text after ']' that is not ":port", or a missing
        // ']', gives nullopt.
        if (host.front() == '[') {
            const auto close = host.find(']');
            const auto rest = close == std::string_view::npos ? std::string_view("?") : host.substr(close + 1);
            if (!rest.empty() && rest.front() != ':') return std::nullopt;
            return std::string(host.substr(1, close - 1));
        }
        const auto name = host.substr(0, host.find(':'));
        // A second colon after the first rejects the name, so bare IPv6 text without brackets is
        // refused.
        if (name.size() + 1 < host.size() && host.substr(name.size() + 1).find(':') != std::string_view::npos)
            return std::nullopt;
        return std::string(name);
    }();
    if (!name) return false;
    if (equalsIgnoreCase(*name, "localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(*name, ec);
    if (ec) return false;
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    const auto plain = mapped ? boost::asio::ip::address(
                                    boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()))
                              : address;
    if (plain.is_loopback()) return true;
    const auto bound = boost::asio::ip::make_address(std::string(boundHost), ec);
    // An unspecified bound address accepts any IP; a bound host that does not parse accepts
    // nothing beyond the cases above.
    return !ec && (bound.is_unspecified() || plain == bound);
}

// Runs after the request-id and client-address steps, so both lines carry their values. On an
// exception it logs, then rethrows to the recoverer. That line shows the status as it was before
// the recoverer writes 500, which may be 0.
Middleware LoggerMiddleware(const log::Logger& logger) {
    return [logger](Handler next) {
        return [next = std::move(next), logger](ResponseWriter& w, Request& r) {
            const auto start = Clock::now();
            const std::string host = r.headers.get("Host");
            logger.Info("new request received", {"requestId", r.requestId, "method", r.method, "host", host, "uri",
                                                 r.target, "proto", r.proto, "remote-address", r.remoteAddress});
            const auto responded = [&] {
                const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                logger.Info("request responded",
                            {"requestId", r.requestId, "status", w.status(), "method", r.method, "host", host, "uri",
                             r.target, "proto", r.proto, "remote-address", r.remoteAddress, "bytes", w.bytes(),
                             "latency", static_cast<std::int64_t>(latency.count())});
            };
            try {
                next(w, r);
            } catch (...) {
                responded();
                throw;
            }
            responded();
        };
    };
}

Middleware CorsMiddleware() {
    return [](Handler next) {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            static constexpr std::string_view kAllowed[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
            const auto allowed = [](std::string_view method) {
                return std::find(std::begin(kAllowed), std::end(kAllowed), method) != std::end(kAllowed);
            };
            const bool hasOrigin = r.headers.has("Origin");
            // A preflight is answered 200 here and never reaches validation or handlers. The allow
            // headers are added only when the uppercased requested method is in the list, and the
            // requested headers are echoed back.
            if (r.method == "OPTIONS" && hasOrigin && r.headers.has("Access-Control-Request-Method")) {
                w.header().add("Vary", "Origin");
                w.header().add("Vary", "Access-Control-Request-Method");
                w.header().add("Vary", "Access-Control-Request-Headers");
                const std::string method = upper(r.headers.get("Access-Control-Request-Method"));
                if (allowed(method)) {
                    w.header().set("Access-Control-Allow-Origin", "*");
                    w.header().set("Access-Control-Allow-Methods", method);
                    if (const std::string headers = r.headers.get("Access-Control-Request-Headers"); !headers.empty())
                        w.header().set("Access-Control-Allow-Headers", headers);
                    w.header().set("Access-Control-Max-Age", "300");
                }
                w.writeHeader(200);
                return;
            }
            // Other requests always vary on Origin. The method check here is case-sensitive, and
            // the wildcard headers are added only when an Origin was sent.
            w.header().add("Vary", "Origin");
            if (hasOrigin && allowed(r.method)) {
                w.header().set("Access-Control-Allow-Origin", "*");
                w.header().set("Access-Control-Expose-Headers", "*");
            }
            next(w, r);
        };
    };
}

Middleware RequestValidatorMiddleware(std::shared_ptr<const Document> document, const log::Logger& logger) {
    return [document = std::move(document), logger](Handler next) {
        return [next = std::move(next), document, logger](ResponseWriter& w, Request& r) {
            // A nonzero status means the request was rejected; the message goes to the log and, as
            // a JSON string, to the body.
            const auto result = validateRequest(*document, r);
            if (result.status != 0) {
                logger.Error(errors::New(result.message), "Request Validation failed");
                JSONError(w, result.message, result.status);
                return;
            }
            next(w, r);
        };
    };
}

std::vector<Middleware> setMiddlewares(std::shared_ptr<const Document> document, const log::Logger& logger,
                                       const ServerLimits& limits) {
    // Order is the behaviour: the first entry sees the request first, and the step numbers in the
    // comments above count this list from 1. Preflights stop at CORS before validation, and the
    // timeout clock starts only after validation.
    return {
        recoverer(),
        requestId(),
        realIp(),
        stripSlashes(),
        LoggerMiddleware(logger),
        CorsMiddleware(),
        RequestValidatorMiddleware(std::move(document), logger),
        timeout(limits.requestTimeout),
        setHeader("X-API-Version", config::Version),
        setHeader("X-Content-Type-Options", "nosniff"),
        setHeader("X-Frame-Options", "deny"),
        noCache(),
    };
}

errors::Error RunHTTPServer(const app::Context& ctx, log::Logger logger, std::string_view portText,
                            const HandlerFactory& factory) {
    // A disabled logger is raised to debug before serving; this entry always binds localhost.
    if (logger.IsDisabled())
        if (auto err = logger.SetLogLevel("debug")) logger.Error(err, "unable to set Debug Log Level");
    return RunHTTPServerOnAddr(ctx, "localhost:" + std::string(portText), logger, factory);
}

errors::Error RunHTTPServerOnAddr(const app::Context& ctx, std::string_view address, const log::Logger& logger,
                                  const HandlerFactory& factory, const ServerLimits& limits) {
    auto [document, err] = GetSwagger();
    if (err) logger.Fatal(err, "Error loading swagger spec");
    // The spec's server list is cleared before the validator receives the document.
    document->clearServers();

    std::string host, portText;
    std::uint16_t port = 0;
    // A malformed address or port is joined with ErrPortInvalid; nothing is bound.
    if (!splitHostPort(address, host, portText) || !parsePort(portText, port)) {
        auto listenErr = errors::New("listen tcp: address " + std::string(address) + ": invalid port");
        logger.Error(listenErr, "unable to bind HTTP server listener");
        return errors::Join(errors::ErrPortInvalid, listenErr);
    }
    std::vector<boost::asio::ip::address> addresses;
    boost::system::error_code ec;
    // localhost means both loopback addresses, IPv4 first; an empty host means the IPv6 any
    // address; anything else must be a literal IP, since names are not resolved.
    if (host == "localhost") {
        addresses = {boost::asio::ip::address_v4::loopback(), boost::asio::ip::address_v6::loopback()};
    } else if (host.empty()) {
        addresses = {boost::asio::ip::address_v6::any()};
    } else {
        addresses = {boost::asio::ip::make_address(host, ec)};
        if (ec) {
            auto listenErr = errors::New("listen tcp: lookup " + host + ": no such host");
            logger.Error(listenErr, "unable to bind HTTP server listener");
            return listenErr;
        }
    }
    // The check uses the first address, which for localhost is IPv4 loopback.
    if (!addresses.front().is_loopback())
        std::cerr << "warning: the API server listens on " << (host.empty() ? "every interface" : host)
                  << ", not only on this machine; any host that reaches it can drive the presentation\n";

    Router apiRouter;
    Router rootRouter;
    Handler api;
    {
        // The factory registers the operations on apiRouter and returns their handler, which the
        // chain wraps.
        const Handler routes = factory(apiRouter);
        api = chain(setMiddlewares(document, logger, limits),
                    [routes](ResponseWriter& w, Request& r) { routes(w, r); });
    }
    // /health is matched before the fallback, so it bypasses the whole middleware chain but not
    // the Host check.
    rootRouter.handle("GET", "/health", [](ResponseWriter& w, Request&) { w.write("OK"); });
    rootRouter.mount(api);
    const std::string boundHost = addresses.front().to_string();
    Transport::Options options;
    options.idleLimit = limits.idleLimit;
    Transport transport(
        [&rootRouter, boundHost](ResponseWriter& w, Request& r) {
            // Another Host header means a page that resolved its own name to this machine: refused before it acts.
            if (!isHostAllowed(r.headers.get("Host"), boundHost)) return JSONError(w, "host not allowed", 403);
            rootRouter.serve(w, r);
        },
        options);

    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Later addresses reuse the port the first one got, so port 0 gives both listeners the
        // same chosen port.
        const auto bindErr = transport.listen(addresses[i], i == 0 ? port : transport.port());
        if (!bindErr) continue;
        // The second loopback address is a convenience for clients that try IPv6 first; its absence is no failure.
        if (i > 0) {
            logger.Debug("loopback address not served",
                         {"address", addresses[i].to_string(), "reason", bindErr.message()});
            continue;
        }
        auto listenErr = errors::New(bindErrorText(endpointText(addresses[i], port), bindErr));
        logger.Error(listenErr, "unable to bind HTTP server listener");
        return portFailure(listenErr, bindErr, ": ");
    }
    logger.Info("listening on port " + std::to_string(transport.port()));

    // The task captures this stack by reference, so every return after it starts first shuts the
    // transport down and joins the thread.
    ErrorQueue errorQueue;
    const std::string serverAddress = endpointText(addresses.front(), transport.port());
    std::thread task = recovery::SafeGo(logger, "httpServer", true, [&] {
        try {
            logger.Info("Starting HTTP Server on " + serverAddress);
            const auto failure = transport.serve();
            if (failure.error) {
                const std::string listener = endpointText(failure.listener.address(), failure.listener.port());
                errorQueue.push(
                    {errors::New("accept tcp " + listener + ": accept: " + failure.error.message()), failure.error});
            }
        } catch (...) {
            const std::string what = recovery::CurrentExceptionText();
            logger.Error(errors::New("HTTP server startup panic: " + what), "HTTP server startup panic recovered");
            errorQueue.push({errors::New("server startup panic: " + what), {}});
        }
    });

    std::optional<ServeError> serveErr;
    // The context is polled in 100 ms steps, and the queue is checked without waiting after each
    // step; the loop ends on a serving error or when WaitFor returns true.
    while (!serveErr && !ctx.WaitFor(std::chrono::milliseconds(100)))
        serveErr = errorQueue.waitFor(std::chrono::milliseconds(0));
    if (serveErr) {
        logger.Error(serveErr->err, "unable to start HTTP server");
        transport.shutdown(limits.shutdownLimit);
        task.join();
        // A serving error uses ":" as its separator, where a bind failure used ": ".
        return portFailure(serveErr->err, serveErr->cause, ":");
    }
    logger.Debug("Shutting down server...");
    // A shutdown that does not finish within the limit is passed to Fatal.
    if (!transport.shutdown(limits.shutdownLimit))
        logger.Fatal(errors::ErrDeadlineExceeded, "Error during server shutdown");
    task.join();
    logger.Info("Server gracefully stopped");
    return {};
}

}  // namespace kesh::api
