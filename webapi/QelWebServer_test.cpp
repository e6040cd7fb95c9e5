#include "QelWebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testsupport/Peers.h"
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
    const std::string failing = "--video-source-type=test --audio-source-type=test --width=320 --height=240 "
                                "rtmp://127.0.0.1:" + std::to_string(freeTcpPort()) + "/live/k";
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
