/*
 * Builds the capture part of a GStreamer launch text. Each concrete source supplies only its
 * capture element's own piece through buildCapturePlugin, and build() wraps that piece with the
 * fixed element names, an identity, conversion steps and a queue. The video and audio constructors
 * rename the queue and bind the queue, identity and source metrics to the same names that build()
 * writes, so the metrics and the pipeline text refer to the same elements. The audio side also
 * keeps the caps settings and turns the channel count into a channel mask.
 */
#include "Pipeline/CaptureSrc.h"

#include <gst/audio/audio.h>

#include <algorithm>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/NamedElements.h"
#include "utils/Log.h"

namespace ovra::qel {

// ---- cCaptureSrc ----

cCaptureSrc::cCaptureSrc() : cCaptureSrc("capture-queue-out") {}

// The video and audio constructors run the default constructor first and then overwrite
// queueName_, so "capture-queue-out" only survives in sources that use the base directly. Only the
// metric types are set here; the element names are bound by the derived constructors.
cCaptureSrc::cCaptureSrc(std::string queueName) : queueName_(std::move(queueName)) {
    queueMetric_.setMetricType(METRIC_QUEUE);
    identityMetric_.setMetricType(METRIC_IDENTITY);
}

// The size is stored without a range check and is read only by the next buildQueue() call.
bool cCaptureSrc::setQueueSize(uint32_t size) {
    queueSize_ = size;
    return true;
}

bool cCaptureSrc::isSupported() { return true; }

bool cCaptureSrc::setQueueLeaky(const std::string& leaky) {
    queueLeaky_ = leaky;
    return true;
}

// The check uses the dynamic type, so it is true for any subclass that also derives from
// cCaptureAppCallback, such as the video and audio app sources in the tests.
bool cCaptureSrc::isAppCapture() const { return dynamic_cast<const cCaptureAppCallback*>(this) != nullptr; }

bool cCaptureSrc::isAutoAppCapture() const { return dynamic_cast<const cCaptureAutoAppSrc*>(this) != nullptr; }

// The queue text is rebuilt from the current fields on every call. The tests show it as " ! queue
// max-size-buffers=3 max-size-bytes=0 leaky=downstream name=video-capture-queue-out", so it
// includes its own leading link.
std::string cCaptureSrc::buildQueue() const {
    cQueue queue(queueName_);
    queue.setMaxSizeBuffers(queueSize_);
    queue.setLeaky(queueLeaky_);
    return queue.build();
}

// ---- cCaptureVideoSrc ----

cCaptureVideoSrc::cCaptureVideoSrc() {
    // queueName_ must be overwritten before it is copied into the queue metric. Otherwise the
    // metric would name a queue that build() never writes.
    queueName_ = names::kVideoCaptureQueueOut;
    queueLeaky_ = "downstream";
    queueMetric_.setElementName(queueName_);
    identityMetric_.setElementName(names::kVideoCaptureIdentity);
    videoSrcMetric_.setElementName(names::kVideoCaptureElement);
    videoSrcMetric_.setMetricType(METRIC_VIDEO_SOURCE);
}

bool cCaptureVideoSrc::HdrSupported() { return false; }

bool cCaptureVideoSrc::setHighDynamicRange(bool hdr) {
    // HdrSupported() is asked only when turning HDR on. A derived check that queries the OS
    // therefore never runs for false, and switching off always succeeds.
    if (hdr && !HdrSupported()) return false;
    highDynamicRange_ = hdr;
    return true;
}

std::vector<std::string> cCaptureVideoSrc::PixelFormatsSupported() { return {}; }

bool cCaptureVideoSrc::setPixelFormat(const std::string& format) {
    // The empty text skips the list lookup and means the element's own default.
    if (!format.empty()) {
        const auto formats = PixelFormatsSupported();
        // Only an exact element match is accepted, so "422-1" or "420 " is refused. A refusal
        // returns before the assignment, so the previous format is kept.
        if (std::find(formats.begin(), formats.end(), format) == formats.end()) return false;
    }
    pixelFormat_ = format;
    return true;
}

bool cCaptureVideoSrc::setFramerate(uint64_t, uint64_t) {
    utils::LogLine(this, "cCaptureVideoSrc")
        << "Warning: please change framerate from inherited capture source and not base class";
    return false;
}

std::string cCaptureVideoSrc::buildVideoConversion() { return {}; }

std::string cCaptureVideoSrc::build() {
    // Asked once: a display source's piece costs an OS version and a display query.
    const std::string plugin = buildCapturePlugin();
    if (plugin.empty()) {
        utils::LogLine(this, "cCaptureVideoSrc") << "Impossible to create the capture source: plugin build failed";
        return {};
    }
    // Order of the pieces: capture piece and name, optional conversion, identity, videoconvert,
    // optional flip, optional queue. For example, the piece "p" with the defaults gives "p
    // name=video-capture-element ! identity name=video-capture-identity ! videoconvert ! queue
    // ...".
    std::string text = plugin + " name=" + names::kVideoCaptureElement;
    text += buildVideoConversion();
    text += std::string(" ! identity name=") + names::kVideoCaptureIdentity;
    text += " ! videoconvert";
    // The flip follows videoconvert and has its own one-buffer queue ahead of it.
    if (verticalFlip_) text += " ! queue max-size-buffers=1 ! videoflip video-direction=GST_VIDEO_ORIENTATION_VERT";
    // Only the video section honours haveQueue_. When it is false, the text ends after
    // videoconvert or the flip.
    if (haveQueue_) text += buildQueue();
    return text;
}

// ---- cCaptureAudioSrc ----

cCaptureAudioSrc::cCaptureAudioSrc() {
    queueName_ = names::kAudioCaptureQueueOut;
    queueLeaky_ = "downstream";
    queueMetric_.setElementName(queueName_);
    identityMetric_.setElementName(names::kAudioCaptureIdentity);
}

bool cCaptureAudioSrc::setNbChannels(uint32_t channels) {
    nbChannels_ = channels;
    return true;
}
uint32_t cCaptureAudioSrc::getNbChannels() { return nbChannels_; }
bool cCaptureAudioSrc::setSampleRate(uint32_t rate) {
    sampleRate_ = rate;
    return true;
}
uint32_t cCaptureAudioSrc::getSampleRate() { return sampleRate_; }
bool cCaptureAudioSrc::setFormat(const std::string& format) {
    format_ = format;
    return true;
}
std::string cCaptureAudioSrc::getFormat() { return format_; }
bool cCaptureAudioSrc::setLayout(const std::string& layout) {
    layout_ = layout;
    return true;
}
std::string cCaptureAudioSrc::getLayout() { return layout_; }
bool cCaptureAudioSrc::setMaxBuffers(uint64_t maxBuffers) {
    maxBuffers_ = maxBuffers;
    return true;
}
bool cCaptureAudioSrc::setMaxBytes(uint64_t maxBytes) {
    maxBytes_ = maxBytes;
    return true;
}
uint64_t cCaptureAudioSrc::getMaxBuffers() { return maxBuffers_; }
uint64_t cCaptureAudioSrc::getMaxBytes() { return maxBytes_; }

std::string cCaptureAudioSrc::build() {
    const std::string plugin = buildCapturePlugin();
    if (plugin.empty()) {
        utils::LogLine(this, "cCaptureAudioSrc") << "Impossible to create the capture source: plugin build failed";
        return {};
    }
    // The audio section appends its queue even when haveQueue_ is false, and it has no conversion
    // or flip step.
    return plugin + " name=" + names::kAudioCaptureElement + " ! identity name=" + names::kAudioCaptureIdentity +
           buildQueue();
}

uint64_t cCaptureAudioSrc::generateChannelMask() {
    const uint32_t channels = getNbChannels();
    // Zero, one or two channels give 0, which means no mask.
    if (channels < 3) return 0;
    // Beyond the framework's last named position there is nothing to put in a mask.
    constexpr uint32_t kNamedPositions = GST_AUDIO_CHANNEL_POSITION_SURROUND_RIGHT + 1;
    if (channels > kNamedPositions) return 0;
    // The array is sized for the largest allowed count. Only the first `channels` entries are
    // filled and passed on.
    GstAudioChannelPosition positions[kNamedPositions];
    // Channel i takes position i. The positions therefore ascend and the ordered check (TRUE)
    // passes, so the mask has the n lowest bits set: 3 channels give 7 and 28 give 2^28-1.
    for (uint32_t i = 0; i < channels; ++i) positions[i] = static_cast<GstAudioChannelPosition>(i);
    guint64 mask = 0;
    // If GStreamer rejects the positions, the result is also 0.
    if (!gst_audio_channel_positions_to_mask(positions, static_cast<gint>(channels), TRUE, &mask)) return 0;
    utils::LogLine(this, "cCaptureAudioSrc")
        << "channel-mask of value " << mask << " automatically generated based on the amount of audio-channels set ("
        << channels << ")";
    return mask;
}

}  // namespace ovra::qel
