/*
 * Holds the five sections (video and audio capture, video and audio encoding, streaming), turns
 * them into a GStreamer launch description, parses that into the pipeline element and routes error
 * messages. Sections are added first. Build then applies cross-section adjustments, recomputes
 * which branches are enabled, joins each section's text and parses the result, recording a status
 * code on each failure. Errors from the video capture element or the streaming output go to that
 * branch's retry handler. If it restarts, the message is consumed; otherwise the branch's error
 * flag is set, the pipeline marked inactive and the message handed to cPipeline.
 */
#include "CaptureAndStreamingPipelineBase.h"

#include <ctime>
#include <exception>
#include <stdexcept>

#include "DeviceListing/ListingUtils.h"
#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/MessageError.h"
#include "Pipeline/NamedElements.h"
#include "utils/QelStatus.h"
#include "utils/UrlParser.h"

namespace ovra::qel {

namespace {

// Current wall-clock second as ISO text, used for the build, start and stop stamps.
std::string now() { return TimeToIsoString(static_cast<int64_t>(std::time(nullptr))); }

// Name of the message's source object, empty when there is none; the copy from gst_object_get_name
// is freed here.
std::string sourceName(GstMessage* message) {
    if (!GST_MESSAGE_SRC(message)) return {};
    gchar* name = gst_object_get_name(GST_MESSAGE_SRC(message));
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

}  // namespace

// Each error path has a retry handler from construction: capture starts with cRetryHandlerNever
// and streaming with cRetryHandlerAlways.
cCaptureAndStreamingPipelineBase::cCaptureAndStreamingPipelineBase()
    : videoCaptureRetry_(std::make_shared<cRetryHandlerNever>()),
      streamingRetry_(std::make_shared<cRetryHandlerAlways>()) {}

cCaptureAndStreamingPipelineBase::~cCaptureAndStreamingPipelineBase() { joinControlThread(); }

// ---- sections ----

bool cCaptureAndStreamingPipelineBase::addVideoCaptureCfg(std::shared_ptr<cCaptureVideoSrc> source) {
    // A null source clears videoSrc_ but leaves videoEnabled_ as it was; build recomputes the flag
    // from the sections.
    videoSrc_ = std::move(source);
    if (videoSrc_) {
        videoEnabled_ = true;
        // Auto application capture counts as application capture too.
        videoAppCapture_ = videoSrc_->isAutoAppCapture() || videoSrc_->isAppCapture();
        videoAutoAppCapture_ = videoSrc_->isAutoAppCapture();
    }
    return true;
}

bool cCaptureAndStreamingPipelineBase::addAudioCaptureCfg(std::shared_ptr<cCaptureAudioSrc> source) {
    audioSrc_ = std::move(source);
    if (audioSrc_) {
        audioEnabled_ = true;
        audioAppCapture_ = audioSrc_->isAutoAppCapture() || audioSrc_->isAppCapture();
        audioAutoAppCapture_ = audioSrc_->isAutoAppCapture();
    }
    return true;
}

bool cCaptureAndStreamingPipelineBase::addVideoEncodingCfg(std::shared_ptr<cEncodingVideoCfg> encoding) {
    videoEncoding_ = std::move(encoding);
    return true;
}

bool cCaptureAndStreamingPipelineBase::addAudioEncodingCfg(std::shared_ptr<cEncodingAudioCfg> encoding) {
    audioEncoding_ = std::move(encoding);
    return true;
}

// Snapshot streaming removes the queues only from sections already added, so video capture and
// encoding must be added before streaming for this to reach them.
bool cCaptureAndStreamingPipelineBase::addStreamingCfg(std::shared_ptr<cStreamingCfg> streaming) {
    streaming_ = std::move(streaming);
    if (streaming_ && streaming_->isSnapshotStreaming()) {
        if (videoSrc_) videoSrc_->setHaveQueue(false);
        if (videoEncoding_) videoEncoding_->setHaveQueue(false);
    }
    return true;
}

std::string cCaptureAndStreamingPipelineBase::getStreamingUrl() {
    return streaming_ ? streaming_->getDestinationUrl() : "undefined";
}

// Goes through the virtual getStreamingStatus, so a derived class's status rules decide the text.
std::string cCaptureAndStreamingPipelineBase::getStreamingStatusString() {
    switch (getStreamingStatus()) {
        case STREAMING_NOT_STARTED: return "not-started";
        case STREAMING_GOOD: return "good";
        case STREAMING_BAD: return "bad";
        case STREAMING_ERROR: return "error";
        default: return "unknown";
    }
}

void cCaptureAndStreamingPipelineBase::resetErrorState() {
    videoCaptureError_ = false;
    streamingError_ = false;
}

// False when no handler is set.
bool cCaptureAndStreamingPipelineBase::retryVideoCapture() {
    return videoCaptureRetry_ ? videoCaptureRetry_->handleFailure(*this) : false;
}

// ---- fix-ups ----

void cCaptureAndStreamingPipelineBase::checkOpusEncodeRtmpStreaming() {
    // The whole audio encoding is replaced by a default AAC configuration, so the opus
    // configuration's other settings are not carried over.
    if (!streaming_ || !audioEncoding_) return;
    if (audioEncoding_->getAudioCodec() == "opus" && streaming_->getStreamingProtocol() == "rtmp") {
        log() << "RTMP doesn't support opus audio codec, AAC audio codec will be used";
        audioEncoding_ = std::make_shared<cEncodingAudioAacCfg>();
    }
}

void cCaptureAndStreamingPipelineBase::checkScaleForH264EncodingAppCapture() {
    if (!videoEncoding_ || !videoSrc_ || !videoEnabled_ || !videoAppCapture_) return;
    if (videoEncoding_->getVideoCodec() != "h264") return;
    // Only an H.264 configuration knows the limit, and only an application-fed source has a size of its own.
    auto encoding = std::dynamic_pointer_cast<cEncodingVideoH264Cfg>(videoEncoding_);
    auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoSrc_);
    // If either cast fails, the encoding is left unchanged.
    if (encoding && source) encoding->scaleCaptureSrcResolution(source);
}

void cCaptureAndStreamingPipelineBase::passForcedSampleRateFlagToEncoder() {
    if (audioSrc_ && audioEncoding_) audioEncoding_->setForceSampleRate(audioSrc_->getForceSampleRate());
}

void cCaptureAndStreamingPipelineBase::passLimitScaleFlagToEncoder() {
    if (videoEncoding_ && videoSrc_) videoEncoding_->setCanLimitScale(videoSrc_->getCanLimitScale());
}

// Only the channel count is lowered; for example, 6 requested channels become 2.
void cCaptureAndStreamingPipelineBase::checkOpusEncodeRtspMaxChannels() {
    if (!streaming_ || !audioEncoding_) return;
    if (audioEncoding_->getAudioCodec() == "opus" && streaming_->getStreamingProtocol() == "rtsp" &&
        audioEncoding_->getNbOutputChannels() > 2) {
        log() << "RTSP carries at most 2 Opus channels, the output is limited to 2";
        audioEncoding_->setNbOutputChannels(2);
    }
}

// ---- build ----

bool cCaptureAndStreamingPipelineBase::joinDescription(std::string& description) {
    // Each branch is written as capture ! encoding ! streaming; with both branches the audio chain
    // follows after a space as a second chain in the same description.
    if (videoEnabled_) {
        std::string vs;
        try {
            vs = videoSrc_->build();
        } catch (const std::runtime_error& e) {
            // A capture build that throws the text of status 201 keeps code 201, and any other
            // runtime_error becomes code 3. Other exception types propagate to build's handlers.
            if (e.what() == qelStatusText(201)) {
                lastStatusCode = 201;
            } else {
                log() << "Unexpected error during video capture src build : " << e.what();
                lastStatusCode = 3;
            }
            return false;
        }
        const std::string ve = videoEncoding_->build();
        const std::string sv = streaming_ ? streaming_->buildVideo() : std::string();
        if (vs.empty() || sv.empty()) {
            log() << "Invalid video part: " << (vs.empty() ? "no capture source text" : "no streaming text");
            lastStatusCode = 3;
            return false;
        }
        // An empty encoding text leaves an empty link, which the parser refuses.
        description += vs + " ! " + ve + " ! " + sv;
    }
    if (audioEnabled_) {
        const std::string as = audioSrc_->build();
        const std::string ae = audioEncoding_->build();
        // Without video the audio branch ends in the whole streaming end.
        std::string sa;
        if (streaming_) sa = videoEnabled_ ? streaming_->buildAudio() : streaming_->buildVideo();
        if (as.empty() || sa.empty()) {
            log() << "Invalid audio part: " << (as.empty() ? "no capture source text" : "no streaming text");
            lastStatusCode = 3;
            return false;
        }
        description += " " + as + " ! " + ae + " ! " + sa;
    }
    return true;
}

bool cCaptureAndStreamingPipelineBase::build() {
    // Refused while a built pipeline is active; an inactive one is replaced.
    if (element_ && active_) {
        log() << "Imposible to build a new pipeline. A active pipeline is already running";
        return false;
    }
    // A loop that ended by itself may still be bringing the element down: it is joined before the element goes.
    joinControlThread();
    if (element_) {
        releaseElement();
        log() << "The previous pipeline is replaced";
    }
    buildTime = now();

    std::string description;
    try {
        checkOpusEncodeRtmpStreaming();
        checkScaleForH264EncodingAppCapture();
        passForcedSampleRateFlagToEncoder();
        passLimitScaleFlagToEncoder();
        // Recomputed after the adjustments, so a branch runs only when both its capture and
        // encoding sections are set.
        videoEnabled_ = videoSrc_ && videoEncoding_;
        audioEnabled_ = audioSrc_ && audioEncoding_;
        // Section code may throw; any exception becomes status 3 and no element is parsed.
        if (!joinDescription(description)) return false;
    } catch (const std::exception& e) {
        log() << "Unexpected error during section build : " << e.what();
        lastStatusCode = 3;
        return false;
    } catch (...) {
        log() << "Unexpected error during section build";
        lastStatusCode = 3;
        return false;
    }
    // Kept before parsing, so it holds the last attempt's text even when parsing fails.
    description_ = description;

    if (utils::logEnabled()) log() << "Pipeline description: " << utils::maskSecretsInText(description);
    GError* error = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &error);
    // Sinking a floating result leaves this code with one owned reference, which setElement then
    // holds or the error path drops.
    if (element && g_object_is_floating(element)) gst_object_ref_sink(element);
    if (error) {
        log() << "Failed to parse the pipeline: " << utils::maskSecretsInText(error->message ? error->message : "");
        g_error_free(error);
        // A partly built element is never kept: a later start would run half a pipeline.
        if (element) {
            gst_element_set_state(element, GST_STATE_NULL);
            gst_object_unref(element);
        }
        lastStatusCode = 2;
        return false;
    }
    // A null element without an error still fails with code 2.
    if (!element) {
        lastStatusCode = 2;
        return false;
    }
    setElement(element);
    log() << "Pipeline created";
    return true;
}

// ---- life ----

int cCaptureAndStreamingPipelineBase::start(bool wait) {
    // The start stamp and cleared error flags are in place before the base start runs.
    startTime = now();
    resetErrorState();
    return cPipeline::start(wait);
}

bool cCaptureAndStreamingPipelineBase::stop() {
    stopTime = now();
    return cPipeline::stop();
}

int cCaptureAndStreamingPipelineBase::restart(bool wait) {
    // Metrics are reset before the base restarts, so the published running time reads 0 until the
    // next tick.
    resetMetrics();
    return cPipeline::restart(wait);
}

// Returns true without doing any work here.
bool cCaptureAndStreamingPipelineBase::innerLoop() { return true; }

// ---- error routing ----

void cCaptureAndStreamingPipelineBase::handle_gst_pipeline_message(GstMessage* message) {
    // Only error messages are intercepted; everything else goes straight to cPipeline.
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
        cPipeline::handle_gst_pipeline_message(message);
        return;
    }
    // Code 20 is the fallback for errors from other elements; the two branch handlers replace it
    // with the message's own status.
    lastStatusCode = 20;
    const std::string name = sourceName(message);
    // A message the handler restarts from is released here and not forwarded; without a restart it
    // continues to cPipeline.
    if (name == names::kVideoCaptureElement && handle_gst_pipeline_message_error_video_capture(message)) {
        gst_message_unref(message);
        return;
    }
    if (name == names::kStreamingOutElement && handle_gst_pipeline_message_error_streaming(message)) {
        gst_message_unref(message);
        return;
    }
    cPipeline::handle_gst_pipeline_message(message);
}

bool cCaptureAndStreamingPipelineBase::handle_gst_pipeline_message_error_video_capture(GstMessage* message) {
    const cMessageError error(message);
    lastStatusCode = error.getQelStatus();
    log() << "Video capture error from " << error.getSourceName() << ": " << error.getMessage()
          << " debug: " << error.getDebug();
    bool restarting = false;
    // The retry handler decides; without one, or when it declines, the pipeline is marked inactive
    // and the capture error flag stays set until start clears it.
    if (videoCaptureRetry_ && videoCaptureRetry_->handleFailure(*this)) {
        log() << "Video capture restart initiated";
        restarting = true;
    } else {
        log() << "No video capture retry initiated";
        active_ = false;
    }
    videoCaptureError_ = !restarting;
    return restarting;
}

bool cCaptureAndStreamingPipelineBase::handle_gst_pipeline_message_error_streaming(GstMessage* message) {
    const cMessageError error(message);
    lastStatusCode = error.getQelStatus();
    // Both message and debug text pass through maskSecretsInText before logging, as the pipeline
    // description does.
    log() << "Streaming error from " << error.getSourceName() << ": " << utils::maskSecretsInText(error.getMessage())
          << " debug: " << utils::maskSecretsInText(error.getDebug());
    bool restarting = false;
    if (streamingRetry_ && streamingRetry_->handleFailure(*this)) {
        log() << "Streaming restart initiated";
        restarting = true;
    } else {
        log() << "No streaming retry initiated";
        active_ = false;
    }
    streamingError_ = !restarting;
    return restarting;
}

}  // namespace ovra::qel
