/*
 * Checks the binding from both ends. Response records are written straight to a ResponseWriter.
 * OpenSlideShow's body decoding runs against a server that records what it receives. Errors and
 * foreign answers are sent through HandlerWithOptions and the error functions. RecordingServer
 * gives each operation one fixed behaviour, and plainErrors turns request and response errors into
 * 400 and 500 bodies holding the error message.
 */
#include "internal/api/binding.h"

#include <gtest/gtest.h>

namespace kesh::api {
namespace {

// The 204 answer sets no Content-Type and writes no body. The default answer writes the status it
// was given. JSON output ends in a line feed.
TEST(ApiBinding, RecordsWriteTheirStatusHeadersAndBody) {
    ResponseWriter noContent;
    GoToNext204Response().VisitGoToNextResponse(noContent);
    EXPECT_EQ(noContent.status(), 204);
    EXPECT_EQ(noContent.body(), "");
    EXPECT_FALSE(noContent.sentHeaders().has("Content-Type"));

    ResponseWriter unavailable;
    HealthCheckdefaultJSONResponse({"CodePptNotInstalled", "powerpoint is not installed"}, 503)
        .VisitHealthCheckResponse(unavailable);
    EXPECT_EQ(unavailable.status(), 503);
    EXPECT_EQ(unavailable.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(unavailable.body(), "{\"code\":\"CodePptNotInstalled\",\"message\":\"powerpoint is not installed\"}\n");

    SlideShowViewFields view;
    view.WindowName = "Q&A <draft>";
    view.CurrentSlide = 3;
    ResponseWriter ok;
    GetSlideShow200JSONResponse(view).VisitGetSlideShowResponse(ok);
    EXPECT_EQ(ok.status(), 200);
    // All twelve keys appear even when they hold defaults, in alphabetical order.
    EXPECT_EQ(
        ok.body(),
        "{\"cpuArch\":\"\",\"currentSlide\":3,\"endSlide\":0,\"filePath\":\"\",\"isFirst\":false,\"isLast\":false,"
        "\"os\":\"\",\"rangeType\":\"\",\"showType\":\"\",\"startSlide\":0,\"totalSlides\":0,"
        "\"windowName\":\"Q\\u0026A \\u003cdraft\\u003e\"}\n");

    ResponseWriter health;
    HealthCheck200JSONResponse(true, false).VisitHealthCheckResponse(health);
    EXPECT_EQ(health.body(), "{\"isPptFileFound\":true,\"isPptInstalled\":false}\n");
}

// Records what OpenSlideShow received; the other operations are not called here.
class RecordingServer : public StrictServerInterface {
public:
    std::optional<OpenSlideShowRequestObject> received;
    // An empty result carries no answer and no error, so nothing is written.
    Result<HealthCheckResponseObject> HealthCheck(const app::Context&, const HealthCheckRequestObject&) override {
        return {};
    }
    Result<GetSlideShowResponseObject> GetSlideShow(const app::Context&, const GetSlideShowRequestObject&) override {
        // A failing operation, used to check that its error reaches the response error function.
        return {nullptr, errors::New("operation failed")};
    }
    Result<CloseSlideShowResponseObject> CloseSlideShow(const app::Context&,
                                                        const CloseSlideShowRequestObject&) override {
        return {};
    }
    Result<OpenSlideShowResponseObject> OpenSlideShow(const app::Context&,
                                                      const OpenSlideShowRequestObject& request) override {
        received = request;
        // A default view, so a successful open answers 200.
        return {std::make_shared<OpenSlideShow200JSONResponse>(), {}};
    }
    Result<GoToNextResponseObject> GoToNext(const app::Context&, const GoToNextRequestObject&) override {
        return {std::make_shared<GoToNext204Response>(), {}};
    }
    Result<GoToPreviousResponseObject> GoToPrevious(const app::Context&, const GoToPreviousRequestObject&) override {
        return {};
    }
};

StrictHTTPServerOptions plainErrors() {
    const auto answer = [](int status) {
        return [status](ResponseWriter& w, Request&, const errors::Error& err) {
            w.writeHeader(status);
            w.write(err.message() + "\n");
        };
    };
    // The braces follow the field order: request errors answer 400, response errors answer 500.
    return {answer(400), answer(500)};
}

TEST(ApiBinding, OpenBodyIsDecodedFromItsFirstJsonValue) {
    struct Case {
        std::string body;
        bool decoded;
        std::optional<std::string> filePath;
    };
    // The trailing case decodes because only the first value is read. An unclosed object and an
    // empty body both fail.
    const Case cases[] = {
        {"{}", true, std::nullopt},
        {R"({"filePath":"/a.pptx","other":1})", true, "/a.pptx"},
        {R"({"filePath":null})", true, std::nullopt},
        {R"({"filePath":"/b.ppt"} trailing)", true, "/b.ppt"},
        {"{", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so a request recorded in an earlier case cannot satisfy a
        // later one.
        auto server = std::make_shared<RecordingServer>();
        auto handler = NewStrictHandler(server, {}, plainErrors());
        ResponseWriter w;
        Request r;
        r.body = c.body;
        handler->OpenSlideShow(w, r);
        if (!c.decoded) {
            EXPECT_FALSE(server->received) << c.body;
            EXPECT_EQ(w.status(), 400) << c.body;
            EXPECT_EQ(w.body().rfind("can't decode JSON body: ", 0), 0u) << w.body();
            continue;
        }
        ASSERT_TRUE(server->received) << c.body;
        ASSERT_TRUE(server->received->Body);
        EXPECT_EQ(server->received->Body->FilePath, c.filePath) << c.body;
        EXPECT_EQ(w.status(), 200);
    }
}

TEST(ApiBinding, OperationErrorsAndForeignAnswersReachTheResponseErrorFunction) {
    auto server = std::make_shared<RecordingServer>();
    Router router;
    // Empty BaseURL, the local router, no HTTP middlewares and the default wrapper error function.
    const Handler handler = HandlerWithOptions(NewStrictHandler(server, {}, plainErrors()), {"", &router, {}, {}});

    ResponseWriter failed;
    Request get{.method = "GET", .routePath = "/kesh/api/v1/ppt/slideshows"};
    handler(failed, get);
    // The operation's error message reaches the body through plainErrors' 500 function.
    EXPECT_EQ(failed.status(), 500);
    EXPECT_EQ(failed.body(), "operation failed\n");

    // An operation middleware that swaps in another operation's answer: the adapter refuses to write it.
    const StrictMiddlewareFunc swap = [](StrictHandlerFunc, const std::string&) -> StrictHandlerFunc {
        // The operation is never called, since the next handler is ignored.
        return [](const app::Context&, ResponseWriter&, Request&, const std::any&) {
            return std::pair<std::shared_ptr<ResponseObject>, errors::Error>{
                std::make_shared<GoToPrevious204Response>(), {}};
        };
    };
    ResponseWriter foreign;
    Request next{.method = "POST", .routePath = "/kesh/api/v1/ppt/slideshows/action/next"};
    // Empty options, so the handler builds and keeps its own router.
    HandlerWithOptions(NewStrictHandler(server, {swap}, plainErrors()), {})(foreign, next);
    EXPECT_EQ(foreign.status(), 500);
    EXPECT_EQ(foreign.body().rfind("unexpected response type: ", 0), 0u) << foreign.body();

    // An operation middleware sees each call with its operation id.
    std::vector<std::string> seen;
    // Called when serve builds the chain, once per middleware per request, with that operation's
    // id.
    const StrictMiddlewareFunc spy = [&](StrictHandlerFunc f, const std::string& id) -> StrictHandlerFunc {
        seen.push_back(id);
        return f;
    };
    ResponseWriter quiet;
    Request health{.method = "GET", .routePath = "/kesh/api/v1/ppt/health"};
    HandlerWithOptions(NewStrictHandler(server, {spy}, plainErrors()), {})(quiet, health);
    EXPECT_EQ(seen, std::vector<std::string>{"HealthCheck"});
    EXPECT_EQ(quiet.status(), 0);  // an empty answer writes nothing
}

}  // namespace
}  // namespace kesh::api
