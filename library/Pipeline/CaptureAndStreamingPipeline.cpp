/*
 * Runs the capture-and-streaming pipeline's metrics on top of its base. Build binds metric objects
 * to named elements of the newly parsed pipeline. Each control-thread tick (innerLoop) refreshes
 * those metrics, queries stream positions, and derives alerts and the streaming status into one
 * sPipelineStatsSnapshot, which it publishes under statsMutex_ before feeding the sample handler
 * and the text report. Every public getter copies the published snapshot under the same lock, so
 * readers on other threads see one whole tick and never touch a metric object. Handlers are copied
 * under the lock and called outside it, so they may call the getters themselves.
 */
#include "CaptureAndStreamingPipeline.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/CaptureVideoSources.h"
#include "Pipeline/NamedElements.h"

namespace ovra::qel {

namespace {

// Flattens a queue metric into plain values; present is whether the metric found its element when
// it was bound, so an unbound queue still yields its getters' values, with present false.
sQueueValues valuesOf(const cMetricQueue& m) {
    return {m.getElement() != nullptr,
            m.getCurrentLevelBuffers(),
            m.getCurrentLevelTimeMs(),
            m.getMaxSizeBuffers(),
            m.getMaxSizeTimeMs(),
            m.getWidth(),
            m.getHeight()};
}

// The measured flag comes from refreshIdentity and travels beside the counters, so a reader can
// tell counters that were never filled from real zeros.
sIdentityValues valuesOf(const cMetricIdentity& m, bool measured) {
    return {m.getElement() != nullptr, measured,        m.getNbBuffers(),
            m.getBufferRate(),         m.getByteRate(), m.getSecondsSinceCreation()};
}

sSourceValues valuesOf(const std::shared_ptr<cMetricVideoSrc>& m) {
    // A source metric that was never created (another source kind, or video off) gives the default
    // values with present false.
    if (!m) return {};
    return {true, m->getFps(), m->getWidth(), m->getHeight()};
}

sAppSourceValues valuesOf(const std::shared_ptr<cMetricAppSrc>& m) {
    // Same rule as for video sources: no application-source metric means default values.
    if (!m) return {};
    return {true, m->getCurrentLevelBuffers(), m->getCurrentLevelBytes()};
}

// The SRT-only block is filled only when the metric's dynamic type is cMetricStreamingSrt; isSrt
// tells readers whether that block holds data.
sStreamingValues valuesOf(const std::shared_ptr<cMetricStreamingBase>& m) {
    sStreamingValues v;
    if (!m) return v;
    v.present = true;
    v.totalBytes = m->getTotalBytes();
    v.bitrateKbps = m->getBitrateKbps();
    if (auto srt = std::dynamic_pointer_cast<cMetricStreamingSrt>(m)) {
        v.isSrt = true;
        v.srt = {srt->packetsSent,         srt->packetsSentIncrease,    srt->packetsLost,
                 srt->packetsLostIncrease, srt->packetsRetransmitted,   srt->packetsRetransmittedIncrease,
                 srt->packetsDropped,      srt->packetsDroppedIncrease, srt->rttMs,
                 srt->negotiatedLatencyMs, srt->bandwidthMbps,          srt->sendRateMbps};
    }
    return v;
}

}  // namespace

cCaptureAndStreamingPipeline::cCaptureAndStreamingPipeline() = default;

cCaptureAndStreamingPipeline::~cCaptureAndStreamingPipeline() {
    // The control thread calls into this class; it must end before the members go.
    joinControlThread();
}

// Copied in under the lock because the format methods read it on the control thread.
void cCaptureAndStreamingPipeline::setStatsConfig(cStatsConfiguration config) {
    std::lock_guard lock(statsMutex_);
    statsConfig_ = config;
}

// Replaces any earlier handler; only one sample handler is held at a time.
void cCaptureAndStreamingPipeline::addSampleStatsHandle(SampleStatsHandler handler) {
    std::lock_guard lock(statsMutex_);
    sampleHandler_ = std::move(handler);
}

void cCaptureAndStreamingPipeline::addSampleStatsStringHandle(StatsTextHandler handler) {
    std::lock_guard lock(statsMutex_);
    textHandler_ = std::move(handler);
}

// The base stores the section. Any non-snapshot streaming end switches metrics on, overriding an
// earlier enableMetrics(false); snapshot streaming leaves the flag as it was.
bool cCaptureAndStreamingPipeline::addStreamingCfg(std::shared_ptr<cStreamingCfg> streaming) {
    cCaptureAndStreamingPipelineBase::addStreamingCfg(streaming);
    if (streaming_ && !streaming_->isSnapshotStreaming()) metricsEnabled_ = true;
    return true;
}

// Looks the configured element name up in the current pipeline; the metric gets null when there is
// no pipeline yet or no element of that name. gst_bin_get_by_name returns a new reference, which
// is dropped right after setElement, so the bin's own reference keeps the element alive.
void cCaptureAndStreamingPipeline::bindMetric(cMetric& metric, const cMetricConfig& config) {
    const std::string name = config.getElementName();
    metric.setName(name);
    GstElement* found = element_ ? gst_bin_get_by_name(GST_BIN(element_), name.c_str()) : nullptr;
    metric.setElement(found);
    if (found) gst_object_unref(found);
}

bool cCaptureAndStreamingPipeline::build() {
    // The old streaming metric is dropped first, because initializeStreaming only assigns one for
    // known metric types; otherwise a protocol without a metric would keep the previous build's
    // metric, still bound to the replaced pipeline.
    if (metricsEnabled_ && streamingMetric_) streamingMetric_.reset();
    const bool built = cCaptureAndStreamingPipelineBase::build();
    // Binding needs the parsed element, so it runs only after a successful base build; with
    // metrics off no metric is rebound and each keeps any earlier binding.
    if (built && metricsEnabled_) {
        initializeVideo();
        initializeAudio();
        initializeStreaming();
    }
    // The section texts and the new streaming metric's values are what the getters report from the build on, before
    // the first tick (and in place of the last run's after a restart).
    const sPipelineStatsSnapshot settings = settingsSnapshot();
    // settingsSnapshot is taken before locking because it reads sections and pipeline status, not
    // the shared report fields; only the copy into snapshot_ needs the lock.
    std::lock_guard lock(statsMutex_);
    snapshot_.videoCodec = settings.videoCodec;
    snapshot_.videoEncoderImplementation = settings.videoEncoderImplementation;
    snapshot_.streamingProtocol = settings.streamingProtocol;
    snapshot_.streaming = valuesOf(streamingMetric_);
    return built;
}

// Binds all metrics to the current element without building; the result is true when video or
// audio was bound, whatever streaming did.
bool cCaptureAndStreamingPipeline::initialize() {
    const bool video = initializeVideo();
    const bool audio = initializeAudio();
    initializeStreaming();
    return video || audio;
}

// Relies on videoSrc_ and videoEncoding_ being set, which build guarantees by deriving
// videoEnabled_ from both.
bool cCaptureAndStreamingPipeline::initializeVideo() {
    if (!videoEnabled_) return false;
    bindMetric(videoCaptureQueueMetric_, videoSrc_->getQueueMetric());
    bindMetric(videoEncodingQueueMetric_, videoEncoding_->getQueueMetric());
    bindMetric(videoRateMetric_, videoEncoding_->getVideoRateMetricConfig());
    bindMetric(videoEncodingIdentityMetric_, videoEncoding_->getIdentityMetric());
    bindMetric(videoCaptureIdentityMetric_, videoSrc_->getIdentityMetric());
    // Identity flags restart as unmeasured because the bound elements are new; each turns true
    // again on its first refresh that returns true.
    videoEncodingIdentityMeasured_ = videoCaptureIdentityMeasured_ = false;
    bool special = false;
    // Device and application sources each get their own metric; only when neither cast matches is
    // the generic video-source metric created.
    if (auto device = std::dynamic_pointer_cast<cCaptureVideoDeviceSrc>(videoSrc_)) {
        videoDeviceSrcMetric_ = std::make_shared<cMetricVideoDeviceSrc>();
        bindMetric(*videoDeviceSrcMetric_, device->getVideoDeviceSrcMetricConfig());
        special = true;
    }
    if (auto app = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoSrc_)) {
        videoAppSrcMetric_ = std::make_shared<cMetricAppSrc>();
        bindMetric(*videoAppSrcMetric_, app->getAppSrcMetricConfig());
        special = true;
    }
    if (!special) {
        videoSrcMetric_ = std::make_shared<cMetricVideoSrc>();
        bindMetric(*videoSrcMetric_, videoSrc_->getVideoSrcMetricConfig());
    }
    return true;
}

bool cCaptureAndStreamingPipeline::initializeAudio() {
    if (!audioEnabled_) return false;
    bindMetric(audioCaptureQueueMetric_, audioSrc_->getQueueMetric());
    bindMetric(audioEncodingQueueMetric_, audioEncoding_->getQueueMetric());
    bindMetric(audioRateMetric_, audioEncoding_->getAudioRateMetricConfig());
    bindMetric(audioCaptureIdentityMetric_, audioSrc_->getIdentityMetric());
    audioCaptureIdentityMeasured_ = false;
    // Only an application-fed audio source has an extra metric; other audio sources report through
    // their queues and identity.
    if (auto app = std::dynamic_pointer_cast<cCaptureAudioAppSrc>(audioSrc_)) {
        audioAppSrcMetric_ = std::make_shared<cMetricAppSrc>();
        bindMetric(*audioAppSrcMetric_, app->getAppSrcMetricConfig());
    }
    return true;
}

bool cCaptureAndStreamingPipeline::initializeStreaming() {
    // No streaming end means no streaming metric, and this still counts as success.
    if (!streaming_) return true;
    const cMetricConfig& config = streaming_->getStreamingMetricConfig();
    std::shared_ptr<cMetricStreamingBase> metric;
    // The metric class follows the metric type in the streaming configuration, not the protocol
    // string.
    switch (config.getMetricType()) {
        case METRIC_RTMP_STREAMING: metric = std::make_shared<cMetricStreamingRtmp>(); break;
        case METRIC_RTSP_STREAMING: metric = std::make_shared<cMetricStreamingRtsp>(); break;
        case METRIC_SRT_STREAMING: metric = std::make_shared<cMetricStreamingSrt>(); break;
        default: {
            // The protocols fake and autoaudiosink have no metric and pass without a log line; any
            // other protocol without a metric type is logged once per build.
            const std::string protocol = streaming_->getStreamingProtocol();
            if (protocol != "fake" && protocol != "autoaudiosink")
                log() << "No streaming metric available for streaming protocol [" << protocol << "]";
            return true;
        }
    }
    // Only a bound metric is stored; on the default path streamingMetric_ keeps what it held,
    // which build has already cleared when metrics are on.
    bindMetric(*metric, config);
    streamingMetric_ = metric;
    return true;
}

// Called by the base's restart before the pipeline restarts. Only the published running time is
// zeroed; the other values stay until the next tick replaces the whole snapshot.
void cCaptureAndStreamingPipeline::resetMetrics() {
    std::lock_guard lock(statsMutex_);
    snapshot_.runningTime = 0;
}

// Sticky: once any refresh returns true the flag stays true, even if later refreshes fail, until
// initializeVideo or initializeAudio clears it.
void cCaptureAndStreamingPipeline::refreshIdentity(cMetricIdentity& metric, bool& measured) {
    if (metric.refreshMetric()) measured = true;
}

// Needs element_ non-null, which both callers check. Returns the element's position in nanoseconds
// (GST_FORMAT_TIME), or -1 when the element is missing or the query fails; the lookup's reference
// is always released.
int64_t cCaptureAndStreamingPipeline::positionOf(const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(element_), name);
    if (!e) return -1;
    gint64 position = -1;
    if (!gst_element_query_position(e, GST_FORMAT_TIME, &position)) position = -1;
    gst_object_unref(e);
    return position;
}

// What the texts need of the sections and the pipeline's state, besides the measurements.
sPipelineStatsSnapshot cCaptureAndStreamingPipeline::settingsSnapshot() {
    // Read without statsMutex_, since these are sections and flags rather than the shared report
    // fields.
    sPipelineStatsSnapshot s;
    s.metricsEnabled = metricsEnabled_;
    s.videoEnabled = videoEnabled_;
    s.audioEnabled = audioEnabled_;
    s.hasVideoEncoding = videoEncoding_ != nullptr;
    s.videoRateEnabled = videoEncoding_ && videoEncoding_->isVideoRateEnabled();
    s.audioRateEnabled = audioEncoding_ && audioEncoding_->isAudioRateEnabled();
    // Without video encoding the target framerate is 0, and the codec and implementation stay at
    // their defaults.
    s.targetFramerate = videoEncoding_ ? videoEncoding_->getVideoFramerateDecimal() : 0;
    // Only an application-fed source reports a width and height of its own here.
    if (auto app = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoSrc_)) {
        s.appSourceWidth = app->getVideoWidth();
        s.appSourceHeight = app->getVideoHeight();
    }
    if (videoEncoding_) {
        s.videoCodec = videoEncoding_->getVideoCodec();
        s.videoEncoderImplementation = videoEncoding_->getVideoEncoderImplementation();
    }
    if (streaming_) s.streamingProtocol = streaming_->getStreamingProtocol();
    // Status and its text are read by two separate calls, so they can come from slightly different
    // moments.
    s.pipelineStatus = getPipelineStatus();
    s.pipelineStatusString = getPipelineStatusString();
    return s;
}

sPipelineStatsSnapshot cCaptureAndStreamingPipeline::updateMetrics() {
    // With metrics off nothing is refreshed, but a snapshot is still built from the metrics' last
    // values plus live positions and status.
    if (metricsEnabled_) {
        if (videoEnabled_) {
            videoCaptureQueueMetric_.refreshMetric();
            if (videoDeviceSrcMetric_) videoDeviceSrcMetric_->refreshMetric();
            if (videoAppSrcMetric_) videoAppSrcMetric_->refreshMetric();
            if (videoSrcMetric_) videoSrcMetric_->refreshMetric();
            videoEncodingQueueMetric_.refreshMetric();
            // The rate element is refreshed only while the encoding enables it; otherwise its
            // counters keep their last values.
            if (videoEncoding_ && videoEncoding_->isVideoRateEnabled()) videoRateMetric_.refreshMetric();
            refreshIdentity(videoCaptureIdentityMetric_, videoCaptureIdentityMeasured_);
            refreshIdentity(videoEncodingIdentityMetric_, videoEncodingIdentityMeasured_);
        }
        if (audioEnabled_) {
            audioCaptureQueueMetric_.refreshMetric();
            audioEncodingQueueMetric_.refreshMetric();
            if (audioAppSrcMetric_) audioAppSrcMetric_->refreshMetric();
            if (audioEncoding_ && audioEncoding_->isAudioRateEnabled()) audioRateMetric_.refreshMetric();
            refreshIdentity(audioCaptureIdentityMetric_, audioCaptureIdentityMeasured_);
        }
        if (streamingMetric_) streamingMetric_->refreshMetric();
    }

    // Settings first, then every measurement copied as plain values, so the snapshot holds no
    // pointer into a metric.
    sPipelineStatsSnapshot s = settingsSnapshot();
    s.videoCaptureQueue = valuesOf(videoCaptureQueueMetric_);
    s.videoEncodingQueue = valuesOf(videoEncodingQueueMetric_);
    s.audioCaptureQueue = valuesOf(audioCaptureQueueMetric_);
    s.audioEncodingQueue = valuesOf(audioEncodingQueueMetric_);
    s.videoCaptureIdentity = valuesOf(videoCaptureIdentityMetric_, videoCaptureIdentityMeasured_);
    s.videoEncodingIdentity = valuesOf(videoEncodingIdentityMetric_, videoEncodingIdentityMeasured_);
    s.audioCaptureIdentity = valuesOf(audioCaptureIdentityMetric_, audioCaptureIdentityMeasured_);
    // The device metric is read through its video-source base, so device values share
    // sSourceValues with the generic source.
    s.deviceSource = valuesOf(std::static_pointer_cast<cMetricVideoSrc>(videoDeviceSrcMetric_));
    s.videoSource = valuesOf(videoSrcMetric_);
    s.videoAppSource = valuesOf(videoAppSrcMetric_);
    s.audioAppSource = valuesOf(audioAppSrcMetric_);
    s.videoRateIn = videoRateMetric_.getIn();
    s.videoRateOut = videoRateMetric_.getOut();
    s.videoRateDropped = videoRateMetric_.getDropped();
    s.videoRateDuplicated = videoRateMetric_.getDuplicated();
    s.audioRateIn = audioRateMetric_.getIn();
    s.audioRateOut = audioRateMetric_.getOut();
    s.audioRateDropped = audioRateMetric_.getDropped();
    s.streaming = valuesOf(streamingMetric_);

    // Positions: -1 where a query fails; a running time that cannot be read is unknown rather than a huge number.
    s.videoCapturePosition = s.videoEncodingPosition = s.videoEncodingQueuePosition = -1;
    s.audioCapturePosition = s.audioEncodingPosition = s.audioEncodingQueuePosition = -1;
    // running starts at -1, so a query that fails without writing it also lands in the unknown
    // branch.
    gint64 running = -1;
    s.runningTime = element_ && gst_element_query_position(element_, GST_FORMAT_TIME, &running) && running >= 0
                        ? static_cast<uint64_t>(running)
                        : GST_CLOCK_TIME_NONE;
    // Each branch's positions are queried only when that branch is enabled in this snapshot; a
    // disabled branch keeps -1.
    if (element_ && s.videoEnabled) {
        s.videoCapturePosition = positionOf(names::kVideoCaptureElement);
        s.videoEncodingPosition = positionOf(names::kVideoEncodingElement);
        s.videoEncodingQueuePosition = positionOf(names::kVideoEncodingQueueOut);
    }
    if (element_ && s.audioEnabled) {
        s.audioCapturePosition = positionOf(names::kAudioCaptureElement);
        s.audioEncodingPosition = positionOf(names::kAudioEncodingElement);
        s.audioEncodingQueuePosition = positionOf(names::kAudioEncodingQueueOut);
    }
    // Runs once every measurement and position is in s; the status below reads the alert flags
    // from s.
    s.computeAlerts();

    // Pipeline state wins over alerts: not started, then error, then any one alert makes the
    // status bad; with none set it stays good. For example, a running pipeline with only
    // networkTooSlow gives STREAMING_BAD and a log line naming that cause, repeated on every bad
    // tick.
    int status = STREAMING_GOOD;
    if (s.pipelineStatus == PIPELINE_NOT_STARTED) {
        status = STREAMING_NOT_STARTED;
    } else if (s.pipelineStatus == PIPELINE_ERROR) {
        status = STREAMING_ERROR;
    } else if (s.driftAlert || s.framerateUnderrun || s.videoEncoderTooSlow || s.networkTooSlow ||
               s.bufferOverflowing) {
        status = STREAMING_BAD;
        auto line = log();
        line << "Bad streaming conditions: ";
        if (s.driftAlert) line << "Audio Video drift, ";
        if (s.framerateUnderrun) line << "Capture framerate under target framerate, ";
        if (s.videoEncoderTooSlow) line << "Video encoder too slow, ";
        if (s.networkTooSlow) line << "network too slow, ";
        if (s.bufferOverflowing) line << "Buffer queue overflowing, ";
        line << "Please check network state or try different config";
    }
    // Stored before the text is fetched, because getStreamingStatusString goes through
    // getStreamingStatus, which starts from this value and may replace it with not-started or
    // error from the live pipeline status.
    streamingStatus_ = status;
    s.streamingStatus = status;
    s.streamingStatusString = getStreamingStatusString();
    return s;
}

void cCaptureAndStreamingPipeline::updateSampleStats(const sPipelineStatsSnapshot& s) {
    SampleStatsHandler handler;
    {
        std::lock_guard lock(statsMutex_);
        handler = sampleHandler_;
    }
    // Nothing is sent when metrics were off for this snapshot or no handler is set.
    if (!s.metricsEnabled || !handler) return;
    cCaptureAndStreamingSampleStats sample;
    // The sample covers one instant: start and end are both the capture identity's age in seconds.
    const double at = s.videoCaptureIdentity.secondsSinceCreation;
    sample.setSamplePeriod(at, at);
    sample.setVideoCaptureFps(s.videoCaptureIdentity.bufferRate);
    sample.setVideoEncodingFps(s.videoEncodingIdentity.bufferRate);
    // Bytes per second to kilobits per second: 250000 B/s × 8 / 1000 = 2000 kbps.
    sample.setVideoEncodingBitrateKbps(s.videoEncodingIdentity.byteRate * 8 / 1000);
    // Set only when a streaming metric exists; otherwise the sample keeps its own default bitrate.
    if (s.streaming.present) sample.setStreamingBitrateKbps(static_cast<double>(s.streaming.bitrateKbps));
    handler(sample);
}

void cCaptureAndStreamingPipeline::publish(const sPipelineStatsSnapshot& s) {
    std::lock_guard lock(statsMutex_);
    snapshot_ = s;
}

// The snapshot is published before samples and text are made, so a handler that calls the getters
// sees this tick's values. Always returns true.
bool cCaptureAndStreamingPipeline::innerLoop() {
    const sPipelineStatsSnapshot s = updateMetrics();
    publish(s);
    updateSampleStats(s);
    bool hasTextHandler = false;
    {
        std::lock_guard lock(statsMutex_);
        hasTextHandler = static_cast<bool>(textHandler_);
    }
    // The report is formatted only when something will read it, the console or a text handler;
    // otherwise statsText_ keeps its last text.
    if (showInConsole_ || hasTextHandler) {
        updateStats();
        if (showInConsole_) outputStats();
    }
    return true;
}

// Live pipeline state overrides the tick's value: not started, or any state other than running,
// replaces the stored status before it is returned. A running pipeline returns the tick's value.
eStreamingStatus cCaptureAndStreamingPipeline::getStreamingStatus() {
    const int pipelineStatus = getPipelineStatus();
    if (pipelineStatus == PIPELINE_NOT_STARTED)
        streamingStatus_ = STREAMING_NOT_STARTED;
    else if (pipelineStatus != PIPELINE_RUNNING)
        streamingStatus_ = STREAMING_ERROR;
    return static_cast<eStreamingStatus>(streamingStatus_.load());
}

// Skipped with metrics off, with no section enabled in the configuration, or before streaming
// starts, leaving the previous text in place. The timestamp is the current wall clock in whole
// seconds.
void cCaptureAndStreamingPipeline::formatJsonStats() {
    std::lock_guard lock(statsMutex_);
    if (!snapshot_.metricsEnabled || !statsConfig_.anyEnabled() || snapshot_.streamingStatus == STREAMING_NOT_STARTED)
        return;
    statsText_ = stats::formatJson(snapshot_, statsConfig_, static_cast<int64_t>(std::time(nullptr)));
}

// Unlike the JSON form, this one also formats before streaming starts.
void cCaptureAndStreamingPipeline::formatLegacyStats() {
    std::lock_guard lock(statsMutex_);
    if (!snapshot_.metricsEnabled || !statsConfig_.anyEnabled()) return;
    statsText_ = stats::formatLegacy(snapshot_, statsConfig_);
}

// Built fresh from the snapshot and configuration on every call, independent of statsText_.
std::string cCaptureAndStreamingPipeline::exportMetricsAsString() {
    std::lock_guard lock(statsMutex_);
    return stats::exportMetrics(snapshot_, statsConfig_);
}

// The format step takes the lock itself, so the text is copied afterwards under a second lock and
// handed to the handler outside it.
void cCaptureAndStreamingPipeline::updateStats() {
    if (jsonFormat_)
        formatJsonStats();
    else
        formatLegacyStats();
    StatsTextHandler handler;
    std::string text;
    {
        std::lock_guard lock(statsMutex_);
        handler = textHandler_;
        text = statsText_;
    }
    if (handler) handler(text);
}

// Empty until a report has been formatted.
std::string cCaptureAndStreamingPipeline::getStats() {
    std::lock_guard lock(statsMutex_);
    return statsText_;
}

// Writes the last formatted text without formatting; the tick formats first when it calls this.
void cCaptureAndStreamingPipeline::outputStats() {
    const std::string text = getStats();
    std::cout << text << "\n";
    std::cout.flush();
}

sPipelineStatsSnapshot cCaptureAndStreamingPipeline::getStatsSnapshot() {
    std::lock_guard lock(statsMutex_);
    return snapshot_;
}

// Nanoseconds from the last tick: GST_CLOCK_TIME_NONE when unknown and 0 right after resetMetrics.
uint64_t cCaptureAndStreamingPipeline::getGstRunningTimePipeline() { return getStatsSnapshot().runningTime; }

// The output is zeroed first so callers read 0 on failure. metricsEnabled_ is read live, while the
// bitrate comes from the last snapshot.
bool cCaptureAndStreamingPipeline::getCurrentStreamingBitrate(int64_t& kbps) {
    kbps = 0;
    const auto s = getStatsSnapshot();
    if (!metricsEnabled_ || !s.streaming.present) return false;
    kbps = s.streaming.bitrateKbps;
    return true;
}

// Checks the live flags rather than the snapshot's, then reads the frame count from the snapshot.
bool cCaptureAndStreamingPipeline::getVideoRateOutFrames(uint64_t& frames) {
    frames = 0;
    if (!metricsEnabled_ || !videoEnabled_) return false;
    frames = getStatsSnapshot().videoRateOut;
    return true;
}

// Besides the live flags, this also requires the snapshot's audioRateEnabled.
bool cCaptureAndStreamingPipeline::getAudioRateOutSamples(uint64_t& samples) {
    samples = 0;
    const auto s = getStatsSnapshot();
    if (!metricsEnabled_ || !audioEnabled_ || !s.audioRateEnabled) return false;
    samples = s.audioRateOut;
    return true;
}

// Alert flags as computed on the last tick.
bool cCaptureAndStreamingPipeline::isAudioVideoOutOfSync() { return getStatsSnapshot().driftAlert; }
bool cCaptureAndStreamingPipeline::isVideoFramerateUnderun() { return getStatsSnapshot().framerateUnderrun; }
bool cCaptureAndStreamingPipeline::isVideoEncoderTooSlow() { return getStatsSnapshot().videoEncoderTooSlow; }
bool cCaptureAndStreamingPipeline::isNetworkTooSlow() { return getStatsSnapshot().networkTooSlow; }

// The only text getter here that reads the live pipeline status instead of the snapshot.
std::string cCaptureAndStreamingPipeline::getStatsStatusStatus() { return getPipelineStatusString(); }
std::string cCaptureAndStreamingPipeline::getStatsStatusAVDrift() { return yesNo(getStatsSnapshot().driftAlert); }
std::string cCaptureAndStreamingPipeline::getStatsStatusFramerateUnderrun() {
    return yesNo(getStatsSnapshot().framerateUnderrun);
}
std::string cCaptureAndStreamingPipeline::getStatsStatusVideoEncoderTooSlow() {
    return yesNo(getStatsSnapshot().videoEncoderTooSlow);
}
std::string cCaptureAndStreamingPipeline::getStatsStatusBufferOverflowing() {
    return yesNo(getStatsSnapshot().bufferOverflowing);
}
std::string cCaptureAndStreamingPipeline::getStatsStatusNetworkTooSlow() {
    return yesNo(getStatsSnapshot().networkTooSlow);
}
// Positions are formatted from the snapshot; -1 there means the branch is off or its query failed.
std::string cCaptureAndStreamingPipeline::getStatsRunningTimePipeline() {
    return stats::runningTime(getStatsSnapshot().runningTime);
}
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeVideoCapture() {
    return stats::position(getStatsSnapshot().videoCapturePosition);
}
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeVideoEnc() {
    return stats::position(getStatsSnapshot().videoEncodingPosition);
}
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeVideoEncQueueOut() {
    return stats::position(getStatsSnapshot().videoEncodingQueuePosition);
}
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeAudioCapture() {
    return stats::position(getStatsSnapshot().audioCapturePosition);
}
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeAudioEnc() {
    return stats::position(getStatsSnapshot().audioEncodingPosition);
}
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeAudioEncQueueOut() {
    return stats::position(getStatsSnapshot().audioEncodingQueuePosition);
}
// Each of these getters copies the snapshot once and lets a stats:: helper format it.
std::string cCaptureAndStreamingPipeline::getStatsRunningTimeAVDrift() { return stats::drift(getStatsSnapshot()); }
std::string cCaptureAndStreamingPipeline::getStatsVideoCapture() { return stats::videoCapture(getStatsSnapshot()); }
std::string cCaptureAndStreamingPipeline::getStatsAudioCapture() { return stats::audioCapture(getStatsSnapshot()); }
std::string cCaptureAndStreamingPipeline::getStatsVideoEncoding() { return stats::videoEncoding(getStatsSnapshot()); }
std::string cCaptureAndStreamingPipeline::getVideoResolutionIn() {
    return stats::videoResolutionIn(getStatsSnapshot());
}
std::string cCaptureAndStreamingPipeline::getVideoResolutionOut() {
    return stats::videoResolutionOut(getStatsSnapshot());
}
// One copy feeds both halves, so the input and output sizes come from the same tick, joined as
// in->out.
std::string cCaptureAndStreamingPipeline::getStatsVideoResolution() {
    const auto s = getStatsSnapshot();
    return stats::videoResolutionIn(s) + "->" + stats::videoResolutionOut(s);
}
std::string cCaptureAndStreamingPipeline::getStatsQueuesVideoCapture() {
    return stats::queue(getStatsSnapshot().videoCaptureQueue);
}
std::string cCaptureAndStreamingPipeline::getStatsQueuesVideoEnc() {
    return stats::queue(getStatsSnapshot().videoEncodingQueue);
}
std::string cCaptureAndStreamingPipeline::getStatsQueuesAudioCapture() {
    return stats::queue(getStatsSnapshot().audioCaptureQueue);
}
std::string cCaptureAndStreamingPipeline::getStatsQueuesAudioEnc() {
    return stats::queue(getStatsSnapshot().audioEncodingQueue);
}
// Raw counters from the last tick as decimal text.
std::string cCaptureAndStreamingPipeline::getStatsRateVideoIn() {
    return std::to_string(getStatsSnapshot().videoRateIn);
}
std::string cCaptureAndStreamingPipeline::getStatsRateVideoOut() {
    return std::to_string(getStatsSnapshot().videoRateOut);
}
std::string cCaptureAndStreamingPipeline::getStatsRateVideoDropped() {
    return std::to_string(getStatsSnapshot().videoRateDropped);
}
std::string cCaptureAndStreamingPipeline::getStatsRateVideoDupplicate() {
    return std::to_string(getStatsSnapshot().videoRateDuplicated);
}
std::string cCaptureAndStreamingPipeline::getStatsRateAudioIn() {
    return std::to_string(getStatsSnapshot().audioRateIn);
}
std::string cCaptureAndStreamingPipeline::getStatsRateAudioOut() {
    return std::to_string(getStatsSnapshot().audioRateOut);
}
std::string cCaptureAndStreamingPipeline::getStatsRateAudioDropped() {
    return std::to_string(getStatsSnapshot().audioRateDropped);
}
std::string cCaptureAndStreamingPipeline::getStatsStreamingOut() { return stats::streamingOut(getStatsSnapshot()); }
std::string cCaptureAndStreamingPipeline::getStatsStreamingBitrate() {
    return stats::streamingBitrate(getStatsSnapshot());
}
// Codec, implementation and protocol come from the snapshot, which build fills before the first
// tick.
std::string cCaptureAndStreamingPipeline::getVideoEncoderImplementation() {
    return getStatsSnapshot().videoEncoderImplementation;
}
std::string cCaptureAndStreamingPipeline::getVideoCodec() { return getStatsSnapshot().videoCodec; }
std::string cCaptureAndStreamingPipeline::getStreamingProtocol() { return getStatsSnapshot().streamingProtocol; }

}  // namespace ovra::qel
