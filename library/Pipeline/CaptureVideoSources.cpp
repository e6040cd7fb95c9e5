/*
 * Builds the capture pieces of the concrete video sources: a display, a single window, a capture
 * device, a DeckLink input, a test pattern and an NDI sender. Each piece is a launch fragment that
 * cCaptureVideoSrc::build() wraps with names, identity and queue. The display and window sources
 * depend on the macOS version: HDR needs 15.0, and the display piece chooses between
 * qelsckvideosrc and avfvideosrc at 12.3. User-given texts such as window titles, device indices
 * and sender names pass through quoteLaunchValue before they enter the launch text.
 */
#include "Pipeline/CaptureVideoSources.h"

#include <sstream>
#include <stdexcept>

#include "utils/EngineUtils.h"
#include "utils/LaunchQuote.h"
#include "utils/Log.h"
#include "utils/QelStatus.h"

namespace ovra::qel {

namespace {

// Display texts use true/false, while the window text writes the cursor flag as 1/0.
const char* word(bool flag) { return flag ? "true" : "false"; }

// A failing version query means the feature cannot be confirmed.
bool osAtLeast(int major, int minor, int patch) {
    // Any exception from the version query counts as "not at least", so HDR is refused rather than
    // the caller failing.
    try {
        return cVersionControlApple::isMacOSAtLeastVersion(major, minor, patch);
    } catch (const std::exception&) {
        return false;
    }
}

// Shared by the display and window sources, so both accept the same six formats.
const std::vector<std::string> kScreenPixelFormats = {"420", "422", "444", "420-10", "422-10", "444-10"};

}  // namespace

// ---- display ----

std::string cCaptureVideoDesktopSrc::buildCapturePlugin() {
    // Monitor id 0 keeps index 0 and is never looked up.
    int index = 0;
    if (monitorId_ != 0) {
        // The lookup runs before any version query. An unknown id throws the status-201 text
        // ("Invalid monitor ID was provided, associated monitor not found") without starting the
        // OS version command.
        index = utils::convertMonitorIdToIndex(static_cast<uint64_t>(static_cast<int64_t>(monitorId_)));
        if (index == -1) throw std::runtime_error(qelStatusText(201));
    }
    std::ostringstream text;
    // Unlike osAtLeast, this call does not catch, so an exception from the version query leaves
    // buildCapturePlugin.
    if (cVersionControlApple::isMacOSAtLeastVersion(12, 3, 0)) {
        text << "qelsckvideosrc";
        // The main display is addressed by index 0. Any other display is passed by its raw id, not
        // by the looked-up index.
        if (monitorId_ == 0)
            text << " captured-display-idx=0";
        else
            text << " captured-display-id=" << monitorId_;
        text << " show-cursor=" << word(captureMouseCursor_) << " framerate=" << framerateNum_ << "/"
             << framerateDenom_;
        // HDR is not rechecked here. It is written whenever it was accepted earlier, even if the
        // OS version reads lower now.
        if (highDynamicRange_) text << " colorspace=p3-pq";
        if (!pixelFormat_.empty()) text << " pixel-format=" << pixelFormat_;
    } else {
        // The older road takes the looked-up index and writes the click flag. Framerate, HDR and
        // pixel format are ignored here.
        text << "avfvideosrc do-stats=true device-index=" << index
             << " capture-screen=true capture-screen-mouse-clicks=" << word(captureMouseClick_)
             << " capture-screen-cursor=" << word(captureMouseCursor_);
    }
    return text.str();
}

bool cCaptureVideoDesktopSrc::HdrSupported() { return osAtLeast(15, 0, 0); }

std::vector<std::string> cCaptureVideoDesktopSrc::PixelFormatsSupported() { return kScreenPixelFormats; }

// Both terms are stored unchecked, so zero denominators reach the text as given.
bool cCaptureVideoDesktopSrc::setFramerate(uint64_t numerator, uint64_t denominator) {
    framerateNum_ = numerator;
    framerateDenom_ = denominator;
    return true;
}

std::string cCaptureVideoDesktopSrc::buildVideoConversion() { return {}; }

bool cCaptureVideoDesktopSrc::setVideoCaptureApi(const std::string&) {
    utils::LogLine(this, "cCaptureVideoDesktopSrc") << "VideoCaptureApi not supported on a MacOsX system";
    return false;
}

// ---- window ----

cCaptureVideoWindowCaptureSCKSrc::cCaptureVideoWindowCaptureSCKSrc(int64_t windowId)
    : window_(std::to_string(windowId)), byName_(false) {
    // Both window constructors switch off scale limiting, so the window source ignores the
    // inherited default.
    canLimitScale_ = false;
}

cCaptureVideoWindowCaptureSCKSrc::cCaptureVideoWindowCaptureSCKSrc(const std::string& windowName)
    : window_(windowName), byName_(true) {
    canLimitScale_ = false;
}

std::string cCaptureVideoWindowCaptureSCKSrc::buildCapturePlugin() {
    std::ostringstream text;
    // window_ is always quoted, so a numeric id appears as "4711". Quotes and backslashes in a
    // title are escaped.
    text << "qelsckvideosrc " << (byName_ ? "captured-window-name=" : "captured-window-id=")
         << utils::quoteLaunchValue(window_) << " framerate=" << framerateNum_ << "/" << framerateDenom_
         << " show-cursor=" << (captureMouseCursor_ ? "1" : "0");
    if (highDynamicRange_) text << " colorspace=p3-pq";
    if (!pixelFormat_.empty()) text << " pixel-format=" << pixelFormat_;
    return text.str();
}

bool cCaptureVideoWindowCaptureSCKSrc::HdrSupported() { return osAtLeast(15, 0, 0); }

std::vector<std::string> cCaptureVideoWindowCaptureSCKSrc::PixelFormatsSupported() { return kScreenPixelFormats; }

bool cCaptureVideoWindowCaptureSCKSrc::setFramerate(uint64_t numerator, uint64_t denominator) {
    // Both terms are narrowed to 32-bit signed fields before they are stored.
    framerateNum_ = static_cast<int32_t>(numerator);
    framerateDenom_ = static_cast<int32_t>(denominator);
    return true;
}

// ---- device, DeckLink, test pattern ----

cCaptureVideoDeviceSrc::cCaptureVideoDeviceSrc(std::string deviceIndex) : deviceIndex_(std::move(deviceIndex)) {
    videoSrcMetric_.setMetricType(METRIC_VIDEO_SOURCE);
}

std::string cCaptureVideoDeviceSrc::buildCapturePlugin() {
    // The device index is text and is quoted like any other value.
    return "avfvideosrc do-stats=true device-index=" + utils::quoteLaunchValue(deviceIndex_);
}

std::string cCaptureVideoBlackMagicSrc::buildCapturePlugin() {
    return "decklinkvideosrc persistent-id=" + utils::quoteLaunchValue(persistentId_);
}

std::string cCaptureVideoTestSrc::buildCapturePlugin() {
    std::ostringstream text;
    text << "videotestsrc is-live=true";
    pattern(text);
    return text.str();
}

void cCaptureVideoTestSrc::pattern(std::ostream& out) const { out << " pattern=" << pattern_; }

// ---- NDI ----

std::string cCaptureVideoNdiSrc::buildCapturePlugin() {
    // An empty name is only logged, and the piece is still built and returned.
    if (ndiName_.empty()) utils::LogLine(this, "cCaptureVideoNdiSrc") << "Invalid NDI source name";
    std::string text = "doxndivideosrc timeout=10000 ndi-name=" + utils::quoteLaunchValue(ndiName_);
    // Deeper than 8 bits the element has to pick its richest colour format.
    if (!pixelFormat_.empty() && pixelFormat_ != "420" && pixelFormat_ != "422" && pixelFormat_ != "444")
        text += " color-format=best";
    return text;
}

std::vector<std::string> cCaptureVideoNdiSrc::PixelFormatsSupported() {
    // "444" is missing here, so setPixelFormat("444") is refused and the color-format test on
    // "444" is never reached through the setter.
    return {"420", "422", "420-10", "422-10", "420-12", "422-12", "422-16"};
}

}  // namespace ovra::qel
