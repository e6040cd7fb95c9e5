// The metrics pipeline against real servers: figures while streaming, and what a dying server looks like.
#include <gtest/gtest.h>

#include "Pipeline/AppCaptureAndStreamingPipeline.h"
#include "Pipeline/CaptureAudioSources.h"
#include "Pipeline/CaptureVideoSources.h"
#include "testsupport/MediaChecks.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
using namespace ovra::qel::test;

namespace {

template <typename Pipeline = cAutoAppCaptureAndAppStreamingPipeline>
std::shared_ptr<Pipeline> streamTo(std::shared_ptr<cStreamingCfg> target, std::shared_ptr<cEncodingAudioCfg> audio) {
    auto p = std::make_shared<Pipeline>();
    p->showMetricInConsole(false);
    auto video = std::make_shared<cEncodingVideoH264Cfg>();
    // A rate a busy machine keeps up with: the status judges the measured rate against it.
    video->setResolution(320, 240);
    video->setFramerate(10, 1);
    video->setBitrate(400);
    p->addVideoCaptureCfg(std::make_shared<cCaptureVideoTestSrc>());
    p->addVideoEncodingCfg(video);
    if (audio) {
        p->addAudioCaptureCfg(std::make_shared<cCaptureAudioTestSrc>());
        p->addAudioEncodingCfg(audio);
    }
    p->addStreamingCfg(target);
    return p;
}

// Notes the streaming figures the moment each build ends, before anything runs: a restart's rebuild included.
class FiguresAfterBuild : public cAutoAppCaptureAndAppStreamingPipeline {
public:
    bool build() override {
        const bool built = cAutoAppCaptureAndAppStreamingPipeline::build();
        out = getStatsStreamingOut();
        bitrate = getStatsStreamingBitrate();
        kbpsKnown = getCurrentStreamingBitrate(kbps);
        return built;
    }
    std::string out, bitrate;
    bool kbpsKnown = false;
    int64_t kbps = -1;
};

}  // namespace

TEST(MetricsPipelinePeers, RtmpFiguresWhileStreaming) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto rtmp = std::make_shared<cStreamingRtmpCfg>();
    ASSERT_TRUE(rtmp->setDestinationUrl(server.url("metrics")));
    auto p = streamTo(rtmp, std::make_shared<cEncodingAudioAacCfg>());
    ASSERT_TRUE(p->build()) << p->lastStatusCode;
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return std::stoll("0" + p->getStatsStreamingOut()) > 20; }, 15s)) << p->getStats();
    int64_t kbps = -1;
    EXPECT_TRUE(p->getCurrentStreamingBitrate(kbps));
    EXPECT_GT(kbps, 0);
    // Judged anew every second from the figures: a moment of load may read "bad", a healthy stream reads "good".
    EXPECT_TRUE(waitFor([&] { return p->getStreamingStatusString() == "good"; }, 30s)) << p->getStats();
    EXPECT_EQ(p->getStatsVideoResolution(), "(320 x 240)->(320 x 240)");
    EXPECT_NE(p->getStatsRunningTimeAudioEnc(), "99:99:99.99");
    EXPECT_TRUE(p->stop());
    EXPECT_EQ(p->lastStatusCode, 0);
    ASSERT_TRUE(server.stop());
    const auto probe = ffprobe(server.recordingPath("metrics"));
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
    ASSERT_NE(probe.audio(), nullptr);
    EXPECT_EQ(probe.audio()->codecName, "aac");
}

TEST(MetricsPipelinePeers, RtspFiguresWhileStreaming) {
    cRtspRecordServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto rtsp = std::make_shared<cStreamingRtspCfg>();
    ASSERT_TRUE(rtsp->setDestinationUrl(server.url()));
    rtsp->setTransportProtocol("tcp");
    auto p = streamTo(rtsp, std::make_shared<cEncodingAudioOpusCfg>());
    ASSERT_TRUE(p->build()) << p->lastStatusCode;
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return std::stoll("0" + p->getStatsStreamingBitrate()) > 0; }, 15s)) << p->getStats();
    EXPECT_NE(p->getStatsStreamingOut(), "0");
    EXPECT_TRUE(p->stop());
    server.stop();
}

// A restart begins the figures anew: the last run's never show for the new one.
TEST(MetricsPipelinePeers, RestartStartsTheFiguresAfresh) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto rtmp = std::make_shared<cStreamingRtmpCfg>();
    ASSERT_TRUE(rtmp->setDestinationUrl(server.url("restart")));
    auto p = streamTo<FiguresAfterBuild>(rtmp, nullptr);
    ASSERT_TRUE(p->build()) << p->lastStatusCode;
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return std::stoll("0" + p->getStatsStreamingOut()) > 0; }, 15s)) << p->getStats();
    p->restart(false);
    EXPECT_EQ(p->out, "0");
    EXPECT_EQ(p->bitrate, "0");
    EXPECT_TRUE(p->kbpsKnown);
    EXPECT_EQ(p->kbps, 0);
    EXPECT_TRUE(p->stop());
}

// A server that dies mid-stream: the run ends with a streaming code, asks for a restart, and reads as not started.
TEST(MetricsPipelinePeers, ServerKilledMidStream) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto rtmp = std::make_shared<cStreamingRtmpCfg>();
    ASSERT_TRUE(rtmp->setDestinationUrl(server.url("dies")));
    auto p = streamTo(rtmp, nullptr);
    ASSERT_TRUE(p->build());
    ASSERT_EQ(p->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return p->getStreamingStatusString() == "good"; }, 30s)) << p->getStats();
    server.kill();
    ASSERT_TRUE(waitFor([&] { return !p->isActive(); }, 20s));
    EXPECT_TRUE(p->mustRestart());
    EXPECT_GE(p->lastStatusCode, 100);
    EXPECT_LE(p->lastStatusCode, 103);
    ASSERT_TRUE(waitFor([&] { return p->getStreamingStatusString() == "not-started"; }));
    EXPECT_TRUE(p->stop());
}
