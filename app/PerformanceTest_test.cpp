/*
 * Checks the performance-test configuration parser, the removal of the mode option from the common
 * arguments, the four result checks and whole suite runs. Parser tests write a text to a temporary
 * file and parse it on top of a given configuration while capturing standard error, so they can
 * show that diagnostics reach only the engine log. Check tests feed samples to a runner's
 * collector and compare the exact lines printed on standard output. Suite tests use a runner
 * subclass whose wait is chosen: zero gives runs without any sample, and a few seconds gives real
 * pipeline samples.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "PerformanceTestConfig.h"
#include "PerformanceTestRunner.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempFiles.h"

namespace ovra::qel {
namespace {

using test::cTempDir;
using test::LogCapture;
using test::readFile;

// Result of one parse: the configuration after it, the parser's return value and everything
// written to standard error meanwhile.
struct sParsed {
    cPerformanceTestSuiteConfig config;
    bool ok = false;
    std::string console;  // what the user saw on standard error: the diagnostics go to the engine log only
};

// Parsing starts from a copy of start, so a test can show what a file adds to an existing
// configuration or leaves in it.
sParsed parseText(const std::string& text, cPerformanceTestSuiteConfig start = {}) {
    cTempDir dir;
    const std::string path = dir.file("suite.cfg");
    // Binary mode keeps the text byte for byte, so carriage returns written by a test reach the
    // parser unchanged.
    std::ofstream(path, std::ios::binary) << text;
    sParsed parsed;
    parsed.config = start;
    ::testing::internal::CaptureStderr();
    parsed.ok = cPerformanceTestConfigParser().parse(parsed.config, path);
    parsed.console = ::testing::internal::GetCapturedStderr();
    return parsed;
}

using Named = cPerformanceTestSuiteConfig::NamedArguments;

// Each line of this file exercises one parser rule. Values are trimmed around the equal sign and
// keys are case-sensitive. Empty lines and lines missing a key, a value or the equal sign are
// rejected. A source name used twice keeps its first arguments, and words after a section header
// are ignored.
const char* const kMixedFile =
    "# performance suite\n"                                               // 1
    "test-duration=20s\n"                                                 // 2
    "enable-capture-only-test-case=TRUE\n"                                // 3
    "enable-capture-and-encoding-test-case=yes\n"                         // 4
    "enable-capture-and-streaming-test-case=1\n"                          // 5
    "output-filename = results.txt\n"                                     // 6
    "Test-Duration=30\n"                                                  // 7
    "\n"                                                                  // 8
    "=novalue\n"                                                          // 9
    "nokey=\n"                                                            // 10
    "  \t # indented comment\n"                                           // 11
    "[sources] the rest of a header line is ignored\n"                    // 12
    "test = --video-source-type=test --bitrate=800\n"                     // 13
    "test=--video-source-type=monitor\n"                                  // 14
    "display=\t--video-source-type=monitor --video-source-id=69733378\n"  // 15
    "[targets]\n"                                                         // 16
    "fake=--streaming-protocol=fake\n"                                    // 17
    "no equal sign\n";                                                    // 18

TEST(PerformanceTestConfigParser, ReadsSectionsAndSkipsEveryBadLineNamingIt) {
    LogCapture log;
    const auto parsed = parseText(kMixedFile);
    EXPECT_TRUE(parsed.ok);
    const auto& c = parsed.config;
    // 20 comes from 20s, since letters after the digits are dropped, and the rejected
    // Test-Duration line does not override it.
    EXPECT_EQ(c.getTestDuration(), 20);
    EXPECT_TRUE(c.isCaptureOnlyEnabled());
    // Only the capture-only flag reads true: TRUE matches true in any letter case, while yes and 1
    // read false.
    EXPECT_FALSE(c.isCaptureAndEncodingEnabled());
    EXPECT_FALSE(c.isFullEnabled());
    EXPECT_EQ(c.getOutputFilename(), "results.txt");
    // The second test line is rejected as a duplicate, so the first arguments stay; the tab after
    // display's equal sign is trimmed.
    EXPECT_EQ(c.getSources(), (Named{{"display", "--video-source-type=monitor --video-source-id=69733378"},
                                     {"test", "--video-source-type=test --bitrate=800"}}));
    EXPECT_EQ(c.getTargets(), (Named{{"fake", "--streaming-protocol=fake"}}));

    // The parser writes nothing to standard error; every diagnostic below is looked up in the
    // captured log instead.
    EXPECT_EQ(parsed.console, "");
    // Each rejected line is named by its position in the file, counted from one with comment and
    // blank lines included.
    for (const char* expected : {
             "Impossible to parse line number [7]. Invalid parameter name [Test-Duration]",
             "Impossible to parse line number [8]. Expected a line following this format ${key}=${value}",
             "line number [9]. Expected a line",
             "line number [10]. Expected a line",
             "Impossible to add the source named [test] in performance test suite. A source with the same name "
             "already exist.",
             "line number [18]. Expected a line",
         })
        EXPECT_TRUE(log.contains(expected)) << expected;
    // Values that are not "true" just read false, like "false" itself.
    for (int fine : {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17})
        EXPECT_FALSE(log.contains("line number [" + std::to_string(fine) + "]")) << fine;
}

// Durations must lie between 10 and 3600 seconds inclusive; a rejected value leaves the starting
// 15 in place and logs why.
TEST(PerformanceTestConfigParser, TestDurationBounds) {
    struct sCase {
        const char* value;
        int expected;
        const char* diagnostic;
    };
    // Numbers too large for an integer are reported against the upper bound, while negative
    // overflow and text with no digits are reported against the lower bound. A leading plus sign
    // and trailing letters are accepted.
    const sCase cases[] = {
        {"9", 15,
         "value [9] is invalid. Expected an integer value equal or greater than [10] for parameter "
         "[test-duration]."},
        {"3601", 15,
         "value [3601] is invalid. Expected an integer value lower than [3600] for parameter "
         "[test-duration]."},
        {"99999999999999999999", 15, "Expected an integer value lower than [3600]"},
        {"-99999999999999999999", 15, "equal or greater than [10]"},
        {"abc", 15, "equal or greater than [10]"},
        {"3600", 3600, nullptr},
        {"10", 10, nullptr},
        {"20s", 20, nullptr},
        {"+42", 42, nullptr},
    };
    cPerformanceTestSuiteConfig start;
    ASSERT_TRUE(start.setTestDuration(15));
    for (const auto& c : cases) {
        LogCapture log;
        // The value sits on the second line of the file, after the section header, so every
        // diagnostic names that line.
        const auto parsed = parseText(std::string("[general]\ntest-duration=") + c.value + "\n", start);
        EXPECT_EQ(parsed.config.getTestDuration(), c.expected) << c.value;
        EXPECT_EQ(parsed.console, "") << c.value;
        // The common prefix of the diagnostic appears exactly when the case expects one, so an
        // accepted value logs nothing about its line.
        EXPECT_EQ(
            log.contains("Impossible to parse line number [2]. value [" + std::string(c.value) + "] is invalid. "),
            c.diagnostic != nullptr)
            << c.value;
        if (c.diagnostic) {
            EXPECT_TRUE(log.contains(c.diagnostic)) << c.value;
        }
    }
    // Setting the duration directly applies the same lower bound: the call fails, logs the bound
    // in seconds, and the default of 10 remains.
    cPerformanceTestSuiteConfig direct;
    LogCapture log;
    EXPECT_FALSE(direct.setTestDuration(9));
    EXPECT_TRUE(log.contains("Test duration should be equal or greater than [10] second"));
    EXPECT_EQ(direct.getTestDuration(), 10);
}

// Windows line ends read exactly like Unix ones: no carriage return reaches a value.
TEST(PerformanceTestConfigParser, CrlfFileReadsLikeLf) {
    std::string crlf = kMixedFile;
    // Inserting the carriage return moves the newline one place right, so the next search starts
    // two places after the insertion point; starting one place after would find the same newline
    // again and never end.
    for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    const auto lf = parseText(kMixedFile);
    LogCapture log;
    const auto windows = parseText(crlf);
    EXPECT_TRUE(windows.ok);
    EXPECT_EQ(windows.config.getSources(), lf.config.getSources());
    EXPECT_EQ(windows.config.getTargets(), lf.config.getTargets());
    EXPECT_EQ(windows.config.getOutputFilename(), "results.txt");
    EXPECT_EQ(windows.config.getTestDuration(), 20);
    EXPECT_TRUE(windows.config.isCaptureOnlyEnabled());
    EXPECT_TRUE(log.contains("Impossible to parse line number [7]. Invalid parameter name [Test-Duration]"));
    // No diagnostic carries a carriage return, so it is stripped from rejected keys as well as
    // from values.
    EXPECT_FALSE(log.contains("\r"));
}

TEST(PerformanceTestConfigParser, FileAddsToTheConfigurationAndAMissingFileLeavesItAlone) {
    cPerformanceTestSuiteConfig start;
    start.addSource("kept", "--video-source-type=test");
    start.setOutputFilename("before.txt");

    // A file that sets only sources adds its source to the kept one and leaves the output file
    // name and the empty targets as they were.
    const auto onlySources = parseText("[sources]\nother=--video-source-type=test\n", start);
    EXPECT_EQ(onlySources.config.getSources().size(), 2u);
    EXPECT_TRUE(onlySources.config.getTargets().empty());
    EXPECT_EQ(onlySources.config.getOutputFilename(), "before.txt");

    cPerformanceTestSuiteConfig config = start;
    LogCapture log;
    ::testing::internal::CaptureStderr();
    // A file that cannot be opened makes parse return false and log its path. The configuration is
    // left unchanged, and still nothing is written to standard error.
    EXPECT_FALSE(cPerformanceTestConfigParser().parse(config, "/nonexistent/suite.cfg"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log.contains("Fail to open the performance configuration file [/nonexistent/suite.cfg]"));
    EXPECT_EQ(config.getSources(), start.getSources());
    EXPECT_EQ(config.getOutputFilename(), "before.txt");
}

// Only the whole token --performance-test is removed, in any letter case and also with a value
// attached. The longer cfg-file option, text inside quotes and the trailing space all stay.
TEST(PerformanceTestSuite, CommonArgumentsDropThePerformanceTestOptionAsWholeTokens) {
    const std::pair<const char*, const char*> cases[] = {
        {"--performance-test --performance-test-cfg-file=x.cfg --width=320 ",
         "--performance-test-cfg-file=x.cfg --width=320 "},
        {"--performance-test-cfg-file=x.cfg --performance-test srt://h:1?streamid=a ",
         "--performance-test-cfg-file=x.cfg srt://h:1?streamid=a "},
        {"--Performance-Test --bitrate=800 --PERFORMANCE-TEST=true ", "--bitrate=800 "},
        {"--video-source-name=\"a --performance-test b\" --performance-test ",
         "--video-source-name=\"a --performance-test b\" "},
        {"", ""},
    };
    for (const auto& [commandLine, expected] : cases)
        EXPECT_EQ(performanceTestCommonArguments(commandLine), expected) << commandLine;
}

// A runner whose tests run for a chosen time (the real minimum is ten seconds).
class cShortRunner : public cPerformanceTestSuiteRunner {
public:
    // The warm-up is set here because it is a protected member of the runner.
    explicit cShortRunner(int seconds, double warmUp) : seconds_(seconds) { warmUpSeconds = warmUp; }

protected:
    // The requested duration is ignored. Zero seconds returns at once, so the pipeline produces no
    // sample.
    void waitTestDuration(int) override {
        if (seconds_ > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    }

private:
    int seconds_;
};

// Turns test arguments into options; a parse error fails the test without aborting it.
cAppOptions parsed(const std::string& arguments) {
    cAppOptions options;
    EXPECT_EQ(options.parsePipelineString(arguments), 0) << arguments;
    return options;
}

// Runs the four checks in the order the suite prints them and returns the captured lines.
std::string runChecks(cPerformanceTestSuiteRunner& runner, const cAppOptions& options) {
    ::testing::internal::CaptureStdout();
    runner.checkVideoCaptureFramerate(options);
    runner.checkVideoEncodingFramerate(options);
    runner.checkVideoEncodingBitrate(options);
    runner.checkStreamingBitrate(options);
    return ::testing::internal::GetCapturedStdout();
}

TEST(PerformanceTestChecks, LinesCarryTargetAndFiguresOfTheSamplesAfterWarmUp) {
    cPerformanceTestSuiteRunner runner;
    runner.collector = std::make_shared<cSampleStatsCollector>();
    // Samples whose period starts before 5 seconds are dropped: the 4.9 sample is excluded, while
    // 5.0 counts.
    runner.collector->setMinTime(5);
    const double samples[][5] = {
        // period start, capture fps, encode fps, encode kbps, streaming kbps
        {4.9, 1, 1, 1, 1},  // warm-up: not counted
        {5.0, 29, 30, 700.4, 900},
        {6.0, 31, 29.5, 820.6, 1000},
        {7.0, 30.5, 29.9, 811, 1100.5},
    };
    for (const auto& s : samples) {
        cCaptureAndStreamingSampleStats sample;
        sample.setSamplePeriod(s[0], s[0] + 1);
        sample.setVideoCaptureFps(s[1]);
        sample.setVideoEncodingFps(s[2]);
        sample.setVideoEncodingBitrateKbps(s[3]);
        sample.setStreamingBitrateKbps(s[4]);
        runner.onSampleStats(sample);
    }
    // 30000/1001 gives the target 29.97, shown with two decimals.
    const auto options = parsed(
        "--video-source-type=test --framerate=30000/1001 --bitrate=800 "
        "srt://127.0.0.1:9000?streamid=a");
    // Capture averages (29 + 31 + 30.5) / 3 = 30.17, and encoding bit rates average 2332 / 3 =
    // 777.3, shown as 777. Bit rates print without decimals, so 700.4 shows as 700 and 820.6 as
    // 821, while 1100.5 shows as 1100.
    EXPECT_EQ(runChecks(runner, options),
              "\t\t[SUCCESS] Check Video Capture Framerate:  Target: [29.97], Average: [30.17], Min: [29.00], "
              "Max: [31.00], Last: [30.50]\n"
              "\t\t[SUCCESS] Check Video Encoding Framerate: Target: [29.97], Average: [29.80], Min: [29.50], "
              "Max: [30.00], Last: [29.90]\n"
              "\t\t[SUCCESS] Check Video Encoding Bitrate:   Target: [800], Average: [777], Min: [700], Max: [821], "
              "Last: [811]\n"
              "\t\t[SUCCESS] Check Streaming Bitrate:        Target: [800], Average: [1000], Min: [900], Max: [1100], "
              "Last: [1100]\n");
}

// A runner with no collector and one with an empty collector report alike: every figure is -1 and
// every check fails. With no --framerate given, the frame-rate target reads 30.00.
TEST(PerformanceTestChecks, WithoutSamplesEveryCheckFailsWithMinusOne) {
    cPerformanceTestSuiteRunner runner;
    const auto options = parsed("--video-source-type=test --bitrate=800 srt://127.0.0.1:9000?streamid=a");
    // The same runner is used for both rounds; the collector is attached only in the second.
    for (bool withCollector : {false, true}) {
        if (withCollector) runner.collector = std::make_shared<cSampleStatsCollector>();
        EXPECT_EQ(runChecks(runner, options),
                  "\t\t[FAILURE] Check Video Capture Framerate:  Target: [30.00], Average: [-1.00], Min: [-1.00], "
                  "Max: [-1.00], Last: [-1.00]\n"
                  "\t\t[FAILURE] Check Video Encoding Framerate: Target: [30.00], Average: [-1.00], Min: [-1.00], "
                  "Max: [-1.00], Last: [-1.00]\n"
                  "\t\t[FAILURE] Check Video Encoding Bitrate:   Target: [800], Average: [-1], Min: [-1], Max: [-1], "
                  "Last: [-1]\n"
                  "\t\t[FAILURE] Check Streaming Bitrate:        Target: [800], Average: [-1], Min: [-1], Max: [-1], "
                  "Last: [-1]\n");
    }
}

// Frame rates must be within 2 fps of the target, both the last and the average value, strictly; bit rates above
// 50 kbit/s, whatever was configured.
TEST(PerformanceTestChecks, TolerancesAndChecksThatDoNotApply) {
    struct sCase {
        double last, average;
        bool framerateOk;
        double kbps;
        bool bitrateOk;
    };
    // Each row probes the edge of a tolerance. A frame rate exactly 2 fps off fails, whether in
    // the last or the average value, and so does a bit rate of exactly 50.
    const sCase cases[] = {
        {31.99, 28.01, true, 50.01, true},
        {32.0, 30, false, 50, false},
        {30, 28.0, false, 49, false},
    };
    const auto options = parsed("--video-source-type=test --framerate=30 --bitrate=5000 --streaming-protocol=fake");
    for (const auto& c : cases) {
        cPerformanceTestSuiteRunner runner;
        runner.collector = std::make_shared<cSampleStatsCollector>();
        // One early sample sets the average together with the last one.
        runner.collector->addStat("video-capture-fps", 2 * c.average - c.last, 0, 1);
        runner.collector->addStat("video-capture-fps", c.last, 1, 2);
        runner.collector->addStat("video-encode-kbps", c.kbps, 0, 1);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(runner.checkVideoCaptureFramerate(options), c.framerateOk) << c.last << " " << c.average;
        EXPECT_EQ(runner.checkVideoEncodingBitrate(options), c.bitrateOk) << c.kbps;
        ::testing::internal::GetCapturedStdout();
    }

    // A runner with no collector still prints every check that applies, so only the presence or
    // absence of lines is tested here.
    cPerformanceTestSuiteRunner runner;
    // Fake streaming has no streaming bit rate; playback neither, nor an encoding bit rate.
    std::string out = runChecks(runner, options);
    EXPECT_NE(out.find("Check Video Encoding Bitrate"), std::string::npos);
    EXPECT_EQ(out.find("Check Streaming Bitrate"), std::string::npos);
    // Playback options produce neither an encoding bit-rate line nor a streaming bit-rate line.
    out = runChecks(runner, parsed("--video-source-type=test --streaming-protocol=play"));
    EXPECT_NE(out.find("Check Video Encoding Framerate"), std::string::npos);
    EXPECT_EQ(out.find("Bitrate"), std::string::npos) << out;
}

// Sources and targets run in name order whatever order they were added in, and every test case
// prints its heading even when its pipeline cannot be created.
TEST(PerformanceTestSuite, PairsInNameOrderAndEveryCaseWithItsHeading) {
    cTempDir dir;
    cPerformanceTestSuiteConfig config;
    config.setCommonArguments("--audio-source-type=test --width=320 --height=240");
    config.addSource("b-src", "--video-source-type=test");
    config.addSource("a-src", "--video-source-type=test --framerate=15");
    config.addTarget("fake", "--streaming-protocol=fake");
    // abc is not a valid bit rate, so every pipeline of this target fails creation. Because its
    // arguments never parse, its full case also gets a heading.
    config.addTarget("broken", "--bitrate=abc --streaming-protocol=fake");
    config.setOutputFilename(dir.file("results.txt"));
    config.setOutputMode(cPerformanceTestSuiteConfig::kOutputConsole | cPerformanceTestSuiteConfig::kOutputFile);

    // No wait and a five-second warm-up mean that no sample ever counts.
    cShortRunner runner(0, 5);  // no samples: every figure is -1
    LogCapture log;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(runner.runTestSuite(config));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string none2 = "Average: [-1.00], Min: [-1.00], Max: [-1.00], Last: [-1.00]\n";
    const std::string none0 = "Average: [-1], Min: [-1], Max: [-1], Last: [-1]\n";
    // A fake target runs the capture-only case with one check and the capture-and-encoding case
    // with three. The bit-rate target reads 5000 although no --bitrate is given, and the
    // frame-rate target is the source's.
    auto fakeCases = [&](const char* fps) {
        return std::string("\tTest Capture Only:\n") + "\t\t[FAILURE] Check Video Capture Framerate:  Target: [" + fps +
               "], " + none2 + "\tTest Capture and Encoding Only:\n" +
               "\t\t[FAILURE] Check Video Capture Framerate:  Target: [" + fps + "], " + none2 +
               "\t\t[FAILURE] Check Video Encoding Framerate: Target: [" + fps + "], " + none2 +
               "\t\t[FAILURE] Check Video Encoding Bitrate:   Target: [5000], " + none0;
    };
    // Arguments that do not parse leave only the headings; fake streaming has no full case.
    const std::string brokenCases =
        "\tTest Capture Only:\n\tTest Capture and Encoding Only:\n"
        "\tTest Capture, Encoding and Streaming (full):\n";
    // a-src sets --framerate=15 and so has a target of 15.00; b-src sets none and gets 30.00.
    const std::string expected = "Test 1.1 - a-src -> broken\n" + brokenCases + "Test 1.2 - a-src -> fake\n" +
                                 fakeCases("15.00") + "Test 1.1 - b-src -> broken\n" + brokenCases +
                                 "Test 1.2 - b-src -> fake\n" + fakeCases("30.00");
    EXPECT_EQ(out, expected);
    // The results file holds exactly the console text.
    EXPECT_EQ(readFile(dir.file("results.txt")), expected);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(log.contains("Error during creation of [Test 1.1 - a-src -> broken]"));
    EXPECT_TRUE(log.contains("Error during creation of [Test 1.1 - b-src -> broken]"));
    // Creation failures are logged for the broken target only; nothing ending in the fake target's
    // heading appears in the log.
    EXPECT_FALSE(log.contains("fake]"));

    // Results file only: nothing on the console.
    config.setOutputMode(cPerformanceTestSuiteConfig::kOutputFile);
    cShortRunner quiet(0, 5);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The file is replaced rather than appended to: after a second run it still holds a single
    // copy of the results.
    quiet.runTestSuite(config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(dir.file("results.txt")), expected);

    // A results file that cannot be opened receives nothing, without a word; the console still gets the results.
    config.setOutputFilename(dir.file("no-such-folder/results.txt"));
    config.setOutputMode(cPerformanceTestSuiteConfig::kOutputConsole | cPerformanceTestSuiteConfig::kOutputFile);
    cShortRunner unopened(0, 5);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Even with a results file that cannot be opened, the suite reports success and logs nothing
    // that mentions the file.
    EXPECT_TRUE(unopened.runTestSuite(config));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
    EXPECT_FALSE(log.contains("results.txt"));
}

// Reads the number after field: [ at or after the first occurrence of label; adding 3 skips the
// colon, the space and the bracket. -100 marks a missing label or field; it is below any real
// figure, including the -1 of an empty check, so the comparisons below fail.
double figure(const std::string& results, const std::string& label, const char* field) {
    const auto line = results.find(label);
    if (line == std::string::npos) return -100;
    const auto at = results.find(std::string(field) + ": [", line);
    return at == std::string::npos ? -100 : std::stod(results.substr(at + std::strlen(field) + 3));
}

// The real pipeline hands its one-per-second samples to the runner; the checks read them.
TEST(PerformanceTestSuite, FiguresComeFromThePipelineSamples) {
    cPerformanceTestSuiteConfig config;
    // Ten frames a second at 320x240 keep the real pipeline light; the checks below only require
    // figures above half that rate.
    config.setCommonArguments("--audio-source-type=test --width=320 --height=240 --framerate=10 --bitrate=600");
    config.addSource("test", "--video-source-type=test");
    config.addTarget("fake", "--streaming-protocol=fake");
    // Capture-only is disabled and the fake target has no full case, so only the
    // capture-and-encoding case runs.
    config.setCaptureOnlyEnabled(false);
    config.setOutputMode(cPerformanceTestSuiteConfig::kOutputConsole);
    // Four seconds of running with a one-second warm-up leave room for at least two counted sample
    // periods.
    cShortRunner runner(4, 1);
    ::testing::internal::CaptureStdout();
    runner.runTestSuite(config);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(out.find("\tTest Capture and Encoding Only:\n"), std::string::npos) << out;
    EXPECT_GT(figure(out, "Check Video Capture Framerate", "Average"), 5) << out;
    EXPECT_GT(figure(out, "Check Video Encoding Framerate", "Last"), 5) << out;
    EXPECT_GT(figure(out, "Check Video Encoding Bitrate", "Average"), 0) << out;
    // The collector of the last test case stays on the runner after the suite, so its sample count
    // can still be read.
    ASSERT_TRUE(runner.collector);
    EXPECT_GE(runner.collector->getStatNbSamplePeriod("video-capture-fps"), 2u);
}

// The name is performance_test_results- followed by year, month, day, hour, minute and second
// joined by hyphens, then .txt.
TEST(PerformanceTestSuite, AutoResultsNameIsTheLocalTime) {
    const std::string name = cPerformanceTestSuiteRunner::makeResultsFilename();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(performance_test_results-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt)")))
        << name;
}

}  // namespace
}  // namespace ovra::qel
