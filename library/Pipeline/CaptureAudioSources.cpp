/*
 * Turns each audio capture configuration into the GStreamer launch text of its source, quoting
 * every user-given value with quoteLaunchValue. Constructors only store their inputs and adjust
 * base-source flags such as forceSampleRate_, nbChannels_ or queueLeaky_. The text itself is built
 * on demand in buildCapturePlugin. The file source picks its element chain from its type, or in
 * auto mode from the path's extension, and returns an empty text when it cannot. Numbers are
 * written with the classic locale, so a decimal comma never reaches the launch text.
 */
#include "Pipeline/CaptureAudioSources.h"

#include <locale>
#include <sstream>

#include "DeviceListing/DeviceLister.h"
#include "utils/EngineUtils.h"
#include "utils/LaunchQuote.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

// multifilesrc reads its location as a printf pattern for the file index: a '%' of the path must stay a '%'.
std::string escapePercent(const std::string& path) {
    // E.g. "a/50%.wav" becomes "a/50%%.wav"; every other character is copied unchanged.
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Floats in their default stream form ("0.4"), whatever locale the caller's stream carries.
std::string floatText(float value) {
    std::ostringstream out;
    // The classic locale keeps the decimal point: 0.4 is written "0.4" even when the global locale
    // would write "0,4".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

}  // namespace

std::string cCaptureAudioLoopbackSrc::buildCapturePlugin() {
    std::string text = "qelsckaudiosrc";
    // When no app is excluded, the property is left out entirely.
    if (!excludedApp_.empty()) text += " ignored-app-name=" + utils::quoteLaunchValue(excludedApp_);
    return text;
}

bool cCaptureAudioLoopbackSrc::isSupported() { return utils::getMacOsCurrentDarwinMajorVersion() > 21; }

std::string cCaptureAudioWindowSrc::buildCapturePlugin() {
    // byName_ only chooses which property receives window_; the value is quoted the same way in
    // both cases.
    return std::string("qelsckaudiosrc ") + (byName_ ? "captured-window-name=" : "captured-window-id=") +
           utils::quoteLaunchValue(window_);
}

cCaptureAudioDeviceSrc::cCaptureAudioDeviceSrc(std::string deviceId) : deviceId_(std::move(deviceId)) {
    // More channels than can be positioned are left to the default.
    const unsigned channels = cDeviceLister::probeDeviceChannels(deviceId_);
    // E.g. a device reporting 2 channels sets nbChannels_ to 2, while one reporting 32 leaves it
    // unchanged.
    if (channels <= 28) nbChannels_ = channels;
}

std::string cCaptureAudioDeviceSrc::buildCapturePlugin() {
    return "osxaudiosrc device=" + utils::quoteLaunchValue(deviceId_);
}

std::string cCaptureAudioBlackmagicSrc::buildCapturePlugin() {
    return "decklinkaudiosrc  persistent-id=" + utils::quoteLaunchValue(persistentId_);
}

bool cCaptureAudioBlackmagicSrc::isSupported() { return true; }

cCaptureAudioNdiSrc::cCaptureAudioNdiSrc(std::string ndiName) : ndiName_(std::move(ndiName)) {
    forceSampleRate_ = true;
}

std::string cCaptureAudioNdiSrc::buildCapturePlugin() {
    // An empty name is only logged; the text is still built, with an empty ndi-name.
    if (ndiName_.empty()) utils::LogLine(this, "cCaptureAudioNdiSrc") << "Invalid NDI source name";
    return "doxndiaudiosrc timeout=100 ndi-name=" + utils::quoteLaunchValue(ndiName_);
}

cCaptureAudioFileSrc::cCaptureAudioFileSrc(std::string path, eAudioInputType type)
    : path_(std::move(path)), type_(type) {
    // A file is read as fast as it is consumed: nothing may be dropped.
    queueLeaky_ = "no";
}

std::string cCaptureAudioFileSrc::buildCapturePlugin() {
    // An empty return means no source text could be built.
    if (path_.empty()) {
        utils::LogLine(this, "cCaptureAudioFileSrc")
            << "No audio file source where given. Use --audio-source-file-path parameter.";
        return {};
    }
    int type = type_;
    if (type == AUDIO_INPUT_AUTO) {
        // Only a dot after the first character starts an extension, and the extension is not empty.
        const size_t dot = path_.rfind('.');
        // E.g. "clip.wav" gives wav. ".wav" (dot at 0) and "clip." (empty extension) stay
        // AUDIO_INPUT_AUTO. Matching is case-sensitive, so "clip.WAV" is logged as unsupported.
        if (dot != std::string::npos && dot > 0 && dot + 1 < path_.size()) {
            const std::string extension = path_.substr(dot + 1);
            if (extension == "wav")
                type = AUDIO_INPUT_WAV;
            else if (extension == "mp4")
                type = AUDIO_INPUT_MP4;
            else
                utils::LogLine(this, "cCaptureAudioFileSrc") << "Unsupported file extension: " << extension;
        }
    }
    // MP4 goes through decodebin to reach the audio. WAV goes through multifilesrc, which is why
    // the path is percent-escaped, and wavparse ignores the header's length field.
    if (type == AUDIO_INPUT_MP4) return "filesrc location=" + utils::quoteLaunchValue(path_) + " ! decodebin";
    if (type == AUDIO_INPUT_WAV)
        return "multifilesrc location=" + utils::quoteLaunchValue(escapePercent(path_)) + " ! wavparse ignore-length=1";
    // Reached for an unknown type and for an auto type whose extension was missing or not
    // recognised.
    utils::LogLine(this, "cCaptureAudioFileSrc") << "Unsupported file type.";
    return {};
}

cCaptureAudioTestSrc::cCaptureAudioTestSrc(float freq, int tickIntervalMs, float volume, int markerTickPeriod,
                                           int sinePeriodsPerTick)
    : freq_(freq),
      tickIntervalMs_(tickIntervalMs),
      volume_(volume),
      markerTickPeriod_(markerTickPeriod),
      sinePeriodsPerTick_(sinePeriodsPerTick) {}

// The helpers each append one option with a leading space, in a fixed order; the classic locale
// also governs the integer options.
std::string cCaptureAudioTestSrc::buildCapturePlugin() {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "audiotestsrc is-live=true wave=ticks apply-tick-ramp=true";
    freq(text);
    tickInterval(text);
    volume(text);
    markerTickPeriod(text);
    sinePeriodPerTick(text);
    return text.str();
}

void cCaptureAudioTestSrc::freq(std::ostream& out) const { out << " freq=" << floatText(freq_); }
void cCaptureAudioTestSrc::tickInterval(std::ostream& out) const {
    // Milliseconds become nanoseconds in 64 bits: 3000 ms gives 3000000000, which would overflow a
    // 32-bit int.
    out << " tick-interval=" << static_cast<int64_t>(tickIntervalMs_) * 1000000;
}
void cCaptureAudioTestSrc::volume(std::ostream& out) const { out << " volume=" << floatText(volume_); }
void cCaptureAudioTestSrc::markerTickPeriod(std::ostream& out) const {
    out << " marker-tick-period=" << markerTickPeriod_;
}
void cCaptureAudioTestSrc::sinePeriodPerTick(std::ostream& out) const {
    out << " sine-periods-per-tick=" << sinePeriodsPerTick_;
}

}  // namespace ovra::qel
