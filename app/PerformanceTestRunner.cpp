/*
 * Runs every source-by-target pair of a performance-test suite. For each pair, up to three test
 * cases are run by adding arguments to the pair's option string, building a pipeline through
 * cAppPipelineFactory and running it for the suite's duration. While it runs, per-period samples
 * are fed into a fresh collector, and the checks then print one line per measured series against
 * fixed thresholds. Results go to the console, the results file, or both, following the suite's
 * output mode. runPerformanceTestMode builds the suite from the command line and an optional file.
 */
#include "PerformanceTestRunner.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "AppPipelineFactory.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

constexpr const char* kVideoCaptureFps = "video-capture-fps";
constexpr const char* kVideoEncodeFps = "video-encode-fps";
constexpr const char* kVideoEncodeKbps = "video-encode-kbps";
constexpr const char* kStreamingKbps = "streaming-kbps";

// The labels are padded to a common width so the printed check lines line up.
constexpr const char* kCaptureFramerateLabel = " Check Video Capture Framerate:  ";
constexpr const char* kEncodingFramerateLabel = " Check Video Encoding Framerate: ";
constexpr const char* kEncodingBitrateLabel = " Check Video Encoding Bitrate:   ";
constexpr const char* kStreamingBitrateLabel = " Check Streaming Bitrate:        ";

// A bit rate below this (kbit/s) means nothing really went through.
constexpr double kMinBitrateKbps = 50;
// How far (frames per second) a measured frame rate may be from the configured one.
constexpr double kFramerateTolerance = 2;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string checkLine(bool success, const char* label, const std::string& target, double average, double minimum,
                      double maximum, double last, int decimals) {
    return std::string("\t\t[") + (success ? "SUCCESS" : "FAILURE") + "]" + label + "Target: [" + target +
           "], Average: [" + fixed(average, decimals) + "], Min: [" + fixed(minimum, decimals) + "], Max: [" +
           fixed(maximum, decimals) + "], Last: [" + fixed(last, decimals) + "]\n";
}

utils::LogLine log() { return utils::LogLine("cPerformanceTestSuiteRunner"); }

}  // namespace

cPerformanceTestSuiteRunner::cPerformanceTestSuiteRunner() = default;
cPerformanceTestSuiteRunner::~cPerformanceTestSuiteRunner() = default;

// Before runTestSuite sets a configuration, output goes to the console only.
int cPerformanceTestSuiteRunner::outputMode() const {
    return configuration ? configuration->getOutputMode() : cPerformanceTestSuiteConfig::kOutputConsole;
}

// Builds the name from local time. If strftime does not fit, it returns an empty name, which then
// fails to open, so no results file is written.
std::string cPerformanceTestSuiteRunner::makeResultsFilename() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[120];
    if (std::strftime(name, sizeof name, "performance_test_results-%Y-%m-%d-%H-%M-%S.txt", &local) == 0) return {};
    return name;
}

// The configuration pointer is kept after return, so config must outlive any later writeOutput
// call. Sources and targets come from std::map, so pairs run in name order. Pair numbers restart
// at 1 for each source, and the prefix "Test 1." is fixed. Always returns true.
bool cPerformanceTestSuiteRunner::runTestSuite(cPerformanceTestSuiteConfig& config) {
    configuration = &config;
    const bool toFile = (outputMode() & cPerformanceTestSuiteConfig::kOutputFile) != 0;
    if (toFile) {
        std::string name = config.getOutputFilename();
        if (name == "auto") name = makeResultsFilename();
        // A file that cannot be opened receives nothing; the console still gets the results when it is chosen.
        resultsFile.open(name, std::ios::out | std::ios::trunc);
    }

    const auto sources = config.getSources();
    const auto targets = config.getTargets();
    for (const auto& [sourceName, sourceArguments] : sources) {
        int pair = 0;
        for (const auto& [targetName, targetArguments] : targets) {
            ++pair;
            const std::string name = "Test 1." + std::to_string(pair) + " - " + sourceName + " -> " + targetName;
            writeOutput(name + "\n");
            // Pair arguments are built as common, then source, then target arguments, each
            // separated by a space.
            const std::string arguments = config.getCommonArguments() + " " + sourceArguments + " " + targetArguments;
            if (config.isCaptureOnlyEnabled()) runCaptureOnlyTest(name, arguments);
            if (config.isCaptureAndEncodingEnabled()) runCaptureAndEncodingTest(name, arguments);
            if (config.isFullEnabled()) runFullTest(name, arguments);
        }
    }

    if (toFile && resultsFile.is_open()) resultsFile.close();
    return true;
}

void cPerformanceTestSuiteRunner::writeOutput(const std::string& text) {
    const int mode = outputMode();
    if ((mode & cPerformanceTestSuiteConfig::kOutputFile) != 0 && resultsFile.is_open())
        resultsFile << text << std::flush;
    if ((mode & cPerformanceTestSuiteConfig::kOutputConsole) != 0) std::cout << text << std::flush;
}

bool cPerformanceTestSuiteRunner::runCaptureOnlyTest(const std::string& name, const std::string& arguments) {
    return runTest(eCase::CaptureOnly, name, arguments);
}

bool cPerformanceTestSuiteRunner::runCaptureAndEncodingTest(const std::string& name, const std::string& arguments) {
    return runTest(eCase::CaptureAndEncoding, name, arguments);
}

bool cPerformanceTestSuiteRunner::runFullTest(const std::string& name, const std::string& arguments) {
    return runTest(eCase::Full, name, arguments);
}

void cPerformanceTestSuiteRunner::waitTestDuration(int seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// kCases is indexed by the value of testCase, so its rows must stay in the order capture only,
// capture and encoding, full. Capture only adds fake streaming with skip-encoding, which the
// factory turns into a raw configuration.
bool cPerformanceTestSuiteRunner::runTest(eCase testCase, const std::string& name, const std::string& arguments) {
    struct sCase {
        const char* extraArguments;
        const char* heading;
    };
    static const sCase kCases[] = {
        {" --streaming-protocol=fake --skip-encoding", "\tTest Capture Only:\n"},
        {" --streaming-protocol=fake", "\tTest Capture and Encoding Only:\n"},
        {"", "\tTest Capture, Encoding and Streaming (full):\n"},
    };
    const sCase& c = kCases[static_cast<int>(testCase)];
    const std::string testArguments = arguments + c.extraArguments;

    // Command options and a nested performance test have no place in a test's arguments: only a record parsed
    // for a pipeline is built.
    cAppOptions options;
    const bool parsed = options.parsePipelineString(testArguments) == 0 && options.getMode() == eAppMode::Pipeline;
    // A full test whose arguments already select fake streaming is skipped before its heading is
    // written, and counts as success.
    if (testCase == eCase::Full && parsed && options.getStreamingProtocol() == eStreamingProtocol::Fake) {
        log() << "Capture, encoding and Streaming testcase disable for a fake streaming";
        return true;
    }
    writeOutput(c.heading);
    if (!parsed) {
        log() << "Error during creation of [" << name << "]";
        return false;
    }

    cAppPipelineFactory factory;
    int error = 0;
    // A pipeline whose build failed is still made and run: its checks then show the failure.
    std::shared_ptr<cCaptureAndStreamingPipeline> pipeline = factory.createPipeline(&options, &error);
    if (!pipeline) {
        log() << "Error during creation of [" << name << "]";
        return false;
    }
    pipeline->showMetricInConsole(false);
    collector = std::make_shared<cSampleStatsCollector>();
    // Samples before warmUpSeconds go to setMinTime on each new collector.
    collector->setMinTime(warmUpSeconds);
    // The callback captures this, so the runner must outlive the pipeline. The pipeline is reset
    // before runTest returns.
    pipeline->addSampleStatsHandle([this](cCaptureAndStreamingSampleStats sample) { onSampleStats(sample); });
    pipeline->start(false);
    waitTestDuration(configuration ? configuration->getTestDuration() : 0);
    pipeline->stop();

    checkVideoCaptureFramerate(options);
    if (testCase != eCase::CaptureOnly) {
        checkVideoEncodingFramerate(options);
        checkVideoEncodingBitrate(options);
    }
    if (testCase == eCase::Full) checkStreamingBitrate(options);
    pipeline.reset();
    return true;
}

// Samples arriving with no collector are dropped.
void cPerformanceTestSuiteRunner::onSampleStats(const cCaptureAndStreamingSampleStats& sample) {
    if (!collector) return;
    const double start = sample.getSamplePeriodStart();
    const double end = sample.getSamplePeriodEnd();
    collector->addStat(kVideoCaptureFps, sample.getVideoCaptureFps(), start, end);
    collector->addStat(kVideoEncodeFps, sample.getVideoEncodingFps(), start, end);
    collector->addStat(kVideoEncodeKbps, sample.getVideoEncodingBitrateKbps(), start, end);
    collector->addStat(kStreamingKbps, sample.getStreamingBitrateKbps(), start, end);
}

bool cPerformanceTestSuiteRunner::checkFramerate(const cAppOptions& options, const char* series, const char* label) {
    int numerator = 30, denominator = 1;
    options.getFramerate(numerator, denominator);
    const double target = denominator != 0 ? static_cast<double>(numerator) / denominator : 0;
    cSampleStatsCollector empty;
    const cSampleStatsCollector& stats = collector ? *collector : empty;
    const double last = stats.getStatLastPeriod(series);
    const double average = stats.getStatAverage(series);
    const bool success = last - kFramerateTolerance < target && target < last + kFramerateTolerance &&
                         average - kFramerateTolerance < target && target < average + kFramerateTolerance;
    writeOutput(checkLine(success, label, fixed(target, 2), average, stats.getStatMin(series), stats.getStatMax(series),
                          last, 2));
    return success;
}

// Passes only when both the average and the last period exceed 50 kbit/s. The configured bitrate
// is printed as the target but is never compared.
bool cPerformanceTestSuiteRunner::checkBitrate(const cAppOptions& options, const char* series, const char* label) {
    cSampleStatsCollector empty;
    const cSampleStatsCollector& stats = collector ? *collector : empty;
    const double last = stats.getStatLastPeriod(series);
    const double average = stats.getStatAverage(series);
    const bool success = average > kMinBitrateKbps && last > kMinBitrateKbps;
    writeOutput(checkLine(success, label, std::to_string(options.getBitrateKbps()), average, stats.getStatMin(series),
                          stats.getStatMax(series), last, 0));
    return success;
}

bool cPerformanceTestSuiteRunner::checkVideoCaptureFramerate(const cAppOptions& options) {
    return checkFramerate(options, kVideoCaptureFps, kCaptureFramerateLabel);
}

bool cPerformanceTestSuiteRunner::checkVideoEncodingFramerate(const cAppOptions& options) {
    return checkFramerate(options, kVideoEncodeFps, kEncodingFramerateLabel);
}

bool cPerformanceTestSuiteRunner::checkVideoEncodingBitrate(const cAppOptions& options) {
    // Play has no encoded bitrate, so this returns false without writing a line.
    if (options.getStreamingProtocol() == eStreamingProtocol::Play) return false;
    return checkBitrate(options, kVideoEncodeKbps, kEncodingBitrateLabel);
}

bool cPerformanceTestSuiteRunner::checkStreamingBitrate(const cAppOptions& options) {
    const eStreamingProtocol protocol = options.getStreamingProtocol();
    // Play and Fake have no streamed bytes, so this returns false without writing a line.
    if (protocol == eStreamingProtocol::Play || protocol == eStreamingProtocol::Fake) return false;
    return checkBitrate(options, kStreamingKbps, kStreamingBitrateLabel);
}

}  // namespace ovra::qel

namespace ovra::qel {

// Rebuilds the command line without --performance-test or --performance-test=..., matched in any
// letter case, so a test pipeline does not start another suite. Every kept token is followed by a
// space. For example, "--width=1280 --Performance-Test=a.cfg" gives "--width=1280 ".
std::string performanceTestCommonArguments(const std::string& commandLine) {
    std::string common;
    for (const std::string& token : cAppOptions::splitArguments(commandLine)) {
        std::string lower = token;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "--performance-test" || lower.rfind("--performance-test=", 0) == 0) continue;
        common += token;
        common += ' ';
    }
    return common;
}

bool runPerformanceTestMode(const cAppOptions& options) {
    cPerformanceTestSuiteConfig config;
    cPerformanceTestSuiteRunner runner;
    config.setOutputFilename(options.getPerformanceTestOutFile());
    config.setCommonArguments(performanceTestCommonArguments(options.getCommandLine()));

    const std::string& path = options.getPerformanceTestCfgFile();
    // With no file, the suite is one source with no extra arguments, two 1080p targets and 10
    // seconds.
    if (path.empty()) {
        config.setCaptureOnlyEnabled(true);
        config.setCaptureAndEncodingEnabled(true);
        config.setFullEnabled(true);
        config.addSource("Source", "");
        config.setTestDuration(10);
        config.addTarget("1920x1080@30-5mbps", "--width=1920 --height=1080 --framerate=30 --bitrate=5000");
        config.addTarget("1920x1080@60-15mbps", "--width=1920 --height=1080 --framerate=60 --bitrate=15000");
    } else {
        cPerformanceTestConfigParser parser;
        // The parse result is ignored. A file with no sources gets the default source, but a file
        // with no targets runs no tests.
        parser.parse(config, path);
        if (config.getSources().empty()) config.addSource("Source", "");
    }
    // A results file is added to the output only when an output filename was given.
    config.setOutputMode(config.getOutputFilename().empty()
                             ? cPerformanceTestSuiteConfig::kOutputConsole
                             : cPerformanceTestSuiteConfig::kOutputConsole | cPerformanceTestSuiteConfig::kOutputFile);
    return runner.runTestSuite(config);
}

}  // namespace ovra::qel
