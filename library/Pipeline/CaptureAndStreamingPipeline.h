// The capture-and-streaming pipeline the engine runs: the five-section pipeline plus its metrics, a per-second tick
// on the control thread (metrics, stream positions, alerts, streaming status, samples, statistics report) and getters
// for other threads. The tick publishes one complete snapshot under the pipeline's lock; getters read only that.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Pipeline/CaptureAndStreamingPipelineBase.h"
#include "Pipeline/Metrics.h"
#include "Pipeline/PipelineStats.h"
#include "Pipeline/SampleStats.h"

namespace ovra::qel {

// Adds metrics and reporting to the base pipeline; its destructor joins the control thread before
// any member here is destroyed.
class cCaptureAndStreamingPipeline : public cCaptureAndStreamingPipelineBase {
public:
    using SampleStatsHandler = std::function<void(cCaptureAndStreamingSampleStats)>;
    using StatsTextHandler = std::function<void(std::string)>;

    cCaptureAndStreamingPipeline();
    ~cCaptureAndStreamingPipeline() override;

    // Read at build to decide whether metrics are bound, and on each tick to decide whether they
    // are refreshed; addStreamingCfg may also switch it on.
    void enableMetrics(bool enable) { metricsEnabled_ = enable; }
    // On by default; it makes each tick format the report even when no text handler is set.
    void showMetricInConsole(bool show) { showInConsole_ = show; }
    // Chooses the JSON report over the legacy text; JSON is the default.
    void enableJsonMetricFormat(bool json) { jsonFormat_ = json; }
    void setStatsConfig(cStatsConfiguration config);
    // The handlers run on the control thread; they must not stop this pipeline.
    void addSampleStatsHandle(SampleStatsHandler handler);
    // Receives the formatted report on each tick in which it is rebuilt; replaces any earlier
    // handler.
    void addSampleStatsStringHandle(StatsTextHandler handler);

    // Also switches metrics on for non-snapshot streaming.
    bool addStreamingCfg(std::shared_ptr<cStreamingCfg> streaming) override;
    // Binds metrics after a successful base build and seeds the snapshot's codec, implementation,
    // protocol and streaming values.
    bool build() override;
    // Binds metrics to the current element without rebuilding; true when video or audio was bound.
    bool initialize();
    void resetMetrics() override;
    bool innerLoop() override;
    // May replace the tick's status with not-started or error, based on the live pipeline status.
    eStreamingStatus getStreamingStatus() override;

    // Rebuilds the report and hands it to the text handler; writes it to standard output.
    virtual void updateStats();
    // The last formatted report.
    virtual std::string getStats();
    virtual void outputStats();
    void formatJsonStats();
    void formatLegacyStats();
    // Formats the snapshot anew on each call.
    std::string exportMetricsAsString();

    // Values from the last published snapshot, read under the lock.
    uint64_t getGstRunningTimePipeline();
    // Each bool getter zeroes its output and returns false when the value it reads is unavailable.
    bool getCurrentStreamingBitrate(int64_t& kbps);
    bool getVideoRateOutFrames(uint64_t& frames);
    bool getAudioRateOutSamples(uint64_t& samples);

    bool isAudioVideoOutOfSync();
    bool isVideoFramerateUnderun();
    bool isVideoEncoderTooSlow();
    bool isNetworkTooSlow();

    std::string getStatsStatusStatus();
    std::string getStatsStatusAVDrift();
    std::string getStatsStatusFramerateUnderrun();
    std::string getStatsStatusVideoEncoderTooSlow();
    std::string getStatsStatusBufferOverflowing();
    std::string getStatsStatusNetworkTooSlow();
    std::string getStatsRunningTimePipeline();
    std::string getStatsRunningTimeVideoCapture();
    std::string getStatsRunningTimeVideoEnc();
    std::string getStatsRunningTimeVideoEncQueueOut();
    std::string getStatsRunningTimeAudioCapture();
    std::string getStatsRunningTimeAudioEnc();
    std::string getStatsRunningTimeAudioEncQueueOut();
    std::string getStatsRunningTimeAVDrift();
    std::string getStatsVideoCapture();
    std::string getStatsAudioCapture();
    std::string getStatsVideoEncoding();
    std::string getVideoResolutionIn();
    std::string getVideoResolutionOut();
    std::string getStatsVideoResolution();
    std::string getStatsQueuesVideoCapture();
    std::string getStatsQueuesVideoEnc();
    std::string getStatsQueuesAudioCapture();
    std::string getStatsQueuesAudioEnc();
    std::string getStatsRateVideoIn();
    std::string getStatsRateVideoOut();
    std::string getStatsRateVideoDropped();
    std::string getStatsRateVideoDupplicate();
    std::string getStatsRateAudioIn();
    std::string getStatsRateAudioOut();
    std::string getStatsRateAudioDropped();
    std::string getStatsStreamingOut();
    std::string getStatsStreamingBitrate();
    std::string getVideoEncoderImplementation();
    std::string getVideoCodec();
    std::string getStreamingProtocol();

    // A copy of the last published snapshot.
    sPipelineStatsSnapshot getStatsSnapshot();

protected:
    bool initializeVideo();
    bool initializeAudio();
    bool initializeStreaming();
    // One tick's measurements into a new snapshot (control thread).
    sPipelineStatsSnapshot updateMetrics();
    // Hands one sample to the sample handler, outside the lock.
    void updateSampleStats(const sPipelineStatsSnapshot& s);

private:
    void bindMetric(cMetric& metric, const cMetricConfig& config);
    void refreshIdentity(cMetricIdentity& metric, bool& measured);
    sPipelineStatsSnapshot settingsSnapshot();
    void publish(const sPipelineStatsSnapshot& s);
    // Position of a named element, or -1 when unknown.
    int64_t positionOf(const char* name);

    // Metric objects are touched by build, initialize and the tick; other threads see their values
    // only through the snapshot.
    cMetricQueue videoCaptureQueueMetric_;
    cMetricQueue audioCaptureQueueMetric_;
    cMetricQueue videoEncodingQueueMetric_;
    cMetricQueue audioEncodingQueueMetric_;
    // Null until a build binds one; cleared at the start of each build with metrics on.
    std::shared_ptr<cMetricStreamingBase> streamingMetric_;
    cMetricVideoRate videoRateMetric_;
    cMetricAudioRate audioRateMetric_;
    // Created only for the matching source kind.
    std::shared_ptr<cMetricVideoDeviceSrc> videoDeviceSrcMetric_;
    std::shared_ptr<cMetricVideoSrc> videoSrcMetric_;
    std::shared_ptr<cMetricAppSrc> videoAppSrcMetric_;
    std::shared_ptr<cMetricAppSrc> audioAppSrcMetric_;
    cMetricIdentity videoEncodingIdentityMetric_;
    cMetricIdentity videoCaptureIdentityMetric_;
    cMetricIdentity audioCaptureIdentityMetric_;
    // Turn true on the first refresh that returns true and stay so until the next bind.
    bool videoEncodingIdentityMeasured_ = false;
    bool videoCaptureIdentityMeasured_ = false;
    bool audioCaptureIdentityMeasured_ = false;

    // Atomic because setters and getters may run on threads other than the tick's.
    std::atomic<bool> metricsEnabled_{false};
    std::atomic<bool> showInConsole_{true};
    std::atomic<bool> jsonFormat_{true};

    std::mutex statsMutex_;  // guards everything below
    cStatsConfiguration statsConfig_;
    SampleStatsHandler sampleHandler_;
    StatsTextHandler textHandler_;
    sPipelineStatsSnapshot snapshot_;
    std::string statsText_;
};

}  // namespace ovra::qel
