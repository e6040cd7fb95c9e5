/*
 * Tests of the API server, run end to end over real loopback connections. Each test starts a
 * server through ServerRun, either with the application's real handlers or with a small factory
 * that registers one route on the API router and serves through it. It then sends raw HTTP text
 * and checks status, body, headers and the captured log lines. ApiServerTest gives every test a
 * fresh server, so log counts see only that test's requests. Tests that stop a server go through
 * ServerRun::stop, whose returned error is the one the server ended with.
 */
#include "internal/api/server.h"

#include "internal/api/start.h"
#include "internal/api/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

namespace kesh::api {
namespace {

using testing::exchange;
using testing::HttpReply;
using testing::RawClient;
using testing::requestText;
using testing::ServerRun;

// The target shared by most tests; with the real handlers and no presentation open, GET on it
// reaches the operation and answers 404.
constexpr const char* kSlideshows = "/kesh/api/v1/ppt/slideshows";

// Makes a new Application on each call, so every server built from it gets its own.
HandlerFactory realHandlers(const log::Logger& logger) {
    return apiHandlerFactory(std::make_shared<app::Application>(logger), logger);
}

// This process's listening socket on the IPv4 loopback port; -1 when there is none.
int listeningSocket(std::uint16_t port) {
    // Walks this process's open descriptors under /proc/self/fd, which exists only on Linux; each
    // entry's file name is the descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t addressSize = sizeof address;
        // A descriptor matches only if SO_ACCEPTCONN reports it listening and its bound name is
        // IPv4 on the port; sin_port is in network order, hence ntohs. Non-sockets fail getsockopt
        // and are skipped.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

class ApiServerTest : public ::testing::Test {
protected:
    // The real handlers are built with a non-verbose logger writing to a CapturedLog.
    ApiServerTest() : server_(realHandlers(log::NewConsoleLogger(std::make_shared<testing::CapturedLog>(), false))) {}
    std::uint16_t port() const { return server_.port(); }
    ServerRun server_;
};

// GET /health is answered by the root router alone, so no chain header and no request log line
// appear. HEAD and POST on the same path fall through to the API router, whose validator answers
// 404.
TEST_F(ApiServerTest, HealthRouteIsBareAndOtherMethodsReachTheValidator) {
    ASSERT_NE(port(), 0);
    const HttpReply health = exchange(port(), "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");
    for (const char* header : {"access-control-allow-origin", "x-api-version", "cache-control", "vary", "content-type"})
        EXPECT_FALSE(health.has(header)) << header;
    EXPECT_TRUE(server_.log().matching("new request received").empty());

    for (const char* method : {"HEAD", "POST"}) {
        const HttpReply other = exchange(port(), method, "/health", {}, "");
        EXPECT_EQ(other.status, 404) << method;
        if (std::string(method) == "POST") EXPECT_EQ(other.body, "\"no matching operation was found\"\n");
    }
}

// Every case fails validation: 405 for a known path with the wrong method, 404 for a trailing
// slash or an unknown path, and 400 for a missing body, a wrong content type, a wrong field type
// or an array body.
TEST_F(ApiServerTest, ValidatorAnswersWithTheDocumentsTexts) {
    struct Case {
        const char* method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string message;
    };
    // Laid out by hand: one case a row.
    // clang-format off
    const std::vector<Case> cases = {
        {"PUT", kSlideshows, {}, "", 405, "method not allowed"},
        {"GET", std::string(kSlideshows) + "/", {}, "", 404, "no matching operation was found"},
        {"GET", "/kesh/api/v1/ppt/nothing", {}, "", 404, "no matching operation was found"},
        {"POST", kSlideshows, {}, "", 400, "request body has an error: value is required but missing"},
        {"POST", kSlideshows, {{"Content-Type", "text/plain"}}, "{}", 400,
         "request body has an error: header Content-Type has unexpected value \"text/plain\""},
        {"POST", kSlideshows, {{"Content-Type", "application/json"}}, "{\"filePath\":3}", 400,
         "request body has an error: doesn't match schema: Error at \"/filePath\": value must be a string"},
        {"POST", kSlideshows, {{"Content-Type", "application/json"}}, "[1]", 400,
         "request body has an error: doesn't match schema: value must be an object"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The body is the validator's message encoded as one JSON string, so 'method not allowed'
        // arrives as "\"method not allowed\"\n".
        const HttpReply reply = exchange(port(), c.method, c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(reply.body, encodeJSON(c.message)) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        // The steps after validation did not run.
        EXPECT_FALSE(reply.has("x-api-version"));
        EXPECT_FALSE(reply.has("x-frame-options"));
        EXPECT_FALSE(reply.has("cache-control"));
    }
    // One validation log line per case, seven in all; the count holds because this test's server
    // is fresh.
    EXPECT_EQ(server_.log().matching("Request Validation failed").size(), cases.size());

    // CORS runs before the validator, so with an Origin even the 405 carries allow-origin and
    // expose-headers "*".
    const HttpReply withOrigin = exchange(port(), "PUT", kSlideshows, {{"Origin", "http://example.test"}});
    EXPECT_EQ(withOrigin.status, 405);
    EXPECT_EQ(withOrigin.header("access-control-allow-origin"), "*");
    EXPECT_EQ(withOrigin.header("access-control-expose-headers"), "*");
}

// A request that passes validation gets the headers of every later step. If-None-Match does not
// turn the answer into anything but the handler's 404 with its JSON body.
TEST_F(ApiServerTest, OperationAnswersCarryVersionSecurityAndNoCacheHeaders) {
    const HttpReply reply = exchange(port(), "GET", kSlideshows, {{"If-None-Match", "\"x\""}});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "{\"code\":\"CodeNoPresentationOpen\",\"message\":\"no presentation is open\"}\n");
    // Here the content type has no charset, unlike the validator's answers.
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("x-api-version"), "1.1.7");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("x-frame-options"), "deny");
    EXPECT_EQ(reply.header("expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(reply.header("cache-control"), "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    EXPECT_EQ(reply.header("pragma"), "no-cache");
    EXPECT_EQ(reply.header("x-accel-expires"), "0");
    // Vary: Origin is set even with no Origin sent, while allow-origin appears only when one is.
    EXPECT_EQ(reply.header("vary"), "Origin");
    EXPECT_FALSE(reply.has("access-control-allow-origin"));  // no Origin sent
}

// A preflight is answered by the CORS step with 200 and an empty body. The requested method comes
// back uppercased ("post" gives "POST"), the requested headers are echoed, max-age is 300 and Vary
// has three values.
TEST_F(ApiServerTest, PreflightIsAnsweredByTheCorsStep) {
    const HttpReply reply = exchange(port(), "OPTIONS", kSlideshows,
                                     {{"Origin", "http://any.test"},
                                      {"Access-Control-Request-Method", "post"},
                                      {"Access-Control-Request-Headers", "content-type,x-custom"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "POST");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type,x-custom");
    EXPECT_EQ(reply.header("access-control-max-age"), "300");
    EXPECT_EQ(reply.headers.at("vary").size(), 3u);
    // The request log still writes both of its lines for the preflight.
    EXPECT_EQ(server_.log().matching("OPTIONS").size(), 2u);  // both request log lines
}

// A caller's X-Request-Id is logged as given. Ids made by the server share everything up to the
// last '-' and differ in a six-character counter after it.
TEST_F(ApiServerTest, RequestIdsComeFromTheHeaderOrDifferOnlyInTheCounter) {
    exchange(port(), "GET", kSlideshows, {{"X-Request-Id", "caller-chosen-7"}});
    exchange(port(), "GET", kSlideshows);
    exchange(port(), "GET", kSlideshows);
    const auto received = server_.log().matching("new request received");
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(received[0].find("requestId=caller-chosen-7"), std::string::npos);
    const auto idOf = [](const std::string& line) {
        // Adding 10 skips the ten characters of "requestId="; the id runs to the next space, so
        // "requestId=caller-chosen-7 " gives "caller-chosen-7".
        const auto at = line.find("requestId=") + 10;
        return line.substr(at, line.find(' ', at) - at);
    };
    const std::string a = idOf(received[1]), b = idOf(received[2]);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.substr(0, a.rfind('-')), b.substr(0, b.rfind('-')));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(a.rfind('-') + 1).size(), 6u);
    const auto responded = server_.log().matching("request responded");
    ASSERT_EQ(responded.size(), 3u);
    // The second request's closing line carries the operation's 404.
    EXPECT_NE(responded[1].find("status=404"), std::string::npos);
}

// The host check runs before both routers. Foreign names, a non-loopback address and a name that
// merely begins with "localhost" get 403. Loopback names with any port, bracketed IPv6 and
// uppercase pass.
TEST_F(ApiServerTest, ForeignHostIsRefusedBeforeAnythingRuns) {
    for (const char* host : {"evil.example", "10.1.2.3:80", "localhost.evil.example"}) {
        const HttpReply reply = exchange(port(), "GET", "/health", {{"Host", host}});
        EXPECT_EQ(reply.status, 403) << host;
    }
    for (const char* host : {"localhost:1", "127.0.0.1", "[::1]:8080", "LOCALHOST"})
        EXPECT_EQ(exchange(port(), "GET", "/health", {{"Host", host}}).status, 200) << host;
    EXPECT_TRUE(server_.log().matching("new request received").empty());
}

// Two requests written in one send are answered in order on the same connection. Connection: close
// makes the server close the connection after its answer.
TEST_F(ApiServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    // Two requests sent at once, then a third after the answers.
    ASSERT_TRUE(client.send(requestText("GET", "/health") + requestText("GET", kSlideshows)));
    EXPECT_EQ(client.read().body, "OK");
    EXPECT_EQ(client.read().status, 404);
    ASSERT_TRUE(client.send(requestText("GET", "/health")));
    EXPECT_EQ(client.read().status, 200);
    ASSERT_TRUE(client.send(requestText("GET", "/health", {{"Connection", "close"}})));
    EXPECT_EQ(client.read().status, 200);
    EXPECT_TRUE(client.closedByPeer(std::chrono::seconds(10)));
}

// A body of 1048577 bytes, one past 1 MiB, gets 413 and a 64 KiB header gets 431. The last
// exchange shows that neither refusal stops the server.
TEST_F(ApiServerTest, OversizedRequestsAreRefused) {
    const std::string big(1024 * 1024 + 1, 'x');
    const HttpReply body = exchange(port(), "POST", kSlideshows, {{"Content-Type", "application/json"}}, big);
    EXPECT_EQ(body.status, 413);
    const HttpReply header = exchange(port(), "GET", "/health", {{"X-Big", std::string(64 * 1024, 'y')}});
    EXPECT_EQ(header.status, 431);
    // The server still serves.
    EXPECT_EQ(exchange(port(), "GET", "/health").status, 200);
}

// With idleLimit at 300 ms, the server closes a connection that sends nothing; the 20-second wait
// only bounds the test.
TEST(ApiServer, SilentClientIsDroppedAtTheIdleLimit) {
    ServerLimits limits;
    limits.idleLimit = std::chrono::milliseconds(300);
    const auto logger = log::NewConsoleLogger(std::make_shared<testing::CapturedLog>(), false);
    ServerRun server(realHandlers(logger), limits);
    RawClient silent(server.port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByPeer(std::chrono::seconds(20)));
}

// A handler that throws is caught per request: the answer is 500 with an empty body, the next
// request is served the same way, and calls counts both.
TEST(ApiServer, FailureInAHandlerIsAnswered500AndServingGoesOn) {
    std::atomic<int> calls{0};
    const HandlerFactory throwing = [&](Router& router) -> Handler {
        router.handle("GET", kSlideshows, [&](ResponseWriter&, Request&) {
            ++calls;
            throw std::runtime_error("boom");
        });
        // Serving goes through the API router passed in, so the route registered above sits behind
        // the chain.
        return [&router](ResponseWriter& w, Request& r) { router.serve(w, r); };
    };
    ServerRun server(throwing);
    const HttpReply first = exchange(server.port(), "GET", kSlideshows);
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.body, "");
    EXPECT_EQ(exchange(server.port(), "GET", kSlideshows).status, 500);
    EXPECT_EQ(calls, 2);
    // The request log wrote its second line with the status written so far: none yet.
    const auto responded = server.log().matching("request responded");
    ASSERT_EQ(responded.size(), 2u);
    // status=0 because the handler threw before writing; the 500 is not in that line.
    EXPECT_NE(responded[0].find("status=0"), std::string::npos) << responded[0];
}

// Port texts above 65535, negative, named or with a letter fail with ErrPortInvalid and exit code
// 3. These calls return at once without the context ending, because they fail before serving.
TEST(ApiServer, PortTextsAndPortsInUse) {
    const auto logger = log::NewConsoleLogger(std::make_shared<testing::CapturedLog>(), false);
    const app::Context ctx;
    for (const char* address : {"127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:http", "127.0.0.1:8o"}) {
        const auto err = RunHTTPServerOnAddr(ctx, address, logger, realHandlers(logger));
        EXPECT_TRUE(errors::Is(err, errors::ErrPortInvalid)) << address;
        EXPECT_EQ(err.message().rfind("port is invalid: ", 0), 0u) << err.message();
        EXPECT_EQ(errors::Lookup(err).exitCode, 3);
    }
    // A second server on a port in use fails instead of sharing it.
    ServerRun first(realHandlers(logger));
    // A port already served yields ErrPortAlreadyBound with exit code 2, and the first server goes
    // on answering.
    ASSERT_NE(first.port(), 0);
    const auto err = RunHTTPServerOnAddr(ctx, "127.0.0.1:" + std::to_string(first.port()), logger,
                                         realHandlers(logger));
    EXPECT_TRUE(errors::Is(err, errors::ErrPortAlreadyBound));
    EXPECT_EQ(err.message().rfind("port is already bound: ", 0), 0u) << err.message();
    EXPECT_EQ(errors::Lookup(err).exitCode, 2);
    EXPECT_EQ(exchange(first.port(), "GET", "/health").status, 200);
}

// Shutting down the listening socket makes accept fail. The server logs "unable to start HTTP
// server" with the error, stop returns that same error with exit code 1, and no graceful-stop line
// follows.
TEST(ApiServer, AListenerThatFailsEndsServingWithItsError) {
    const auto logger = log::NewConsoleLogger(std::make_shared<testing::CapturedLog>(), false);
    ServerRun server(realHandlers(logger));
    ASSERT_NE(server.port(), 0);
    const int listener = listeningSocket(server.port());
    ASSERT_GE(listener, 0);
    // A listening socket shut down accepts no more: accept fails with EINVAL from then on, for good.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    const std::string line = server.log().waitFor("unable to start HTTP server");
    ASSERT_NE(line, "");
    const auto err = server.stop();
    EXPECT_EQ(err.message(), "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": accept: Invalid argument");
    EXPECT_NE(line.find(" error=\"" + err.message() + "\"\n"), std::string::npos) << line;
    EXPECT_EQ(errors::Lookup(err).exitCode, 1);
    EXPECT_TRUE(server.log().matching("Server gracefully stopped").empty());
}

TEST(ApiServer, StopWhileIdleIsGraceful) {
    const auto logger = log::NewConsoleLogger(std::make_shared<testing::CapturedLog>(), false);
    ServerRun server(realHandlers(logger));
    ASSERT_NE(server.port(), 0);
    // stop on an idle server returns no error, both shutdown lines are logged, and the port then
    // refuses connections.
    EXPECT_FALSE(server.stop());
    EXPECT_NE(server.log().waitFor("Shutting down server..."), "");
    EXPECT_NE(server.log().waitFor("Server gracefully stopped"), "");
    RawClient late(server.port());
    EXPECT_FALSE(late.connected());
}

// The handler spins until release is set; it is set only after "Shutting down server..." appears,
// so the request is in flight during shutdown.
TEST(ApiServer, StopWaitsForARunningRequest) {
    std::atomic<bool> release{false};
    const HandlerFactory slow = [&](Router& router) -> Handler {
        router.handle("GET", kSlideshows, [&](ResponseWriter& w, Request&) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            w.write("done");
        });
        return [&router](ResponseWriter& w, Request& r) { router.serve(w, r); };
    };
    ServerRun server(slow);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(requestText("GET", kSlideshows)));
    ASSERT_NE(server.log().waitFor("new request received"), "");
    // stop runs on its own thread because it blocks until the running request ends. The reply
    // still arrives whole, with Connection: close.
    std::thread stopper([&] { server.stop(); });
    ASSERT_NE(server.log().waitFor("Shutting down server..."), "");
    release = true;
    const HttpReply reply = client.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "done");
    EXPECT_EQ(reply.header("connection"), "close");
    stopper.join();
    EXPECT_NE(server.log().waitFor("Server gracefully stopped"), "");
}

// The threadsafe style re-runs the test binary for the child, as the server starts threads. With a
// 200 ms shutdown limit and a handler sleeping an hour, stop cannot finish in time, and the
// process exits with code 1.
TEST(ApiServerDeathTest, ShutdownPastItsLimitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        ServerLimits limits;
        limits.shutdownLimit = std::chrono::milliseconds(200);
        const HandlerFactory stuck = [](Router& router) -> Handler {
            router.handle("GET", kSlideshows,
                          [](ResponseWriter&, Request&) { std::this_thread::sleep_for(std::chrono::hours(1)); });
            return [&router](ResponseWriter& w, Request& r) { router.serve(w, r); };
        };
        ServerRun server(stuck, limits);
        RawClient client(server.port());
        client.send(requestText("GET", kSlideshows));
        server.log().waitFor("new request received");
        server.stop();
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kesh::api
