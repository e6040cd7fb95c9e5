/*
 * Builds the appsrc launch text for application-fed video and audio and stores the video caps
 * fields, and turns native window snapshots into GStreamer buffers. Both appsrc constructors name
 * their metric after the capture element and mark it as an app-source metric. buildCapturePlugin
 * writes a live, time-format appsrc with the leaky type and queue limits current at that moment,
 * so these must be set before the pipeline text is built. The window source reads the window size
 * at construction and checks it again on every pull; a changed size or a failed snapshot sets
 * mustRestart_ and returns null.
 */
#include "Pipeline/CaptureAppSrc.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Pipeline/NamedElements.h"
#include "utils/WindowBridge.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

// Video and audio share one description; the three numbers go in as decimals, e.g. (2, 0, 200000)
// ends in "leaky-type=2 max-buffers=0 max-bytes=200000".
std::string appsrcText(int leakyType, uint64_t maxBuffers, uint64_t maxBytes) {
    return "appsrc format=GST_FORMAT_TIME stream-type=GST_APP_STREAM_TYPE_STREAM is-live=true leaky-type=" +
           std::to_string(leakyType) + " max-buffers=" + std::to_string(maxBuffers) +
           " max-bytes=" + std::to_string(maxBytes);
}

}  // namespace

// ---- cCaptureVideoAppSrc ----

cCaptureVideoAppSrc::cCaptureVideoAppSrc() {
    appSrcMetric_.setElementName(names::kVideoCaptureElement);
    appSrcMetric_.setMetricType(METRIC_APP_SOURCE);
}

// The limits are read through the virtual getters, so a subclass overriding getMaxBuffers or
// getMaxBytes changes the launch text.
std::string cCaptureVideoAppSrc::buildCapturePlugin() { return appsrcText(leakyType_, getMaxBuffers(), getMaxBytes()); }

bool cCaptureVideoAppSrc::setFramerate(uint64_t numerator, uint64_t denominator) {
    // A single zero clears both parts, so no half-valid fraction such as 30/0 is kept.
    if (numerator == 0 || denominator == 0) {
        framerateNum_ = 0;
        framerateDenom_ = 0;
    } else if (numerator >= (1ull << 31) || denominator >= (1ull << 31)) {
        // Caps fractions are 31-bit; a quotient that still does not fit is clamped to the largest one.
        const uint64_t quotient = numerator / denominator;
        // E.g. 6000000000/2 gives 3000000000, above INT_MAX, so 2147483647/1; 4294967296/1000
        // gives 4294967/1, and the remainder is dropped.
        framerateNum_ = static_cast<uint32_t>(quotient > uint64_t(INT_MAX) ? uint64_t(INT_MAX) : quotient);
        framerateDenom_ = 1;
    } else {
        // Parts below 2^31 are kept as given and not reduced: 60/2 stays 60/2.
        framerateNum_ = static_cast<uint32_t>(numerator);
        framerateDenom_ = static_cast<uint32_t>(denominator);
    }
    return true;
}

// No range check here or in the setters below: a zero width or aspect denominator is stored as is,
// and each returns true.
bool cCaptureVideoAppSrc::setResolution(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    return true;
}
bool cCaptureVideoAppSrc::setPixelAspectRatio(uint32_t numerator, uint32_t denominator) {
    parNum_ = numerator;
    parDenom_ = denominator;
    return true;
}
bool cCaptureVideoAppSrc::setGenerateTimestamp(bool generate) {
    generateTimestamp_ = generate;
    return true;
}
bool cCaptureVideoAppSrc::setMaxBuffers(uint64_t maxBuffers) {
    maxBuffers_ = maxBuffers;
    return true;
}
bool cCaptureVideoAppSrc::setMaxBytes(uint64_t maxBytes) {
    maxBytes_ = maxBytes;
    return true;
}
uint64_t cCaptureVideoAppSrc::getMaxBuffers() { return maxBuffers_; }
uint64_t cCaptureVideoAppSrc::getMaxBytes() { return maxBytes_; }
uint32_t cCaptureVideoAppSrc::getVideoWidth() { return width_; }
uint32_t cCaptureVideoAppSrc::getVideoHeight() { return height_; }
uint32_t cCaptureVideoAppSrc::getVideoFramerateNum() { return framerateNum_; }
uint32_t cCaptureVideoAppSrc::getFramerateDenom() { return framerateDenom_; }
uint32_t cCaptureVideoAppSrc::getPixelAspectRatioNum() { return parNum_; }
uint32_t cCaptureVideoAppSrc::getPixelAspectRatioDenom() { return parDenom_; }
bool cCaptureVideoAppSrc::getGenerateTimestamp() { return generateTimestamp_; }

// ---- cCaptureAudioAppSrc ----

cCaptureAudioAppSrc::cCaptureAudioAppSrc() {
    forceSampleRate_ = true;
    appSrcMetric_.setElementName(names::kAudioCaptureElement);
    appSrcMetric_.setMetricType(METRIC_APP_SOURCE);
}

std::string cCaptureAudioAppSrc::buildCapturePlugin() { return appsrcText(leakyType_, getMaxBuffers(), getMaxBytes()); }

bool cCaptureAudioAppSrc::setNbChannels(uint32_t channels) {
    // The check comes before the base setter, so a refused count leaves nbChannels_ untouched;
    // exactly 28 passes.
    if (channels > 28) {
        utils::LogLine(this, "cCaptureAudioAppSrc") << "Unsupported amount of channels, value ignored";
        return false;
    }
    return cCaptureAudioSrc::setNbChannels(channels);
}

bool cCaptureAudioAppSrc::setGenerateTimestamp(bool generate) {
    generateTimestamp_ = generate;
    return true;
}
bool cCaptureAudioAppSrc::getGenerateTimestamp() { return generateTimestamp_; }

// ---- cCaptureVideoWindowCaptureCocoaSrc ----

cCaptureVideoWindowCaptureCocoaSrc::cCaptureVideoWindowCaptureCocoaSrc(uint32_t windowId) : windowId_(windowId) {
    init();
}

cCaptureVideoWindowCaptureCocoaSrc::cCaptureVideoWindowCaptureCocoaSrc(const std::string& windowName)
    : windowId_(static_cast<uint32_t>(cWindowCaptureNative::retrieveWindowId(0, windowName))) {
    init();
}

// Both constructors use this. Pixels arrive as BGRA and cannot be scaled at capture, and the
// window's current size becomes the frame size.
void cCaptureVideoWindowCaptureCocoaSrc::init() {
    videoFormat_ = "BGRA";
    canLimitScale_ = false;
    refreshWindowSize();
}

void cCaptureVideoWindowCaptureCocoaSrc::refreshWindowSize() {
    const cWindowDimension size = cWindowCaptureNative::retrieveWindowSize(windowId_);
    width_ = size.width;
    height_ = size.height;
}

// The old size is saved before refreshing. If an 800x600 window becomes 1024x768, width_ and
// height_ take the new size and this returns false; the next call then compares against 1024x768.
bool cCaptureVideoWindowCaptureCocoaSrc::checkResolution() {
    const uint32_t width = width_;
    const uint32_t height = height_;
    refreshWindowSize();
    if (width == width_ && height == height_) return true;
    utils::LogLine(this, "cCaptureVideoWindowCaptureCocoaSrc") << "Capture's screen resolution changed";
    return false;
}

GstBuffer* cCaptureVideoWindowCaptureCocoaSrc::pullBuffer() {
    // Uses the size from before the check, but only after the check confirms it has not changed; 4
    // bytes per BGRA pixel, so 320x240 gives 307200 bytes.
    const uint64_t size = uint64_t(width_) * height_ * 4;
    if (!checkResolution()) {
        mustRestart_ = true;
        return nullptr;
    }
    uint8_t* pixels = cWindowCaptureNative::retrieveCaptureRaw(windowId_, captureMouseCursor_);
    if (pixels) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        // The pixels are copied into the new buffer and freed with std::free whether or not
        // allocation succeeded, so the returned buffer owns its own memory and passes to the
        // caller.
        if (buffer) gst_buffer_fill(buffer, 0, pixels, size);
        std::free(pixels);
        if (buffer) return buffer;
    }
    // Reached when the snapshot or the buffer allocation fails; the flag tells the pushing thread
    // that this source has to be replaced.
    mustRestart_ = true;
    utils::LogLine(this, "cCaptureVideoWindowCaptureCocoaSrc")
        << "Couldn't retrieve window data for application with window id " << windowId_ << "; expected size: " << size;
    return nullptr;
}

}  // namespace ovra::qel
