/*
 * Tests the web server end to end over loopback by starting a QelAppWebSrv on a port found free at
 * run time and checking the status, headers and body of each reply. Requests go out through curl
 * or through raw HTTP exchanges from WebTestClient. FakeSlots registers a recording callback for
 * each slot, so a test can read with take() which slot a request reached and with which
 * identifier, and can set the Error the slots return. RunningServer initializes the server,
 * registers the fakes before Start, then waits until the port accepts. Other tests hold ports with
 * PortBlock, limit descriptors, load the server from several threads or destroy it during a
 * request.
 */
#include "QelAppRequestController.h"
#include "QelAppWebSrv.h"
#include "WebTestClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "testsupport/WaitFor.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace ovra::qel;
using namespace ovra::qel::test;

namespace {

// True when a TCP connect to the address and port succeeds. Each call makes and drops its own
// io_context and socket, so it can be polled repeatedly inside waitFor.
bool accepts(const char* address, unsigned short port) {
    net::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({net::ip::make_address(address), port}, ec);
    return !ec;
}

// Listening sockets that hold `count` consecutive loopback ports, found at run time below the ephemeral range.
struct PortBlock {
    explicit PortBlock(int count) {
        std::mt19937 rng(std::random_device{}());
        // The upper bound leaves room for the whole block, so first + count - 1 stays at or below
        // 32000. For example, count 10 picks first from 20000 to 31990.
        std::uniform_int_distribution<int> pick(20000, 32000 - count);
        // Tries up to 50 random starts and stops once a whole block is held. If every start fails,
        // holders stays empty, which the tests check with ASSERT_FALSE before using first.
        for (int attempt = 0; attempt < 50 && holders.empty(); ++attempt) {
            first = static_cast<unsigned short>(pick(rng));
            for (int i = 0; i < count; ++i) {
                auto a = std::make_unique<tcp::acceptor>(ioc);
                boost::system::error_code ec;
                a->open(tcp::v4(), ec);
                // Each step runs only if the one before it succeeded, so the single error_code
                // carries the first failure.
                if (!ec) a->bind({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(first + i)}, ec);
                if (!ec) a->listen(8, ec);
                // Any failure drops the partial block, so the next attempt begins from a new start
                // and never keeps a block with a gap.
                if (ec) {
                    holders.clear();
                    break;
                }
                holders.push_back(std::move(a));
            }
        }
    }
    // Frees the ports from `index` on, keeping the ones before it occupied.
    void releaseFrom(size_t index) { holders.resize(index); }

    // Declared before holders, so it is destroyed after them and outlives every acceptor that uses
    // it.
    net::io_context ioc;
    unsigned short first = 0;
    std::vector<std::unique_ptr<tcp::acceptor>> holders;
};

// Holds one port just long enough to learn that it was free. The acceptor closes when block goes
// out of scope, so the number is returned with the port released for the server to bind.
unsigned short freePort() {
    PortBlock block(1);
    return block.first;
}

// One slot invocation as recorded: the slot's name, the pipeline identifier it received (empty for
// slots that take none) and the start parameters.
struct Call {
    std::string slot;
    std::string id;
    std::string params;
};

// A server whose slots record what reached them and fill recognisable data.
class FakeSlots {
public:
    // Each callback goes through record(), which takes the mutex, because requests may reach the
    // slots from several server threads at once.
    explicit FakeSlots(QelAppWebSrv& srv) {
        srv.RegisterPipelineStart([this](const QelAppPipelineConfig& c) {
            return record({"PipelineStart", c.pipelineId, c.pipelineParams});
        });
        srv.RegisterPipelineStop([this](const QelAppPipelineId& id) {
            return record({"PipelineStop", id.pipelineId});
        });
        srv.RegisterPipelinesStop([this] { return record({"PipelinesStop"}); });
        // Adds one entry with the identifier "one", so the list route has data to serialize.
        srv.RegisterPipelinesStatus([this](std::vector<QelAppPipelineStatus>& list) {
            list.push_back({});
            list.back().pipelineId = "one";
            return record({"PipelinesStatus"});
        });
        // The recorded identifier is the one the server put in the status before the call, which
        // lets the routing tests see what the target yielded.
        srv.RegisterPipelineStatus([this](QelAppPipelineStatus& s) {
            s.pipelineStatus = "Running";
            return record({"PipelineStatus", s.pipelineId});
        });
        srv.RegisterPipelineDelete([this](const QelAppPipelineId& id) {
            return record({"PipelineDelete", id.pipelineId});
        });
        srv.RegisterInfoApp([this](QelAppInfoApp& info) {
            info.name = "fake";
            info.version = "v9";
            return record({"InfoApp"});
        });
        // Registered, yet the routing cases expect GET /info/api to answer without reaching this
        // slot.
        srv.RegisterInfoApi([this](QelAppInfoApi&) { return record({"InfoApi"}); });
        srv.RegisterSourceNdi([this](std::vector<QelAppSourceNdi>& l) {
            l.push_back({"ndi-one", "10.0.0.1:5961"});
            return record({"SourceNdi"});
        });
        srv.RegisterSourceWindow([this](std::vector<QelAppSourceWindow>&) { return record({"SourceWindow"}); });
        srv.RegisterSourceDevice([this](std::vector<QelAppSourceDevice>&) { return record({"SourceDevice"}); });
        // statisticsId is read at call time, so a test can change it between requests.
        srv.RegisterStatistics([this](std::vector<QelPipelineStatistics>& l) {
            l.push_back({});
            l.back().id = statisticsId;
            return record({"Statistics"});
        });
        srv.RegisterPipelineMetrics([this](QelAppPipelineMetrics& m) {
            return record({"PipelineMetrics", m.pipelineId});
        });
    }

    // Returns the calls recorded since the last take and empties the list, so each request in a
    // loop is checked against its own calls only.
    std::vector<Call> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    Error answer;  // what every slot returns
    // Identifier of the Statistics slot's single entry; the HTML test puts markup here to check
    // escaping.
    std::string statisticsId = "stat-one";

private:
    // Stores the call under the lock and hands back the shared answer, which is 200 by default and
    // set by tests to force an error reply.
    Error record(Call c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
        return answer;
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

// A server on a fresh loopback port that is ready once constructed. Passing withSlots false leaves
// every slot unregistered, which the 503 test needs.
struct RunningServer {
    explicit RunningServer(bool withSlots = true) {
        port = freePort();
        EXPECT_EQ(srv.Initialize("127.0.0.1", port), 0);
        if (withSlots) slots = std::make_unique<FakeSlots>(srv);
        srv.Start();
        // Waits until a connect succeeds, so the first request does not arrive before the
        // listener.
        EXPECT_TRUE(waitFor([&] { return accepts("127.0.0.1", port); }));
    }
    // HEAD maps to curl's -I, because -X HEAD would make curl wait for a body; other methods use
    // -X. A body, when given, is sent byte for byte with --data-binary.
    Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::vector<std::string> args;
        if (method == "HEAD")
            args = {"-I"};
        else
            args = {"-X", method};
        if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
        args.push_back(url(port, target));
        return curl(args);
    }

    // Built with 5, which the load test below treats as its worker count.
    QelAppWebSrv srv{5};
    std::unique_ptr<FakeSlots> slots;
    unsigned short port = 0;
};

}  // namespace

// Each case sends one request, then checks the status, the Server header, whether the CORS header
// is present, which slot was reached (if any), the identifier that slot got, and that error
// replies carry JSON.
TEST(QelAppWebSrvRouting, MethodAndTargetPickTheSlot) {
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string slot;  // "" = no slot called
        std::string id;
        bool cors;
    };
    const std::string start = R"({"pipelineId":"p1","pipelineParams":"--video-source-type=test"})";
    // Targets are matched as text: a query stays part of the identifier ("abc?x=1"), percent
    // escapes are not decoded ("a%20b"), an /api prefix reaches the same slot, and extra path
    // after a list route is ignored. Unknown routes get 404 without CORS, the methods PUT, HEAD
    // and PATCH get 400, and OPTIONS gets 200 with CORS and reaches no slot.
    const std::vector<Case> cases = {
        {"GET", "/info/app", "", 200, "InfoApp", "", true},
        {"GET", "/info/app?x=1", "", 200, "InfoApp", "", true},
        {"GET", "/api/info/app", "", 200, "InfoApp", "", true},
        {"GET", "/info/api", "", 200, "", "", true},
        {"GET", "/source/ndi", "", 200, "SourceNdi", "", true},
        {"GET", "/source/window", "", 200, "SourceWindow", "", true},
        {"GET", "/source/device", "", 200, "SourceDevice", "", true},
        {"GET", "/pipelines/status", "", 200, "PipelinesStatus", "", true},
        {"GET", "/pipelines/status/abc", "", 200, "PipelinesStatus", "", true},
        {"GET", "/pipeline/status/abc?x=1", "", 200, "PipelineStatus", "abc?x=1", true},
        {"GET", "/pipeline/status/a%20b", "", 200, "PipelineStatus", "a%20b", true},
        {"GET", "/api/pipeline/status", "", 200, "PipelineStatus", "", true},
        {"GET", "/statistics", "", 200, "Statistics", "", true},
        {"GET", "/pipeline/metrics/m1", "", 200, "PipelineMetrics", "m1", true},
        // First match wins: an identifier holding an earlier route's text is served by that route.
        {"GET", "/pipeline/metrics/statistics", "", 200, "Statistics", "", true},
        {"GET", "/nothing", "", 404, "", "", false},
        {"POST", "/pipeline/start", start, 200, "PipelineStart", "p1", true},
        {"POST", "/api/pipeline/start?v=2", start, 200, "PipelineStart", "p1", true},
        {"POST", "/pipelines/stop", "", 200, "PipelinesStop", "", true},
        {"POST", "/pipeline/stop/x", "", 200, "PipelineStop", "x", true},
        {"POST", "/pipeline/stop/x/pipelines/stop", "", 200, "PipelinesStop", "", true},
        {"POST", "/pipeline/status/x", "", 404, "", "", false},
        {"DELETE", "/pipeline/a/b", "", 200, "PipelineDelete", "a/b", true},
        {"DELETE", "/pipeline/", "", 400, "", "", true},
        {"DELETE", "/pipelines/x", "", 404, "", "", false},
        {"PUT", "/pipeline/start", start, 400, "", "", false},
        {"HEAD", "/info/app", "", 400, "", "", false},
        {"PATCH", "/info/app", "", 400, "", "", false},
        {"OPTIONS", "/pipeline/start", "", 200, "", "", true},
    };
    // One server serves every case; the take() below keeps calls from one case out of the next.
    RunningServer s;
    for (const auto& c : cases) {
        const auto where = c.method + " " + c.target;
        const auto r = s.send(c.method, c.target, c.body);
        ASSERT_TRUE(r.ok) << where;
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(r.header("Server"), "Qel") << where;
        EXPECT_EQ(r.has("Access-Control-Allow-Origin"), c.cors) << where;
        const auto calls = s.slots->take();
        if (c.slot.empty()) {
            EXPECT_TRUE(calls.empty()) << where << " reached " << (calls.empty() ? "" : calls[0].slot);
        } else {
            ASSERT_EQ(calls.size(), 1u) << where;
            EXPECT_EQ(calls[0].slot, c.slot) << where;
            EXPECT_EQ(calls[0].id, c.id) << where;
        }
        // HEAD replies carry no body, so only the other error replies are checked for valid JSON.
        if (c.status != 200 && c.method != "HEAD")
            EXPECT_TRUE(nlohmann::json::accept(r.body)) << where << ": " << r.body;
    }
}

// Identifiers a start must refuse: the routes that name a pipeline take the raw target, so an identifier must be
// sendable as it stands and must not bring another route's text into those targets. A "%" is sent as it stands:
// the identifier "a%20b" is named by the target ".../a%20b".
TEST(QelAppWebSrvRouting, IdentifiersNoRouteCouldReachAreFound) {
    // Reserved URI characters, exactly 1024 bytes, a lone "%" and words that are only parts of
    // routes are all accepted.
    const std::vector<std::string> reachable = {
        "cam", "Cam-1.main_2~x", "a/b",    "abc?x=1", "user@host:1", "a!$&'()*+,;=b", std::string(1024, 'x'), "a%20b",
        "%",   "pipeline",       "status",
    };
    for (const auto& id : reachable) EXPECT_EQ(QelAppRequestController::unreachableIdentifier(id), "") << id;
    // Each refusal is matched by a fragment of its message. Refused are: an empty text, more than
    // 1024 bytes, characters outside the allowed set (blank, tab, control, '#', non-ASCII, quote),
    // and texts that another route would serve first.
    const std::vector<std::pair<std::string, std::string>> unreachable = {
        {"", "PipelineId is empty"},
        {std::string(1025, 'x'), "longer than 1024 bytes"},
        {"a b", "may hold only"},
        {"a\tb", "may hold only"},
        {"a\x01", "may hold only"},
        {"a#b", "may hold only"},
        {"caf\xc3\xa9", "may hold only"},
        {"a\"b", "may hold only"},
        {"statistics", "/pipeline/metrics/statistics would not reach it"},
        {"info/app", "the text of a route"},
        {"x/source/ndi", "the text of a route"},
        {"x/pipelines/status", "the text of a route"},
        {"pipeline/status/x", "/pipeline/metrics/pipeline/status/x would not reach it"},
        {"pipeline/start", "/pipeline/stop/pipeline/start would not reach it"},
    };
    // find() on the message shows the full text in the failure output.
    for (const auto& [id, reason] : unreachable)
        EXPECT_NE(QelAppRequestController::unreachableIdentifier(id).find(reason), std::string::npos)
            << id << ": " << QelAppRequestController::unreachableIdentifier(id);
}

// Replies the router produces itself, before any slot, carry their message in error.message of the
// JSON body.
TEST(QelAppWebSrvRouting, RouterOwnRepliesCarryTheirMessages) {
    RunningServer s;
    const auto message = [](const Reply& r) {
        return nlohmann::json::parse(r.body).at("error").at("message").get<std::string>();
    };
    EXPECT_EQ(message(s.send("GET", "/nothing")), "requested operation doesn't exist");
    EXPECT_EQ(message(s.send("POST", "/nothing")), "requested operation doesn't exist");
    EXPECT_EQ(message(s.send("PUT", "/info/app")), "Unknown request type");
    EXPECT_EQ(message(s.send("DELETE", "/pipeline/")), "PipelineId is empty");
    const auto bad = s.send("POST", "/pipeline/start", "not json");
    EXPECT_EQ(bad.status, 400);
    // The message starts with the JSON library's exception id, so the parser's text reaches the
    // client unchanged.
    EXPECT_EQ(message(bad).rfind("[json.exception.parse_error.101]", 0), 0u) << message(bad);
    const auto missing = s.send("POST", "/pipeline/start", R"({"pipelineId":"p"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(message(missing).find("pipelineParams"), std::string::npos);
    // Neither the malformed start nor the incomplete start reaches the slot.
    EXPECT_TRUE(s.slots->take().empty());
}

TEST(QelAppWebSrvRouting, DataRoutesReplyCompactJsonAndCommandRoutesNoBody) {
    RunningServer s;
    EXPECT_EQ(s.send("GET", "/info/app").body, R"({"name":"fake","version":"v9"})");
    // Answered from the server's own values although FakeSlots registers InfoApi.
    EXPECT_EQ(s.send("GET", "/info/api").body, R"({"name":"QelApp Web API","version":"1.0"})");
    EXPECT_EQ(s.send("GET", "/source/ndi").body, R"([{"name":"ndi-one","address":"10.0.0.1:5961"}])");
    // The window slot adds nothing, so the reply is an empty JSON array.
    EXPECT_EQ(s.send("GET", "/source/window").body, "[]");
    const auto status = nlohmann::json::parse(s.send("GET", "/pipeline/status/abc").body);
    EXPECT_EQ(status.at("pipelineId"), "abc");
    EXPECT_EQ(status.at("pipelineStatus"), "Running");
    EXPECT_EQ(nlohmann::json::parse(s.send("GET", "/pipelines/status").body).at(0).at("pipelineId"), "one");
    EXPECT_EQ(nlohmann::json::parse(s.send("GET", "/pipeline/metrics/m").body).at("pipelineId"), "m");
    // Command routes answer 200 with an empty body, yet still declare a JSON content type.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/pipelines/stop"}, {"POST", "/pipeline/stop/x"}, {"DELETE", "/pipeline/x"}}) {
        const auto r = s.send(method, target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Length"), "0") << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    }

    // A slot's error goes out with the error body and no data.
    s.slots->answer = Error(404, "Pipeline not found");
    // The shared answer now makes the slot return 404, so the status data it filled is not sent.
    const auto missing = s.send("GET", "/pipeline/status/zz");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(missing.body, errorBodyText(Error(404, "Pipeline not found")));
}

// With no slots registered, each route answers 503 and names its path. Routes that take an
// identifier are named without it, and delete uses a template.
TEST(QelAppWebSrvRouting, EmptySlotsAnswer503NamingThePath) {
    RunningServer s(false);
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"POST", "/pipeline/start", "Path '/pipeline/start' has not been registered"},
        {"POST", "/pipeline/stop/x", "Path '/pipeline/stop' has not been registered"},
        {"POST", "/pipelines/stop", "Path '/pipelines/stop' has not been registered"},
        {"GET", "/pipelines/status", "Path '/pipelines/status' has not been registered"},
        {"GET", "/pipeline/status/x", "Path '/pipeline/status' has not been registered"},
        {"DELETE", "/pipeline/x", "Path delete '/pipeline/{pipelineId}' has not been registered"},
        {"GET", "/info/app", "Path '/info/app' has not been registered"},
        {"GET", "/source/ndi", "Path '/source/ndi' has not been registered"},
        {"GET", "/source/window", "Path '/source/window' has not been registered"},
        {"GET", "/source/device", "Path '/source/device' has not been registered"},
        {"GET", "/statistics", "Path '/statistics' has not been registered"},
        {"GET", "/pipeline/metrics/x", "Path '/pipeline/metrics' has not been registered"},
    };
    for (const auto& [method, target, text] : cases) {
        // Start gets a well-formed body, so only the missing slot can decide the reply.
        const auto body = method == "POST" && target == "/pipeline/start" ? R"({"pipelineId":"a","pipelineParams":""})"
                                                                          : std::string();
        const auto r = s.send(method, target, body);
        EXPECT_EQ(r.status, 503) << target;
        EXPECT_EQ(r.body, errorBodyText(Error(503, text))) << target;
    }
    // /info/api still answers 200 without a slot, while calling HandleInfoApi directly reports it
    // as unregistered.
    EXPECT_EQ(s.send("GET", "/info/api").status, 200);
    QelAppInfoApi api;
    EXPECT_EQ(s.srv.HandleInfoApi(api).message, "Path '/info/api' has not been registered");
}

// The statistics reply is HTML, not JSON. Its data sits inside a pre element, with markup
// characters from slot data escaped as entities.
TEST(QelAppWebSrvRouting, StatisticsIsAnEscapedHtmlPage) {
    RunningServer s;
    s.slots->statisticsId = "<script>alert(1)</script>&";
    const auto r = s.send("GET", "/statistics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    // The page starts with a meta refresh of 5 seconds, then opens the pre element.
    const std::string head = "<meta http-equiv=\"refresh\" content=\"5\" ><pre>";
    ASSERT_EQ(r.body.rfind(head, 0), 0u) << r.body;
    // Checks the length first, so the substr below cannot start before the beginning of the body.
    ASSERT_GE(r.body.size(), head.size() + 6);
    EXPECT_EQ(r.body.substr(r.body.size() - 6), "</pre>");
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;"), std::string::npos);
    // Indented by four blanks per level.
    EXPECT_NE(r.body.find("[\n    [\n        \"&lt;script"), std::string::npos) << r.body.substr(0, 200);

    // A failing slot keeps the HTML content type but sends the standard error body.
    s.slots->answer = Error(500, "broken");
    const auto failed = s.send("GET", "/statistics");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.header("Content-Type"), "text/html");
    EXPECT_EQ(failed.body, errorBodyText(Error(500, "broken")));
}

// A Host header naming another machine gets 403 before any slot runs, while a localhost Host is
// served normally.
TEST(QelAppWebSrvRouting, ForeignHostChangesNothing) {
    RunningServer s;
    const auto r = curl({"-X", "POST", "-H", "Host: attacker.example", "--data-binary",
                         R"({"pipelineId":"p","pipelineParams":""})", url(s.port, "/pipeline/start")});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(s.slots->take().empty());
    EXPECT_EQ(curl({"http://localhost:" + std::to_string(s.port) + "/info/app"}).status, 200);
}

TEST(QelAppWebSrvPorts, TakesTheFirstFreeOfTenAndAnnouncesEachAttempt) {
    PortBlock block(QelAppWebSrv::kPortAttempts);
    ASSERT_FALSE(block.holders.empty());
    // Keeps first and first + 1 held and frees the rest, so the server should bind on its third
    // attempt.
    block.releaseFrom(2);
    testing::internal::CaptureStdout();
    {
        QelAppWebSrv srv(5);
        ASSERT_EQ(srv.Initialize("127.0.0.1", block.first), 0);
        srv.Start();
        const unsigned short third = block.first + 2;
        EXPECT_TRUE(waitFor([&] { return accepts("127.0.0.1", third); }));
        // OPTIONS to any path answers 200 without a slot, which shows the listener is this server.
        EXPECT_EQ(curl({"-X", "OPTIONS", url(third, "/x")}).status, 200);
    }
    // Read only after srv is destroyed, so all of its output has been written.
    const auto out = testing::internal::GetCapturedStdout();
    const auto p = [&](int i) { return std::to_string(block.first + i); };
    EXPECT_EQ(out, "Port " + p(0) + " is already in use. Trying another port.\n" + "Port " + p(1) +
                       " is already in use. Trying another port.\n" + "[qelapp-webserver] listening on port :" + p(2) +
                       "\n");
}

TEST(QelAppWebSrvPorts, TenPortsInUseLeaveNoListener) {
    PortBlock block(QelAppWebSrv::kPortAttempts);
    ASSERT_FALSE(block.holders.empty());
    testing::internal::CaptureStdout();
    {
        QelAppWebSrv srv(5);
        ASSERT_EQ(srv.Initialize("127.0.0.1", block.first), 0);
        srv.Start();
        srv.Join();  // run() ends by itself after the tenth attempt
    }
    const auto out = testing::internal::GetCapturedStdout();
    std::string expected;
    // Expects exactly kPortAttempts in-use lines and no listening line.
    for (int i = 0; i < QelAppWebSrv::kPortAttempts; ++i)
        expected += "Port " + std::to_string(block.first + i) + " is already in use. Trying another port.\n";
    EXPECT_EQ(out, expected);
}

// Holds the last two ports. Starting at 65534, the server tries only those two and stops, without
// carrying on past 65535.
TEST(QelAppWebSrvPorts, NeverWrapsPastTheLastPort) {
    net::io_context ioc;
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    for (unsigned short port : {65534, 65535}) {
        auto a = std::make_unique<tcp::acceptor>(ioc);
        boost::system::error_code ec;
        a->open(tcp::v4(), ec);
        if (!ec) a->bind({net::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) a->listen(8, ec);
        // Skips the test instead of failing it when this machine already uses either port.
        if (ec) GTEST_SKIP() << "port " << port << " is taken on this machine";
        held.push_back(std::move(a));
    }
    testing::internal::CaptureStdout();
    {
        QelAppWebSrv srv(5);
        ASSERT_EQ(srv.Initialize("127.0.0.1", 65534), 0);
        srv.Start();
        srv.Join();
    }
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Port 65534 is already in use. Trying another port.\nPort 65535 is already in use. Trying another port.\n");
}

TEST(QelAppWebSrvAddress, InitializeParsesOrRefusesTheAddress) {
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        QelAppWebSrv srv(5);
        // 300 is not a valid IPv4 octet, so Initialize returns EINVAL and prints the reason to
        // stderr only.
        EXPECT_EQ(srv.Initialize("300.1.1.1", 20000), EINVAL);
        srv.Start();
        srv.Join();  // nothing to bind: run() returns at once
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to parse the IP address. Error code = " + std::to_string(EINVAL) +
                      ". Message: " + std::strerror(EINVAL) + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    {
        // Listening beyond this machine is honoured, with a warning.
        testing::internal::CaptureStderr();
        QelAppWebSrv srv(5);
        // The wildcard address is accepted with a warning on stderr.
        EXPECT_EQ(srv.Initialize("0.0.0.0", 20000), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning"), std::string::npos);
    }
    {
        const auto port = freePort();
        testing::internal::CaptureStderr();
        QelAppWebSrv srv(5);
        // IPv6 loopback is accepted without a warning. curl's -g keeps the brackets in the URL
        // from being read as a glob.
        EXPECT_EQ(srv.Initialize("::1", port), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        srv.Start();
        ASSERT_TRUE(waitFor([&] { return accepts("::1", port); }));
        const auto r = curl({"-g", "http://[::1]:" + std::to_string(port) + "/info/api"});
        EXPECT_EQ(r.status, 200);
    }
}

// Out of descriptors, accepting fails at once for every queued connection; the server pauses instead of spinning,
// and serves again once descriptors are free.
TEST(QelAppWebSrvAccept, PausesWhileOutOfDescriptors) {
    // The descriptor limit is lowered in this process only, so the clients run in a forked child
    // that keeps its own descriptors.
    RunningServer s;
    // Clients in a child process: the descriptor limit below is this process's only.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child waits for the go byte, so it connects only after the limit is lowered. It then
    // opens up to 60 connections, keeps all of them, and reports back.
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        char go;
        if (read(toChild[0], &go, 1) != 1) _exit(1);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(s.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 60; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        }
        if (write(fromChild[1], "k", 1) != 1) _exit(1);
        (void)read(toChild[0], &go, 1);  // until the parent closes the pipe
        // _exit skips the test framework's exit handlers, which belong to the parent.
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);

    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // Counts open descriptors among the first 4096 and allows 10 more. The server can then accept
    // about ten of the child's connections before accept fails.
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++open;
    rlimit tight = original;
    tight.rlim_cur = rlim_t(open) + 10;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    char ok;
    ASSERT_EQ(read(fromChild[0], &ok, 1), 1);
    // The server has taken every descriptor left; the rest of the connections wait in the backlog.
    const auto inUse = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    };
    // Waits until the descriptors are used up, so accept is failing for the queued connections
    // before CPU is measured.
    ASSERT_TRUE(waitFor([&] { return inUse() >= int(tight.rlim_cur); }));

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1000ms);
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& u) {
        // Adds user and system time in seconds. For example, 1 s 200000 µs user and 0 s 300000 µs
        // system gives 1 + 0.5 = 1.5 s.
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    // A spinning accept loop burns the whole second; the paused one next to nothing.
    EXPECT_LT(cpu(after) - cpu(before), 0.3);

    // The limit is restored first; closing the pipe then lets the child exit and drop its
    // connections, and the last request checks that serving resumes.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    close(toChild[1]);
    close(fromChild[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(s.send("GET", "/info/api").status, 200);
}

// Many clients at once against five workers: every request is answered, none is lost or mixed up.
TEST(QelAppWebSrvLoad, ParallelClientsAllGetTheirOwnReply) {
    RunningServer s;
    constexpr int kClients = 8;
    constexpr int kRequests = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                // Each request gets a unique identifier, so a reply can be matched to its own
                // request.
                const auto id = "c" + std::to_string(c) + "-" + std::to_string(i);
                const auto raw = rawExchange(s.port,
                                             "GET /pipeline/status/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                const auto reply = parseReply(raw.bytes);
                if (reply.status == 200 && nlohmann::json::parse(reply.body).at("pipelineId") == id) ++good;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, kClients * kRequests);
    // Each request reached the slot exactly once.
    EXPECT_EQ(s.slots->take().size(), size_t(kClients * kRequests));
}

// Tearing the server down waits for the request being processed: its slot, and what the slot uses, stay valid.
TEST(QelAppWebSrvShutdown, DestructionWaitsForTheRequestInFlight) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> slotDestroyed{false};
    std::atomic<bool> slotGoneWhileRunning{false};
    struct Sentinel {
        explicit Sentinel(std::atomic<bool>* f) : flag(f) {}
        // Sets the flag when the last owner of the sentinel releases it.
        ~Sentinel() { *flag = true; }
        std::atomic<bool>* flag;
    };
    std::future<RawResult> reply;
    {
        RunningServer s(false);
        auto sentinel = std::make_shared<Sentinel>(&slotDestroyed);
        // The slot holds sentinel by value. After the reset below, only the server's stored copy
        // keeps the sentinel alive, so slotDestroyed shows when the server has dropped the slot.
        s.srv.RegisterPipelinesStop([&, sentinel] {
            entered = true;
            std::this_thread::sleep_for(300ms);
            slotGoneWhileRunning = slotDestroyed.load();
            finished = true;
            return Error();
        });
        sentinel.reset();
        reply = std::async(std::launch::async, [port = s.port] {
            return rawExchange(port, "POST /pipelines/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        });
        // Once the slot has entered, leaving this scope destroys the server while the slot is
        // still sleeping.
        ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    }
    // Destruction returned only after the slot had finished, and the slot was released afterwards.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(slotGoneWhileRunning);
    EXPECT_TRUE(slotDestroyed);
    // Waits for the client's exchange to end before the test returns.
    reply.get();
}
