// The read side of the options record: typed getters and their checks.
#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>
#include <stdexcept>

#include "AppOptions.h"
#include "utils/EngineUtils.h"
#include "utils/UrlParser.h"

namespace ovra::qel {

namespace {

// Marked [[noreturn]] so each getter can end in a call to fail with no return statement after it.
// Every refusal in this file becomes a std::runtime_error carrying the message the caller prints.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Takes its argument by value and lowers it byte by byte. The cast to unsigned char keeps bytes
// above 127 from reaching std::tolower as negative values, which would be undefined behaviour.
std::string lowerCopy(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// std::stoi/std::stoll rules: leading white space, optional sign, digits, the rest ignored.
template <typename T> bool leadingInteger(const std::string& text, T& value) {
    // Types no wider than int go through std::stoi and wider ones through std::stoll. So
    // "4294967295" throws std::out_of_range for an int but parses for a long long. Any exception,
    // including std::invalid_argument for "abc", becomes false, while "1920px" gives 1920 and
    // true.
    try {
        size_t used = 0;
        if constexpr (sizeof(T) <= sizeof(int))
            value = std::stoi(text, &used);
        else
            value = std::stoll(text, &used);
        return used > 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Empty text and "auto" both give 0, so callers cannot tell them from an explicit "0". Anything
// else must start with an int-sized integer: "x1" and "99999999999" are refused. "-5" passes here
// and is refused later by checkValues.
int cAppOptions::parseIntegerOrAuto(const std::string& text, const std::string& name) {
    if (text.empty() || text == "auto") return 0;
    int value = 0;
    if (!leadingInteger(text, value))
        fail("Invalid value for " + name + ": '" + text + "'. Must be an integer or 'auto'.");
    return value;
}

// Uses an exact, case-sensitive linear search. On a miss, the accepted values are quoted and
// joined for the message, so {"cbr", "vbr"} becomes "'cbr', 'vbr'".
void cAppOptions::checkSupportedValue(const std::string& text, const std::string& name,
                                      const std::vector<std::string>& accepted) {
    if (std::find(accepted.begin(), accepted.end(), text) != accepted.end()) return;
    std::string list;
    for (const auto& entry : accepted) list += (list.empty() ? "'" : ", '") + entry + "'";
    fail("Invalid " + name + ": '" + text + "'. Supported values are: " + list + ".");
}

// Removes one pair of double quotes only when both ends carry one. "\"\"" becomes empty, while
// "\"" and "\"a" come back unchanged, and single quotes are not touched.
std::string cAppOptions::stripQuotes(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// Empty text counts as auto here, as in the two encoder getters below. The comparisons are exact,
// so any lower-casing has to happen before the value is stored.
eProcessingUnit cAppOptions::getVideoEncodingProcessingUnit() const {
    const auto& t = videoEncodingProcessingUnit_;
    if (t.empty() || t == "auto") return PROCESSING_UNIT_AUTO;
    if (t == "cpu") return PROCESSING_UNIT_CPU;
    if (t == "gpu") return PROCESSING_UNIT_GPU;
    fail("the processing unit [" + t + "] is unknown or not supported. Supported values are: auto, gpu, cpu.");
}

eH264Encoder cAppOptions::getH264Encoder() const {
    const auto& t = h264Encoder_;
    if (t.empty() || t == "auto") return H264_ENCODER_AUTO;
    if (t == "openh264") return H264_ENCODER_OPENH264;
    if (t == "videotoolbox") return H264_ENCODER_VIDEOTOOLBOX;
    fail("the H.264 video encoder [" + t + "] is unknown or not supported.");
}

// Only auto and videotoolbox pass; "openh264", which the H.264 getter accepts, is refused here.
eH265Encoder cAppOptions::getH265Encoder() const {
    const auto& t = h265Encoder_;
    if (t.empty() || t == "auto") return H265_ENCODER_AUTO;
    if (t == "videotoolbox") return H265_ENCODER_VIDEOTOOLBOX;
    fail("The H.265 video encoder [" + t + "] is unknown or not supported.");
}

// Compares a lower-cased copy, so "JSON" reads as true. There is no empty or auto case, and the
// refusal quotes the lowered text, e.g. "[xml]".
bool cAppOptions::isStatsJsonFormat() const {
    const std::string t = lowerCopy(statsPrintFormat_);
    if (t == "json") return true;
    if (t == "plain") return false;
    fail("[" + t + "] is an invalid statistics output format. Accepted formats are plain and json.");
}

// Each size getter returns 0 for empty or "auto". A negative number passes these getters and is
// only refused by checkValues, which validate runs last.
int cAppOptions::getWidth() const { return parseIntegerOrAuto(width_, "video width"); }
int cAppOptions::getHeight() const { return parseIntegerOrAuto(height_, "video height"); }
int cAppOptions::getMaxWidth() const { return parseIntegerOrAuto(maxWidth_, "max video width"); }
int cAppOptions::getMaxHeight() const { return parseIntegerOrAuto(maxHeight_, "max video height"); }

// Exact match with no default branch, so an empty codec is refused rather than defaulted.
eVideoCodec cAppOptions::getVideoCodec() const {
    if (videoCodec_ == "h264") return eVideoCodec::H264;
    if (videoCodec_ == "h265") return eVideoCodec::H265;
    fail("The video codec [" + videoCodec_ + "] is unknown. Supported values are: h264, h265.");
}

eVideoSourceType cAppOptions::getVideoSourceType() const {
    const auto& t = videoSourceType_;
    if (t == "monitor") return eVideoSourceType::Monitor;
    if (t == "window") return eVideoSourceType::Window;
    if (t == "ndi") return eVideoSourceType::Ndi;
    if (t == "blackmagic") return eVideoSourceType::BlackMagic;
    if (t == "test") return eVideoSourceType::Test;
    if (t == "input") return eVideoSourceType::Input;
    fail("Invalid video source type: '" + t +
         "'. Supported values are: monitor, window, ndi, blackmagic, test, input.");
}

eAudioSourceType cAppOptions::getAudioSourceType() const {
    const auto& t = audioSourceType_;
    if (t == "blackmagic") return eAudioSourceType::BlackMagic;
    if (t == "test") return eAudioSourceType::Test;
    if (t == "default") return eAudioSourceType::Default;
    if (t == "window") return eAudioSourceType::Window;
    if (t == "ndi") return eAudioSourceType::Ndi;
    if (t == "file") return eAudioSourceType::File;
    fail("Invalid audio source type: '" + t + "'. Supported values are: default, blackmagic, test, window, ndi, file.");
}

eAudioInputType cAppOptions::getAudioFileFormat() const {
    const auto& t = audioSourceFileFormat_;
    if (t == "auto") return AUDIO_INPUT_AUTO;
    if (t == "wav") return AUDIO_INPUT_WAV;
    if (t == "mp4") return AUDIO_INPUT_MP4;
    fail("Invalid audio file format: '" + t + "'. Supported values are: auto, wav, mp4.");
}

eAudioCodec cAppOptions::getAudioCodec() const {
    if (audioCodec_ == "opus") return eAudioCodec::Opus;
    if (audioCodec_ == "aac") return eAudioCodec::Aac;
    fail("Invalid audio codec: '" + audioCodec_ + "'. Supported values are: opus, aac.");
}

// The range is inclusive at both ends, so 0 and 8 pass and 9 or -1 throws.
int cAppOptions::getAudioNumChannels() const {
    if (audioNumChannels_ >= 0 && audioNumChannels_ <= 8) return audioNumChannels_;
    fail("Invalid number of audio channels: " + std::to_string(audioNumChannels_) + ". Must be between 0 and 8.");
}

// The empty string is the first entry, so an unset format passes and comes back as "".
std::string cAppOptions::getVideoPixelFormat() const {
    static const char* const kFormats[] = {"", "420", "422", "444", "420-10", "422-10", "444-10", "422-16"};
    for (const char* format : kFormats)
        if (videoPixelFormat_ == format) return videoPixelFormat_;
    fail("Invalid video-pixel-format: " + videoPixelFormat_);
}

// Explicit names map directly. Any other text except "auto" yields Invalid without throwing, so
// validate lets it through and the caller has to test for Invalid. For "auto", the code
// GetProtocol reports for the URL is mapped, and unlisted codes also give Invalid.
eStreamingProtocol cAppOptions::getStreamingProtocol() const {
    const auto& t = streamingProtocol_;
    if (t == "rtsp") return eStreamingProtocol::Rtsp;
    if (t == "rtmp") return eStreamingProtocol::Rtmp;
    if (t == "srt") return eStreamingProtocol::Srt;
    if (t == "fake") return eStreamingProtocol::Fake;
    if (t == "play") return eStreamingProtocol::Play;
    if (t == "snapshot") return eStreamingProtocol::Snapshot;
    if (t != "auto") return eStreamingProtocol::Invalid;
    switch (utils::cQelUrlParser::GetProtocol(getUrl())) {
        case 2: return eStreamingProtocol::Rtmp;
        case 3: return eStreamingProtocol::Rtsp;
        case 6: return eStreamingProtocol::Srt;
        case 7: return eStreamingProtocol::Fake;
        case 8: return eStreamingProtocol::Play;
        case 9: return eStreamingProtocol::Snapshot;
        default: return eStreamingProtocol::Invalid;
    }
}

std::string cAppOptions::getProtocol() const {
    if (protocol_ == "tcp" || protocol_ == "udp") return protocol_;
    fail("Invalid value for protocol: '" + protocol_ + "'. Must be 'tcp' or 'udp'.");
}

// The outputs are set to 30/1 before any check, so "auto" returns 30 fps. This getter returns true
// or throws; it has no path that returns false.
bool cAppOptions::getFramerate(int& numerator, int& denominator) const {
    numerator = 30;
    denominator = 1;
    if (framerate_ == "auto") return true;
    if (FractionalStringToInteger(framerate_, numerator, denominator, true)) return true;
    fail("Invalid framerate: '" + framerate_ +
         "'. Must be 'auto', a positive integer (e.g., 30), or a fraction (e.g., 30000/1001).");
}

// Returns the lower-cased copy, so "Plain" comes back as "plain", while the refusal message quotes
// the stored text.
std::string cAppOptions::getListSourceDevicesPrintFormat() const {
    const std::string t = lowerCopy(listSourceDevicesPrintFormat_);
    if (t == "json" || t == "plain") return t;
    fail("Invalid device listing format: '" + listSourceDevicesPrintFormat_ + "'. Must be 'plain' or 'json'.");
}

std::string cAppOptions::getAudioType() const {
    checkSupportedValue(audioType_, "audio-type", {"generic", "voice", "restricted-lowdelay"});
    return audioType_;
}

// Checked in place instead of through checkSupportedValue, so its refusal message lists no
// supported values.
std::string cAppOptions::getAudioBandwidth() const {
    static const char* const kBandwidths[] = {"auto",     "narrowband",    "mediumband",
                                              "wideband", "superwideband", "fullband"};
    for (const char* bandwidth : kBandwidths)
        if (audioBandwidth_ == bandwidth) return audioBandwidth_;
    fail("Invalid audio-bandwidth: '" + audioBandwidth_ + "'.");
}

std::string cAppOptions::getAudioBitrateType() const {
    checkSupportedValue(audioBitrateType_, "audio-bitrate-type", {"cbr", "vbr", "constrained-vbr"});
    return audioBitrateType_;
}

// Only 5, 10, 20, 40 and 60 fall through to the return. Any other integer, such as 30, reaches the
// default branch and throws.
int cAppOptions::getAudioFrameSize() const {
    switch (audioFrameSize_) {
        case 5:
        case 10:
        case 20:
        case 40:
        case 60: return audioFrameSize_;
        default: fail("Invalid audio frame size: '" + std::to_string(audioFrameSize_) + "'.");
    }
}

// Only 0 is refused here. A port such as 70000 is rejected earlier by the argument library, as the
// Refusals test shows.
uint16_t cAppOptions::getWebApiPort() const {
    if (webApiPort_ == 0)
        fail("Invalid Web API port: " + std::to_string(webApiPort_) + ". Must be between 1 and 65535.");
    return webApiPort_;
}

// "localhost" is matched exactly and rewritten to the loopback address before any counting.
std::string cAppOptions::getWebApiAddress() const {
    if (webApiAddress_ == "localhost") return "127.0.0.1";
    // Four '.'-separated pieces, counted as a line reader splits them; the pieces themselves are not checked.
    std::istringstream in(webApiAddress_);
    std::string piece;
    int pieces = 0;
    while (std::getline(in, piece, '.')) ++pieces;
    // std::getline yields no empty piece after a trailing '.'. So "1.2.3.4." and "1..2.3" both
    // count 4 and pass, "1.2.3.4.5" counts 5, and an empty address counts 0.
    if (pieces != 4) fail("Invalid Web API IP address: " + webApiAddress_);
    return webApiAddress_;
}

// Not called by validate. Refuses zero and negative sizes only.
void cAppOptions::checkWebApiPortRangeSize() const {
    if (webApiPortRangeSize_ <= 0)
        fail("Invalid Web API port range size: " + std::to_string(webApiPortRangeSize_) + ". Must be 1 or greater.");
}

// Calls each getter only for its possible throw and discards the results. So the first failing
// check in this order decides the message: a bad H.264 encoder is reported before a bad video
// codec. getStreamingProtocol does not throw, so an unknown protocol name gets past this step.
void cAppOptions::validate() const {
    // These only receive getFramerate's outputs, which are then dropped.
    int numerator = 0;
    int denominator = 0;
    getVideoEncodingProcessingUnit();
    getH264Encoder();
    getH265Encoder();
    isStatsJsonFormat();
    getWidth();
    getHeight();
    getMaxWidth();
    getMaxHeight();
    getVideoCodec();
    getVideoSourceType();
    getAudioSourceType();
    getAudioFileFormat();
    getAudioCodec();
    getAudioNumChannels();
    getVideoPixelFormat();
    getStreamingProtocol();
    getProtocol();
    getFramerate(numerator, denominator);
    getListSourceDevicesPrintFormat();
    getAudioType();
    getAudioBandwidth();
    getAudioBitrateType();
    getAudioFrameSize();
    checkValues();
}

// Values that the pipeline builder cannot use: sizes and bitrates go to unsigned settings, and the monitor or window
// id is converted to a number there.
void cAppOptions::checkValues() const {
    // Sizes pass through parseIntegerOrAuto again, so "auto" and empty give 0 and pass. Only an
    // explicit negative number such as "-5" reaches the refusal.
    const std::pair<const std::string*, const char*> sizes[] = {{&width_, "video width"},
                                                                {&height_, "video height"},
                                                                {&maxWidth_, "max video width"},
                                                                {&maxHeight_, "max video height"}};
    for (const auto& [text, name] : sizes)
        if (parseIntegerOrAuto(*text, name) < 0)
            fail(std::string("Invalid value for ") + name + ": '" + *text + "'. Must not be negative.");

    // Bitrates are already integers, so only the sign is checked; 0 passes.
    const std::pair<int, const char*> bitrates[] = {{bitrate_, "Invalid video bitrate: "},
                                                    {audioBitrate_, "Invalid audio bitrate: "},
                                                    {audioBitrateAac_, "Invalid AAC audio bitrate: "}};
    for (const auto& [value, prefix] : bitrates)
        if (value < 0) fail(prefix + std::to_string(value) + ". Must not be negative.");

    // Only monitor ids, and window ids with no source name, must be numbers. Every other source
    // type keeps its id as free text, which is why integer starts as true.
    const auto type = getVideoSourceType();
    bool integer = true;
    if (type == eVideoSourceType::Monitor) {
        int id = 0;
        // A monitor id must fit an int: "-1" passes and "4294967295" fails.
        integer = leadingInteger(videoSourceId_, id);
    } else if (type == eVideoSourceType::Window && !videoSourceNameGiven_) {
        long long id = 0;
        // Window ids are parsed as long long, so "4294967296" passes.
        integer = leadingInteger(videoSourceId_, id);
    }
    if (!integer) fail("Invalid video source id: '" + videoSourceId_ + "'. Must be an integer.");
}

}  // namespace ovra::qel
