// Bounded fuzzing of the request reader and the validator: random bodies, headers, paths and raw bytes. Nothing may
// crash; every refusal carries one of the server's own texts; whatever the validator lets through decodes.
#include "internal/api/binding.h"
#include "internal/api/start.h"
#include "internal/api/test_support.h"
#include "internal/api/validator.h"

#include <gtest/gtest.h>

#include <random>

namespace kesh::api {
namespace {

// Deterministic random source for the fuzz loops: a fixed seed gives the same picks and edits on
// every run.
class Mutator {
public:
    explicit Mutator(unsigned seed) : random_(seed) {}
    // Uniform over [0, n - 1]; n must be at least 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::string pick(const std::vector<std::string>& options) { return options[below(options.size())]; }
    // Flips, inserts and deletes a few bytes, with bytes of every value.
    std::string mutate(std::string text) {
        // One to four edits per call.
        const std::size_t edits = 1 + below(4);
        for (std::size_t i = 0; i < edits; ++i) {
            // Any of the 256 byte values, NUL and bytes above 0x7f included.
            const char byte = static_cast<char>(below(256));
            switch (below(3)) {
                case 0:
                    if (!text.empty()) text[below(text.size())] = byte;
                    break;
                // The insert position may equal the size, which appends the byte.
                case 1: text.insert(text.begin() + static_cast<long>(below(text.size() + 1)), byte); break;
                default:
                    if (!text.empty()) text.erase(below(text.size()), 1);
            }
        }
        return text;
    }

private:
    std::mt19937 random_;
};

// Covers a valid path, filePath values of the wrong type, non-object JSON, a lone surrogate
// escape, invalid UTF-8 bytes and 200 unclosed brackets that test nesting depth.
const std::vector<std::string> kBodies = {"",
                                          "{}",
                                          R"({"filePath":"/tmp/a.pptx"})",
                                          R"({"filePath":3})",
                                          R"({"filePath":null,"x":[1,{"y":2}]})",
                                          "[]",
                                          "null",
                                          "\"text\"",
                                          "{\"filePath\":\"\\ud800\"}",
                                          std::string("{\"filePath\":\"\xff\xfe\"}"),
                                          R"({"filePath":{"nested":true}})",
                                          "{\"a\":" + std::string(200, '[')};
// Known paths plus near misses: the root, a short path and a trailing slash.
const std::vector<std::string> kPaths = {"/kesh/api/v1/ppt/slideshows",
                                         "/kesh/api/v1/ppt/health",
                                         "/kesh/api/v1/ppt/slideshows/action/next",
                                         "/kesh/api/v1/ppt/slideshows/action/previous",
                                         "/",
                                         "/health",
                                         "/kesh/api/v1/ppt/slideshows/"};
// Mixes methods the document defines with ones it does not, down to a name that is no HTTP method.
const std::vector<std::string> kMethods = {"GET", "POST", "DELETE", "PUT", "PATCH", "HEAD", "OPTIONS", "FOO"};
// Includes a parameter form, upper case, an empty value (the header is then left out) and a
// near-miss subtype.
const std::vector<std::string> kContentTypes = {
    "application/json", "application/json; charset=utf-8", "APPLICATION/JSON", "text/plain", "", "application/jsonx"};

bool isKnownRefusal(int status, const std::string& message) {
    if (status == 404) return message == "no matching operation was found";
    if (status == 405) return message == "method not allowed";
    if (status != 400 || message.rfind("request body has an error: ", 0) != 0 ||
        message.find('\n') != std::string::npos)
        return false;
    // 27 is the length of the "request body has an error: " prefix.
    const std::string reason = message.substr(27);
    return reason == "value is required but missing" ||
           reason.rfind("header Content-Type has unexpected value \"", 0) == 0 ||
           reason.rfind("doesn't match schema: ", 0) == 0 || reason.rfind("failed to decode request body: ", 0) == 0;
}

TEST(ApiFuzz, ValidatorRefusesWithItsTextsAndWhatPassesDecodes) {
    auto [document, err] = GetSwagger();
    ASSERT_FALSE(err);
    Mutator m(20261216);
    for (int i = 0; i < 20000; ++i) {
        Request r;
        r.method = m.pick(kMethods);
        // One path in four, one body in two and one content type in three is mutated; the rest are
        // used as listed.
        r.path = m.below(4) == 0 ? m.mutate(m.pick(kPaths)) : m.pick(kPaths);
        r.body = m.below(2) == 0 ? m.mutate(m.pick(kBodies)) : m.pick(kBodies);
        if (const auto type = m.below(3) == 0 ? m.mutate(m.pick(kContentTypes)) : m.pick(kContentTypes); !type.empty())
            r.headers.set("Content-Type", type);
        // A status of 0 means the validator let the request through.
        const ValidationResult result = validateRequest(*document, r);
        if (result.status != 0) {
            ASSERT_TRUE(isKnownRefusal(result.status, result.message)) << result.status << " " << result.message;
            continue;
        }
        // Only accepted POST requests to the slideshows path are passed on to the adapter.
        if (r.method != "POST" || r.path != "/kesh/api/v1/ppt/slideshows") continue;
        // Accepted by the validator: the adapter must decode it into the operation's request.
        struct Accepting : StrictServerInterface {
            bool called = false;
            Result<HealthCheckResponseObject> HealthCheck(const app::Context&,
                                                          const HealthCheckRequestObject&) override {
                return {};
            }
            Result<GetSlideShowResponseObject> GetSlideShow(const app::Context&,
                                                            const GetSlideShowRequestObject&) override {
                return {};
            }
            Result<CloseSlideShowResponseObject> CloseSlideShow(const app::Context&,
                                                                const CloseSlideShowRequestObject&) override {
                return {};
            }
            Result<OpenSlideShowResponseObject> OpenSlideShow(const app::Context&,
                                                              const OpenSlideShowRequestObject&) override {
                called = true;
                return {};
            }
            Result<GoToNextResponseObject> GoToNext(const app::Context&, const GoToNextRequestObject&) override {
                return {};
            }
            Result<GoToPreviousResponseObject> GoToPrevious(const app::Context&,
                                                            const GoToPreviousRequestObject&) override {
                return {};
            }
        };
        auto server = std::make_shared<Accepting>();
        // Both error callbacks do nothing, so an adapter that refuses a body shows only as called
        // staying false.
        const ErrorFunc none = [](ResponseWriter&, Request&, const errors::Error&) {};
        ResponseWriter w;
        NewStrictHandler(server, {}, {none, none})->OpenSlideShow(w, r);
        // The failing body is printed when a body the validator accepted did not reach the
        // operation.
        ASSERT_TRUE(server->called) << r.body;
    }
}

TEST(ApiFuzz, RequestReaderAnswersGarbageWithRefusalsAndKeepsServing) {
    const auto logger = log::NewConsoleLogger(std::make_shared<testing::CapturedLog>(), false);
    // Runs the real handler stack on a local port, with log output captured.
    testing::ServerRun server(apiHandlerFactory(std::make_shared<app::Application>(logger), logger));
    ASSERT_NE(server.port(), 0);
    Mutator m(7);
    int answered = 0;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (m.below(2)) headers.emplace_back("Content-Type", m.pick(kContentTypes));
        if (m.below(3) == 0) headers.emplace_back(m.mutate("X-Header"), m.mutate("value"));
        std::string method = m.pick(kMethods);
        if (method == "HEAD") method = "GET";  // a HEAD answer has no body to check
        // The whole request text, head and body alike, is mutated after it is built, so the
        // request line and the framing can break too.
        const std::string wire = m.mutate(testing::requestText(method, m.pick(kPaths), headers, m.pick(kBodies)));
        testing::RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        client.send(wire);
        // Half-sent requests would wait for the idle limit; end the sending side so the reader sees the end.
        client.finishSending();
        // Waits up to 20 seconds for a reply; status 0 means no complete reply arrived.
        const testing::HttpReply reply = client.read(false, std::chrono::seconds(20));
        if (reply.status == 0) continue;  // unreadable, or nothing complete before the end: the connection is closed
        ++answered;
        if (reply.status < 400) {
            // The mutation left a valid request: the operations answer it.
            EXPECT_TRUE(reply.status == 200 || reply.status == 204) << wire;
            continue;
        }
        // JSON refusals must carry a known text. 403 answers and non-JSON answers are exempt and
        // only need an error status.
        if (reply.header("content-type") == "application/json; charset=utf-8" && reply.status != 403) {
            const auto message = nlohmann::json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(message.is_string()) << reply.body;
            EXPECT_TRUE(isKnownRefusal(reply.status, message.get<std::string>())) << reply.body;
        } else {
            EXPECT_GE(reply.status, 400) << wire;
        }
    }
    EXPECT_GT(answered, 0);
    // After all the malformed input, the server must still answer a plain request.
    EXPECT_EQ(testing::exchange(server.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace kesh::api
