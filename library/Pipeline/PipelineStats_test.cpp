/*
 * Checks the statistics layer with no running pipeline. A helper fills one snapshot the way a tick
 * would, with positions, queue levels, rates and SRT counters chosen to give known texts. The
 * tests then pin four things: the alert thresholds of computeAlerts, the exact getter texts, the
 * one-line JSON report, and the tab-laid text report. Each case that changes a measurement runs
 * computeAlerts again, because the alerts are stored fields that are not recomputed when the
 * snapshot is read.
 */
#include "Pipeline/PipelineStats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

using namespace ovra::qel;

namespace {

// Nanoseconds per second, the unit of every position and of runningTime in the snapshot.
constexpr int64_t kSecond = 1000000000;

// A running video-and-audio SRT pipeline as one tick would see it.
sPipelineStatsSnapshot runningSrt() {
    sPipelineStatsSnapshot s;
    s.metricsEnabled = s.videoEnabled = s.audioEnabled = s.videoRateEnabled = s.audioRateEnabled = true;
    s.hasVideoEncoding = true;
    s.targetFramerate = 30;
    s.pipelineStatus = 1;
    s.streamingStatus = 1;
    s.pipelineStatusString = "Running";
    s.streamingStatusString = "good";
    // Brace order follows sQueueValues: bound, levelBuffers, levelTimeMs, maxBuffers, maxTimeMs,
    // width, height. The video capture queue holds 1 of 3 buffers, so it is bound but not full.
    s.videoCaptureQueue = {true, 1, 33, 3, 1000, 1920, 1080};
    s.videoEncodingQueue = {true, 0, 0, 3, 1000, 1920, 1080};
    s.audioCaptureQueue = {true, 0, 0, 3, 1000, 0, 0};
    s.audioEncodingQueue = {true, 2, 40, 3, 1000, 0, 0};
    // Brace order follows sIdentityValues: bound, measured, buffers, bufferRate, byteRate,
    // secondsSinceCreation. Both identities count as measured, so the framerate alert has a rate
    // to judge.
    s.videoCaptureIdentity = {true, true, 300, 29.97, 1000, 10};
    s.videoEncodingIdentity = {true, true, 300, 30, 312500, 10};
    s.videoSource = {true, 29.97f, 1920, 1080};
    s.videoRateIn = 301, s.videoRateOut = 300, s.videoRateDropped = 1, s.videoRateDuplicated = 0;
    s.audioRateIn = 480000, s.audioRateOut = 480000, s.audioRateDropped = 0;
    s.streaming.present = s.streaming.isSrt = true;
    s.streaming.totalBytes = 3456789;
    s.streaming.bitrateKbps = 2570;
    s.streaming.srt.rttMs = 0.5;
    s.streaming.srt.negotiatedLatencyMs = 120;
    s.streaming.srt.packetsSent = 2500;
    s.streaming.srt.packetsSentIncrease = 250;
    s.videoCapturePosition = 10 * kSecond;
    s.videoEncodingPosition = 10 * kSecond;
    // The encoding queue positions are 9.90 s for video and 10.15 s for audio, so audio is 0.25 s
    // ahead. That is over the 0.2 s limit checked below, so this snapshot carries a drift alert
    // that the JSON reports as "yes".
    s.videoEncodingQueuePosition = 9 * kSecond + 900000000;
    s.audioCapturePosition = 10 * kSecond;
    s.audioEncodingPosition = 10 * kSecond;
    s.audioEncodingQueuePosition = 10 * kSecond + 150000000;
    // 10.12 s of running time, which prints as 0:00:10.12 in the text report and as 10.12 in the
    // JSON.
    s.runningTime = 10 * kSecond + 120000000;
    // The alerts are fields, not getters, so they must be derived here after all the measurements
    // are set.
    s.computeAlerts();
    return s;
}

}  // namespace

TEST(PipelineStats, AlertThresholds) {
    auto s = runningSrt();
    // A gap of exactly 200 ms raises no alert and one nanosecond more does, so the limit is
    // strict.
    s.audioEncodingQueuePosition = s.videoEncodingQueuePosition + 200000000;
    s.computeAlerts();
    EXPECT_FALSE(s.driftAlert);
    s.audioEncodingQueuePosition += 1;
    s.computeAlerts();
    EXPECT_TRUE(s.driftAlert);

    // With the 30 fps target, 27.0 is the lowest rate that is not an underrun; 26.9 is one.
    for (auto [rate, underrun] : {std::pair{26.9, true}, {27.0, false}, {27.5, false}}) {
        s.videoEncodingIdentity.bufferRate = rate;
        s.computeAlerts();
        EXPECT_EQ(s.framerateUnderrun, underrun) << rate;
    }
    // Clearing measured suppresses the alert even though the rate of 0 is far below target.
    s.videoEncodingIdentity.measured = false;  // no refresh yet: nothing to judge
    s.videoEncodingIdentity.bufferRate = 0;
    s.computeAlerts();
    EXPECT_FALSE(s.framerateUnderrun);

    // A level of 3 reaches maxBuffers of 3, so the capture queue is full. That raises the encoder
    // and overflow alerts but not the network alert, which looks at the encoding queues.
    s.videoCaptureQueue.levelBuffers = 3;
    s.computeAlerts();
    EXPECT_TRUE(s.videoEncoderTooSlow);
    EXPECT_TRUE(s.bufferOverflowing);
    EXPECT_FALSE(s.networkTooSlow);

    // Network too slow needs both encoding queues full when there is audio; the video one alone without audio.
    s = runningSrt();
    s.videoEncodingQueue.levelBuffers = 3;
    s.computeAlerts();
    EXPECT_FALSE(s.networkTooSlow);
    s.audioEncodingQueue.levelBuffers = 3;
    s.computeAlerts();
    EXPECT_TRUE(s.networkTooSlow);
    s.audioEnabled = false;
    s.audioEncodingQueue.levelBuffers = 0;
    s.computeAlerts();
    EXPECT_TRUE(s.networkTooSlow);

    // Unbound queues, or queues without a buffer limit, are never full.
    sPipelineStatsSnapshot unbound;
    // A default snapshot has unbound queues with a maximum of 0, so isFull is false everywhere
    // even with video on.
    unbound.metricsEnabled = unbound.videoEnabled = true;
    unbound.computeAlerts();
    EXPECT_FALSE(unbound.videoEncoderTooSlow || unbound.networkTooSlow || unbound.bufferOverflowing);

    // Without video, no video alert.
    sPipelineStatsSnapshot audioOnly = runningSrt();
    audioOnly.videoEnabled = false;
    audioOnly.videoCaptureQueue.levelBuffers = 3;
    audioOnly.computeAlerts();
    EXPECT_FALSE(audioOnly.driftAlert || audioOnly.framerateUnderrun || audioOnly.videoEncoderTooSlow ||
                 audioOnly.bufferOverflowing);
}

TEST(PipelineStats, GetterTexts) {
    auto s = runningSrt();
    // The sign follows audio minus video: audio 0.25 s later prints "+", and 0.15 s earlier prints
    // "-".
    EXPECT_EQ(stats::drift(s), "+0:00:00.25");
    s.audioEncodingQueuePosition = s.videoEncodingQueuePosition - 150000000;
    s.computeAlerts();
    EXPECT_EQ(stats::drift(s), "-0:00:00.15");
    // -1 marks an unknown position and prints as the fixed text shown rather than as a time.
    EXPECT_EQ(stats::position(-1), "99:99:99.99");
    EXPECT_EQ(stats::runningTime(0), "0:00:00.00");
    EXPECT_EQ(stats::videoCapture(s), "29.97 fps");  // capture identity rate with rate control on
    EXPECT_EQ(stats::videoEncoding(s), "30 fps");
    EXPECT_EQ(stats::videoResolutionIn(s), "(1920 x 1080)");
    EXPECT_EQ(stats::videoResolutionOut(s), "(1920 x 1080)");
    EXPECT_EQ(stats::queue(s.videoCaptureQueue), "1/3 buffers");
    // 3456789 bytes are shown in whole thousands, so the remainder 789 is dropped.
    EXPECT_EQ(stats::streamingOut(s), "3456");
    EXPECT_EQ(stats::streamingBitrate(s), "2570");
    // Large values switch to exponent form with six significant digits.
    EXPECT_EQ(stats::number(1234567), "1.23457e+06");

    // Once an application source is present, videoCapture shows its buffer and byte counts instead
    // of the capture identity's fps.
    s.videoAppSource = {true, 4, 4096};
    EXPECT_EQ(stats::videoCapture(s), "4 buffers , 4096 bytes");
    // The configured application source size then takes the place of the 1920 x 1080 shown before.
    s.appSourceWidth = 1280, s.appSourceHeight = 720;
    EXPECT_EQ(stats::videoResolutionIn(s), "(1280 x 720)");
    s.audioAppSource = {true, 2, 512};
    EXPECT_EQ(stats::audioCapture(s), "2 buffers, 512 bytes");

    // An empty snapshot gives question marks for unknown sizes, and empty texts for streaming and
    // drift, since neither encoding queue position is past 0.
    sPipelineStatsSnapshot empty;
    EXPECT_EQ(stats::videoResolutionIn(empty), "(? x ?)");
    EXPECT_EQ(stats::streamingOut(empty), "");
    EXPECT_EQ(stats::drift(empty), "");
}

TEST(PipelineStats, JsonReport) {
    // Fixes the time zone so a wall clock of 0 formats as the UTC epoch whatever the host's zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    const auto s = runningSrt();
    cStatsConfiguration all;
    const std::string json = stats::formatJson(s, all, 0);
    // rfind with a start of 0 can only match at the beginning, so this checks that the report
    // starts with the alerts and then the audio group, in that order.
    EXPECT_EQ(json.rfind("{\"stats\":{\"alerts\":{\"audioVideoOutOfSync\":\"yes\",\"framerateUnderrun\":\"no\","
                         "\"networkIsTooSlow\":\"no\",\"videoEncoderIsTooSlow\":\"no\"},\"audio\":{",
                         0),
              0u)
        << json;
    EXPECT_NE(json.find("\"pipeline\":{\"runningTime\":10.12,\"status\":\"Running\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"stream\":{\"audioVideoDrift\":0.25,\"outputBitrateKbps\":2570,\"totalkBytesOut\":3456}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"time\":\"1970-01-01T00:00:00+0000\""), std::string::npos);
    // The encoding rate keeps one decimal even when it is whole, while the capture rate shows its
    // two decimals.
    EXPECT_NE(json.find("\"encodingFramerate\":30.0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"captureFramerate\":29.97,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"nbInputFrames\":300"), std::string::npos);
    // The report is compact: no space appears anywhere in it.
    EXPECT_EQ(json.find(' '), std::string::npos);
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["stats"]["video"]["encoderQueueBufferLevel"], 1);  // the capture queue, under its old name
    EXPECT_EQ(parsed["stats"]["audio"]["streamerQueueBufferLevel"], 2);

    // With video off, both the video group and the drift value disappear from the JSON.
    auto audioOnly = s;
    audioOnly.videoEnabled = false;
    const auto a = nlohmann::json::parse(stats::formatJson(audioOnly, all, 0));
    EXPECT_FALSE(a["stats"].contains("video"));
    EXPECT_FALSE(a["stats"]["stream"].contains("audioVideoDrift"));

    cStatsConfiguration noStreaming;
    // With streaming stats turned off, the whole stream group is left out of the report.
    noStreaming.aEnableStreamingStats(false);
    EXPECT_FALSE(nlohmann::json::parse(stats::formatJson(s, noStreaming, 0))["stats"].contains("stream"));
}

TEST(PipelineStats, TextReport) {
    const auto s = runningSrt();
    cStatsConfiguration all;
    const std::string text = stats::formatLegacy(s, all);
    const std::string expected =
        "\t=================================== Statistics ===================================\n"
        "\tStatus:\t\t        pipeline       [Running], streaming [good], AV Drift [yes], framerate underrun [no], "
        "video encoder too slow [no]\n"
        "\trunning time:\t\tpipeline       [0:00:10.12]\n"
        "\t\t\t\tvideo: capture [0:00:10.00], encoding [0:00:10.00], output queue [0:00:09.90]\n"
        "\t\t\t\taudio: capture [0:00:10.00], encoding [0:00:10.00], output queue [0:00:10.15]\n"
        "\t\t\t\tA/V Drift:     [A+0:00:00.25]\n"
        "\n"
        "\tVideo capture:\t\tfps: [29.97]\n"
        "\tVideo encoding:\t\tfps: [30]\n"
        "\tQueues:\t\t\tvideo-capture-out [1/3] buffers, video-encoding-out [0/3] buffers\n"
        "\t\t\t\taudio-capture-out [0/3] buffers, audio-encoding-out [2/3] buffers\n"
        "\tRate: \t\t\tvideo: In: [301], out [300], dropped = [1], duplicated = [0]\n"
        "\t\t\t\taudio: In [480000], out [480000], dropped = [0]\n"
        "\tStreaming:\t\ttotal-kBytes-out [3456], bitrate [2570] kbps\n"
        "\tSRT:\t\t\tRTT: [0.5] ms, negotiated-latency [120] ms, estimated-bandwidth [0] mbps, sending-bitrate [0] mbps\n"
        "\t\t\t\tpackets: sent [2500 (+250)], dropped [0 (+0)], lost [0 (+0)], resent [0 (+0)]\n";
    // Compared byte for byte, including tabs and padding. The "A" prefix on the drift marks the
    // raised drift alert.
    EXPECT_EQ(text, expected);

    cStatsConfiguration noCapture;
    // Turning off one group removes only its line; the video encoding line stays.
    noCapture.enableVideoCaptureStats(false);
    const std::string t2 = stats::formatLegacy(s, noCapture);
    EXPECT_EQ(t2.find("\tVideo capture:"), std::string::npos);
    EXPECT_NE(t2.find("\tVideo encoding:"), std::string::npos);
}
