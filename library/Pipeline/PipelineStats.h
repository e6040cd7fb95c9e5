// What a capture-and-streaming pipeline knows after one tick, and the texts made from it: the statistics getters,
// the JSON and the text reports. The tick fills one snapshot and publishes it whole; readers on other threads only
// ever see a complete snapshot.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::qel {

// Which groups a statistics report contains.
class cStatsConfiguration {
public:
    virtual ~cStatsConfiguration() = default;

    void enableAllStats(bool enable);
    void enableOverviewStatusStats(bool enable) { overviewStatus_ = enable; }
    void enableRunningTimeStats(bool enable) { runningTime_ = enable; }
    void enableVideoCaptureStats(bool enable) { videoCapture_ = enable; }
    void enableAudioCaptureStats(bool enable) { audioCapture_ = enable; }
    void enableQueueStats(bool enable) { queues_ = enable; }
    void enableRateStats(bool enable) { rates_ = enable; }
    void aEnableStreamingStats(bool enable) { streaming_ = enable; }

    bool isOverviewStatusStatsEnabled() const { return overviewStatus_; }
    bool isRunningTimeStatsEnabled() const { return runningTime_; }
    bool isVideoCaptureStatsEnabled() const { return videoCapture_; }
    bool isAudioCaptureStatsEnabled() const { return audioCapture_; }
    bool isQueueStatsEnabled() const { return queues_; }
    bool isRateStatsEnabled() const { return rates_; }
    bool isEnableStreamingStatsEnabled() const { return streaming_; }
    bool anyEnabled() const;

private:
    bool overviewStatus_ = true;
    bool runningTime_ = true;
    bool videoCapture_ = true;
    bool audioCapture_ = true;
    bool queues_ = true;
    bool rates_ = true;
    bool streaming_ = true;
};

struct sQueueValues {
    bool bound = false;
    uint32_t levelBuffers = 0;
    uint64_t levelTimeMs = 0;
    uint32_t maxBuffers = 0;
    uint32_t maxTimeMs = 0;
    int64_t width = 0;
    int64_t height = 0;
    // Full only when it is bound and has a real maximum: an unbound queue or one without a buffer limit never is.
    bool isFull() const { return bound && maxBuffers > 0 && levelBuffers >= maxBuffers; }
};

struct sIdentityValues {
    bool bound = false;
    bool measured = false;  // at least one successful refresh
    uint64_t buffers = 0;
    double bufferRate = 0;
    double byteRate = 0;
    double secondsSinceCreation = 0;
};

struct sSourceValues {
    bool present = false;
    float fps = 0;
    int64_t width = 0;
    int64_t height = 0;
};

struct sAppSourceValues {
    bool present = false;
    uint64_t buffers = 0;
    uint64_t bytes = 0;
};

struct sSrtValues {
    int64_t packetsSent = 0, packetsSentIncrease = 0;
    int32_t packetsLost = 0, packetsLostIncrease = 0;
    int32_t packetsRetransmitted = 0, packetsRetransmittedIncrease = 0;
    int32_t packetsDropped = 0, packetsDroppedIncrease = 0;
    double rttMs = 0;
    int32_t negotiatedLatencyMs = 0;
    double bandwidthMbps = 0;
    double sendRateMbps = 0;
};

struct sStreamingValues {
    bool present = false;
    bool isSrt = false;
    int64_t totalBytes = 0;
    int64_t bitrateKbps = 0;
    sSrtValues srt;
};

// Everything one tick measured, with the settings the texts depend on.
struct sPipelineStatsSnapshot {
    // Settings and state
    bool metricsEnabled = false;
    bool videoEnabled = false;
    bool audioEnabled = false;
    bool videoRateEnabled = false;
    bool audioRateEnabled = false;
    bool hasVideoEncoding = false;
    double targetFramerate = 0;
    uint32_t appSourceWidth = 0;  // configured size of an application-fed video source
    uint32_t appSourceHeight = 0;
    int pipelineStatus = 0;
    int streamingStatus = 0;
    std::string pipelineStatusString;   // "Not started", "Running", ...
    std::string streamingStatusString;  // "not-started", "good", ...
    std::string videoCodec;
    std::string videoEncoderImplementation;
    std::string streamingProtocol;

    // Measurements
    sQueueValues videoCaptureQueue, videoEncodingQueue, audioCaptureQueue, audioEncodingQueue;
    sIdentityValues videoCaptureIdentity, videoEncodingIdentity, audioCaptureIdentity;
    sSourceValues deviceSource, videoSource;
    sAppSourceValues videoAppSource, audioAppSource;
    uint64_t videoRateIn = 0, videoRateOut = 0, videoRateDropped = 0, videoRateDuplicated = 0;
    uint64_t audioRateIn = 0, audioRateOut = 0, audioRateDropped = 0;
    sStreamingValues streaming;

    // Positions in nanoseconds (-1 unknown), drift, running time
    int64_t videoCapturePosition = 0, videoEncodingPosition = 0, videoEncodingQueuePosition = 0;
    int64_t audioCapturePosition = 0, audioEncodingPosition = 0, audioEncodingQueuePosition = 0;
    int64_t drift = 0;
    uint64_t runningTime = 0;

    // Alerts
    bool driftAlert = false;
    bool framerateUnderrun = false;
    bool videoEncoderTooSlow = false;
    bool networkTooSlow = false;
    bool bufferOverflowing = false;

    bool driftKnown() const;  // both encoding queue positions are past 0
    // Derives the five alerts from the measurements (the rules of the tick).
    void computeAlerts();
};

const char* yesNo(bool value);

// The statistics getters' texts.
namespace stats {
std::string runningTime(uint64_t time);
std::string position(int64_t position);
std::string drift(const sPipelineStatsSnapshot& s);
std::string videoCapture(const sPipelineStatsSnapshot& s);
std::string audioCapture(const sPipelineStatsSnapshot& s);
std::string videoEncoding(const sPipelineStatsSnapshot& s);
std::string videoResolutionIn(const sPipelineStatsSnapshot& s);
std::string videoResolutionOut(const sPipelineStatsSnapshot& s);
std::string queue(const sQueueValues& q);
std::string streamingOut(const sPipelineStatsSnapshot& s);
std::string streamingBitrate(const sPipelineStatsSnapshot& s);
std::string number(double value);

// The JSON report (one line), the text report, and the metrics part of the text report.
std::string formatJson(const sPipelineStatsSnapshot& s, const cStatsConfiguration& config, int64_t wallClockSeconds);
std::string formatLegacy(const sPipelineStatsSnapshot& s, const cStatsConfiguration& config);
std::string exportMetrics(const sPipelineStatsSnapshot& s, const cStatsConfiguration& config);
}  // namespace stats

}  // namespace ovra::qel
