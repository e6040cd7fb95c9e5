/*
 * Builds the gst-launch text for the encoding sections of a pipeline, one video or audio
 * configuration per codec. Each configuration stores the owner's settings through its setters;
 * build() then asks the codec's buildEncodingPlugin() for the encoder text and joins it to shared
 * scaling, rate, caps, identity and queue pieces. If the encoder text comes back empty, build()
 * logs and returns an empty section. The queue, identity and rate metric configs are given their
 * element names in the constructors, so the names in the built text match the elements the metrics
 * point at.
 */
#include "Pipeline/EncodingCfg.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/NamedElements.h"
#include "utils/LaunchQuote.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

// Default and cap for the H.264 and H.265 maximum resolution, applied by their constructors and by
// storeCappedMaxResolution.
constexpr uint32_t kMaxEncoderWidth = 3840;
constexpr uint32_t kMaxEncoderHeight = 2160;
// audioconvert handles at most 64 channels; beyond that no matrix is written.
constexpr uint32_t kMaxAudioChannels = 64;

// kbit/s to bit/s; a product beyond 32 bits is clamped rather than wrapped to a tiny bitrate.
uint32_t kbpsToBps(uint32_t kbps) {
    // Example: 5000 kbit/s gives 5,000,000 bit/s. An input of 5,000,000 kbit/s gives 5e9, which
    // exceeds 2^32-1 and is clamped to 4,294,967,295.
    const uint64_t bps = static_cast<uint64_t>(kbps) * 1000u;
    return static_cast<uint32_t>(std::min<uint64_t>(bps, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// ---- cEncodingCfg ----

cEncodingCfg::cEncodingCfg() {
    // Only the metric types are set here. The element names depend on the media kind, so the video
    // and audio constructors fill them in.
    queueMetric_.setMetricType(METRIC_QUEUE);
    identityMetric_.setMetricType(METRIC_IDENTITY);
}

cEncodingCfg::~cEncodingCfg() = default;

bool cEncodingCfg::setQueueSize(uint32_t size) {
    queueSize_ = size;
    return true;
}

bool cEncodingCfg::isAvailable() { return true; }

bool cEncodingCfg::setQueueLeaky(const std::string& leaky) {
    queueLeaky_ = leaky;
    return true;
}

// queueName_ is set by the video or audio constructor, so the queue element carries the same name
// its metric was given.
std::string cEncodingCfg::buildQueue() const {
    cQueue queue(queueName_);
    queue.setMaxSizeBuffers(queueSize_);
    queue.setLeaky(queueLeaky_);
    return queue.build();
}

// ---- cEncodingVideoCfg ----

cEncodingVideoCfg::cEncodingVideoCfg() {
    // The queue, identity and video-rate metrics are named after the elements that build() writes,
    // so the metrics find them in the running pipeline.
    queueName_ = names::kVideoEncodingQueueOut;
    queueMetric_.setElementName(queueName_);
    identityMetric_.setElementName(names::kVideoEncodingIdentityOut);
    rateMetric_.setElementName(rateElementName_);
    rateMetric_.setMetricType(METRIC_VIDEO_RATE);
}

// Section order: optional size limiter, videoscale, a one-buffer queue, optional queue plus
// videorate, raw caps, the encoder text, a named identity, then the output queue when haveQueue_
// is set. An empty encoder text yields an empty section.
std::string cEncodingVideoCfg::build() {
    const std::string encoder = buildEncodingPlugin();
    if (encoder.empty()) {
        utils::LogLine(this, "EncodingVideoCfg") << "no encoder text for codec " << codec_ << ", section not built";
        return {};
    }
    std::string text;
    // Only an explicit output width stands in for the limiter; the limiter keeps the picture's proportions.
    if (canLimitScale_ && (maxWidth_ != 0 || maxHeight_ != 0) && width_ == 0) {
        text += "qelvideoscale n-threads=4 max-width=" + std::to_string(maxWidth_) +
                " max-height=" + std::to_string(maxHeight_) + " ! ";
    }
    // videoscale with add-borders pads the picture to the caps size rather than stretching it.
    // This goes with the 1/1 pixel aspect ratio that getGstVideoCaps always writes.
    text += "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1";
    // The videorate element takes rateElementName_, the same name rateMetric_ was given in the
    // constructor.
    if (videoRateEnabled_) {
        text += std::string(" ! queue ! videorate drop-only=") + (frameDropOnly_ ? "1" : "0") +
                " name=" + rateElementName_;
    }
    // Image configurations return empty caps, so this step is skipped and the encoder text
    // supplies its own caps.
    const std::string caps = getGstVideoCaps();
    if (!caps.empty()) text += " ! " + caps;
    text += " ! " + encoder + " ! identity name=" + names::kVideoEncodingIdentityOut;
    if (haveQueue_) text += buildQueue();
    return text;
}

// Example: width 1280, height 720 and rate 30/1 give
// "video/x-raw,pixel-aspect-ratio=1/1,width=1280,height=720,framerate=30/1". Height is only
// written together with a non-zero width. A cleared 0/0 rate leaves the framerate out.
std::string cEncodingVideoCfg::getGstVideoCaps() {
    std::string caps = "video/x-raw,pixel-aspect-ratio=1/1";
    if (width_ != 0) caps += ",width=" + std::to_string(width_) + ",height=" + std::to_string(height_);
    if (framerateNum_ != 0) caps += ",framerate=" + std::to_string(framerateNum_) + "/" + std::to_string(framerateDen_);
    return caps;
}

bool cEncodingVideoCfg::setResolution(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    return true;
}

bool cEncodingVideoCfg::setMaxResolution(uint32_t width, uint32_t height) {
    maxWidth_ = width;
    maxHeight_ = height;
    return true;
}

bool cEncodingVideoCfg::setFramerate(uint32_t numerator, uint32_t denominator) {
    if (numerator != 0 && denominator != 0) {
        framerateNum_ = numerator;
        framerateDen_ = denominator;
    } else {
        framerateNum_ = 0;
        framerateDen_ = 0;
    }
    return true;
}

bool cEncodingVideoCfg::setBitrate(uint32_t kbps) {
    bitrate_ = kbps;
    return true;
}

bool cEncodingVideoCfg::setFrameDropOnly(bool dropOnly) {
    frameDropOnly_ = dropOnly;
    return true;
}

bool cEncodingVideoCfg::getFrameDropOnly() { return frameDropOnly_; }
uint32_t cEncodingVideoCfg::getBitrate() { return bitrate_; }
uint32_t cEncodingVideoCfg::getVideoWidth() { return width_; }
uint32_t cEncodingVideoCfg::getVideoHeight() { return height_; }
uint32_t cEncodingVideoCfg::getVideoMaxWidth() { return maxWidth_; }
uint32_t cEncodingVideoCfg::getVideoMaxHeight() { return maxHeight_; }
uint32_t cEncodingVideoCfg::getVideoFramerateNum() { return framerateNum_; }
uint32_t cEncodingVideoCfg::getFramerateDenom() { return framerateDen_; }

// Returns 0.0 after setFramerate has cleared the rate to 0/0, rather than dividing by zero.
double cEncodingVideoCfg::getVideoFramerateDecimal() {
    if (framerateDen_ == 0) return 0.0;
    return static_cast<double>(framerateNum_) / static_cast<double>(framerateDen_);
}

std::string cEncodingVideoCfg::getVideoCodec() { return codec_; }
std::string cEncodingVideoCfg::getVideoEncoderImplementation() { return encoderImplementation_; }
std::string cEncodingVideoCfg::getPluginName() { return encoderElementName_; }
void cEncodingVideoCfg::setVideoRateEnabled(bool enabled) { videoRateEnabled_ = enabled; }
bool cEncodingVideoCfg::isVideoRateEnabled() { return videoRateEnabled_; }
std::vector<std::string> cEncodingVideoCfg::PixelFormatsSupported() { return {}; }

// An empty format always clears the setting. A non-empty one must be in the codec's list, and the
// base list is empty, so the base and raw configurations reject every non-empty format and keep
// the previous one.
bool cEncodingVideoCfg::setPixelFormat(const std::string& format) {
    if (format.empty()) {
        pixelFormat_.clear();
        return true;
    }
    const auto supported = PixelFormatsSupported();
    if (std::find(supported.begin(), supported.end(), format) == supported.end()) return false;
    pixelFormat_ = format;
    return true;
}

bool cEncodingVideoCfg::ignoreMaxResolution() { return std::getenv("QEL_TESTING_IGNORE_MAX_RESOLUTION") != nullptr; }

// Example: 30000/1001 is 29.97, plus 0.5 truncates to 30; 25/2 is 12.5, plus 0.5 gives 13.
uint32_t cEncodingVideoCfg::gopSizeFromFramerate() const {
    if (framerateNum_ == 0 || framerateDen_ == 0) return 30;
    return static_cast<uint32_t>(static_cast<double>(framerateNum_) / static_cast<double>(framerateDen_) + 0.5);
}

// Without the testing variable, a side of 0 or above the cap becomes the cap. For example, 0 x
// 1080 is stored as 3840 x 1080, and 5000 x 2000 as 3840 x 2000.
void cEncodingVideoCfg::storeCappedMaxResolution(uint32_t width, uint32_t height) {
    if (ignoreMaxResolution()) {
        maxWidth_ = width;
        maxHeight_ = height;
        return;
    }
    maxWidth_ = (width >= 1 && width <= kMaxEncoderWidth) ? width : kMaxEncoderWidth;
    maxHeight_ = (height >= 1 && height <= kMaxEncoderHeight) ? height : kMaxEncoderHeight;
}

// Does nothing for a null source or for an area at or under the limit. Otherwise it calls
// setResolution, which fixes the size in the caps and, because width_ becomes non-zero, turns off
// the qelvideoscale limiter in build().
void cEncodingVideoCfg::limitAreaTo(const std::shared_ptr<cCaptureVideoAppSrc>& src, uint32_t limit) {
    if (!src) return;
    const uint32_t width = src->getVideoWidth();
    const uint32_t height = src->getVideoHeight();
    // The area is formed in 64 bits: a 32-bit product wraps for huge pictures and would let them through unscaled.
    const uint64_t area = static_cast<uint64_t>(width) * height;
    if (area <= limit) return;
    // The factor is computed in float, and the scaled sides are truncated toward zero when
    // converted back to integers.
    const float factor = static_cast<float>(limit) / static_cast<float>(area);
    const auto newWidth = static_cast<uint32_t>(static_cast<float>(width) * factor);
    const auto newHeight = static_cast<uint32_t>(static_cast<float>(height) * factor);
    utils::LogLine(this, "EncodingVideoCfg")
        << "application source " << width << "x" << height << " above the encoder's area limit, scaled to " << newWidth
        << "x" << newHeight;
    setResolution(newWidth, newHeight);
}

// ---- cEncodingVideoH264Cfg ----

cEncodingVideoH264Cfg::cEncodingVideoH264Cfg() {
    // H.264 starts with the encoder cap as its maximum, so the limiter applies until the owner
    // sets an output width.
    codec_ = "h264";
    maxWidth_ = kMaxEncoderWidth;
    maxHeight_ = kMaxEncoderHeight;
}

bool cEncodingVideoH264Cfg::setMaxResolution(uint32_t width, uint32_t height) {
    storeCappedMaxResolution(width, height);
    return true;
}

std::vector<std::string> cEncodingVideoH264Cfg::PixelFormatsSupported() { return {"420"}; }

bool cEncodingVideoH264Cfg::setNumThreadsVideoEncoding(int32_t threads) {
    threads_ = threads;
    return true;
}

bool cEncodingVideoH264Cfg::setNumSlices(int32_t slices) {
    slices_ = slices;
    return true;
}

bool cEncodingVideoH264Cfg::setPreferredEncoder(eH264Encoder encoder) {
    preferredEncoder_ = encoder;
    return true;
}

eH264Encoder cEncodingVideoH264Cfg::getEncoder() {
    // Any preference other than AUTO or VIDEOTOOLBOX counts as asking for OpenH264. Traces: AUTO
    // unit with AUTO preference gives VideoToolbox; CPU unit with AUTO preference gives OpenH264;
    // GPU unit with OpenH264 preference logs and gives OpenH264.
    const bool wantsOpenH264 = preferredEncoder_ != H264_ENCODER_AUTO && preferredEncoder_ != H264_ENCODER_VIDEOTOOLBOX;
    switch (processingUnit_) {
        case PROCESSING_UNIT_AUTO: return wantsOpenH264 ? H264_ENCODER_OPENH264 : H264_ENCODER_VIDEOTOOLBOX;
        case PROCESSING_UNIT_CPU:
            return preferredEncoder_ == H264_ENCODER_VIDEOTOOLBOX ? H264_ENCODER_VIDEOTOOLBOX : H264_ENCODER_OPENH264;
        case PROCESSING_UNIT_GPU:
            if (wantsOpenH264) {
                utils::LogLine(this, "EncodingVideoH264Cfg") << "GPU preferred but OpenH264 asked for: using OpenH264";
                return H264_ENCODER_OPENH264;
            }
            return H264_ENCODER_VIDEOTOOLBOX;
    }
    // Reached only for processing-unit values outside the enum; buildEncodingPlugin then logs and
    // returns an empty text.
    return H264_ENCODER_NONE;
}

// bitrate_ is kept in kbit/s and converted to bit/s for this element. A thread count of 0 becomes
// 4. A positive slice count selects n-slices and writes num-slices; zero or negative leaves the
// slice mode on auto.
std::string cEncodingVideoH264Cfg::configureOpenH264Encoder() {
    encoderImplementation_ = "openh264";
    encoderElementName_ = "openh264enc";
    std::string text = "openh264enc bitrate=" + std::to_string(kbpsToBps(bitrate_)) +
                       " gop-size=" + std::to_string(getGopSize()) + " complexity=0 rate-control=bitrate" +
                       " slice-mode=" + (slices_ > 0 ? "n-slices" : "auto") +
                       " multi-thread=" + std::to_string(threads_ == 0 ? 4 : threads_);
    if (slices_ > 0) text += " num-slices=" + std::to_string(slices_);
    return text;
}

std::string cEncodingVideoH264Cfg::configureAppleVideoToolboxH264Encoder() {
    // The GPU unit selects the hardware-only element variant. Here bitrate_ is passed in kbit/s
    // unconverted, unlike the OpenH264 text.
    const std::string element = processingUnit_ == PROCESSING_UNIT_GPU ? "vtenc_h264_hw" : "vtenc_h264";
    encoderImplementation_ = "videotoolbox";
    encoderElementName_ = element;
    return element + " max-keyframe-interval=" + std::to_string(getGopSize()) + " bitrate=" + std::to_string(bitrate_) +
           " realtime=true allow-frame-reordering=false";
}

bool cEncodingVideoH264Cfg::checkH264EncoderAvailable(eH264Encoder encoder) {
    // True for every value below 3: NONE, AUTO, OPENH264, VIDEOTOOLBOX and any other negative
    // value.
    return static_cast<int32_t>(encoder) < 3;
}

// The fixed element name follows the encoder's own properties. h264parse with config-interval=-1
// resends the parameter sets with each keyframe.
std::string cEncodingVideoH264Cfg::buildEncodingPlugin() {
    std::string text;
    switch (getEncoder()) {
        case H264_ENCODER_OPENH264: text = configureOpenH264Encoder(); break;
        case H264_ENCODER_VIDEOTOOLBOX: text = configureAppleVideoToolboxH264Encoder(); break;
        default:
            utils::LogLine(this, "EncodingVideoH264Cfg")
                << "no H.264 encoder for processing unit " << static_cast<int32_t>(processingUnit_);
            return {};
    }
    return text + " name=" + names::kVideoEncodingElement + " ! h264parse config-interval=-1";
}

// Uses the H.264 area limit; see limitAreaTo for the conditions and the effect on the caps.
void cEncodingVideoH264Cfg::scaleCaptureSrcResolution(const std::shared_ptr<cCaptureVideoAppSrc>& src) {
    limitAreaTo(src, kAreaLimit);
}

// ---- cEncodingVideoH265Cfg ----

cEncodingVideoH265Cfg::cEncodingVideoH265Cfg() {
    codec_ = "h265";
    maxWidth_ = kMaxEncoderWidth;
    maxHeight_ = kMaxEncoderHeight;
}

// Always reports the codec as available.
bool cEncodingVideoH265Cfg::isAvailable() { return true; }

bool cEncodingVideoH265Cfg::setMaxResolution(uint32_t width, uint32_t height) {
    storeCappedMaxResolution(width, height);
    return true;
}

std::vector<std::string> cEncodingVideoH265Cfg::PixelFormatsSupported() { return {"420", "420-10", "422-10"}; }

bool cEncodingVideoH265Cfg::setPreferredEncoder(eH265Encoder encoder) {
    preferredEncoder_ = encoder;
    return true;
}

// True for every value below 2, which covers AUTO and VIDEOTOOLBOX and any negative value.
bool cEncodingVideoH265Cfg::checkH265EncoderAvailable(eH265Encoder encoder) {
    return static_cast<int32_t>(encoder) < 2;
}

std::string cEncodingVideoH265Cfg::configureAppleVideoToolboxH265Encoder() {
    const std::string element = processingUnit_ == PROCESSING_UNIT_GPU ? "vtenc_h265_hw" : "vtenc_h265";
    encoderImplementation_ = "videotoolkit";
    encoderElementName_ = element;
    return element + " max-keyframe-interval=" + std::to_string(getGopSize()) + " bitrate=" + std::to_string(bitrate_) +
           " realtime=true allow-frame-reordering=false";
}

// The preferred encoder is not consulted; the VideoToolbox text is always used. A 10-bit pixel
// format adds profile caps after the encoder, while "420" or an empty format adds none.
std::string cEncodingVideoH265Cfg::buildEncodingPlugin() {
    std::string text = configureAppleVideoToolboxH265Encoder() + " name=" + names::kVideoEncodingElement;
    if (pixelFormat_ == "420-10")
        text += " ! video/x-h265,profile=main-10";
    else if (pixelFormat_ == "422-10")
        text += " ! video/x-h265,profile=main-422-10";
    return text + " ! h265parse config-interval=-1";
}

void cEncodingVideoH265Cfg::scaleCaptureSrcResolution(const std::shared_ptr<cCaptureVideoAppSrc>& src) {
    limitAreaTo(src, kAreaLimit);
}

// ---- raw, image, JPEG ----

cEncodingVideoRawCfg::cEncodingVideoRawCfg() { codec_ = "raw"; }

// Raw video keeps the standard element name through an identity, so elements looking it up by name
// still find one.
std::string cEncodingVideoRawCfg::buildEncodingPlugin() {
    return std::string("identity name=") + names::kVideoEncodingElement;
}

cEncodingVideoImageCfg::cEncodingVideoImageCfg(std::string imageFormat) : imageFormat_(std::move(imageFormat)) {}

// Empty caps make build() skip its caps step for image formats.
std::string cEncodingVideoImageCfg::getGstVideoCaps() { return {}; }

cEncodingVideoJpegCfg::cEncodingVideoJpegCfg() : cEncodingVideoImageCfg("JPEG") {
    codec_ = "jpeg";
    haveQueue_ = false;
}

// JPEG carries its own I420 caps ahead of the encoder. Its constructor turns off the output queue,
// so the section ends at the identity.
std::string cEncodingVideoJpegCfg::buildEncodingPlugin() {
    return std::string("video/x-raw, format=I420, pixel-aspect-ratio=1/1 ! jpegenc snapshot=true quality=50 name=") +
           names::kVideoEncodingElement;
}

std::vector<std::string> cEncodingVideoJpegCfg::PixelFormatsSupported() { return {"420"}; }

// ---- cEncodingAudioCfg ----

cEncodingAudioCfg::cEncodingAudioCfg() {
    queueName_ = names::kAudioEncodingQueueOut;
    queueMetric_.setElementName(queueName_);
    identityMetric_.setElementName(names::kAudioEncodingIdentityOut);
    rateMetric_.setElementName(names::kAudioRateElement);
    rateMetric_.setMetricType(METRIC_AUDIO_RATE);
}

// Section order: resample, convert with an optional mix matrix, S16LE caps, optional audiorate,
// the encoder, a named identity, then the output queue. Unlike video, the queue is always added.
std::string cEncodingAudioCfg::build() {
    const std::string encoder = buildEncodingPlugin();
    if (encoder.empty()) {
        utils::LogLine(this, "EncodingAudioCfg") << "no encoder text for codec " << codec_ << ", section not built";
        return {};
    }
    std::string text = "audioresample ! audioconvert" + buildChannelMatrixSection() + " ! " + getGstAudioCaps();
    if (audioRateEnabled_) text += std::string(" ! audiorate name=") + names::kAudioRateElement;
    // The name attaches to the last element of the encoder text. For the auto codec that element
    // is its audioconvert.
    text += " ! " + encoder + " name=" + names::kAudioEncodingElement +
            " ! identity name=" + names::kAudioEncodingIdentityOut;
    return text + buildQueue();
}

bool cEncodingAudioCfg::setBitrate(uint32_t kbps) {
    // Stored already converted: setBitrate(64) keeps 64000, which getBitrate returns and the
    // encoder texts write unchanged.
    bitrate_ = kbpsToBps(kbps);
    return true;
}

uint32_t cEncodingAudioCfg::getBitrate() { return bitrate_; }
std::string cEncodingAudioCfg::getAudioCodec() { return codec_; }
void cEncodingAudioCfg::setAudioRateEnabled(bool enabled) { audioRateEnabled_ = enabled; }

// Returns no matrix for an unknown or equal count, for a down-mix from 6 or fewer channels, and
// for counts above 64. Every other case gets an explicit matrix.
std::string cEncodingAudioCfg::buildChannelMatrixSection() const {
    // Compared as unsigned: a negative count reads as a huge one and gets no matrix below.
    const auto in = static_cast<uint32_t>(inputChannels_);
    const auto out = static_cast<uint32_t>(outputChannels_);
    if (in == 0 || out == 0 || in == out) return {};
    // Example: 6 to 2 returns empty, while 8 to 2 gets a matrix because the input exceeds 6. Any
    // up-mix, such as 2 to 4, also gets one.
    if (in <= 6 && out < in) return {};  // the converter's own down-mix applies
    if (in > kMaxAudioChannels || out > kMaxAudioChannels) {
        utils::LogLine(this, "EncodingAudioCfg")
            << "channel counts " << inputChannels_ << " -> " << outputChannels_ << " beyond the converter's maximum";
        return {};
    }
    // Output channel r takes input channel r modulo in at full level.
    std::string matrix = " mix-matrix=\"<";
    // Example for 2 in and 4 out: "<<1.0,0.0>,<0.0,1.0>,<1.0,0.0>,<0.0,1.0>>", so the left and
    // right inputs repeat across the four outputs.
    for (uint32_t r = 0; r < out; ++r) {
        if (r) matrix += ',';
        matrix += '<';
        for (uint32_t c = 0; c < in; ++c) {
            if (c) matrix += ',';
            matrix += (c == r % in) ? "1.0" : "0.0";
        }
        matrix += '>';
    }
    matrix += ">\"";
    return matrix;
}

std::string cEncodingAudioCfg::getGstAudioCaps() const {
    // The sample format is always S16LE. The channel count is written only when an output count is
    // set, and the rate is fixed at 48000 only when forced.
    std::string caps = "audio/x-raw, format=S16LE";
    if (outputChannels_ != 0) caps += ", channels=" + std::to_string(outputChannels_);
    if (forceSampleRate_) caps += ", rate=48000";
    return caps;
}

// ---- Opus, AAC, auto ----

cEncodingAudioOpusCfg::cEncodingAudioOpusCfg() { codec_ = "opus"; }

bool cEncodingAudioOpusCfg::setFrameSize(uint32_t milliseconds) {
    frameSize_ = milliseconds;
    return true;
}

bool cEncodingAudioOpusCfg::setAudioType(const std::string& type) {
    audioType_ = type;
    return true;
}

bool cEncodingAudioOpusCfg::setBandwidth(const std::string& bandwidth) {
    bandwidth_ = bandwidth;
    return true;
}

bool cEncodingAudioOpusCfg::setBitrateType(const std::string& type) {
    bitrateType_ = type;
    return true;
}

// bitrate_ is already in bit/s, so it is written as stored. The frame size is written in
// milliseconds as set.
std::string cEncodingAudioOpusCfg::buildEncodingPlugin() {
    // The three texts come from the owner's options: quoted so that each stays one property value.
    return "opusenc bitrate=" + std::to_string(bitrate_) + " bitrate-type=" + utils::quoteLaunchValue(bitrateType_) +
           " audio-type=" + utils::quoteLaunchValue(audioType_) + " bandwidth=" + utils::quoteLaunchValue(bandwidth_) +
           " frame-size=" + std::to_string(frameSize_);
}

cEncodingAudioAacCfg::cEncodingAudioAacCfg() { codec_ = "aac"; }

// Written in bit/s as stored by setBitrate.
std::string cEncodingAudioAacCfg::buildEncodingPlugin() { return "fdkaacenc bitrate=" + std::to_string(bitrate_); }

cEncodingAudioAutoCfg::cEncodingAudioAutoCfg() { codec_ = "auto"; }

// No encoder: the build step appends the element name to this trailing audioconvert, after the
// section's own resample and convert.
std::string cEncodingAudioAutoCfg::buildEncodingPlugin() { return "audioresample ! audioconvert"; }

}  // namespace ovra::qel
