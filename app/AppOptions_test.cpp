/*
 * Exercises the options record through each way it is filled: a real argument vector, an argument
 * string parsed once or twice, a pipeline string and the first line of a default configuration
 * file. Each record is then read back through its getters. The AppOptionsTest fixture redirects
 * log lines into a vector, so a refusal is checked by the end of its diagnostic line. It also
 * restores the simulated platform afterwards, because some tests change its system version and
 * audio devices. Table-driven tests build a fresh record per case and label it with SCOPED_TRACE,
 * and DefaultConfigTest adds a per-test temporary file for the configuration line.
 */
#include "AppOptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "platform/sim/SimPlatform.h"
#include "utils/Log.h"

namespace ovra::qel {
namespace {

// Collects the diagnostic lines of each test, so a refusal can be checked by its message.
class AppOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every log line written while the test runs is appended to log_, which logged and logText
        // then search.
        utils::setLogSink([this](const std::string& line) { log_.push_back(line); });
    }
    void TearDown() override {
        // The sink is cleared before the fixture is destroyed, so no later log call reaches a
        // lambda that captured a dead this.
        utils::setLogSink({});
        // Restores the simulated platform model that tests such as
        // OlderSystemsCaptureTheLoopbackDeviceById change.
        sim::reset();
    }

    // Parses a real command line (separate arguments, no splitting).
    int parseArgv(cAppOptions& options, std::vector<std::string> args) {
        // A program name goes first, as in a real argument vector. The parse lower-cases it along
        // with the rest, as CaseOfArguments shows.
        args.insert(args.begin(), "StravikVideoEngine");
        std::vector<char*> argv;
        // args is a local copy, so the in-place lower-casing by parse does not reach the caller's
        // vector, and the pointers stay valid until the call returns.
        for (auto& a : args) argv.push_back(a.data());
        // A null terminator follows, as in a real argv, but argc counts only the strings.
        argv.push_back(nullptr);
        return options.parse(static_cast<int>(args.size()), argv.data(), false);
    }

    // Matches the end of a line, so the "Error parsing application arguments: " prefix and any
    // decoration before it do not have to be spelled out.
    bool logged(const std::string& message) const {
        for (const auto& line : log_)
            if (line.size() >= message.size() &&
                line.compare(line.size() - message.size(), message.size(), message) == 0)
                return true;
        return false;
    }
    // Joins all lines for failure output, and for checks that search the whole log.
    std::string logText() const {
        std::string all;
        for (const auto& line : log_) all += line + "\n";
        return all;
    }

    std::vector<std::string> log_;
};

TEST_F(AppOptionsTest, DefaultsAfterAFullParse) {
    cAppOptions o;
    // Before any parse the constructor default is auto. The same getter reads videotoolbox after
    // the parse below, so parsing rewrites this default.
    EXPECT_EQ(o.getH265Encoder(), H265_ENCODER_AUTO);  // before the first parse
    // The fake protocol lets the parse succeed without a URL; with no URL and no protocol the
    // status would be 101.
    ASSERT_EQ(o.parseFromString("--streaming-protocol=fake", false), 0) << logText();

    EXPECT_EQ(o.getMode(), eAppMode::Pipeline);
    // Each argument is recorded followed by one space, so the text ends in a space.
    EXPECT_EQ(o.getCommandLine(), "--streaming-protocol=fake ");
    // An unset URL reads back as the placeholder text, and hasUrl reports false.
    EXPECT_EQ(o.getUrl(), "UNDEFINED");
    EXPECT_FALSE(o.hasUrl());
    EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Monitor);
    EXPECT_EQ(o.getVideoSourceId(), "0");
    EXPECT_EQ(o.getVideoSourceName(), "");
    EXPECT_FALSE(o.hasVideoSourceName());
    EXPECT_FALSE(o.isCaptureCursor());
    EXPECT_FALSE(o.isCaptureClick());
    EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::Default);
    EXPECT_EQ(o.getAudioSourceId(), "auto");
    EXPECT_TRUE(o.hasAudio());  // "auto" on a current system captures system sound
    EXPECT_FALSE(o.hasAudioSourceName());
    EXPECT_EQ(o.getAudioSourceName(), "");
    EXPECT_EQ(o.getAudioSourceFilePath(), "");
    EXPECT_EQ(o.getAudioFileFormat(), AUDIO_INPUT_AUTO);
    EXPECT_EQ(o.getExcludeAppAudio(), "stravik");
    EXPECT_EQ(o.getVideoEncodingProcessingUnit(), PROCESSING_UNIT_AUTO);
    EXPECT_EQ(o.getH264Encoder(), H264_ENCODER_AUTO);
    EXPECT_EQ(o.getH265Encoder(), H265_ENCODER_VIDEOTOOLBOX);
    EXPECT_EQ(o.getVideoCodec(), eVideoCodec::H264);
    EXPECT_EQ(o.getBitrateKbps(), 5000);
    int num = 0, den = 0;
    EXPECT_TRUE(o.getFramerate(num, den));
    EXPECT_EQ(num, 30);
    EXPECT_EQ(den, 1);
    EXPECT_EQ(o.getWidth(), 0);
    EXPECT_EQ(o.getHeight(), 0);
    EXPECT_EQ(o.getMaxWidth(), 0);
    EXPECT_EQ(o.getMaxHeight(), 0);
    EXPECT_FALSE(o.isVerticalFlip());
    EXPECT_EQ(o.getAudioBitrate(), 64000);
    EXPECT_EQ(o.getAudioBitrateAac(), 0);
    EXPECT_EQ(o.getAudioCodec(), eAudioCodec::Opus);
    EXPECT_EQ(o.getAudioNumChannels(), 2);
    EXPECT_EQ(o.getStreamingProtocol(), eStreamingProtocol::Fake);
    EXPECT_EQ(o.getSnapshotPath(), "");
    EXPECT_EQ(o.getProtocol(), "tcp");
    EXPECT_EQ(o.getAudioBandwidth(), "fullband");
    EXPECT_EQ(o.getAudioBitrateType(), "constrained-vbr");
    EXPECT_EQ(o.getAudioType(), "generic");
    EXPECT_EQ(o.getAudioFrameSize(), 20);
    EXPECT_EQ(o.getNumThreadsVideoEncoding(), 4);
    EXPECT_EQ(o.getNumSlicesH264Encoding(), 4);
    EXPECT_FALSE(o.isStatsJsonFormat());
    EXPECT_EQ(o.getListSourceDevicesPrintFormat(), "json");
    EXPECT_EQ(o.getPerformanceTestCfgFile(), "");
    // Through the option, "empty" is stored as "" and "auto" is kept, as the cases in
    // EachOptionAndValueForm show.
    EXPECT_EQ(o.getPerformanceTestOutFile(), "");  // "empty": results on the console
    EXPECT_FALSE(o.isVideoCaptureHdr());
    EXPECT_EQ(o.getVideoPixelFormat(), "");
    EXPECT_FALSE(o.isSkipEncoding());
    EXPECT_EQ(o.getDuration(), 0);
    EXPECT_EQ(o.getWebApiAddress(), "127.0.0.1");
    EXPECT_EQ(o.getWebApiPort(), 53001);
    EXPECT_NO_THROW(o.checkWebApiPortRangeSize());
    EXPECT_FALSE(o.isShowMetricInConsole());
    EXPECT_EQ(o.getFakeLinkBitrateKbps(), 0);
    EXPECT_FALSE(o.isSnapshotStreaming());
}

// Every option in each form it takes: "--name=value", "--name value", flags alone and with a value.
TEST_F(AppOptionsTest, EachOptionAndValueForm) {
    // Each case lists argv words and a check run on the record parsed from them.
    struct Case {
        std::vector<std::string> args;
        std::function<void(const cAppOptions&)> check;
    };
    const std::vector<Case> cases = {
        {{"--video-source-type=window", "--video-source-name=MyWin"},
         [](auto& o) {
             EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Window);
             EXPECT_EQ(o.getVideoSourceName(), "MyWin");
             EXPECT_TRUE(o.hasVideoSourceName());
         }},
        {{"--video-source-name", "MyWin", "--video-source-type", "WINDOW"},
         [](auto& o) {
             EXPECT_EQ(o.getVideoSourceName(), "MyWin");  // a name keeps its case in either form
             EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Window);
         }},
        {{"--video-source-type=ndi", "--video-source-id=HOST (Cam 1)"},
         [](auto& o) { EXPECT_EQ(o.getVideoSourceId(), "HOST (Cam 1)"); }},
        {{"--video-source-type=input", "--video-source-id", "Cam-UID-A"},
         [](auto& o) {
             EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Input);
             EXPECT_EQ(o.getVideoSourceId(), "Cam-UID-A");
         }},
        {{"--video-source-type=test"}, [](auto& o) { EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Test); }},
        {{"--video-source-type=blackmagic"},
         [](auto& o) { EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::BlackMagic); }},
        {{"--video-source-id=2"}, [](auto& o) { EXPECT_EQ(o.getVideoSourceId(), "2"); }},
        {{"--capture-cursor"}, [](auto& o) { EXPECT_TRUE(o.isCaptureCursor()); }},
        {{"--capture-cursor=false"}, [](auto& o) { EXPECT_FALSE(o.isCaptureCursor()); }},
        {{"--capture-click=1"}, [](auto& o) { EXPECT_TRUE(o.isCaptureClick()); }},
        {{"--capture-click=TRUE"}, [](auto& o) { EXPECT_TRUE(o.isCaptureClick()); }},
        {{"--audio-source-type=test"}, [](auto& o) { EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::Test); }},
        {{"--audio-source-type=blackmagic"},
         [](auto& o) { EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::BlackMagic); }},
        {{"--audio-source-type=window", "--audio-source-name=Player App"},
         [](auto& o) {
             EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::Window);
             EXPECT_EQ(o.getAudioSourceName(), "Player App");
             EXPECT_TRUE(o.hasAudioSourceName());
             EXPECT_TRUE(o.hasAudio());
         }},
        {{"--audio-source-type=ndi", "--audio-source-id", "HOST (Mic)"},
         [](auto& o) {
             EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::Ndi);
             EXPECT_EQ(o.getAudioSourceId(), "HOST (Mic)");
         }},
        {{"--audio-source-type=file", "--audio-source-file-path=/Music/Take 1.WAV", "--audio-source-file-format=wav"},
         [](auto& o) {
             EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::File);
             EXPECT_EQ(o.getAudioSourceFilePath(), "/Music/Take 1.WAV");
             EXPECT_EQ(o.getAudioFileFormat(), AUDIO_INPUT_WAV);
         }},
        {{"--audio-source-file-path", "/Music/A.wav", "--audio-source-file-format", "MP4"},
         [](auto& o) {
             EXPECT_EQ(o.getAudioSourceFilePath(), "/Music/A.wav");
             EXPECT_EQ(o.getAudioFileFormat(), AUDIO_INPUT_MP4);  // a value that is not a name is still lower-cased
         }},
        {{"--exclude-app-audio=Zoom"}, [](auto& o) { EXPECT_EQ(o.getExcludeAppAudio(), "Zoom"); }},
        {{"--exclude-app-audio", "Player"}, [](auto& o) { EXPECT_EQ(o.getExcludeAppAudio(), "Player"); }},
        {{"--video-encoding-processing-unit=GPU"},
         [](auto& o) { EXPECT_EQ(o.getVideoEncodingProcessingUnit(), PROCESSING_UNIT_GPU); }},
        {{"--video-encoding-processing-unit", "cpu"},
         [](auto& o) { EXPECT_EQ(o.getVideoEncodingProcessingUnit(), PROCESSING_UNIT_CPU); }},
        {{"--h264-encoder=OpenH264"}, [](auto& o) { EXPECT_EQ(o.getH264Encoder(), H264_ENCODER_OPENH264); }},
        {{"--h264-encoder=videotoolbox"}, [](auto& o) { EXPECT_EQ(o.getH264Encoder(), H264_ENCODER_VIDEOTOOLBOX); }},
        {{"--h265-encoder=auto"}, [](auto& o) { EXPECT_EQ(o.getH265Encoder(), H265_ENCODER_AUTO); }},
        {{"--video-codec", "H265"}, [](auto& o) { EXPECT_EQ(o.getVideoCodec(), eVideoCodec::H265); }},
        {{"--bitrate=8000"}, [](auto& o) { EXPECT_EQ(o.getBitrateKbps(), 8000); }},
        {{"--bitrate", "2500"}, [](auto& o) { EXPECT_EQ(o.getBitrateKbps(), 2500); }},
        {{"--framerate=30000/1001"},
         [](auto& o) {
             int n = 0, d = 0;
             EXPECT_TRUE(o.getFramerate(n, d));
             EXPECT_EQ(n, 30000);
             EXPECT_EQ(d, 1001);
         }},
        {{"--framerate=60"},
         [](auto& o) {
             int n = 0, d = 0;
             EXPECT_TRUE(o.getFramerate(n, d));
             EXPECT_EQ(n, 60);
             EXPECT_EQ(d, 1);
         }},
        {{"--framerate=30fps"},
         [](auto& o) {
             // Text after the number is ignored, so "30fps" gives 30.
             int n = 0, d = 0;
             EXPECT_TRUE(o.getFramerate(n, d));
             EXPECT_EQ(n, 30);
         }},
        {{"--framerate=29.97"},
         [](auto& o) {
             // The decimal part is dropped, so "29.97" reads as 29/1 rather than a fraction.
             int n = 0, d = 0;
             EXPECT_TRUE(o.getFramerate(n, d));
             EXPECT_EQ(n, 29);
             EXPECT_EQ(d, 1);
         }},
        {{"--width=1920px", "--height=1080"},
         [](auto& o) {
             // parseIntegerOrAuto takes the leading integer, so "1920px" gives 1920.
             EXPECT_EQ(o.getWidth(), 1920);
             EXPECT_EQ(o.getHeight(), 1080);
         }},
        {{"--width=", "--height=AUTO"},
         [](auto& o) {
             // An empty value and "AUTO" both read as 0; "AUTO" only matches "auto" once it has
             // been lower-cased during the parse.
             EXPECT_EQ(o.getWidth(), 0);
             EXPECT_EQ(o.getHeight(), 0);
         }},
        {{"--vertical-flip"}, [](auto& o) { EXPECT_TRUE(o.isVerticalFlip()); }},
        {{"--audio-bitrate=96000", "--audio-bitrate-aac=128000"},
         [](auto& o) {
             EXPECT_EQ(o.getAudioBitrate(), 96000);
             EXPECT_EQ(o.getAudioBitrateAac(), 128000);
         }},
        {{"--audio-codec=AAC"}, [](auto& o) { EXPECT_EQ(o.getAudioCodec(), eAudioCodec::Aac); }},
        {{"--audio-num-channels=0"}, [](auto& o) { EXPECT_EQ(o.getAudioNumChannels(), 0); }},
        {{"--audio-num-channels=8"}, [](auto& o) { EXPECT_EQ(o.getAudioNumChannels(), 8); }},
        {{"--streaming-protocol=snapshot", "--snapshot-path=/Tmp/Shot.JPG"},
         [](auto& o) {
             EXPECT_EQ(o.getStreamingProtocol(), eStreamingProtocol::Snapshot);
             EXPECT_TRUE(o.isSnapshotStreaming());
             EXPECT_EQ(o.getSnapshotPath(), "/Tmp/Shot.JPG");
         }},
        {{"--streaming-protocol=snapshot", "--snapshot-path", "/Tmp/Shot.JPG"},
         [](auto& o) { EXPECT_EQ(o.getSnapshotPath(), "/Tmp/Shot.JPG"); }},
        {{"--streaming-protocol=play"}, [](auto& o) { EXPECT_EQ(o.getStreamingProtocol(), eStreamingProtocol::Play); }},
        {{"--protocol=UDP"}, [](auto& o) { EXPECT_EQ(o.getProtocol(), "udp"); }},
        {{"--audio-bandwidth=wideband"}, [](auto& o) { EXPECT_EQ(o.getAudioBandwidth(), "wideband"); }},
        {{"--audio-bandwidth=auto"}, [](auto& o) { EXPECT_EQ(o.getAudioBandwidth(), "auto"); }},
        {{"--audio-bitrate-type=cbr"}, [](auto& o) { EXPECT_EQ(o.getAudioBitrateType(), "cbr"); }},
        {{"--audio-type=restricted-lowdelay"}, [](auto& o) { EXPECT_EQ(o.getAudioType(), "restricted-lowdelay"); }},
        {{"--audio-frame-size=60"}, [](auto& o) { EXPECT_EQ(o.getAudioFrameSize(), 60); }},
        {{"--audio-frame-size=5"}, [](auto& o) { EXPECT_EQ(o.getAudioFrameSize(), 5); }},
        {{"--max-width=1280", "--max-height", "720"},
         [](auto& o) {
             EXPECT_EQ(o.getMaxWidth(), 1280);
             EXPECT_EQ(o.getMaxHeight(), 720);
         }},
        {{"--num-threads-video-encoding=8", "--num-slices-h264-encoding=0"},
         [](auto& o) {
             EXPECT_EQ(o.getNumThreadsVideoEncoding(), 8);
             EXPECT_EQ(o.getNumSlicesH264Encoding(), 0);
         }},
        {{"--stats-print-format=JSON"}, [](auto& o) { EXPECT_TRUE(o.isStatsJsonFormat()); }},
        {{"--list-source-devices-print-format=Plain"},
         [](auto& o) { EXPECT_EQ(o.getListSourceDevicesPrintFormat(), "plain"); }},
        {{"--performance-test-cfg-file=/Cfg/Perf.txt"},
         [](auto& o) { EXPECT_EQ(o.getPerformanceTestCfgFile(), "/Cfg/Perf.txt"); }},
        {{"--performance-test-cfg-file", "/Cfg/Perf.txt"},
         [](auto& o) { EXPECT_EQ(o.getPerformanceTestCfgFile(), "/Cfg/Perf.txt"); }},
        {{"--performance-test-out-file=auto"}, [](auto& o) { EXPECT_EQ(o.getPerformanceTestOutFile(), "auto"); }},
        {{"--performance-test-out-file=Results.TXT"},
         [](auto& o) { EXPECT_EQ(o.getPerformanceTestOutFile(), "Results.TXT"); }},
        {{"--performance-test-out-file=empty"}, [](auto& o) { EXPECT_EQ(o.getPerformanceTestOutFile(), ""); }},
        {{"--video-capture-hdr=true"}, [](auto& o) { EXPECT_TRUE(o.isVideoCaptureHdr()); }},
        {{"--video-pixel-format=422-10"}, [](auto& o) { EXPECT_EQ(o.getVideoPixelFormat(), "422-10"); }},
        {{"--skip-encoding"}, [](auto& o) { EXPECT_TRUE(o.isSkipEncoding()); }},
        {{"--duration=30"}, [](auto& o) { EXPECT_EQ(o.getDuration(), 30); }},
        {{"--web-api-address=localhost", "--web-api-port=8080", "--web-api-port-range-size=3"},
         [](auto& o) {
             EXPECT_EQ(o.getWebApiAddress(), "127.0.0.1");
             EXPECT_EQ(o.getWebApiPort(), 8080);
         }},
        {{"--video-source-module=window"},
         [](auto& o) { EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Window); }},
        {{"--video-source-module=window", "--video-source-type=ndi"},
         [](auto& o) { EXPECT_EQ(o.getVideoSourceType(), eVideoSourceType::Ndi); }},
        {{"--audio-source-module=test"}, [](auto& o) { EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::Test); }},
        {{"--audio-source-module=test", "--audio-source-type=ndi"},
         [](auto& o) { EXPECT_EQ(o.getAudioSourceType(), eAudioSourceType::Ndi); }},
    };
    // A fresh record per case keeps values from one case out of the next.
    for (const auto& c : cases) {
        cAppOptions o;
        auto args = c.args;
        std::string shown;
        // shown is built from the case's own words before the fake protocol is appended, so the
        // trace shows the case as written.
        for (const auto& a : c.args) shown += a + " ";
        // Cases that name no protocol get the fake one, so they pass without a URL; cases that set
        // a protocol keep theirs.
        if (shown.find("--streaming-protocol") == std::string::npos) args.push_back("--streaming-protocol=fake");
        SCOPED_TRACE(shown);
        ASSERT_EQ(parseArgv(o, args), 0) << logText();
        c.check(o);
    }
}

TEST_F(AppOptionsTest, UrlFormsAndProtocols) {
    // Each case gives the arguments, the URL expected back and the protocol that results.
    struct Case {
        std::vector<std::string> args;
        std::string url;
        eStreamingProtocol protocol;
    };
    // A URL may come positionally, as --url=value or as --url value.
    const std::vector<Case> cases = {
        {{"rtmp://Host/Live/Stream1"}, "rtmp://Host/Live/Stream1", eStreamingProtocol::Rtmp},
        {{"--url=rtsp://h:8554/Cam"}, "rtsp://h:8554/Cam", eStreamingProtocol::Rtsp},
        {{"--url", "srt://h:9000?streamid=Pub/Key"}, "srt://h:9000?streamid=Pub/Key", eStreamingProtocol::Srt},
        {{"RTMPE://Host/app"}, "RTMPE://Host/app", eStreamingProtocol::Rtmp},  // schemes ignore case
        {{"--streaming-protocol=rtsp", "rtmp://h/a"}, "rtmp://h/a", eStreamingProtocol::Rtsp},
        {{"fake://x"}, "fake://x", eStreamingProtocol::Fake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        cAppOptions o;
        ASSERT_EQ(parseArgv(o, c.args), 0) << logText();
        EXPECT_EQ(o.getUrl(), c.url);
        EXPECT_TRUE(o.hasUrl());
        EXPECT_EQ(o.getStreamingProtocol(), c.protocol);
    }
}

// Each refusal: its status, the diagnostic it writes and the mode it leaves.
TEST_F(AppOptionsTest, Refusals) {
    // status is the parse result, 10 for argument errors and 101 for a missing or unusable URL.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the end of the diagnostic line
        // Refusals found after the argument library has accepted the words leave the mode at
        // Pipeline. Rejections by the library itself set ArgumentError.
        eAppMode mode = eAppMode::Pipeline;
    };
    // Every diagnostic from the checks starts with this prefix, so cases with no message only
    // require the prefix to appear.
    const std::string E = "Error parsing application arguments: ";
    const std::string url = "rtmp://h/app";
    // Laid out by hand: one case a row.
    // clang-format off
    const std::vector<Case> cases = {
        // Rejected by the library.
        {{"--bogus", url}, 10, "", eAppMode::ArgumentError},
        {{"--bitrate=abc", url}, 10, "", eAppMode::ArgumentError},
        {{"--web-api-port=70000", url}, 10, "", eAppMode::ArgumentError},
        {{"--capture-cursor=yes", url}, 10, "", eAppMode::ArgumentError},
        {{url, "--url"}, 10, "", eAppMode::ArgumentError},
        {{"-x", url}, 10, "", eAppMode::ArgumentError},
        // Extra arguments.
        {{url, "rtmp://other/app"}, 10, "Unknown option: rtmp://other/app"},
        {{"--url=a", "b"}, 10, "Unknown option: b"},
        // URL.
        {{}, 101, "Impossible to create a pipeline. The mandatory URL is missing"},
        {{"--streaming-protocol=rtmp"}, 101, "Impossible to create a pipeline. The mandatory URL is missing"},
        {{"--streaming-protocol=foo", url}, 101,
         "Impossible to create a pipeline: The URL " + url + " is invalid or unsupported"},
        {{"file:///tmp/x.mp4"}, 101,
         "Impossible to create a pipeline: The URL file:///tmp/x.mp4 is invalid or unsupported"},
        {{"rtmps://h/app"}, 101, "Impossible to create a pipeline: The URL rtmps://h/app is invalid or unsupported"},
        {{"http://h/app"}, 101, "Impossible to create a pipeline: The URL http://h/app is invalid or unsupported"},
        {{"rtmp://h/a b"}, 101, "Impossible to create a pipeline: The URL rtmp://h/a b is invalid or unsupported"},
        {{"rtmp://h/a\"b"}, 101, "Impossible to create a pipeline: The URL rtmp://h/a\"b is invalid or unsupported"},
        {{"rtmp://h/a\tb"}, 101, "Impossible to create a pipeline: The URL rtmp://h/a\tb is invalid or unsupported"},
        // Checks, in the order validate runs them.
        {{"--video-encoding-processing-unit=xpu", url}, 10,
         E + "the processing unit [xpu] is unknown or not supported. Supported values are: auto, gpu, cpu."},
        {{"--h264-encoder=x264", "--video-codec=vp8", url}, 10,
         E + "the H.264 video encoder [x264] is unknown or not supported."},
        {{"--h265-encoder=x265", url}, 10, E + "The H.265 video encoder [x265] is unknown or not supported."},
        {{"--stats-print-format=XML", url}, 10,
         E + "[xml] is an invalid statistics output format. Accepted formats are plain and json."},
        {{"--width=abc", url}, 10, E + "Invalid value for video width: 'abc'. Must be an integer or 'auto'."},
        {{"--height=x1", url}, 10, E + "Invalid value for video height: 'x1'. Must be an integer or 'auto'."},
        {{"--max-width=big", url}, 10, E + "Invalid value for max video width: 'big'. Must be an integer or 'auto'."},
        {{"--max-height=99999999999", url}, 10,
         E + "Invalid value for max video height: '99999999999'. Must be an integer or 'auto'."},
        {{"--video-codec=vp8", "srt://h:1?streamid=a"}, 10,
         E + "The video codec [vp8] is unknown. Supported values are: h264, h265."},
        {{"--video-source-module=default", url}, 10,
         E + "Invalid video source type: 'default'. Supported values are: monitor, window, ndi, blackmagic, test, input."},
        {{"--audio-source-type=mic", url}, 10,
         E + "Invalid audio source type: 'mic'. Supported values are: default, blackmagic, test, window, ndi, file."},
        {{"--audio-source-file-format=WAV", url}, 10,
         E + "Invalid audio file format: 'WAV'. Supported values are: auto, wav, mp4."},
        {{"--audio-codec=mp3", url}, 10, E + "Invalid audio codec: 'mp3'. Supported values are: opus, aac."},
        {{"--audio-num-channels=9", url}, 10, E + "Invalid number of audio channels: 9. Must be between 0 and 8."},
        {{"--audio-num-channels=-1", url}, 10, E + "Invalid number of audio channels: -1. Must be between 0 and 8."},
        {{"--video-pixel-format=420-8", url}, 10, E + "Invalid video-pixel-format: 420-8"},
        {{"--protocol=sctp", url}, 10, E + "Invalid value for protocol: 'sctp'. Must be 'tcp' or 'udp'."},
        {{"--list-source-devices-print-format=XML", url}, 10,
         E + "Invalid device listing format: 'xml'. Must be 'plain' or 'json'."},
        {{"--audio-type=music", url}, 10,
         E + "Invalid audio-type: 'music'. Supported values are: 'generic', 'voice', 'restricted-lowdelay'."},
        {{"--audio-bandwidth=ultra", url}, 10, E + "Invalid audio-bandwidth: 'ultra'."},
        {{"--audio-bitrate-type=abr", url}, 10,
         E + "Invalid audio-bitrate-type: 'abr'. Supported values are: 'cbr', 'vbr', 'constrained-vbr'."},
        {{"--audio-frame-size=30", url}, 10, E + "Invalid audio frame size: '30'."},
        // Values the pipeline could not use.
        {{"--width=-5", url}, 10, E + "Invalid value for video width: '-5'. Must not be negative."},
        {{"--max-height=-1", url}, 10, E + "Invalid value for max video height: '-1'. Must not be negative."},
        {{"--bitrate=-5000", url}, 10, E + "Invalid video bitrate: -5000. Must not be negative."},
        {{"--audio-bitrate=-1", url}, 10, E + "Invalid audio bitrate: -1. Must not be negative."},
        {{"--audio-bitrate-aac=-64000", url}, 10, E + "Invalid AAC audio bitrate: -64000. Must not be negative."},
        {{"--video-source-id=abc", url}, 10, E + "Invalid video source id: 'abc'. Must be an integer."},
        {{"--video-source-id=4294967295", url}, 10, E + "Invalid video source id: '4294967295'. Must be an integer."},
        {{"--video-source-type=window", "--video-source-id=main", url}, 10,
         E + "Invalid video source id: 'main'. Must be an integer."},
        {{"--video-source-name=a\tb", url}, 10,
         E + "Invalid value for --video-source-name: control characters are not allowed."},
        {{"--snapshot-path=/tmp/a.jpg\n", url}, 10,
         E + "Invalid value for --snapshot-path: control characters are not allowed."},
        // Web API mode checks.
        {{"--web-api-mode", "--web-api-port=0"}, 10, E + "Invalid Web API port: 0. Must be between 1 and 65535."},
        {{"--web-api-mode", "--web-api-address=1.2.3"}, 10, E + "Invalid Web API IP address: 1.2.3"},
        {{"--web-api-mode", "--web-api-port-range-size=0"}, 10,
         E + "Invalid Web API port range size: 0. Must be 1 or greater."},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Joins the case's words into one trace label.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // log_ is cleared per case, since logged scans every collected line and an earlier case's
        // message would otherwise match.
        log_.clear();
        cAppOptions o;
        // A fresh record per case, so a mode set by one refusal cannot carry into the next.
        EXPECT_EQ(parseArgv(o, c.args), c.status);
        EXPECT_EQ(o.getMode(), c.mode);
        // An empty message only requires the prefix somewhere in the log.
        if (c.message.empty()) {
            EXPECT_TRUE(logText().find(E) != std::string::npos) << logText();
        } else {
            EXPECT_TRUE(logged(c.message)) << logText();
        }
    }
}

TEST_F(AppOptionsTest, IdsThatNeedNoNumberAreKept) {
    // Each entry must parse with status 0 even though the id is not a plain int.
    const std::vector<std::vector<std::string>> accepted = {
        {"--video-source-type=window", "--video-source-name=Notes", "--video-source-id=x"},
        {"--video-source-type=ndi", "--video-source-id=HOST (Cam)"},
        {"--video-source-type=window", "--video-source-id=4294967296"},  // window ids are 64-bit
        {"--video-source-id=-1"},
        {"--video-source-id=69733378"},
    };
    // args is taken by value, so the fake protocol can be appended without changing the table.
    for (auto args : accepted) {
        SCOPED_TRACE(args.front());
        args.push_back("--streaming-protocol=fake");
        cAppOptions o;
        EXPECT_EQ(parseArgv(o, args), 0) << logText();
    }
}

TEST_F(AppOptionsTest, CommandPrecedence) {
    // Each case is a whole argument string with the status and mode it must produce.
    struct Case {
        std::string args;
        int status;
        eAppMode mode;
    };
    // Each two-command row shows which command wins: --version over --list-windows, --list-windows
    // over --web-api-mode, and --list-ndi-sources over --performance-test.
    const std::vector<Case> cases = {
        {"--version --list-windows", 0, eAppMode::Version},
        {"--list-windows --web-api-mode", 0, eAppMode::ListWindows},
        {"--performance-test --list-ndi-sources", 0, eAppMode::ListNdiSources},
        {"--list-source-devices", 0, eAppMode::ListSourceDevices},
        {"--ndi-supported", 0, eAppMode::NdiCheck},
        {"--web-api-mode", 0, eAppMode::WebApi},
        {"--web-api-mode --web-api-address=LOCALHOST", 0, eAppMode::WebApi},
        {"--performance-test rtmp://host/app", 0, eAppMode::PerformanceTest},
        {"--version extra1 extra2 --width=abc", 0, eAppMode::Version},  // commands skip every later check
        {"--list-source-devices --list-source-devices-print-format=XML", 0, eAppMode::ListSourceDevices},
        {"--help --bogus", 10, eAppMode::ArgumentError},
    };
    // Each case gets a fresh record and its own stdout capture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        cAppOptions o;
        testing::internal::CaptureStdout();
        // Only the mode is stored; nothing runs during the parse.
        EXPECT_EQ(o.parseFromString(c.args, false), c.status);
        // No row prints anything during the parse. In the last row --help prints nothing either,
        // because the unknown option is rejected first with status 10.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(o.getMode(), c.mode);
    }
}

TEST_F(AppOptionsTest, HelpIsPrintedWithoutChecks) {
    // --help returns 0 and sets the Help mode without running the later checks, so --width=abc
    // goes unnoticed.
    cAppOptions o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(o.parseFromString("--help --width=abc", false), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.getMode(), eAppMode::Help);
    EXPECT_NE(out.find("mirelvideoengine"), std::string::npos);  // the program name is lower-cased too
    EXPECT_NE(out.find("Capture and streaming application"), std::string::npos);
    EXPECT_NE(out.find("[<RTSP|RTMP|SRT>-URL]"), std::string::npos);
    // Groups in their help order; the positional URL is not listed.
    const auto commands = out.find(" Commands options:");
    const auto source = out.find(" source options:");
    const auto webApi = out.find(" Web API options:");
    const auto performance = out.find(" performance options:");
    ASSERT_NE(commands, std::string::npos) << out;
    EXPECT_LT(commands, source);
    EXPECT_LT(source, webApi);
    EXPECT_LT(webApi, performance);
    // The URL is taken positionally, so --url does not appear in the help text.
    EXPECT_EQ(out.find("--url"), std::string::npos);
    // The help text explains the "empty" value of the performance output file.
    EXPECT_NE(out.find("  'empty' - print results to console"), std::string::npos);

    // The short form -h prints the same help, found here by one of its command options.
    cAppOptions shortForm;
    testing::internal::CaptureStdout();
    EXPECT_EQ(shortForm.parseFromString("-h", false), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("--list-windows"), std::string::npos);
    EXPECT_EQ(shortForm.getMode(), eAppMode::Help);
}

TEST_F(AppOptionsTest, CaseOfArguments) {
    // Option names are matched regardless of case ("--Protocol", "--VIDEO-CODEC"). Protocol and
    // codec values are lower-cased, while ids, app names and URLs keep their case.
    cAppOptions o;
    ASSERT_EQ(parseArgv(o, {"--Protocol=UDP", "--VIDEO-CODEC=H265", "--audio-source-id=AUTO",
                            "--exclude-app-audio=Zoom", "rtsp://Host/Live/Stream1"}),
              0)
        << logText();
    // The command line is recorded with the arguments' original case.
    EXPECT_EQ(o.getCommandLine(),
              "--Protocol=UDP --VIDEO-CODEC=H265 --audio-source-id=AUTO --exclude-app-audio=Zoom "
              "rtsp://Host/Live/Stream1 ");
    EXPECT_EQ(o.getProtocol(), "udp");
    EXPECT_EQ(o.getVideoCodec(), eVideoCodec::H265);
    EXPECT_EQ(o.getAudioSourceId(), "AUTO");
    EXPECT_TRUE(o.hasAudio());  // "AUTO" is an explicit id
    EXPECT_EQ(o.getExcludeAppAudio(), "Zoom");
    EXPECT_EQ(o.getUrl(), "rtsp://Host/Live/Stream1");

    // The caller's arguments are lower-cased in place.
    std::vector<std::string> args = {"StravikVideoEngine", "--VERSION"};
    std::vector<char*> argv = {args[0].data(), args[1].data()};
    cAppOptions p;
    EXPECT_EQ(p.parse(2, argv.data(), false), 0);
    // Both the option and the program name in the caller's buffers are now lower case.
    EXPECT_STREQ(argv[1], "--version");
    EXPECT_STREQ(argv[0], "stravikvideoengine");
}

// A flag takes no separate value: the word after it is the next argument, here the URL.
TEST_F(AppOptionsTest, FlagDoesNotTakeTheNextArgument) {
    cAppOptions o;
    // "false" becomes the positional URL, which is unusable, so the status is 101 although the
    // flag itself was set.
    EXPECT_EQ(parseArgv(o, {"--capture-cursor", "false"}), 101);
    EXPECT_TRUE(o.isCaptureCursor());
    EXPECT_EQ(o.getUrl(), "false");
    EXPECT_TRUE(logged("Impossible to create a pipeline: The URL false is invalid or unsupported")) << logText();
}

TEST_F(AppOptionsTest, RtmpForcesAacAndH264) {
    // An RTMP URL replaces Opus with AAC and H.265 with H.264, and logs a warning for each change.
    cAppOptions o;
    ASSERT_EQ(o.parseFromString("rtmp://host/app --video-codec=h265", false), 0) << logText();
    EXPECT_EQ(o.getAudioCodec(), eAudioCodec::Aac);
    EXPECT_EQ(o.getVideoCodec(), eVideoCodec::H264);
    EXPECT_TRUE(logged("Opus audio codec is not supported by RTMP. Audio codec forced to AAC."));
    EXPECT_TRUE(logged("The H.265 video codec is not supported by RTMP. Video codec forced to H.264."));

    // An SRT URL keeps the requested H.265 and the default Opus.
    cAppOptions srt;
    ASSERT_EQ(srt.parseFromString("srt://h:1?streamid=a --video-codec=h265", false), 0) << logText();
    EXPECT_EQ(srt.getAudioCodec(), eAudioCodec::Opus);
    EXPECT_EQ(srt.getVideoCodec(), eVideoCodec::H265);
}

TEST_F(AppOptionsTest, DeprecatedModulesAreReported) {
    // The video source gets both the module and the type option; the audio source gets only the
    // module.
    cAppOptions o;
    ASSERT_EQ(o.parseFromString("--video-source-module=window --video-source-type=ndi --audio-source-module=test "
                                "--streaming-protocol=fake",
                                false),
              0);
    EXPECT_TRUE(logged("The --video-source-module parameter is deprecated. Please use --video-source-type instead."));
    EXPECT_TRUE(
        logged("Both --video-source-module and --video-source-type are set. Using value from --video-source-type."));
    EXPECT_TRUE(logged("The --audio-source-module parameter is deprecated. Please use --audio-source-type instead."));
    // Without an audio type option there is no conflict to report, only the deprecation.
    EXPECT_FALSE(
        logged("Both --audio-source-module and --audio-source-type are set. Using value from --audio-source-type."));
}

TEST_F(AppOptionsTest, SplitArguments) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Only the space character separates tokens, and runs of spaces give no empty tokens. Quotes
    // stay inside the token. An opened quote is closed by either quote character or by the end of
    // the text, and backslashes have no special meaning.
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"a  b   c", {"a", "b", "c"}},
        {" --video-source-name=\"My Window\" x", {"--video-source-name=\"My Window\"", "x"}},
        {"--video-source-name='My Window\" x", {"--video-source-name='My Window\"", "x"}},  // either quote closes
        {"\"a b\" c", {"\"a b\"", "c"}},
        {"a\\ b", {"a\\", "b"}},  // no escapes
        {"\"open to the end", {"\"open to the end"}},
        {"\"\"", {"\"\""}},
        {"a\tb\nc", {"a\tb\nc"}},  // only the space separates
        {"x'y z'w v", {"x'y z'w", "v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cAppOptions::splitArguments(c.text), c.tokens);
    }
}

TEST_F(AppOptionsTest, QuotedNamesInArgumentStrings) {
    // Double quotes around a name value are removed after splitting.
    cAppOptions d;
    ASSERT_EQ(d.parseFromString(
                  "--video-source-type=window --video-source-name=\"My Window\" --streaming-protocol=fake", false),
              0)
        << logText();
    EXPECT_EQ(d.getVideoSourceName(), "My Window");
    EXPECT_TRUE(d.hasVideoSourceName());

    cAppOptions s;
    ASSERT_EQ(s.parseFromString("--audio-source-name='Player App' --streaming-protocol=fake", false), 0);
    // Single quotes group words during splitting but stripQuotes leaves them in place, so they
    // remain part of the name.
    EXPECT_EQ(s.getAudioSourceName(), "'Player App'");  // single quotes stay

    // stripQuotes needs a matching quote at both ends and at least two characters.
    EXPECT_EQ(cAppOptions::stripQuotes("\""), "\"");
    EXPECT_EQ(cAppOptions::stripQuotes("\"\""), "");
    EXPECT_EQ(cAppOptions::stripQuotes("\"a"), "\"a");
}

TEST_F(AppOptionsTest, EmptyArgumentStringNeedsAUrl) {
    cAppOptions o;
    // Status 101: with nothing given, the mandatory URL is missing.
    EXPECT_EQ(o.parseFromString("", false), 101);
    EXPECT_EQ(o.parseFromString("srt://h:1?streamid=a", false), 0);
    // The URL has no default, so it stays from the previous parse and the empty string now
    // succeeds.
    EXPECT_EQ(o.parseFromString("", false), 0);  // the URL has no default and survives
}

TEST_F(AppOptionsTest, PipelineStringsRefuseCommands) {
    // Each command, in either case, is refused inside a pipeline string.
    for (const std::string command : {"--help", "-h", "--version", "--list-ndi-sources", "--list-source-devices",
                                      "--list-windows", "--ndi-supported", "--web-api-mode", "--VERSION"}) {
        SCOPED_TRACE(command);
        log_.clear();
        cAppOptions o;
        testing::internal::CaptureStdout();
        // Status 10, with nothing printed and the mode left at Pipeline. The log check tells this
        // refusal apart from the width error, which would also return 10.
        EXPECT_EQ(o.parsePipelineString(command + " --width=abc --streaming-protocol=fake"), 10);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(o.getMode(), eAppMode::Pipeline);
        EXPECT_NE(logText().find("is not allowed in pipeline arguments."), std::string::npos) << logText();
    }
    // Without a command, a pipeline string is parsed normally.
    cAppOptions ok;
    EXPECT_EQ(ok.parsePipelineString("--video-source-type=test --streaming-protocol=fake"), 0) << logText();
    // The ordinary checks still apply, so a bad width gives 10.
    cAppOptions bad;
    EXPECT_EQ(bad.parsePipelineString("--width=abc --streaming-protocol=fake"), 10);
}

TEST_F(AppOptionsTest, SecondParseRewritesDefaultsOnly) {
    cAppOptions o;
    // The first parse passes true, the second false, on the same record.
    EXPECT_EQ(o.parseFromString("--bitrate=8000 --video-pixel-format=422 --skip-encoding", true), 0);
    EXPECT_EQ(o.getBitrateKbps(), 8000);
    EXPECT_EQ(o.parseFromString("--streaming-protocol=fake", false), 0);
    // The second parse resets options that have a default, such as the bitrate back to 5000.
    // Options without a default, such as the pixel format and skip-encoding, keep the first
    // parse's values.
    EXPECT_EQ(o.getBitrateKbps(), 5000);
    EXPECT_EQ(o.getVideoPixelFormat(), "422");
    EXPECT_TRUE(o.isSkipEncoding());
    EXPECT_EQ(o.getH265Encoder(), H265_ENCODER_VIDEOTOOLBOX);

    cAppOptions web;
    EXPECT_EQ(web.parseFromString("--web-api-mode", true), 0);
    EXPECT_EQ(web.getMode(), eAppMode::WebApi);
    // Once the first pass has stored Web API mode, the second pass returns 0 even with a bad
    // width, and the mode stays WebApi.
    EXPECT_EQ(web.parseFromString("rtmp://host/app --width=abc", false), 0);  // a stored mode skips the checks
    EXPECT_EQ(web.getMode(), eAppMode::WebApi);
}

TEST_F(AppOptionsTest, AudioPresence) {
    struct Case {
        std::string args;
        bool audio;
    };
    // An id of -1 turns audio off only for the default and window types. Test, ndi, file and
    // blackmagic sources still have audio, as do a file path or an app name. An empty string keeps
    // the "auto" id, which has audio.
    const std::vector<Case> cases = {
        {"--audio-source-id=-1 --audio-source-type=test", true},
        {"--audio-source-id=-1 --audio-source-type=ndi", true},
        {"--audio-source-id=-1 --audio-source-type=file", true},
        {"--audio-source-id=-1 --audio-source-type=blackmagic", true},
        {"--audio-source-id=-1", false},
        {"--audio-source-id=-1 --audio-source-type=window", false},
        {"--audio-source-id=-1 --audio-source-file-path=/a.wav", true},
        {"--audio-source-id=5", true},
        {"--audio-source-name=Player", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        cAppOptions o;
        ASSERT_EQ(o.parseFromString(c.args + " --streaming-protocol=fake", false), 0) << logText();
        EXPECT_EQ(o.hasAudio(), c.audio);
    }
}

TEST_F(AppOptionsTest, OlderSystemsCaptureTheLoopbackDeviceById) {
    // With an older system release, the default "auto" audio id is replaced by the numeric id of a
    // loopback device found by name.
    sim::update([](sim::Model& m) { m.darwinRelease = "21.6.0"; });
    // The device's id in the simulated model is the value the parse must store.
    const auto* device = sim::current()->findAudioDeviceByName("StravikAudio");
    ASSERT_NE(device, nullptr);
    const std::string loopbackId = std::to_string(device->id);
    cAppOptions o;
    ASSERT_EQ(o.parseFromString("--streaming-protocol=fake", false), 0);
    EXPECT_EQ(o.getAudioSourceId(), loopbackId);
    EXPECT_TRUE(o.hasAudio());

    // Only the third name present.
    sim::update([](sim::Model& m) {
        // Renames the first device so only the alternative name can be found; the resolved id
        // stays the same.
        for (auto& d : m.audioDevices)
            if (d.name == "StravikAudio") d.name = "Murmel 2ch";
    });
    cAppOptions murmel;
    ASSERT_EQ(murmel.parseFromString("--streaming-protocol=fake", false), 0);
    EXPECT_EQ(murmel.getAudioSourceId(), loopbackId);

    // None of the three: no audio, whatever the type.
    sim::update([](sim::Model& m) {
        // With no matching device left, the id becomes "-1" and audio is off, even for the test
        // source type.
        std::erase_if(m.audioDevices, [](const sim::AudioDevice& d) { return d.name == "Murmel 2ch"; });
    });
    cAppOptions none;
    ASSERT_EQ(none.parseFromString("--audio-source-type=test --streaming-protocol=fake", false), 0);
    EXPECT_EQ(none.getAudioSourceId(), "-1");
    EXPECT_FALSE(none.hasAudio());
}

TEST_F(AppOptionsTest, PerformanceTestSkipsTheAudioStep) {
    cAppOptions o;
    // In performance-test mode the audio step is skipped, so hasAudio is false even though the id
    // was never set to -1.
    ASSERT_EQ(o.parseFromString("--performance-test rtmp://host/app", false), 0);
    EXPECT_EQ(o.getMode(), eAppMode::PerformanceTest);
    EXPECT_FALSE(o.hasAudio());
}

TEST_F(AppOptionsTest, ALongArgumentIsNoProblem) {
    cAppOptions o;
    // A name of 1,048,576 characters is accepted and read back unchanged.
    const std::string name(1 << 20, 'W');
    EXPECT_EQ(o.parsePipelineString("--video-source-name=" + name + " --streaming-protocol=fake"), 0);
    EXPECT_EQ(o.getVideoSourceName(), name);
    cAppOptions p;
    // The same length as an option name is an unknown option and gives 10.
    EXPECT_EQ(p.parsePipelineString("--" + name), 10);
}

TEST_F(AppOptionsTest, BrokenArgumentVectors) {
    cAppOptions o;
    // argc 0 with a null argv is refused with 10.
    EXPECT_EQ(o.parse(0, nullptr, false), 10);
    char name[] = "x";
    char* argv[] = {name, nullptr, nullptr};
    // argc 2 with a null second entry is also refused with 10, not dereferenced as a word.
    EXPECT_EQ(o.parse(2, argv, false), 10);
}

TEST_F(AppOptionsTest, WebApiAddressPieces) {
    // Only the count of '.'-separated pieces matters, so "a.b.c.d" and "1..2.3" pass, and an empty
    // address counts no pieces.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.168.0.10", true}, {"a.b.c.d", true},    {"1..2.3", true}, {"1.2.3.4.", true},
        {"1.2.3", false},       {"1.2.3.4.5", false}, {"", false},
    };
    for (const auto& [address, ok] : cases) {
        SCOPED_TRACE(address);
        cAppOptions o;
        // --version makes the parse return 0 without checks, so the getter is exercised directly.
        ASSERT_EQ(o.parseFromString("--web-api-address=" + address + " --version", false), 0);
        // Refusals are checked for their exact message, then rethrown so EXPECT_THROW still sees
        // the exception type.
        if (ok)
            EXPECT_EQ(o.getWebApiAddress(), address);
        else
            EXPECT_THROW(
                {
                    try {
                        o.getWebApiAddress();
                    } catch (const std::runtime_error& e) {
                        EXPECT_EQ(std::string(e.what()), "Invalid Web API IP address: " + address);
                        throw;
                    }
                },
                std::runtime_error);
    }
}

TEST_F(AppOptionsTest, FramerateRefusals) {
    // Zero, negative, zero or missing parts, empty and non-numeric rates all give 10 and the
    // framerate diagnostic.
    for (const std::string rate : {"0", "-30", "60/0", "/1", "", "abc", "30/-1"}) {
        SCOPED_TRACE(rate);
        log_.clear();
        cAppOptions o;
        EXPECT_EQ(o.parseFromString("--framerate=" + rate + " --streaming-protocol=fake", false), 10);
        EXPECT_TRUE(logged("Error parsing application arguments: Invalid framerate: '" + rate +
                           "'. Must be 'auto', a positive integer (e.g., 30), or a fraction (e.g., 30000/1001)."))
            << logText();
    }
}

TEST_F(AppOptionsTest, StreamingProtocolFromUrl) {
    // With the protocol left at auto, it comes from the URL scheme. rtspt maps to Rtsp, while
    // rtmps, udp, tcp and no URL give Invalid.
    const std::vector<std::pair<std::string, eStreamingProtocol>> cases = {
        {"srt://h:1", eStreamingProtocol::Srt},     {"rtmps://h/a", eStreamingProtocol::Invalid},
        {"", eStreamingProtocol::Invalid},          {"rtspt://h/a", eStreamingProtocol::Rtsp},
        {"play://x", eStreamingProtocol::Play},     {"snapshot://x", eStreamingProtocol::Snapshot},
        {"udp://h:1", eStreamingProtocol::Invalid}, {"tcp://h:1", eStreamingProtocol::Invalid},
    };
    for (const auto& [url, protocol] : cases) {
        SCOPED_TRACE(url);
        cAppOptions o;
        // --version skips the URL checks, so unusable URLs still parse with 0.
        ASSERT_EQ(o.parseFromString((url.empty() ? "" : "--url=" + url) + " --version", false), 0);
        EXPECT_EQ(o.getStreamingProtocol(), protocol);
        EXPECT_FALSE(o.isSnapshotStreaming());
    }
}

class DefaultConfigTest : public AppOptionsTest {
protected:
    void SetUp() override {
        AppOptionsTest::SetUp();
        // The directory name includes the process id and the test name, so parallel runs and
        // separate tests do not share a file.
        dir_ = std::filesystem::temp_directory_path() /
               ("qel-defaults-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "default_config.txt").string();
    }
    void TearDown() override {
        // Removed before the base TearDown, which resets the log sink and the simulated platform.
        std::filesystem::remove_all(dir_);
        AppOptionsTest::TearDown();
    }
    // Binary mode writes "\r\n" unchanged, so the reader's handling of the carriage return is
    // tested.
    void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(DefaultConfigTest, MissingOrEmptyFileChangesNothing) {
    cAppOptions o;
    // A missing file changes nothing and does not throw.
    o.applyDefaultConfigFile(path_);
    // The first line is empty, so the --version on the second line is never read.
    write("\n--version\n");
    o.applyDefaultConfigFile(path_);
    EXPECT_EQ(o.getMode(), eAppMode::Pipeline);
    // With nothing applied, the command line alone decides the result.
    EXPECT_EQ(parseArgv(o, {"rtmp://host/app"}), 0);
}

TEST_F(DefaultConfigTest, FirstLineIsReadBeforeTheCommandLine) {
    // The carriage return is removed, or the option would not be recognised as --list-windows.
    write("--list-windows\r\n--version\n");  // Windows line end; only the first line counts
    cAppOptions o;
    o.applyDefaultConfigFile(path_);
    EXPECT_EQ(o.getMode(), eAppMode::ListWindows);
    // A command stored from the file stays when the command line brings none.
    EXPECT_EQ(parseArgv(o, {}), 0);
    EXPECT_EQ(o.getMode(), eAppMode::ListWindows);

    cAppOptions v;
    v.applyDefaultConfigFile(path_);
    // A command on the command line replaces the one from the file.
    EXPECT_EQ(parseArgv(v, {"--version"}), 0);
    EXPECT_EQ(v.getMode(), eAppMode::Version);
}

TEST_F(DefaultConfigTest, WebApiModeFromTheFileSkipsTheChecks) {
    write("--web-api-mode");
    cAppOptions o;
    o.applyDefaultConfigFile(path_);
    // Web API mode from the file makes the command-line parse skip its checks, so it returns 0 and
    // keeps WebApi.
    EXPECT_EQ(parseArgv(o, {"rtmp://host/app"}), 0);
    EXPECT_EQ(o.getMode(), eAppMode::WebApi);
}

TEST_F(DefaultConfigTest, ValuesWithoutDefaultSurvive) {
    write("--bitrate=8000 --video-pixel-format=422 --performance-test-cfg-file=/Cfg/Perf.txt");
    cAppOptions o;
    o.applyDefaultConfigFile(path_);
    ASSERT_EQ(parseArgv(o, {"srt://h:1?streamid=a"}), 0);
    // The bitrate has a default, so the command-line parse resets it to 5000. The pixel format and
    // performance configuration file have none and keep the file's values.
    EXPECT_EQ(o.getBitrateKbps(), 5000);
    EXPECT_EQ(o.getVideoPixelFormat(), "422");
    EXPECT_EQ(o.getPerformanceTestCfgFile(), "/Cfg/Perf.txt");
}

// A line that does not parse is ignored as a whole and reported, instead of leaving the error mode behind (which made
// every later run silently do nothing).
TEST_F(DefaultConfigTest, ARefusedLineIsIgnoredAndReported) {
    // One valid option and one unknown option on the same line: none of it may be applied.
    write("--video-pixel-format=422 --bogus\n");
    cAppOptions o;
    // The refusal is reported on standard error, with the file path and the parse diagnostic.
    testing::internal::CaptureStderr();
    o.applyDefaultConfigFile(path_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Ignoring the first line of " + path_ + ": Error parsing application arguments: "),
              std::string::npos)
        << err;
    EXPECT_EQ(o.getMode(), eAppMode::Pipeline);
    // With the file ignored, no URL is set, so the command line gives 101.
    EXPECT_EQ(parseArgv(o, {}), 101);  // the command line is checked as if there were no file
    // The pixel format from the refused line was not kept, so the line counts as a whole.
    EXPECT_EQ(o.getVideoPixelFormat(), "");

    // A control character in a value also makes the whole line be ignored.
    write("--video-source-name=a\tb");
    cAppOptions c;
    testing::internal::CaptureStderr();
    c.applyDefaultConfigFile(path_);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("control characters"), std::string::npos);
    // The command line parses on its own, and the name from the refused line is not kept.
    EXPECT_EQ(parseArgv(c, {"--streaming-protocol=fake"}), 0);
    EXPECT_EQ(c.getVideoSourceName(), "");
}

}  // namespace
}  // namespace ovra::qel
