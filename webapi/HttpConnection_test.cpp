/*
 * Tests HttpConnection end to end against a real loopback server, using curl and raw socket
 * exchanges from the test client. TestServer runs its own acceptor on the server's I/O context and
 * gives each socket to a TestConnection. That connection answers OPTIONS itself and runs the
 * test's behaviour for every other method. The cases cover the error body format, the standard
 * headers, exception handling, the reply version, host checks, read limits, the five-second
 * deadline and worker queueing.
 */
#include "HttpConnection.h"
#include "WebSrv.h"
#include "WebTestClient.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/ostream.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include "testsupport/WaitFor.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace ovra::qel;
using namespace ovra::qel::test;

namespace {

class TestConnection;
using Behaviour = std::function<void(TestConnection&)>;

// A server whose every request runs one behaviour, set by the test; listens on a free loopback port.
class TestServer : public WebSrv {
public:
    // The worker count of 5 matters below: five slow requests are enough to take every worker in
    // RequestQueuedPastItsDeadlineIsNotProcessed.
    explicit TestServer(Behaviour b, const char* address = "127.0.0.1") : WebSrv(5), behaviour(std::move(b)) {
        listeningAddress_ = net::ip::make_address(address);
        Start();
        // The constructor blocks until run() has bound the acceptor and published its port, so a
        // test can connect as soon as the server is constructed.
        port = portPromise.get_future().get();
    }
    ~TestServer() override {
        Terminate();
        Join();
    }

    Behaviour behaviour;
    unsigned short port = 0;

private:
    void run() override;
    void accept();

    std::promise<unsigned short> portPromise;
    std::unique_ptr<net::ip::tcp::acceptor> acceptor;
};

class TestConnection : public HttpConnection {
public:
    using HttpConnection::HttpConnection;
    using HttpConnection::prepareResponse;
    using HttpConnection::processRequestOptions;
    using HttpConnection::request_;
    using HttpConnection::response_;

    // This mirrors what a real handler must do: copy the request version and turn keep-alive off
    // before filling the reply.
    void process_request() override {
        response_.version(request_.version());
        response_.keep_alive(false);
        if (request_.method() == http::verb::options)
            processRequestOptions();
        else
            static_cast<TestServer*>(server_)->behaviour(*this);
    }
};

void TestServer::run() {
    // Port 0 lets the system pick a free port, which is then read back from the bound endpoint.
    acceptor = std::make_unique<net::ip::tcp::acceptor>(getIoContext(), net::ip::tcp::endpoint(listeningAddress_, 0));
    portPromise.set_value(acceptor->local_endpoint().port());
    accept();
    getIoContext().run();
}

void TestServer::accept() {
    // Each accept arms the next one, and an accept error ends the loop.
    acceptor->async_accept([this](boost::system::error_code ec, net::ip::tcp::socket s) {
        if (ec) return;
        // The connection is owned only by the shared pointers that its own pending handlers
        // capture.
        std::make_shared<TestConnection>(this, std::move(s))->start();
        accept();
    });
}

Behaviour replyWith(Error e) {
    return [e](TestConnection& c) { c.prepareResponse(e); };
}

const std::vector<std::pair<std::string, std::string>> kStandardHeaders = {
    {"Server", "Qel"},
    {"Content-Type", "application/json"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, DELETE"},
    {"Access-Control-Allow-Headers", "Origin, Accept, Folder-Name, Content-Type"},
};

void expectStandardHeaders(const Reply& r) {
    for (auto& [name, value] : kStandardHeaders) EXPECT_EQ(r.header(name), value) << name;
}

}  // namespace

TEST(ErrorBody, HasSixCrlfLinesWithQuotedCode) {
    // The expected text is exactly 72 bytes, and the HEAD test relies on the same function to
    // compute its expected length.
    EXPECT_EQ(errorBodyText(Error(404, "Pipeline not found")),
              "{\r\n\"error\": {\r\n \"code\":\"404\",\r\n \"message\": \"Pipeline not found\"\r\n }\r\n}\r\n");
    EXPECT_EQ(errorBodyText(Error(404, "Pipeline not found")).size(), 72u);
    EXPECT_NE(errorBodyText(Error(-3, "x")).find("\"code\":\"-3\""), std::string::npos);
}

// A 200 gets no error body, so its Content-Length is 0, and an HTTP/1.1 reply with keep-alive off
// states Connection: close.
TEST(HttpConnection, SuccessReplyHasStandardHeadersAndNoBody) {
    TestServer srv(replyWith(Error()));
    const auto r = curl({url(srv.port, "/anything")});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    expectStandardHeaders(r);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, "");
}

TEST(HttpConnection, ErrorRepliesCarryAValidJsonErrorBody) {
    struct Case {
        Error error;
        std::string expectedMessage;  // as JSON reads it back
    };
    // The cases cover JSON escaping, invalid UTF-8 replaced by U+FFFD (the bytes EF BF BD), and
    // valid UTF-8 passing through unescaped.
    const std::vector<Case> cases = {
        {Error(404, "Pipeline not found"), "Pipeline not found"},
        {Error(400, "quote \" backslash \\ ctl \x01 tab\t"), "quote \" backslash \\ ctl \x01 tab\t"},
        {Error(400, "bad utf8 \xff end"), "bad utf8 \xef\xbf\xbd end"},
        {Error(409, "accent \xc3\xa9"), "accent \xc3\xa9"},
    };
    for (const auto& c : cases) {
        TestServer srv(replyWith(c.error));
        const auto r = curl({url(srv.port, "/x")});
        ASSERT_TRUE(r.ok) << c.error.message;
        EXPECT_EQ(r.status, c.error.code);
        expectStandardHeaders(r);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        const auto j = nlohmann::json::parse(r.body);
        // The code is compared with a string because the body quotes it.
        EXPECT_EQ(j.at("error").at("code"), std::to_string(c.error.code));
        EXPECT_EQ(j.at("error").at("message"), c.expectedMessage);
    }
}

TEST(HttpConnection, OptionsAnswersAnyTargetWithHeadersOnly) {
    std::atomic<int> calls{0};
    TestServer srv([&](TestConnection& c) {
        ++calls;
        c.prepareResponse(Error(404, "no"));
    });
    for (const char* target : {"/", "/pipeline/start", "/nothing?x=1"}) {
        const auto r = curl({"-X", "OPTIONS", url(srv.port, target)});
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.status, 200);
        expectStandardHeaders(r);
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
    }
    // OPTIONS is answered before the behaviour is reached, for every target, even one that would
    // have given a 404.
    EXPECT_EQ(calls, 0);
}

TEST(HttpConnection, HandlerExceptionBecomes500AndServingGoesOn) {
    TestServer srv([](TestConnection& c) {
        if (c.request_.target() == "/throw") throw std::runtime_error("handler broke");
        if (c.request_.target() == "/throw-other") throw 42;
        // Cast to unsigned, -7 becomes a status over 999, which the response's result() rejects by
        // throwing, so it too ends up as a 500.
        if (c.request_.target() == "/bad-code") return c.prepareResponse(Error(-7, "no such status"));
        c.prepareResponse(Error());
    });
    for (const char* target : {"/throw", "/throw-other", "/bad-code"}) {
        const auto r = curl({url(srv.port, target)});
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.status, 500);
        expectStandardHeaders(r);
        EXPECT_TRUE(nlohmann::json::accept(r.body)) << r.body;
    }
    // The exception's what() text becomes the message of the 500 body.
    EXPECT_NE(curl({url(srv.port, "/throw")}).body.find("handler broke"), std::string::npos);
    // A request that threw does not stop later connections from being served.
    EXPECT_EQ(curl({url(srv.port, "/fine")}).status, 200);
}

TEST(HttpConnection, ReplyVersionFollowsRequest) {
    TestServer srv(replyWith(Error()));
    const auto r10 = curl({"--http1.0", url(srv.port, "/x")});
    ASSERT_TRUE(r10.ok);
    EXPECT_EQ(r10.statusLine.substr(0, 8), "HTTP/1.0");
    // With keep-alive off, HTTP/1.0 needs no Connection header because closing is its default,
    // while 1.1 must say close.
    EXPECT_FALSE(r10.has("Connection"));
    const auto r11 = curl({url(srv.port, "/x")});
    EXPECT_EQ(r11.statusLine.substr(0, 8), "HTTP/1.1");
    EXPECT_EQ(r11.header("Connection"), "close");
}

TEST(HttpConnection, OneRequestPerConnection) {
    std::atomic<int> calls{0};
    TestServer srv([&](TestConnection& c) {
        ++calls;
        c.prepareResponse(Error());
    });
    const std::string req = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Both requests arrive in one write, so the second one sits unread in the buffer; read_request
    // runs once per connection.
    const auto raw = rawExchange(srv.port, req + req);
    // One reply, then the stream ends; the pipelined second request is never processed.
    EXPECT_EQ(raw.bytes.find("HTTP/1.1 200"), 0u);
    EXPECT_EQ(raw.bytes.find("HTTP/1.1", 1), std::string::npos);
    // Finishing in under 4s shows that the stream ended through the send shutdown after the reply,
    // not through the deadline.
    EXPECT_LT(raw.elapsed, 4s);
    EXPECT_EQ(calls, 1);
}

// HTTP forbids a body in a reply to HEAD, whatever the status; the bytes after the header would be read as the start
// of a next reply.
TEST(HttpConnection, HeadReplyHasNoBody) {
    TestServer srv([](TestConnection& c) { c.prepareResponse(Error(400, "Unknown request type")); });
    const auto raw = rawExchange(srv.port, "HEAD /info/app HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(raw.bytes.find("HTTP/1.1 400"), 0u) << raw.bytes;
    const auto end = raw.bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw.bytes;
    // Nothing follows the blank line that ends the header, even though the reply is a 400 with an
    // error body.
    EXPECT_EQ(raw.bytes.size(), end + 4) << raw.bytes;
    const auto length = errorBodyText(Error(400, "Unknown request type")).size();
    EXPECT_NE(raw.bytes.find("Content-Length: " + std::to_string(length)), std::string::npos) << raw.bytes;
}

TEST(HttpConnection, HostHeaderMustNameThisServer) {
    std::atomic<int> calls{0};
    TestServer srv([&](TestConnection& c) {
        ++calls;
        c.prepareResponse(Error());
    });
    const auto p = std::to_string(srv.port);
    struct Case {
        std::string host;
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + p, 200},    {"localhost:" + p, 200},
        {"LOCALHOST", 200},         {"[::1]:" + p, 200},
        {"127.0.0.1", 200},         {"evil.example", 403},
        {"evil.example:" + p, 403}, {"localhost.evil.example:" + p, 403},
        {"192.0.2.7:" + p, 403},    {"[::1", 403},
    };
    // This counts the cases expected to pass, to compare with the handler's call count.
    int allowed = 0;
    for (const auto& c : cases) {
        const auto r = curl({"-H", "Host: " + c.host, url(srv.port, "/x")});
        ASSERT_TRUE(r.ok) << c.host;
        EXPECT_EQ(r.status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << c.host;
            EXPECT_NE(r.body.find("\"code\":\"403\""), std::string::npos);
        } else {
            ++allowed;
        }
    }
    // A refused request never reaches the handler.
    EXPECT_EQ(calls, allowed);
    // curl's own Host for localhost and the loopback address pass.
    EXPECT_EQ(curl({"http://localhost:" + p + "/x"}).status, 200);
    EXPECT_EQ(curl({url(srv.port, "/x")}).status, 200);
}

TEST(WebSrvHost, AddressRules) {
    struct Case {
        const char* listening;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "", true},
        {"127.0.0.1", "127.0.0.2:80", true},
        {"127.0.0.1", "[::ffff:127.0.0.1]:80", true},
        {"127.0.0.1", "10.0.0.5", false},
        {"127.0.0.1", "a:b:c", false},
        {"10.0.0.5", "10.0.0.5:80", true},
        {"10.0.0.5", "10.0.0.6:80", false},
        {"10.0.0.5", "example.com", false},
        {"0.0.0.0", "10.0.0.6:80", true},
        {"0.0.0.0", "example.com:80", false},
    };
    for (const auto& c : cases) {
        struct Srv : WebSrv {
            // run() does nothing and the server is never started, so only the host rules are
            // tested, against each listening address.
            explicit Srv(const char* a) : WebSrv(1) { listeningAddress_ = net::ip::make_address(a); }
            void run() override {}
        } srv(c.listening);
        EXPECT_EQ(srv.isHostAllowed(c.host), c.allowed) << c.listening << " / " << c.host;
    }
}

// Everything here waits on the five-second deadline, so the cases run side by side.
TEST(HttpConnection, UnreadableAndIdleRequestsAreClosedAtTheDeadlineWithoutReply) {
    std::atomic<int> calls{0};
    TestServer srv([&](TestConnection& c) {
        ++calls;
        c.prepareResponse(Error());
    });
    // A target of 9000 bytes alone goes over the 8192-byte header limit.
    const std::string longHead = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string tooLongBody = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(HttpConnection::kBodyLimit + 1) + "\r\n\r\n" +
                                    std::string(HttpConnection::kBodyLimit + 1, 'b');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"idle", ""},
        {"half head", "GET /x HTTP/1.1\r\nHost: 127"},
        {"head over 8192", longHead},
        {"body over 1 MiB", tooLongBody},
        {"garbage", "\x01\x02 nonsense\r\n\r\n"},
    };
    std::vector<std::future<RawResult>> results;
    // Each exchange waits about five seconds, so running them together keeps the whole test near
    // one deadline.
    for (auto& c : cases)
        results.push_back(std::async(std::launch::async, [&, req = c.second] { return rawExchange(srv.port, req); }));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto r = results[i].get();
        EXPECT_EQ(r.bytes, "") << cases[i].first;
        // The 4s and 9s bounds bracket the five-second deadline with slack for scheduling.
        EXPECT_GE(r.elapsed, 4s) << cases[i].first;
        EXPECT_LT(r.elapsed, 9s) << cases[i].first;
    }
    EXPECT_EQ(calls, 0);
}

TEST(HttpConnection, BodyLimitIsOneMebibyte) {
    std::atomic<int> calls{0};
    TestServer srv([&](TestConnection& c) {
        ++calls;
        c.response_.result(200);
        // The reply body is the number of request body bytes, written as decimal text.
        boost::beast::ostream(c.response_.body()) << c.request_.body().size();
    });
    // Exactly the limit is read whole.
    const std::string exact(HttpConnection::kBodyLimit, 'x');
    const auto r = rawExchange(srv.port, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                             std::to_string(exact.size()) + "\r\n\r\n" + exact);
    const auto reply = parseReply(r.bytes);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, std::to_string(HttpConnection::kBodyLimit));
    // Two MiB from curl, sent in chunks so no length announces it: refused without a reply.
    const auto big = std::filesystem::temp_directory_path() / ("webapi-big-" + std::to_string(getpid()));
    {
        std::ofstream f(big, std::ios::binary);
        f << std::string(2 * HttpConnection::kBodyLimit, 'y');
    }
    const auto refused = curl(
        {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big.string(), url(srv.port, "/x")});
    std::filesystem::remove(big);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(calls, 1);
}

TEST(HttpConnection, SlowProcessingLosesItsReplyButStillActs) {
    std::atomic<int> done{0};
    TestServer srv([&](TestConnection& c) {
        // Sleeping 5.5s passes the deadline while the handler runs. serve() checked expiry_ before
        // calling it, so the handler still runs to the end, but the socket is closed by the time
        // write_response runs.
        std::this_thread::sleep_for(5500ms);
        ++done;
        c.prepareResponse(Error());
    });
    const auto r = rawExchange(srv.port, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.bytes, "");
    EXPECT_TRUE(waitFor([&] { return done == 1; }));
}

TEST(HttpConnection, RequestQueuedPastItsDeadlineIsNotProcessed) {
    std::atomic<int> slowStarted{0};
    std::atomic<int> slowDone{0};
    std::atomic<int> counted{0};
    TestServer srv([&](TestConnection& c) {
        const auto target = c.request_.target();
        if (target == "/slow") {
            ++slowStarted;
            std::this_thread::sleep_for(5500ms);
            ++slowDone;
        } else if (target == "/count") {
            ++counted;
        }
        c.prepareResponse(Error());
    });
    // Five slow requests hold every worker past the deadline of the one queued behind them.
    std::vector<std::future<RawResult>> slow;
    for (int i = 0; i < 5; ++i)
        slow.push_back(std::async(std::launch::async, [&] {
            return rawExchange(srv.port, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }));
    // Waiting until all five have started makes sure the next request finds no free worker.
    ASSERT_TRUE(waitFor([&] { return slowStarted == 5; }));
    // This request is read at once but waits more than five seconds in the pool queue, so serve()
    // finds it past expiry_ and returns without calling the handler.
    const auto queued = rawExchange(srv.port, "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(queued.bytes, "");
    for (auto& f : slow) f.get();
    ASSERT_TRUE(waitFor([&] { return slowDone == 5; }));
    // The pool is first in, first out: once a later request is served, the queued one has been dealt with.
    EXPECT_EQ(curl({url(srv.port, "/probe")}).status, 200);
    EXPECT_EQ(counted, 0);
}
