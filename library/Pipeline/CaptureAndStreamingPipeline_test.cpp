#include "Pipeline/CaptureAndStreamingPipeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "Pipeline/CaptureAudioSources.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Pipeline/StreamingCfg.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
using ovra::qel::test::waitFor;

namespace {

// A small, cheap picture so that the suite stays light on a two-core machine.
std::shared_ptr<cEncodingVideoH264Cfg> smallH264() {
    auto e = std::make_shared<cEncodingVideoH264Cfg>();
    // A rate a busy machine keeps up with: the status judges the measured rate against it.
    e->setResolution(320, 240);
    e->setFramerate(10, 1);
    e->setBitrate(300);
    return e;
}

std::shared_ptr<cCaptureAndStreamingPipeline> pipelineTo(std::shared_ptr<cStreamingCfg> target, bool audio) {
    auto p = std::make_shared<cCaptureAndStreamingPipeline>();
    p->showMetricInConsole(false);
    p->addVideoCaptureCfg(std::make_shared<cCaptureVideoTestSrc>());
    p->addVideoEncodingCfg(smallH264());
    if (audio) {
        p->addAudioCaptureCfg(std::make_shared<cCaptureAudioTestSrc>());
        p->addAudioEncodingCfg(std::make_shared<cEncodingAudioOpusCfg>());
    }
    p->addStreamingCfg(target);
    return p;
}

}  // namespace

TEST(MetricsPipeline, BeforeTheFirstTick) {
    auto p = pipelineTo(std::make_shared<cStreamingFakeCfg>(), true);
    EXPECT_EQ(p->getStreamingStatusString(), "not-started");
    EXPECT_EQ(p->getStatsStatusAVDrift(), "no");
    EXPECT_EQ(p->getStatsStatusNetworkTooSlow(), "no");
    EXPECT_EQ(p->getStatsRunningTimePipeline(), "0:00:00.00");
    EXPECT_EQ(p->getStatsRunningTimeVideoCapture(), "0:00:00.00");
    EXPECT_EQ(p->getVideoResolutionIn(), "(? x ?)");
    EXPECT_EQ(p->getStats(), "");
}

// A streaming target's metric exists from the build on: before any tick its figures read as the metric's own
// starting values, 0 for RTMP and RTSP, -1 (unknown) for SRT's bitrate. Nothing is started or contacted.
TEST(MetricsPipeline, StreamingFiguresFromTheBuildOn) {
    auto rtmp = std::make_shared<cStreamingRtmpCfg>();
    ASSERT_TRUE(rtmp->setDestinationUrl("rtmp://127.0.0.1:1/live/figures"));
    auto rtsp = std::make_shared<cStreamingRtspCfg>();
    ASSERT_TRUE(rtsp->setDestinationUrl("rtsp://127.0.0.1:1/figures"));
    auto srt = std::make_shared<cStreamingSrtCfg>();
    ASSERT_TRUE(srt->setDestinationUrl("srt://127.0.0.1:1?streamid=figures"));
    const struct {
        std::shared_ptr<cStreamingCfg> target;
        int64_t bitrate;
        const char* bitrateText;
    } cases[] = {{rtmp, 0, "0"}, {rtsp, 0, "0"}, {srt, -1, "-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target->getStreamingProtocol());
        auto p = pipelineTo(c.target, true);
        int64_t kbps = 7;
        EXPECT_FALSE(p->getCurrentStreamingBitrate(kbps));  // no metric before the build
        EXPECT_EQ(p->getStatsStreamingBitrate(), "");
        ASSERT_TRUE(p->build()) << p->lastStatusCode;
        kbps = 7;
        EXPECT_TRUE(p->getCurrentStreamingBitrate(kbps));
        EXPECT_EQ(kbps, c.bitrate);
        EXPECT_EQ(p->getStatsStreamingBitrate(), c.bitrateText);
        EXPECT_EQ(p->getStatsStreamingOut(), "0");
    }
}

// A running fake target: metrics on, every figure measured, the samples and the report delivered each second.
TEST(MetricsPipeline, TicksMeasureAndReport) {
    auto p = pipelineTo(std::make_shared<cStreamingFakeCfg>(), true);
    std::atomic<int> samples{0};
    std::atomic<double> captureFps{-1};
    p->addSampleStatsHandle([&](cCaptureAndStreamingSampleStats s) {
        captureFps = s.getVideoCaptureFps();
        ++samples;
    });
    std::vector<std::string> reports;
    std::mutex reportsMutex;
    p->addSampleStatsStringHandle([&](std::string text) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(text);
    });
    ASSERT_TRUE(p->build());
    EXPECT_EQ(p->getVideoCodec(), "h264");  // known from the build on
    EXPECT_EQ(p->getStreamingProtocol(), "fake");
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return samples >= 3; }, std::chrono::seconds(10)));
    EXPECT_GT(captureFps.load(), 0);  // measured: what a busy machine managed, not the configured rate
    // Judged anew every second from the figures: a moment of load may read "bad", a healthy run reads "good".
    EXPECT_TRUE(waitFor([&] { return p->getStreamingStatusString() == "good"; }, std::chrono::seconds(30)))
        << p->getStats();
    EXPECT_EQ(p->getStatsStatusStatus(), "Running");
    EXPECT_EQ(p->getVideoResolutionIn(), "(320 x 240)");
    EXPECT_EQ(p->getVideoResolutionOut(), "(320 x 240)");
    EXPECT_NE(p->getStatsRunningTimePipeline(), "0:00:00.00");
    EXPECT_NE(p->getStatsRunningTimeVideoEnc(), "99:99:99.99");
    EXPECT_NE(p->getStatsRunningTimeAVDrift(), "");
    uint64_t frames = 0;
    EXPECT_TRUE(p->getVideoRateOutFrames(frames));
    EXPECT_GT(p->getGstRunningTimePipeline(), 1000000000u);
    int64_t kbps = 0;
    EXPECT_FALSE(p->getCurrentStreamingBitrate(kbps));  // the fake target has no streaming metric
    EXPECT_EQ(kbps, 0);
    {
        std::lock_guard lock(reportsMutex);
        ASSERT_FALSE(reports.empty());
        const auto j = nlohmann::json::parse(reports.back());
        EXPECT_EQ(j["stats"]["pipeline"]["status"], "Running");
        EXPECT_TRUE(j["stats"].contains("video"));
        EXPECT_TRUE(j["stats"].contains("audio"));
        EXPECT_GT(j["stats"]["video"]["encodingFramerate"].get<double>(), 0);
    }
    p->enableJsonMetricFormat(false);
    ASSERT_TRUE(waitFor([&] { return p->getStats().find("\tVideo encoding:") != std::string::npos; }));
    EXPECT_TRUE(p->stop());
    EXPECT_EQ(p->getStreamingStatusString(), "not-started");
}

// A file target keeps metrics off: no sample, no alert, no report.
TEST(MetricsPipeline, SnapshotTargetsKeepMetricsOff) {
    auto file = std::make_shared<cStreamingFileCfg>(::testing::TempDir() + "metrics-off.jpg");
    auto p = std::make_shared<cCaptureAndStreamingPipeline>();
    p->showMetricInConsole(false);
    p->addVideoCaptureCfg(std::make_shared<cCaptureVideoTestSrc>());
    p->addVideoEncodingCfg(std::make_shared<cEncodingVideoJpegCfg>());
    p->addStreamingCfg(file);
    std::atomic<int> samples{0};
    p->addSampleStatsHandle([&](cCaptureAndStreamingSampleStats) { ++samples; });
    std::atomic<int> texts{0};
    p->addSampleStatsStringHandle([&](std::string text) {
        EXPECT_EQ(text, "");
        ++texts;
    });
    ASSERT_TRUE(p->build());
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return texts >= 1 || !p->isActive(); }));
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(p->getStatsStatusNetworkTooSlow(), "no");
    EXPECT_EQ(p->getStatsStatusVideoEncoderTooSlow(), "no");
    p->stop();
}

// Getters may be called from any thread while the control thread ticks and the owner restarts.
TEST(MetricsPipeline, GettersWhileTickingAndRestarting) {
    auto p = pipelineTo(std::make_shared<cStreamingFakeCfg>(), false);
    ASSERT_TRUE(p->build());
    ASSERT_EQ(p->start(true), 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!done) {
                p->getStatsVideoCapture();
                p->getStatsRunningTimeAVDrift();
                p->getStats();
                p->getStreamingStatusString();
                int64_t kbps;
                p->getCurrentStreamingBitrate(kbps);
            }
        });
    ASSERT_TRUE(waitFor([&] { return p->getStatsRunningTimePipeline() != "0:00:00.00"; }));
    EXPECT_EQ(p->restart(false), 0);
    ASSERT_TRUE(waitFor([&] { return p->getStatsStatusStatus() == "Running"; }));
    done = true;
    for (auto& t : readers) t.join();
    p->stop();
}
