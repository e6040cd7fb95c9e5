#include "QelAppPipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ScriptedEnginePipeline.h"
#include "testsupport/LogCapture.h"
#include "testsupport/Processes.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"
#include "utils/Log.h"

using namespace ovra::qel;
using namespace ovra::qel::test;
using namespace std::chrono_literals;

namespace {

const std::string kTestSources = "--video-source-type=test --audio-source-type=test ";

std::string rtmpUrl(uint16_t port) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/k"; }

std::shared_ptr<QelAppPipeline> createOk(const std::string& arguments, const QelAppPipeline::sTiming& timing = {}) {
    auto created = QelAppPipeline::create("p", arguments, timing);
    if (auto* code = std::get_if<int>(&created)) {
        ADD_FAILURE() << "creation failed with " << *code << " for: " << arguments;
        return nullptr;
    }
    return std::get<std::shared_ptr<QelAppPipeline>>(created);
}

// A monitor that polls every 10 ms.
QelAppPipeline::sTiming quickTiming(std::chrono::milliseconds backoffBase, std::chrono::milliseconds backoffMax) {
    QelAppPipeline::sTiming timing;
    timing.pollPeriod = 10ms;
    timing.backoffBase = backoffBase;
    timing.backoffMax = backoffMax;
    return timing;
}

// The back-offs the monitor announced, in order.
class BackoffLog {
public:
    BackoffLog() {
        utils::setLogSink([this](const std::string& line) {
            static const std::regex announced("restart in ([0-9]+) ms");
            std::smatch m;
            if (!std::regex_search(line, m, announced)) return;
            std::lock_guard lock(mutex_);
            backoffs_.push_back(std::stoi(m[1]));
        });
    }
    ~BackoffLog() { utils::setLogSink(nullptr); }
    std::vector<int> backoffs() {
        std::lock_guard lock(mutex_);
        return backoffs_;
    }

private:
    std::mutex mutex_;
    std::vector<int> backoffs_;
};

}  // namespace

// Argument strings the host may send that must not become a pipeline; nothing may reach standard output either
// (the host reads the program's standard output).
TEST(QelAppPipeline, RefusedArgumentsGiveTheirCode) {
    struct Case {
        std::string arguments;
        int code;
    };
    const Case cases[] = {
        {kTestSources + "--video-source-name=a\tb --streaming-protocol=fake", 10},
        {kTestSources + "--streaming-protocol=fake --bitrate=1\n000", 10},
        {"--help", 10},
        {"--version " + kTestSources + "--streaming-protocol=fake", 10},
        {"--web-api-mode", 10},
        {"--list-windows", 10},
        {"--video-source-id=abc rtmp://127.0.0.1/live/k", 10},
        {kTestSources + "--width=abc --streaming-protocol=fake", 10},
        {kTestSources, 101},
        {kTestSources + "rtmp://127.0.0.1/live/k\"x", 101},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        auto created = QelAppPipeline::create("p", c.arguments);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(std::holds_alternative<int>(created)) << c.arguments;
        EXPECT_EQ(std::get<int>(created), c.code) << c.arguments;
        EXPECT_EQ(out, "") << c.arguments;
    }
}

TEST(QelAppPipeline, StartsStopsAndReportsItsTimes) {
    auto named = createOk(kTestSources + "--streaming-protocol=fake");
    ASSERT_TRUE(named);
    const auto engine = named->getPipeline();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->getPipelineName(), "p");
    EXPECT_EQ(named->getArguments(), kTestSources + "--streaming-protocol=fake");
    EXPECT_FALSE(named->getTimes().build.empty());
    EXPECT_TRUE(named->getTimes().start.empty());

    ASSERT_EQ(named->start(), 0);
    EXPECT_EQ(named->start(), 0) << "a second start leaves the running pipeline alone";
    ASSERT_TRUE(waitFor([&] { return engine->getGstRunningTimePipeline() > 0; }));
    EXPECT_TRUE(engine->isActive());
    EXPECT_FALSE(named->getTimes().start.empty());

    EXPECT_TRUE(named->stop());
    EXPECT_FALSE(engine->isActive());
    EXPECT_FALSE(named->getTimes().stop.empty());
    EXPECT_TRUE(named->stop()) << "stopping twice";
    EXPECT_EQ(named->start(), 0);
    EXPECT_FALSE(engine->isActive()) << "a stopped named pipeline is never started again";
    EXPECT_EQ(named->getRestartAttempts(), 0);
    EXPECT_EQ(named->getSuccessfulRestarts(), 0);
}

// Only the streaming failures that a new connection may cure are restarted; an unusable URL, a capture failure or a
// clean end are final.
TEST(QelAppPipeline, MonitorRestartsOnlyAfterStreamingFailures) {
    struct Case {
        int status;
        bool restarted;
    };
    for (const Case c :
         {Case{100, true}, Case{102, true}, Case{103, true}, Case{101, false}, Case{210, false}, Case{0, false}}) {
        auto engine = std::make_shared<cScriptedEnginePipeline>(0, c.status);
        auto named = QelAppPipeline::adopt("p", "", engine, quickTiming(1ms, 1ms));
        ASSERT_EQ(named->start(), 0);
        if (c.restarted) {
            EXPECT_TRUE(waitFor([&] { return named->getRestartAttempts() >= 2; })) << c.status;
        } else {
            // Many polls, each of which saw the ended pipeline and left it.
            EXPECT_TRUE(waitFor([&] { return engine->polls >= 20; })) << c.status;
        }
        named->stop();
        EXPECT_EQ(engine->restarts > 0, c.restarted) << c.status;
        EXPECT_EQ(named->getRestartAttempts(), engine->restarts) << c.status;
        EXPECT_EQ(named->getSuccessfulRestarts(), 0) << c.status;
    }
}

// A stop lets a running pipeline finish its media (end of stream) before it is stopped, so that what the peer
// recorded ends on a whole frame.
TEST(QelAppPipeline, StopFinishesTheMediaFirst) {
    std::mutex mutex;
    bool endOfStream = false;
    utils::setLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.find("End of stream") != std::string::npos) endOfStream = true;
    });
    auto named = createOk(kTestSources + "--streaming-protocol=fake");
    ASSERT_TRUE(named);
    ASSERT_EQ(named->start(), 0);
    ASSERT_TRUE(waitFor([&] { return named->getPipeline()->getPipelineStatusString() == "Running"; }));
    EXPECT_TRUE(named->stop());
    utils::setLogSink(nullptr);
    EXPECT_TRUE(endOfStream);
    EXPECT_EQ(named->getPipeline()->lastStatusCode, 0);
}

// A stop holds the engine pipeline while it joins its control thread, which can take seconds; the times a status
// read reports are the ones last published, and the read is answered meanwhile. The control thread is held here in
// the statistics handler it calls every second, so that the stop waits on it.
TEST(QelAppPipeline, TimesAreReadWhileAStopIsHeld) {
    LogCapture log;
    auto named = createOk(kTestSources + "--streaming-protocol=fake");
    ASSERT_TRUE(named);
    std::mutex gateMutex;
    std::condition_variable gate;
    bool held = false;
    bool released = false;
    named->getPipeline()->addSampleStatsHandle([&](const cCaptureAndStreamingSampleStats&) {
        std::unique_lock lock(gateMutex);
        held = true;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
    });
    const auto release = [&] {
        {
            std::lock_guard lock(gateMutex);
            released = true;
        }
        gate.notify_all();
    };
    ASSERT_EQ(named->start(), 0);
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, 20s, [&] { return held; }));
    }
    auto stopping = std::async(std::launch::async, [&] { return named->stop(); });
    // The held control thread never finishes the media; the stop then goes on to join it.
    const bool joining = waitFor([&] { return log.contains("did not finish in time"); }, 20s);
    auto reading = std::async(std::launch::async, [&] { return named->getTimes(); });
    const bool answered = reading.wait_for(20s) == std::future_status::ready;
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "the stop was not held";
    release();
    ASSERT_TRUE(joining);
    ASSERT_TRUE(answered) << "the read waited for the stop";
    const auto during = reading.get();
    EXPECT_FALSE(during.start.empty());
    EXPECT_TRUE(during.stop.empty()) << "the stop had not finished";
    EXPECT_TRUE(stopping.get());
    EXPECT_FALSE(named->getTimes().stop.empty());
}

// A pipeline that cannot reach its server is restarted after back-offs that double while it keeps failing before it
// is stable, up to the limit.
TEST(QelAppPipeline, BackoffDoublesWhileRestartsFail) {
    BackoffLog log;
    auto named = createOk(kTestSources + rtmpUrl(freeTcpPort()), quickTiming(20ms, 300ms));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->start(), 0);
    ASSERT_TRUE(waitFor([&] { return log.backoffs().size() >= 7; }, 20s));
    named->stop();
    const std::vector<int> expected = {20, 40, 80, 160, 300, 300, 300};
    auto seen = log.backoffs();
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
    EXPECT_GE(named->getRestartAttempts(), 6);
    EXPECT_EQ(named->getSuccessfulRestarts(), 0);
    EXPECT_EQ(named->getPipeline()->lastStatusCode, 100);
}

// A restart that streams past half a second counts as successful and brings the back-off back to its base, also when
// its run ends between two polls of the monitor: the engine samples the running time on a tick of its own.
TEST(QelAppPipeline, BackoffReturnsToItsBaseAfterARestartThatStreamed) {
    BackoffLog log;
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto timing = quickTiming(20ms, 5000ms);
    timing.pollPeriod = 2s;
    auto named = createOk(kTestSources + server.url("k"), timing);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->start(), 0);
    const auto engine = named->getPipeline();
    const auto streamedHalfASecond = [&] {
        const uint64_t running = engine->getGstRunningTimePipeline();
        return engine->isActive() && running != GST_CLOCK_TIME_NONE && running >= 500'000'000;
    };
    ASSERT_TRUE(waitFor(streamedHalfASecond, 20s));

    // The server dies: the first restart finds nobody, so the next back-off is doubled.
    server.kill();
    ASSERT_TRUE(waitFor([&] { return log.backoffs().size() >= 2; }, 30s));
    EXPECT_EQ(log.backoffs()[0], 20);
    EXPECT_EQ(log.backoffs()[1], 40);
    EXPECT_EQ(named->getSuccessfulRestarts(), 0);

    // It comes back; a restart streams, and dies with it again right after the engine's sample shows half a second.
    ASSERT_TRUE(server.start(server.port())) << server.lastError();
    ASSERT_TRUE(waitFor(streamedHalfASecond, 30s));
    const size_t announced = log.backoffs().size();
    server.kill();
    ASSERT_TRUE(waitFor([&] { return log.backoffs().size() > announced; }, 30s));
    EXPECT_EQ(named->getSuccessfulRestarts(), 1);
    EXPECT_EQ(log.backoffs().back(), 20) << "the back-off is at its base again";
    EXPECT_TRUE(named->stop());
}

// Stopping while the monitor waits out a back-off returns at once and makes no restart.
TEST(QelAppPipeline, StopDuringBackoffIsPromptAndRestartsNothing) {
    BackoffLog log;
    auto named = createOk(kTestSources + rtmpUrl(freeTcpPort()), quickTiming(60s, 60s));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->start(), 0);
    ASSERT_TRUE(waitFor([&] { return !log.backoffs().empty(); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(named->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_EQ(named->getRestartAttempts(), 0);
}

// The real thing: the server is not there at first, the monitor keeps trying, and once the server is up the next
// restart streams, lasts and counts as successful.
TEST(QelAppPipeline, RestartsUntilTheServerComesUp) {
    const uint16_t port = freeTcpPort();
    auto named = createOk(kTestSources + rtmpUrl(port));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->start(), 0);
    // The first restart has failed too: the monitor makes a second attempt only once the first one's run has ended.
    // (The engine's state right after the first attempt is counted can still be the failed start's.)
    const auto engine = named->getPipeline();
    ASSERT_TRUE(waitFor([&] { return named->getRestartAttempts() >= 2; }, 30s));
    EXPECT_EQ(named->getSuccessfulRestarts(), 0);

    cRtmpServer server;
    ASSERT_TRUE(server.start(port)) << server.lastError();
    ASSERT_TRUE(waitFor([&] { return named->getSuccessfulRestarts() >= 1; }, 30s));
    EXPECT_TRUE(engine->isActive());
    EXPECT_TRUE(waitForFileSize(server.recordingPath("k"), 1000, 10s));
    const int attempts = named->getRestartAttempts();
    EXPECT_GE(attempts, 2);
    EXPECT_TRUE(named->stop());
    EXPECT_EQ(named->getRestartAttempts(), attempts);
    EXPECT_EQ(named->getSuccessfulRestarts(), 1);
}
