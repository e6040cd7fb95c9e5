#include "Pipeline/CaptureAndStreamingPipelineBase.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/CaptureAudioSources.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Pipeline/NamedElements.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaChecks.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"
#include "utils/Log.h"
#include "utils/QelStatus.h"

using namespace ovra::qel;
using namespace std::chrono_literals;
using ovra::qel::test::LogCapture;
using ovra::qel::test::waitFor;

namespace {

// ---- section doubles: the real bases, with a capture element or encoder chosen by the test ----

// A capture section whose capture element the test chooses; it can also throw from its build.
template <typename Base> class cScriptedSrc : public Base {
public:
    explicit cScriptedSrc(std::string plugin) : plugin_(std::move(plugin)) {}
    std::string buildCapturePlugin() override {
        if (fail) fail();
        return plugin_;
    }
    std::function<void()> fail;

private:
    std::string plugin_;
};
using cTestVideoSrc = cScriptedSrc<cCaptureVideoSrc>;
using cTestAudioSrc = cScriptedSrc<cCaptureAudioSrc>;

class cTestVideoEncoding : public cEncodingVideoCfg {
public:
    explicit cTestVideoEncoding(std::string encoder, std::string codec = "h264") : encoder_(std::move(encoder)) {
        codec_ = std::move(codec);
        setResolution(160, 120);
    }
    std::string buildEncodingPlugin() override { return encoder_; }
    bool hasQueue() { return build().find("video-encoding-queue-out") != std::string::npos; }

private:
    std::string encoder_;
};

class cTestAudioEncoding : public cEncodingAudioCfg {
public:
    cTestAudioEncoding() { codec_ = "aac"; }
    std::string buildEncodingPlugin() override { return "voaacenc bitrate=64000"; }
};

const char* const kLiveVideo = "videotestsrc is-live=true";
const char* const kX264 =
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=300 name=video-encoding-element"
    " ! h264parse config-interval=-1";

class cTestCapturePipeline : public cCaptureAndStreamingPipelineBase {
public:
    ~cTestCapturePipeline() override { joinControlThread(); }
    eStreamingStatus getStreamingStatus() override { return static_cast<eStreamingStatus>(streamingStatus_.load()); }
    void resetMetrics() override { ++metricResets; }
    void handle_gst_pipeline_message(GstMessage* message) override {
        cCaptureAndStreamingPipelineBase::handle_gst_pipeline_message(message);
        int status = pipelineStatus_;
        if (status > highestStatus) highestStatus = status;
    }

    const std::string& description() const { return description_; }
    GstElement* element() const { return element_; }
    std::shared_ptr<cEncodingAudioCfg> audioEncoding() const { return audioEncoding_; }
    void setStreamingStatus(int status) { streamingStatus_ = status; }
    bool videoCaptureError() const { return videoCaptureError_; }
    bool streamingError() const { return streamingError_; }

    std::atomic<int> metricResets{0};
    std::atomic<int> highestStatus{0};
};

struct Sections {
    std::shared_ptr<cCaptureVideoSrc> videoSrc;
    std::shared_ptr<cEncodingVideoCfg> videoEncoding;
    std::shared_ptr<cCaptureAudioSrc> audioSrc;
    std::shared_ptr<cEncodingAudioCfg> audioEncoding;
    std::shared_ptr<cStreamingCfg> streaming;
};

// Adds the sections present, in the owner's order.
std::unique_ptr<cTestCapturePipeline> pipelineOf(const Sections& s) {
    auto pipeline = std::make_unique<cTestCapturePipeline>();
    if (s.videoSrc) pipeline->addVideoCaptureCfg(s.videoSrc);
    if (s.videoEncoding) pipeline->addVideoEncodingCfg(s.videoEncoding);
    if (s.audioSrc) pipeline->addAudioCaptureCfg(s.audioSrc);
    if (s.audioEncoding) pipeline->addAudioEncodingCfg(s.audioEncoding);
    if (s.streaming) pipeline->addStreamingCfg(s.streaming);
    return pipeline;
}

// Video from the given capture element and encoder.
std::unique_ptr<cTestCapturePipeline> videoPipeline(std::shared_ptr<cStreamingCfg> target,
                                                    const std::string& source = kLiveVideo,
                                                    const std::string& encoder = kX264) {
    return pipelineOf({std::make_shared<cTestVideoSrc>(source), std::make_shared<cTestVideoEncoding>(encoder), nullptr,
                       nullptr, std::move(target)});
}

// The engine's own test pattern and H.264 encoding.
std::unique_ptr<cTestCapturePipeline> realVideoPipeline(std::shared_ptr<cStreamingCfg> target) {
    auto encoding = std::make_shared<cEncodingVideoH264Cfg>();
    encoding->setResolution(320, 240);
    encoding->setBitrate(500);
    return pipelineOf({std::make_shared<cCaptureVideoTestSrc>(), encoding, nullptr, nullptr, std::move(target)});
}

template <typename Cfg> std::shared_ptr<Cfg> target(const std::string& url) {
    auto cfg = std::make_shared<Cfg>();
    EXPECT_TRUE(cfg->setDestinationUrl(url));
    return cfg;
}

// A loopback port nobody listens on (taken from the system, then released).
int closedPort(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// ---- the joined description ----

TEST(CaptureAndStreamingPipeline, JoinsTheSectionTexts) {
    auto vs = std::make_shared<cCaptureVideoTestSrc>();
    auto ve = std::make_shared<cEncodingVideoH264Cfg>();
    auto as = std::make_shared<cCaptureAudioTestSrc>();
    auto ae = std::make_shared<cEncodingAudioAacCfg>();
    auto fake = std::make_shared<cStreamingFakeCfg>();
    auto rtmp = target<cStreamingRtmpCfg>("rtmp://127.0.0.1:1/live/test");
    auto rtsp = target<cStreamingRtspCfg>("rtsp://127.0.0.1:1/test");
    const std::string video = vs->build() + " ! " + ve->build() + " ! ";
    const std::string audio = " " + as->build() + " ! " + ae->build() + " ! ";

    struct Case {
        const char* name;
        Sections sections;
        std::string description;
        bool videoEnabled;
        bool audioEnabled;
    } cases[] = {
        {"video only", {vs, ve, nullptr, nullptr, fake}, video + fake->buildVideo(), true, false},
        {"audio source without encoding", {vs, ve, as, nullptr, fake}, video + fake->buildVideo(), true, false},
        {"audio only, RTMP", {nullptr, nullptr, as, ae, rtmp}, audio + rtmp->buildVideo(), false, true},
        {"video source without encoding, RTMP", {vs, nullptr, as, ae, rtmp}, audio + rtmp->buildVideo(), false, true},
        {"video and audio, RTMP", {vs, ve, as, ae, rtmp}, video + rtmp->buildVideo() + audio + "muxer.", true, true},
        {"video and audio, RTSP",
         {vs, ve, as, ae, rtsp},
         video + rtsp->buildVideo() + audio + "streaming-out-element.",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipeline = pipelineOf(c.sections);
        EXPECT_TRUE(pipeline->build());
        EXPECT_EQ(pipeline->description(), c.description);
        EXPECT_NE(pipeline->element(), nullptr);
        EXPECT_EQ(pipeline->getVideoEnabled(), c.videoEnabled);
        EXPECT_EQ(pipeline->getAudioEnabled(), c.audioEnabled);
        EXPECT_EQ(pipeline->lastStatusCode, 0);
        EXPECT_FALSE(pipeline->buildTime.empty());
    }
}

TEST(CaptureAndStreamingPipeline, BuildFailuresAndTheirCodes) {
    auto fake = std::make_shared<cStreamingFakeCfg>();
    auto throwing = [](std::function<void()> thrower) {
        auto source = std::make_shared<cTestVideoSrc>(kLiveVideo);
        source->fail = std::move(thrower);
        return source;
    };
    auto throwingAudio = std::make_shared<cTestAudioSrc>("audiotestsrc");
    throwingAudio->fail = [] { throw std::out_of_range("stoi"); };
    auto ve = std::make_shared<cTestVideoEncoding>(kX264);
    auto offline = std::make_shared<cCaptureVideoDesktopSrc>();
    offline->setMonitorId(987654);

    struct Case {
        const char* name;
        Sections sections;
        int code;
    } cases[] = {
        {"neither branch", {nullptr, nullptr, nullptr, nullptr, fake}, 2},
        {"empty encoder text",
         {std::make_shared<cTestVideoSrc>(kLiveVideo), std::make_shared<cTestVideoEncoding>(""), nullptr, nullptr,
          fake},
         2},
        {"unknown element", {std::make_shared<cTestVideoSrc>("novideosrcnamedso"), ve, nullptr, nullptr, fake}, 2},
        {"empty source text", {std::make_shared<cTestVideoSrc>(""), ve, nullptr, nullptr, fake}, 3},
        {"no streaming target", {std::make_shared<cTestVideoSrc>(kLiveVideo), ve, nullptr, nullptr, nullptr}, 3},
        {"empty RTMP URL",
         {std::make_shared<cTestVideoSrc>(kLiveVideo), ve, nullptr, nullptr, std::make_shared<cStreamingRtmpCfg>()},
         3},
        {"file target has no audio",
         {std::make_shared<cTestVideoSrc>(kLiveVideo), ve, std::make_shared<cTestAudioSrc>("audiotestsrc"),
          std::make_shared<cTestAudioEncoding>(), std::make_shared<cStreamingFileCfg>("/tmp/qel-never-written.jpg")},
         3},
        {"display not online", {offline, ve, nullptr, nullptr, fake}, 201},
        {"other runtime error",
         {throwing([] { throw std::runtime_error("popen() failed!"); }), ve, nullptr, nullptr, fake},
         3},
        {"logic error", {throwing([] { throw std::invalid_argument("stoi"); }), ve, nullptr, nullptr, fake}, 3},
        {"not an exception class", {throwing([] { throw 42; }), ve, nullptr, nullptr, fake}, 3},
        {"audio source throws", {nullptr, nullptr, throwingAudio, std::make_shared<cTestAudioEncoding>(), fake}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipeline = pipelineOf(c.sections);
        EXPECT_FALSE(pipeline->build());
        EXPECT_EQ(pipeline->lastStatusCode, c.code);
        // Nothing half-built is kept to be started later.
        EXPECT_EQ(pipeline->element(), nullptr);
        EXPECT_EQ(pipeline->start(true), 1);
    }
}

TEST(CaptureAndStreamingPipeline, OpusBecomesAacForRtmpOnly) {
    for (bool rtmp : {true, false}) {
        SCOPED_TRACE(rtmp);
        auto opus = std::make_shared<cEncodingAudioOpusCfg>();
        opus->setBitrate(128);
        Sections s{nullptr, nullptr, std::make_shared<cTestAudioSrc>("audiotestsrc"), opus, nullptr};
        if (rtmp)
            s.streaming = target<cStreamingRtmpCfg>("rtmp://127.0.0.1:1/live/x");
        else
            s.streaming = target<cStreamingSrtCfg>("srt://127.0.0.1:1?streamid=test");
        auto pipeline = pipelineOf(s);
        LogCapture log;
        pipeline->build();
        for (int again = 0; again < 2; ++again) {  // a rebuild keeps what the first one chose
            auto chosen = pipeline->audioEncoding();
            if (rtmp) {
                EXPECT_NE(std::dynamic_pointer_cast<cEncodingAudioAacCfg>(chosen), nullptr);
                EXPECT_EQ(chosen->getAudioCodec(), "aac");
                EXPECT_EQ(chosen->getBitrate(), cEncodingAudioAacCfg().getBitrate());  // nothing carried over
            } else {
                EXPECT_EQ(chosen, opus);
            }
            pipeline->build();
        }
        EXPECT_EQ(log.contains("RTMP doesn't support opus audio codec, AAC audio codec will be used"), rtmp);
    }
}

TEST(CaptureAndStreamingPipeline, FixUpsBetweenSections) {
    // A snapshot target drops the queues of what was added before it only.
    for (bool targetFirst : {true, false}) {
        SCOPED_TRACE(targetFirst);
        auto pipeline = std::make_unique<cTestCapturePipeline>();
        auto vs = std::make_shared<cTestVideoSrc>(kLiveVideo);
        auto ve = std::make_shared<cTestVideoEncoding>(kX264);
        auto file = std::make_shared<cStreamingFileCfg>("/tmp/qel-snapshot.jpg");
        if (targetFirst) pipeline->addStreamingCfg(file);
        pipeline->addVideoCaptureCfg(vs);
        pipeline->addVideoEncodingCfg(ve);
        if (!targetFirst) pipeline->addStreamingCfg(file);
        EXPECT_EQ(vs->getHaveQueue(), targetFirst);
        EXPECT_EQ(ve->hasQueue(), targetFirst);
    }

    // The source's limit-scale flag reaches the encoding.
    auto vs = std::make_shared<cTestVideoSrc>(kLiveVideo);
    vs->setCanLimitScale(false);
    auto ve = std::make_shared<cTestVideoEncoding>(kX264);
    auto pipeline = pipelineOf({vs, ve, nullptr, nullptr, std::make_shared<cStreamingFakeCfg>()});
    EXPECT_TRUE(pipeline->build());
    EXPECT_FALSE(ve->getCanLimitScale());

    // An application-fed picture above the H.264 area limit is scaled down by the H.264 configuration.
    auto appSrc = std::make_shared<cCaptureVideoAppSrc>();
    appSrc->setResolution(5120, 2880);
    auto h264 = std::make_shared<cEncodingVideoH264Cfg>();
    auto appPipeline = std::make_unique<cTestCapturePipeline>();
    appPipeline->addVideoCaptureCfg(appSrc);
    appPipeline->addVideoEncodingCfg(h264);
    appPipeline->addStreamingCfg(std::make_shared<cStreamingFakeCfg>());
    appPipeline->build();
    EXPECT_GT(h264->getVideoWidth(), 0u);
    EXPECT_LT(h264->getVideoWidth(), 5120u);
    EXPECT_LE(uint64_t(h264->getVideoWidth()) * h264->getVideoHeight(), uint64_t(cEncodingVideoH264Cfg::kAreaLimit));

    // An "h264" encoding that is not the H.264 configuration is left alone.
    auto other = std::make_shared<cTestVideoEncoding>(kX264);
    auto otherPipeline = std::make_unique<cTestCapturePipeline>();
    otherPipeline->addVideoCaptureCfg(appSrc);
    otherPipeline->addVideoEncodingCfg(other);
    otherPipeline->addStreamingCfg(std::make_shared<cStreamingFakeCfg>());
    otherPipeline->build();
    EXPECT_EQ(other->getVideoWidth(), 160u);
}

TEST(CaptureAndStreamingPipeline, ReadersOfUrlAndStatus) {
    cTestCapturePipeline pipeline;
    EXPECT_EQ(pipeline.getStreamingUrl(), "undefined");
    pipeline.addStreamingCfg(target<cStreamingRtmpCfg>("rtmp://127.0.0.1:1/live/x"));
    EXPECT_EQ(pipeline.getStreamingUrl(), "rtmp://127.0.0.1:1/live/x");
    const std::pair<int, const char*> texts[] = {
        {0, "not-started"}, {1, "good"}, {2, "bad"}, {3, "error"}, {9, "unknown"}};
    for (const auto& [status, text] : texts) {
        pipeline.setStreamingStatus(status);
        EXPECT_EQ(pipeline.getStreamingStatusString(), text);
    }
}

TEST(CaptureAndStreamingPipeline, SecretsAreNotLoggedInTheClear) {
    LogCapture log;
    auto rtmp = videoPipeline(target<cStreamingRtmpCfg>("rtmp://user:hunter2@127.0.0.1:1/live/stream-key-123"));
    EXPECT_TRUE(rtmp->build());
    auto srt = videoPipeline(
        target<cStreamingSrtCfg>("srt://127.0.0.1:1?streamid=stream-id-secret&passphrase=0123456789abcdef"));
    EXPECT_TRUE(srt->build());
    EXPECT_TRUE(log.contains("Pipeline description"));
    EXPECT_TRUE(log.contains("rtmp2sink location="));
    EXPECT_TRUE(log.contains("srtsink uri="));
    for (const char* secret : {"hunter2", "stream-key-123", "stream-id-secret", "0123456789abcdef"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST(CaptureAndStreamingPipeline, SecretsInUrlsStayOutOfTheLogWhileRunning) {
    // The RTSP client sink names its whole URL in progress messages; the errors follow.
    LogCapture log;
    auto pipeline = realVideoPipeline(target<cStreamingRtspCfg>(
        "rtsp://user:pw-secret@127.0.0.1:" + std::to_string(closedPort(SOCK_STREAM)) + "/test"));
    ASSERT_TRUE(pipeline->build());
    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }, 20s));
    pipeline->stop();
    EXPECT_EQ(pipeline->lastStatusCode, 102);
    EXPECT_TRUE(log.contains("Progress"));
    EXPECT_TRUE(log.contains("127.0.0.1"));
    EXPECT_FALSE(log.contains("pw-secret"));
}

// ---- running ----

TEST(CaptureAndStreamingPipeline, BuildWhileActiveIsRefusedAndAfterTheRunItReplacesTheElement) {
    auto pipeline = realVideoPipeline(std::make_shared<cStreamingFakeCfg>());
    ASSERT_TRUE(pipeline->build());
    ASSERT_EQ(pipeline->start(true), 0);
    EXPECT_FALSE(pipeline->startTime.empty());
    ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_RUNNING; }));
    GstElement* running = pipeline->element();
    pipeline->lastStatusCode = 55;
    EXPECT_FALSE(pipeline->build());
    EXPECT_EQ(pipeline->lastStatusCode, 55);
    EXPECT_EQ(pipeline->element(), running);
    EXPECT_TRUE(pipeline->isActive());
    EXPECT_TRUE(pipeline->stop());
    EXPECT_FALSE(pipeline->stopTime.empty());
    EXPECT_TRUE(pipeline->build());
    EXPECT_NE(pipeline->element(), nullptr);
}

TEST(CaptureAndStreamingPipeline, EndOfStreamEndsWithSuccessAndARebuildNeedsNoStop) {
    auto pipeline = videoPipeline(std::make_shared<cStreamingFakeCfg>(), "videotestsrc num-buffers=15");
    ASSERT_TRUE(pipeline->build());
    for (bool wait : {true, false}) {
        ASSERT_EQ(pipeline->start(wait), 0);
        ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
        // Built again straight after the loop ended by itself: the finished thread is joined first.
        ASSERT_TRUE(pipeline->build());
        EXPECT_EQ(pipeline->getPipelineStatus(), PIPELINE_NOT_STARTED);
        EXPECT_EQ(pipeline->lastStatusCode, 0);
        EXPECT_FALSE(pipeline->mustRestart());
    }
}

TEST(CaptureAndStreamingPipeline, StartWithoutBuildGivesOne) {
    auto pipeline = videoPipeline(std::make_shared<cStreamingFakeCfg>());
    EXPECT_EQ(pipeline->start(true), 1);
    EXPECT_EQ(pipeline->start(false), 1);
    EXPECT_FALSE(pipeline->isActive());
}

TEST(CaptureAndStreamingPipeline, EncoderErrorIs20WhileRunningAnd30WhenStarting) {
    // An encoder that fails after a few frames.
    auto running = videoPipeline(std::make_shared<cStreamingFakeCfg>(), kLiveVideo,
                                 "identity error-after=5 name=video-encoding-element");
    ASSERT_TRUE(running->build());
    ASSERT_EQ(running->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return !running->isActive(); }));
    running->stop();
    EXPECT_EQ(running->lastStatusCode, 20);
    EXPECT_FALSE(running->mustRestart());
    EXPECT_EQ(running->highestStatus, PIPELINE_ERROR);

    // An encoder that cannot open its output refuses PLAYING.
    auto starting = videoPipeline(std::make_shared<cStreamingFakeCfg>(), kLiveVideo,
                                  "filesink location=/nonexistent/qel/out name=video-encoding-element fakesrc");
    ASSERT_TRUE(starting->build());
    EXPECT_EQ(starting->start(true), 30);
    EXPECT_EQ(starting->lastStatusCode, 30);
    EXPECT_FALSE(starting->isActive());
    EXPECT_EQ(starting->element(), nullptr);
    EXPECT_EQ(starting->getPipelineStatus(), PIPELINE_ERROR);
}

TEST(CaptureAndStreamingPipeline, VideoCaptureErrorWhileRunningStopsWithoutRestart) {
    auto pipeline = videoPipeline(std::make_shared<cStreamingFakeCfg>(), "multifilesrc location=/nonexistent/qel-%d");
    ASSERT_TRUE(pipeline->build());
    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }));
    ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_NOT_STARTED; }));
    pipeline->stop();
    EXPECT_EQ(pipeline->lastStatusCode, 210);
    EXPECT_FALSE(pipeline->mustRestart());
    EXPECT_TRUE(pipeline->videoCaptureError());
    EXPECT_EQ(pipeline->highestStatus, PIPELINE_ERROR);
}

TEST(CaptureAndStreamingPipeline, RestartResetsMetricsAndRuns) {
    auto pipeline = realVideoPipeline(std::make_shared<cStreamingFakeCfg>());
    ASSERT_TRUE(pipeline->build());
    ASSERT_EQ(pipeline->start(false), 0);
    EXPECT_EQ(pipeline->restart(true), 0);
    EXPECT_EQ(pipeline->metricResets, 1);
    ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_RUNNING; }));
    pipeline->stop();
}

// ---- streaming failures against real endpoints on loopback ----

struct StreamingFailure {
    const char* name;
    std::function<std::shared_ptr<cStreamingCfg>()> makeTarget;
    int code;
};

void PrintTo(const StreamingFailure& f, std::ostream* os) { *os << f.name; }

class StreamingFailures : public testing::TestWithParam<StreamingFailure> {};

TEST_P(StreamingFailures, EndWithTheMappedCodeAndARestartRequest) {
    auto pipeline = realVideoPipeline(GetParam().makeTarget());
    ASSERT_TRUE(pipeline->build());
    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }, 20s));
    ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_NOT_STARTED; }));
    EXPECT_TRUE(pipeline->stop());
    EXPECT_EQ(pipeline->lastStatusCode, GetParam().code) << qelStatusText(pipeline->lastStatusCode);
    EXPECT_TRUE(pipeline->mustRestart());
    EXPECT_FALSE(pipeline->streamingError());
    // Streaming errors never show the error status: the restart is the owner's to make.
    EXPECT_NE(pipeline->highestStatus, PIPELINE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, StreamingFailures,
    testing::Values(StreamingFailure{"RtmpClosedPort",
                                     [] {
                                         return target<cStreamingRtmpCfg>(
                                             "rtmp://127.0.0.1:" + std::to_string(closedPort(SOCK_STREAM)) +
                                             "/live/test");
                                     },
                                     100},
                    StreamingFailure{"RtspClosedPort",
                                     [] {
                                         return target<cStreamingRtspCfg>(
                                             "rtsp://127.0.0.1:" + std::to_string(closedPort(SOCK_STREAM)) + "/test");
                                     },
                                     102},
                    StreamingFailure{"RtspBadUrl", [] { return target<cStreamingRtspCfg>("notaurl"); }, 101},
                    StreamingFailure{"SrtNoListener",
                                     [] {
                                         return target<cStreamingSrtCfg>(
                                             "srt://127.0.0.1:" + std::to_string(closedPort(SOCK_DGRAM)) +
                                             "?streamid=test");
                                     },
                                     102}),
    [](const testing::TestParamInfo<StreamingFailure>& info) { return std::string(info.param.name); });

TEST(CaptureAndStreamingPipeline, RtmpPeerDyingMidStreamEndsWithARestartRequest) {
    test::cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto pipeline = realVideoPipeline(target<cStreamingRtmpCfg>(server.url("dies")));
    ASSERT_TRUE(pipeline->build());
    ASSERT_EQ(pipeline->start(true), 0);
    // The stream reaches the server before it dies.
    ASSERT_TRUE(test::waitForFileSize(server.recordingPath("dies"), 20000, 15s)) << server.log();
    EXPECT_TRUE(pipeline->isActive());
    EXPECT_EQ(pipeline->getPipelineStatus(), PIPELINE_RUNNING);
    const auto probe = test::ffprobe(server.recordingPath("dies"));
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "h264");
    EXPECT_EQ(probe.video()->width, 320);

    server.kill();
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }, 20s));
    ASSERT_TRUE(waitFor([&] { return pipeline->getPipelineStatus() == PIPELINE_NOT_STARTED; }));
    EXPECT_TRUE(pipeline->stop());
    EXPECT_EQ(pipeline->lastStatusCode, 103) << qelStatusText(pipeline->lastStatusCode);
    EXPECT_TRUE(pipeline->mustRestart());
    EXPECT_NE(pipeline->highestStatus, PIPELINE_ERROR);
}

// ---- video and audio into real peers ----

// Video and audio from the engine's test sources; the audio encoding is the one given.
std::unique_ptr<cTestCapturePipeline> audioVideoPipeline(std::shared_ptr<cStreamingCfg> target,
                                                         std::shared_ptr<cEncodingAudioCfg> audio) {
    auto video = std::make_shared<cEncodingVideoH264Cfg>();
    video->setResolution(320, 240);
    video->setBitrate(500);
    return pipelineOf({std::make_shared<cCaptureVideoTestSrc>(), video, std::make_shared<cCaptureAudioTestSrc>(),
                       std::move(audio), std::move(target)});
}

// Runs the pipeline until the peer has written minBytes, then stops it.
void streamUntil(cTestCapturePipeline& pipeline, const std::function<bool()>& peerHasEnough) {
    ASSERT_TRUE(pipeline.build()) << pipeline.lastStatusCode;
    ASSERT_EQ(pipeline.start(true), 0);
    ASSERT_TRUE(waitFor(peerHasEnough, 20s));
    EXPECT_TRUE(pipeline.isActive()) << pipeline.lastStatusCode;
    EXPECT_TRUE(pipeline.stop());
    EXPECT_EQ(pipeline.lastStatusCode, 0);
}

void expectStreams(const std::string& file, const char* videoCodec, const char* audioCodec) {
    const auto probe = test::ffprobe(file);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    ASSERT_NE(probe.audio(), nullptr);
    EXPECT_EQ(probe.video()->codecName, videoCodec);
    EXPECT_EQ(probe.video()->width, 320);
    EXPECT_EQ(probe.audio()->codecName, audioCodec);
}

TEST(CaptureAndStreamingPipeline, RtmpCarriesVideoAndTheAacThatReplacedOpus) {
    test::cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto pipeline = audioVideoPipeline(target<cStreamingRtmpCfg>(server.url("av")),
                                       std::make_shared<cEncodingAudioOpusCfg>());
    streamUntil(*pipeline, [&] { return test::waitForFileSize(server.recordingPath("av"), 40000, 0ms); });
    EXPECT_TRUE(server.stop());
    expectStreams(server.recordingPath("av"), "h264", "aac");
}

TEST(CaptureAndStreamingPipeline, SrtCarriesVideoAndOpusIntoOneMuxer) {
    test::cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    auto pipeline = audioVideoPipeline(target<cStreamingSrtCfg>(listener.url() + "?streamid=av"),
                                       std::make_shared<cEncodingAudioOpusCfg>());
    streamUntil(*pipeline, [&] { return test::waitForFileSize(listener.outputPath(), 60000, 0ms); });
    EXPECT_TRUE(listener.stop());
    expectStreams(listener.outputPath(), "h264", "opus");
}

// An end of stream reaches the SRT listener whole: the listener holds each packet for the latency before it writes
// it and drops what it holds when the connection closes, so the pipeline ends only once that time has passed. Every
// frame the encoder made is in the recording, the last one undamaged.
TEST(CaptureAndStreamingPipeline, EndOfStreamReachesTheSrtListenerWhole) {
    test::cSrtListener listener;
    ASSERT_TRUE(listener.start()) << listener.lastError();
    auto pipeline = audioVideoPipeline(target<cStreamingSrtCfg>(listener.url() + "?streamid=end"),
                                       std::make_shared<cEncodingAudioOpusCfg>());
    ASSERT_TRUE(pipeline->build()) << pipeline->lastStatusCode;
    ASSERT_EQ(pipeline->start(true), 0);
    ASSERT_TRUE(test::waitForFileSize(listener.outputPath(), 60000, 20s));
    ASSERT_TRUE(pipeline->sendEndOfStream());
    ASSERT_TRUE(waitFor([&] { return !pipeline->isActive(); }, 20s));
    guint64 encoded = 0;
    GstElement* counter = gst_bin_get_by_name(GST_BIN(pipeline->element()), names::kVideoEncodingIdentityOut);
    ASSERT_NE(counter, nullptr);
    GstStructure* counts = nullptr;
    g_object_get(counter, "stats", &counts, nullptr);
    ASSERT_TRUE(counts && gst_structure_get_uint64(counts, "num-buffers", &encoded));
    gst_structure_free(counts);
    gst_object_unref(counter);
    EXPECT_TRUE(pipeline->stop());
    EXPECT_EQ(pipeline->lastStatusCode, 0);

    EXPECT_TRUE(listener.stop());
    expectStreams(listener.outputPath(), "h264", "opus");
    EXPECT_EQ(test::decodeErrors(listener.outputPath()), "");
    const auto probe = test::ffprobe(listener.outputPath(), true);
    ASSERT_TRUE(probe.ok && probe.video()) << probe.error;
    EXPECT_EQ(probe.video()->frames, static_cast<int64_t>(encoded));
}

TEST(CaptureAndStreamingPipeline, RtspRecordTakesVideoAndAudioOnTheClientSink) {
    test::cRtspRecordServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    auto pipeline = audioVideoPipeline(target<cStreamingRtspCfg>(server.url()),
                                       std::make_shared<cEncodingAudioOpusCfg>());
    streamUntil(*pipeline, [&] { return test::waitForFileSize(server.outputPath(), 60000, 0ms); });
    EXPECT_TRUE(server.stop());
    expectStreams(server.outputPath(), "h264", "opus");
}

}  // namespace
