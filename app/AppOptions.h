// The engine's one record of settings: every command-line option, the mode the command line chose and a few values
// derived while parsing. Filled only by parse/parseFromString; read only through the typed getters, which convert the
// stored text on every call and throw std::runtime_error with a fixed message for a value outside their accepted set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pipeline/CaptureAudioSources.h"
#include "Pipeline/EncodingCfg.h"

namespace ovra::qel {

// Default of --exclude-app-audio, shared by the constructor and the option definition.
extern const char* const kExcludeAppAudioDefault;

enum class eAppMode : int {
    Pipeline = 0,
    Version = 1,
    ListNdiSources = 2,
    ListSourceDevices = 3,
    ListWindows = 4,
    NdiCheck = 5,
    PerformanceTest = 6,
    WebApi = 7,
    Help = 8,
    ArgumentError = 9,
};

enum class eVideoSourceType : int { Monitor = 0, Window = 1, Ndi = 2, BlackMagic = 3, Test = 4, Input = 6 };
enum class eAudioSourceType : int { BlackMagic = 0, Test = 1, Default = 2, Window = 3, Ndi = 4, File = 5 };
enum class eVideoCodec : int { H264 = 0, H265 = 1 };
enum class eAudioCodec : int { Opus = 0, Aac = 1 };
enum class eStreamingProtocol : int { Rtsp = 0, Rtmp = 1, Srt = 2, Fake = 3, Play = 4, Snapshot = 5, Invalid = 6 };

class cAppOptions {
public:
    cAppOptions();

    // Parses a command line (argv[0] is the program name). Returns 0, 10 (arguments refused) or 101 (URL missing or
    // unusable). Lower-cases the arguments in place. With skipChecks the parse stops after the option values are
    // stored (no URL, validation or derived values). Never throws.
    int parse(int argc, char* argv[], bool skipChecks);

    // Parses an argument string (blank-separated, quotes kept, see splitArguments) as if it followed the program
    // name. The tokens belong to the call.
    int parseFromString(const std::string& arguments, bool skipChecks);

    // parseFromString for the arguments of a pipeline that is built from them (a named pipeline of the Web API, a
    // performance-test case): command options (help, version, listings, NDI check, Web API mode) are refused with 10
    // and nothing is printed, so the caller always gets either a failure or a fully checked record.
    int parsePipelineString(const std::string& arguments);

    // The first line of the defaults file, parsed as arguments before the command line (skip-checks). A missing
    // file or empty line changes nothing; a line that does not parse changes nothing either and is reported on
    // standard error. Never throws.
    void applyDefaultConfigFile(const std::string& path = "default_config.txt");

    // Blank-separated tokens; a single or double quote toggles quoting (either closes) and stays in the token.
    static std::vector<std::string> splitArguments(const std::string& text);

    eAppMode getMode() const { return mode_; }

    // Checking getters, run in this order by validate().
    eProcessingUnit getVideoEncodingProcessingUnit() const;
    eH264Encoder getH264Encoder() const;
    eH265Encoder getH265Encoder() const;
    bool isStatsJsonFormat() const;
    int getWidth() const;
    int getHeight() const;
    int getMaxWidth() const;
    int getMaxHeight() const;
    eVideoCodec getVideoCodec() const;
    eVideoSourceType getVideoSourceType() const;
    eAudioSourceType getAudioSourceType() const;
    eAudioInputType getAudioFileFormat() const;
    eAudioCodec getAudioCodec() const;
    int getAudioNumChannels() const;
    std::string getVideoPixelFormat() const;
    eStreamingProtocol getStreamingProtocol() const;  // never throws
    std::string getProtocol() const;
    bool getFramerate(int& numerator, int& denominator) const;
    std::string getListSourceDevicesPrintFormat() const;
    std::string getAudioType() const;
    std::string getAudioBandwidth() const;
    std::string getAudioBitrateType() const;
    int getAudioFrameSize() const;

    // Web API mode.
    uint16_t getWebApiPort() const;
    std::string getWebApiAddress() const;
    void checkWebApiPortRangeSize() const;

    // Plain getters.
    const std::string& getCommandLine() const { return commandLine_; }
    std::string getUrl() const { return url_.empty() ? "UNDEFINED" : url_; }
    bool hasUrl() const { return !url_.empty(); }
    bool isSnapshotStreaming() const { return streamingProtocol_ == "snapshot"; }
    int getBitrateKbps() const { return bitrate_; }
    const std::string& getVideoSourceId() const { return videoSourceId_; }
    std::string getVideoSourceName() const { return stripQuotes(videoSourceName_); }
    bool hasVideoSourceName() const { return videoSourceNameGiven_; }
    bool isCaptureCursor() const { return captureCursor_; }
    bool isCaptureClick() const { return captureClick_; }
    bool isVerticalFlip() const { return verticalFlip_; }
    bool isSkipEncoding() const { return skipEncoding_; }
    bool isVideoCaptureHdr() const { return videoCaptureHdr_; }
    const std::string& getAudioSourceId() const { return audioSourceId_; }
    std::string getAudioSourceName() const { return stripQuotes(audioSourceName_); }
    bool hasAudio() const { return audioPresent_; }
    bool hasAudioSourceName() const { return audioSourceNameGiven_; }
    const std::string& getAudioSourceFilePath() const { return audioSourceFilePath_; }
    const std::string& getExcludeAppAudio() const { return excludeAppAudio_; }
    int getAudioBitrate() const { return audioBitrate_; }
    int getAudioBitrateAac() const { return audioBitrateAac_; }
    int getNumThreadsVideoEncoding() const { return numThreadsVideoEncoding_; }
    int getNumSlicesH264Encoding() const { return numSlicesH264Encoding_; }
    const std::string& getSnapshotPath() const { return snapshotPath_; }
    int getFakeLinkBitrateKbps() const { return fakeLinkBitrateKbps_; }
    int getDuration() const { return duration_; }
    bool isShowMetricInConsole() const { return showMetricInConsole_; }
    const std::string& getPerformanceTestCfgFile() const { return performanceTestCfgFile_; }
    // Empty: results on the console; "auto": a generated file name; otherwise the file to write.
    const std::string& getPerformanceTestOutFile() const { return performanceTestOutFile_; }

    // Runs the checking getters in order; the first failure throws.
    void validate() const;

    // "" or "auto" -> 0, else the leading base-10 integer (std::stoi rules); no digits or out of int range throws
    // "Invalid value for <name>: '<text>'. Must be an integer or 'auto'."
    static int parseIntegerOrAuto(const std::string& text, const std::string& name);
    static void checkSupportedValue(const std::string& text, const std::string& name,
                                    const std::vector<std::string>& accepted);
    // Removes one pair of surrounding double quotes.
    static std::string stripQuotes(const std::string& text);

private:
    friend struct sAppOptionFields;

    enum class eCommands { Allowed, Refused };
    int parseArguments(int argc, char* argv[], bool skipChecks, eCommands commands);
    int parseSplit(const std::string& arguments, bool skipChecks, eCommands commands);
    int runSteps(int argc, char* argv[], bool skipChecks, eCommands commands);
    int refuse(int status, const std::string& message);
    void checkValues() const;
    void updateAudioPresence();

    bool showMetricInConsole_ = false;
    bool skipEncoding_ = false;
    bool performanceTest_ = false;
    std::string framerate_;
    int bitrate_ = 0;
    std::string width_, height_, maxWidth_, maxHeight_;
    std::string videoCodec_;
    std::string url_;
    std::string videoSourceId_, videoSourceName_, videoSourceModule_, videoSourceType_;
    std::string audioSourceType_, audioSourceModule_, audioSourceFileFormat_;
    std::string protocol_, streamingProtocol_, snapshotPath_;
    std::string audioSourceId_, audioSourceName_, audioSourceFilePath_;
    std::string audioCodec_, excludeAppAudio_, audioBandwidth_;
    int audioBitrate_ = 0;
    std::string audioBitrateType_, audioType_;
    int audioFrameSize_ = 0;
    int audioBitrateAac_ = 0;
    int audioNumChannels_ = 0;
    int numThreadsVideoEncoding_ = 0;
    int numSlicesH264Encoding_ = 0;
    bool videoCaptureHdr_ = false;
    std::string videoPixelFormat_;
    bool captureCursor_ = false;
    bool captureClick_ = false;
    int fakeLinkBitrateKbps_ = 0;
    bool verticalFlip_ = false;
    bool audioPresent_ = false;
    bool audioSourceNameGiven_ = false;
    bool videoSourceNameGiven_ = false;
    int bitrateBps_ = 0;
    std::string listSourceDevicesPrintFormat_, statsPrintFormat_, performanceTestCfgFile_;
    std::string performanceTestOutFile_;
    std::string performanceTestOutFileOption_;  // the option as typed; "empty" stands for no file
    std::string videoEncodingProcessingUnit_, h264Encoder_, h265Encoder_;
    std::string commandLine_;
    int duration_ = 0;
    eAppMode mode_ = eAppMode::Pipeline;
    std::string webApiAddress_;
    uint16_t webApiPort_ = 0;
    int webApiPortRangeSize_ = 0;
    std::string lastError_;  // message of the last refusal, for the defaults-file warning
};

}  // namespace ovra::qel
