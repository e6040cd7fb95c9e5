/*
 * Turns a snapshot of pipeline measurements into alerts and reports. cStatsConfiguration holds one
 * switch per report section. A snapshot derives its audio/video drift and alert flags from
 * encoding-queue positions, fullness and measured rates, and the stats functions format it three
 * ways: a sorted JSON object, tab-aligned metric lines, and a legacy block that adds status and
 * timing lines before those same metric lines. The formatters only read drift and the alert flags,
 * so computeAlerts must run on the snapshot before any of them.
 */
#include "PipelineStats.h"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DeviceListing/ListingUtils.h"
#include "utils/EngineUtils.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {
// The drift limit in GStreamer nanoseconds, 200 ms: a drift of 250 ms raises the alert, one of 150
// ms does not.
constexpr int64_t kDriftLimitNs = 200000000;

// Single-precision floats, members in byte order: 29.97 is written 29.97 and 30 as 30.0.
using ReportJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

float seconds(int64_t position) { return utils::GstTimeToSeconds(static_cast<uint64_t>(position)); }
}  // namespace

void cStatsConfiguration::enableAllStats(bool enable) {
    // A chained assignment, so the seven section switches always end up equal.
    overviewStatus_ = runningTime_ = videoCapture_ = audioCapture_ = queues_ = rates_ = streaming_ = enable;
}

bool cStatsConfiguration::anyEnabled() const {
    return overviewStatus_ || runningTime_ || videoCapture_ || audioCapture_ || queues_ || rates_ || streaming_;
}

bool sPipelineStatsSnapshot::driftKnown() const {
    // Zero or negative positions count as not yet known, so drift needs both streams enabled and
    // both output positions already advanced.
    return videoEnabled && audioEnabled && audioEncodingQueuePosition > 0 && videoEncodingQueuePosition > 0;
}

// Example for the framerate alert: with a target of 30 fps, a measured 26.5 fps is an underrun (27
// > 26.5), while 27.5 fps is not.
void sPipelineStatsSnapshot::computeAlerts() {
    // Positive drift means audio is ahead: audio at 5.3 s and video at 5.0 s give +300 ms, which
    // is over the limit. When drift is unknown it is set to 0, so the alert below stays off.
    drift = driftKnown() ? audioEncodingQueuePosition - videoEncodingQueuePosition : 0;
    driftAlert = videoEnabled && audioEnabled && std::llabs(drift) > kDriftLimitNs;
    // The rate is judged only once it has been measured: an element not yet seen is no underrun.
    framerateUnderrun = metricsEnabled && videoEnabled && hasVideoEncoding && videoEncodingIdentity.measured &&
                        (targetFramerate - 3) > videoEncodingIdentity.bufferRate;
    videoEncoderTooSlow = metricsEnabled && videoEnabled && videoCaptureQueue.isFull();
    // A disabled video side counts as full, so with only audio enabled the audio output queue
    // alone decides, and with both enabled both output queues must be full.
    const bool videoOutFull = !videoEnabled || videoEncodingQueue.isFull();
    networkTooSlow = metricsEnabled && (videoEnabled || audioEnabled) && videoOutFull &&
                     (!audioEnabled || audioEncodingQueue.isFull());
    // Either video queue being full is enough here, while the encoder alert looks at the capture
    // queue alone.
    bufferOverflowing = metricsEnabled && videoEnabled && (videoCaptureQueue.isFull() || videoEncodingQueue.isFull());
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

namespace stats {

// Uses default stream formatting with six significant digits, so 30.0 prints as "30" and 29.97 as
// "29.97".
std::string number(double value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

std::string runningTime(uint64_t time) { return utils::GstTimeToString(time); }

std::string position(int64_t position) { return utils::GstTimeToString(static_cast<uint64_t>(position)); }

std::string drift(const sPipelineStatsSnapshot& s) {
    if (!s.driftKnown()) return "";
    // The sign comes first and the magnitude is formatted as a time, so a drift of -250 ms becomes
    // "-" followed by the time string of 250 ms.
    return std::string(s.drift < 0 ? "-" : "+") + utils::GstTimeToString(static_cast<uint64_t>(std::llabs(s.drift)));
}

// Sources are tried in a fixed order (application source counts, device fps, measured capture
// rate, source element fps), and the first present one wins.
std::string videoCapture(const sPipelineStatsSnapshot& s) {
    if (s.videoAppSource.present)
        return std::to_string(s.videoAppSource.buffers) + " buffers , " + std::to_string(s.videoAppSource.bytes) +
               " bytes";
    if (s.deviceSource.present) return number(s.deviceSource.fps) + " fps";
    if (s.videoRateEnabled) return number(s.videoCaptureIdentity.bufferRate) + " fps";
    if (s.videoSource.present) return number(s.videoSource.fps) + " fps";
    return "";
}

std::string audioCapture(const sPipelineStatsSnapshot& s) {
    if (!s.audioAppSource.present) return "";
    return std::to_string(s.audioAppSource.buffers) + " buffers, " + std::to_string(s.audioAppSource.bytes) + " bytes";
}

std::string videoEncoding(const sPipelineStatsSnapshot& s) {
    return number(s.videoEncodingIdentity.bufferRate) + " fps";
}

namespace {
std::string size(int64_t width, int64_t height) {
    // Any dimension of zero or less, such as an unknown caps size, prints as "(? x ?)".
    if (width <= 0 || height <= 0) return "(? x ?)";
    return "(" + std::to_string(width) + " x " + std::to_string(height) + ")";
}
}  // namespace

std::string videoResolutionIn(const sPipelineStatsSnapshot& s) {
    if (s.videoAppSource.present) {
        // For an application source, its own width and height are used only when both are nonzero;
        // otherwise the source element's size is used, if there is one.
        if (s.appSourceWidth && s.appSourceHeight) return size(s.appSourceWidth, s.appSourceHeight);
        if (s.videoSource.present) return size(s.videoSource.width, s.videoSource.height);
        return size(0, 0);
    }
    if (s.deviceSource.present) return size(s.deviceSource.width, s.deviceSource.height);
    if (s.videoSource.present) return size(s.videoSource.width, s.videoSource.height);
    return size(0, 0);
}

std::string videoResolutionOut(const sPipelineStatsSnapshot& s) {
    return size(s.videoEncodingQueue.width, s.videoEncodingQueue.height);
}

std::string queue(const sQueueValues& q) {
    return std::to_string(q.levelBuffers) + "/" + std::to_string(q.maxBuffers) + " buffers";
}

std::string streamingOut(const sPipelineStatsSnapshot& s) {
    // Bytes become kilobytes by integer division, so 1999 bytes show as 1.
    return s.streaming.present ? std::to_string(s.streaming.totalBytes / 1000) : "";
}

std::string streamingBitrate(const sPipelineStatsSnapshot& s) {
    return s.streaming.present ? std::to_string(s.streaming.bitrateKbps) : "";
}

namespace {

// Writes four keys built from the prefix, such as "encoderQueueBufferLevel" for the prefix
// "encoder".
void addQueue(ReportJson& o, const char* prefix, const sQueueValues& q) {
    const std::string p = prefix;
    o[p + "QueueBufferLevel"] = q.levelBuffers;
    o[p + "QueueBufferMax"] = q.maxBuffers;
    o[p + "QueueTimeLevel"] = q.levelTimeMs;
    o[p + "QueueTimeMax"] = q.maxTimeMs;
}

}  // namespace

// Builds the JSON report under a single "stats" key. Alerts, pipeline and time are always written.
// Audio and video groups are written only for enabled streams, and the stream group only when
// streaming stats are switched on and measured. Because the object type is map-based, keys come
// out sorted by name, not in insertion order.
std::string formatJson(const sPipelineStatsSnapshot& s, const cStatsConfiguration& config, int64_t wallClockSeconds) {
    ReportJson stats = ReportJson::object();
    stats["alerts"] = {{"audioVideoOutOfSync", yesNo(s.driftAlert)},
                       {"framerateUnderrun", yesNo(s.framerateUnderrun)},
                       {"networkIsTooSlow", yesNo(s.networkTooSlow)},
                       {"videoEncoderIsTooSlow", yesNo(s.videoEncoderTooSlow)}};
    if (s.audioEnabled) {
        ReportJson audio = ReportJson::object();
        audio["captureTime"] = seconds(s.audioCapturePosition);
        audio["encodingTime"] = seconds(s.audioEncodingPosition);
        audio["outputQueueTime"] = seconds(s.audioEncodingQueuePosition);
        addQueue(audio, "encoder", s.audioCaptureQueue);
        addQueue(audio, "streamer", s.audioEncodingQueue);
        if (s.audioRateEnabled) {
            audio["nbCapturedSamples"] = s.audioRateIn;
            audio["nbDroppedSamples"] = s.audioRateDropped;
            audio["nbSamples"] = s.audioRateOut;
        }
        stats["audio"] = audio;
    }
    stats["pipeline"] = {{"runningTime", utils::GstTimeToSeconds(s.runningTime)}, {"status", s.pipelineStatusString}};
    if (config.isEnableStreamingStatsEnabled() && s.streaming.present) {
        ReportJson stream = ReportJson::object();
        if (s.videoEnabled && s.audioEnabled)
            stream["audioVideoDrift"] = utils::GstTimeToSeconds(static_cast<uint64_t>(std::llabs(s.drift)));
        stream["outputBitrateKbps"] = s.streaming.bitrateKbps;
        stream["totalkBytesOut"] = s.streaming.totalBytes / 1000;
        stats["stream"] = stream;
    }
    stats["time"] = TimeToIsoString(wallClockSeconds);
    if (s.videoEnabled) {
        ReportJson video = ReportJson::object();
        float captureRate = 0;
        // Stays 0 when there is neither a device fps nor a measured capture rate.
        if (s.deviceSource.present)
            captureRate = s.deviceSource.fps;
        else if (s.videoRateEnabled)
            captureRate = static_cast<float>(s.videoCaptureIdentity.bufferRate);
        video["captureFramerate"] = captureRate;
        video["captureTime"] = seconds(s.videoCapturePosition);
        video["encodingFramerate"] = static_cast<float>(s.videoEncodingIdentity.bufferRate);
        video["encodingTime"] = seconds(s.videoEncodingPosition);
        video["outputQueueTime"] = seconds(s.videoEncodingQueuePosition);
        addQueue(video, "encoder", s.videoCaptureQueue);
        addQueue(video, "streamer", s.videoEncodingQueue);
        if (s.videoRateEnabled) {
            video["nbCapturedFrames"] = s.videoRateIn;
            video["nbDroppedFrames"] = s.videoRateDropped;
            video["nbDuplicatedFrames"] = s.videoRateDuplicated;
            video["nbInputFrames"] = s.videoRateOut;
        }
        stats["video"] = video;
    }
    ReportJson report = {{"stats", stats}};
    // Compact output on one line; invalid UTF-8 in strings, such as element names, is replaced
    // instead of making dump throw.
    return report.dump(-1, ' ', false, ReportJson::error_handler_t::replace);
}

// Emits one tab-indented line per enabled section. Continuation lines for audio queues, audio
// rates and SRT details start with tabs so they align under the value column of the line above.
std::string exportMetrics(const sPipelineStatsSnapshot& s, const cStatsConfiguration& config) {
    std::ostringstream t;
    if (config.isVideoCaptureStatsEnabled() && s.videoEnabled) {
        if (s.deviceSource.present)
            t << "\tVideo capture:\t\tfps [" << s.deviceSource.fps << "]\n";
        else if (s.videoAppSource.present)
            t << "\tVideo capture:\t\tnum-buffers [" << s.videoAppSource.buffers << "], nb-bytes ["
              << s.videoAppSource.bytes << "]\n";
        else if (s.videoRateEnabled)
            t << "\tVideo capture:\t\tfps: [" << s.videoCaptureIdentity.bufferRate << "]\n";
    }
    if (config.isAudioCaptureStatsEnabled() && s.audioEnabled && s.audioAppSource.present)
        t << "\tAudio capture:\t\tnum-buffers [" << s.audioAppSource.buffers << "], nb-bytes ["
          << s.audioAppSource.bytes << "]\n";
    if (s.videoEnabled) t << "\tVideo encoding:\t\tfps: [" << s.videoEncodingIdentity.bufferRate << "]\n";
    if (config.isQueueStatsEnabled()) {
        if (s.videoEnabled)
            t << "\tQueues:\t\t\tvideo-capture-out [" << s.videoCaptureQueue.levelBuffers << "/"
              << s.videoCaptureQueue.maxBuffers << "] buffers, video-encoding-out ["
              << s.videoEncodingQueue.levelBuffers << "/" << s.videoEncodingQueue.maxBuffers << "] buffers";
        if (s.audioEnabled)
            t << "\n\t\t\t\taudio-capture-out [" << s.audioCaptureQueue.levelBuffers << "/"
              << s.audioCaptureQueue.maxBuffers << "] buffers, audio-encoding-out ["
              << s.audioEncodingQueue.levelBuffers << "/" << s.audioEncodingQueue.maxBuffers << "] buffers";
        // Closes the queue block even when no stream is enabled, which leaves an empty line.
        t << "\n";
    }
    if (config.isRateStatsEnabled()) {
        t << "\tRate:";
        if (s.videoEnabled && s.videoRateEnabled)
            t << " \t\t\tvideo: In: [" << s.videoRateIn << "], out [" << s.videoRateOut << "], dropped = ["
              << s.videoRateDropped << "], duplicated = [" << s.videoRateDuplicated << "]";
        if (s.audioEnabled && s.audioRateEnabled)
            t << "\n\t\t\t\taudio: In [" << s.audioRateIn << "], out [" << s.audioRateOut << "], dropped = ["
              << s.audioRateDropped << "]";
        // As with queues, the "Rate:" label and this newline are written whenever rate stats are
        // on, even with no rates to show.
        t << "\n";
    }
    if (config.isEnableStreamingStatsEnabled() && s.streaming.present) {
        t << "\tStreaming:\t\ttotal-kBytes-out [" << s.streaming.totalBytes / 1000 << "], bitrate ["
          << s.streaming.bitrateKbps << "] kbps\n";
        // SRT details appear only when the sink reports SRT statistics; each counter is followed
        // by its increase in parentheses.
        if (s.streaming.isSrt) {
            const auto& r = s.streaming.srt;
            t << "\tSRT:\t\t\tRTT: [" << r.rttMs << "] ms, negotiated-latency [" << r.negotiatedLatencyMs
              << "] ms, estimated-bandwidth [" << r.bandwidthMbps << "] mbps, sending-bitrate [" << r.sendRateMbps
              << "] mbps\n";
            t << "\t\t\t\tpackets: sent [" << r.packetsSent << " (+" << r.packetsSentIncrease << ")], dropped ["
              << r.packetsDropped << " (+" << r.packetsDroppedIncrease << ")], lost [" << r.packetsLost << " (+"
              << r.packetsLostIncrease << ")], resent [" << r.packetsRetransmitted << " (+"
              << r.packetsRetransmittedIncrease << ")]\n";
        }
    }
    return t.str();
}

// Wraps the metric lines in a banner and places the status and running-time sections, each behind
// its own switch, in front of them.
std::string formatLegacy(const sPipelineStatsSnapshot& s, const cStatsConfiguration& config) {
    std::ostringstream t;
    t << "\t=================================== Statistics ===================================\n";
    if (config.isOverviewStatusStatsEnabled())
        t << "\tStatus:\t\t        pipeline       [" << s.pipelineStatusString << "], streaming ["
          << s.streamingStatusString << "], AV Drift [" << yesNo(s.driftAlert) << "], framerate underrun ["
          << yesNo(s.framerateUnderrun) << "], video encoder too slow [" << yesNo(s.videoEncoderTooSlow) << "]\n";
    if (config.isRunningTimeStatsEnabled()) {
        t << "\trunning time:\t\tpipeline       [" << runningTime(s.runningTime) << "]\n";
        if (s.videoEnabled)
            t << "\t\t\t\tvideo: capture [" << position(s.videoCapturePosition) << "], encoding ["
              << position(s.videoEncodingPosition) << "], output queue [" << position(s.videoEncodingQueuePosition)
              << "]\n";
        if (s.audioEnabled)
            t << "\t\t\t\taudio: capture [" << position(s.audioCapturePosition) << "], encoding ["
              << position(s.audioEncodingPosition) << "], output queue [" << position(s.audioEncodingQueuePosition)
              << "]\n";
        if (s.driftKnown()) {
            t << "\t\t\t\tA/V Drift:     [A" << drift(s) << "]\n";
            // Logs on every legacy formatting while the drift alert holds, so the warning repeats
            // once per report.
            if (s.driftAlert)
                utils::LogLine("stats") << "Audio and Video streams are out of sync. current drift = " << drift(s);
        }
        t << "\n";
    }
    t << exportMetrics(s, config);
    return t.str();
}

}  // namespace stats
}  // namespace ovra::qel
