#include "QelWebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ScriptedEnginePipeline.h"
#include "testsupport/Processes.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
using namespace ovra::qel::test;
using namespace std::chrono_literals;

// Status, statistics and metrics read from several request threads while the monitors restart their pipelines
// every few milliseconds, and while requests stop, replace and delete them.
TEST(QelWebServer, HandlersReadPipelinesWhileTheyRestart) {
    sMonitorTiming timing;
    timing.pollPeriod = 5ms;
    timing.backoffBase = 5ms;
    timing.backoffMax = 20ms;
    QelWebServer server(nullptr, "127.0.0.1", freeTcpPort(), timing);
    const std::string failing =
        "--video-source-type=test --audio-source-type=test --width=320 --height=240 "
        "rtmp://127.0.0.1:" +
        std::to_string(freeTcpPort()) + "/live/k";
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const auto& id : ids) ASSERT_EQ(server.onPipelineStart({id, failing}).code, 200);

    auto attemptsOf = [&](const std::string& id) {
        QelAppPipelineStatus status;
        status.pipelineId = id;
        server.onPipelineStatus(status);
        return status.pipelineRestartAttemps;
    };
    ASSERT_TRUE(waitFor([&] { return attemptsOf("a") >= 3; }, 20s));

    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                std::vector<QelAppPipelineStatus> statuses;
                std::vector<QelPipelineStatistics> statistics;
                QelAppPipelineStatus status;
                status.pipelineId = ids[i % ids.size()];
                QelAppPipelineMetrics metrics;
                metrics.pipelineId = status.pipelineId;
                if (server.onPipelinesStatus(statuses).code != 200) ++failures;
                if (server.onStatistics(statistics).code != 200) ++failures;
                const int code = server.onPipelineStatus(status).code;
                if (code != 200 && code != 404) ++failures;  // "c" may be between its delete and its new start
                server.onPipelineMetrics(metrics);
            }
        });
    }
    // Meanwhile one pipeline is replaced and deleted, another stopped.
    EXPECT_EQ(server.onPipelineStart({"c", failing}).code, 200);
    EXPECT_EQ(server.onPipelineStop({"b"}).code, 200);
    EXPECT_EQ(server.onPipelineDelete({"c"}).code, 200);
    EXPECT_EQ(server.onPipelineStart({"c", failing}).code, 200);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0);

    server.stopAllPipelines();
    std::vector<QelAppPipelineStatus> statuses;
    server.onPipelinesStatus(statuses);
    ASSERT_EQ(statuses.size(), 3u);
    for (const auto& status : statuses) {
        EXPECT_NE(status.pipelineStopTimestamp, "") << status.pipelineId;
        EXPECT_NE(status.pipelineStatus, "Running") << status.pipelineId;
    }
}

namespace {

// A server whose pipelines are scripted by their arguments: "create:<code>" fails the creation with that code,
// "start:<code>" makes a pipeline whose start fails with it.
class ScriptedServer : public QelWebServer {
public:
    ScriptedServer() : QelWebServer(nullptr, "127.0.0.1", freeTcpPort()) {}

protected:
    QelAppPipeline::CreateResult createPipeline(const std::string& id, const std::string& arguments) override {
        const int code = std::stoi(arguments.substr(arguments.find(':') + 1));
        if (arguments.rfind("create:", 0) == 0) return code;
        return QelAppPipeline::adopt(id, arguments, std::make_shared<cScriptedEnginePipeline>(code, 0));
    }
};

}  // namespace

// The reply to a start says which step failed: 409 only from a creation that found the video input taken, 404 only
// from a start that did not find its source; the identifier keeps its entry, which reads back with the code.
TEST(QelWebServer, StartRepliesByTheStepThatFailed) {
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const std::string inUse = "Video input already in use by another app, cannot be streamed";
    const Case cases[] = {
        {"create:213", 409, inUse},
        {"create:201", 400, "Invalid monitor ID was provided, associated monitor not found"},
        {"create:202", 400, "Invalid window"},
        {"create:999", 400, "Unknown status"},
        {"start:202", 404, "Invalid window"},
        {"start:201", 404, "Invalid monitor ID was provided, associated monitor not found"},
        {"start:205", 404, "Invalid audio device"},
        {"start:213", 400, inUse},
        {"start:1", 400, "Failed to start the pipeline"},
    };
    ScriptedServer server;
    for (const auto& c : cases) {
        const Error reply = server.onPipelineStart({"p", c.arguments});
        EXPECT_EQ(reply.code, c.status) << c.arguments;
        EXPECT_EQ(reply.message, c.message) << c.arguments;
        QelAppPipelineStatus status;
        status.pipelineId = "p";
        ASSERT_EQ(server.onPipelineStatus(status).code, 200) << c.arguments;
        EXPECT_EQ(status.pipelineErrorCode, std::stoi(c.arguments.substr(c.arguments.find(':') + 1))) << c.arguments;
        const bool created = c.arguments.rfind("start:", 0) == 0;
        EXPECT_EQ(status.pipelineParameters, created ? c.arguments : "") << c.arguments;
    }
}
