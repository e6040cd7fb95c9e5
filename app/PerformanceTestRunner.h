// Runs a performance-test configuration: for every source and target, the enabled test cases (capture only; capture
// and encoding; capture, encoding and streaming), each a real engine pipeline run for the test duration while it
// delivers one statistics sample per second, then checks of the measured frame and bit rates. The results go to
// standard output, to a results file, or to both.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "PerformanceTestConfig.h"
#include "Pipeline/SampleStats.h"

namespace ovra::qel {

class cPerformanceTestSuiteRunner {
public:
    cPerformanceTestSuiteRunner();
    virtual ~cPerformanceTestSuiteRunner();
    cPerformanceTestSuiteRunner(const cPerformanceTestSuiteRunner&) = delete;
    cPerformanceTestSuiteRunner& operator=(const cPerformanceTestSuiteRunner&) = delete;

    // Always true: a test that fails is reported in the results, not here.
    bool runTestSuite(cPerformanceTestSuiteConfig& config);

    // One test case; true when its pipeline was created (the full case also when it is skipped for fake streaming).
    bool runCaptureOnlyTest(const std::string& name, const std::string& arguments);
    bool runCaptureAndEncodingTest(const std::string& name, const std::string& arguments);
    bool runFullTest(const std::string& name, const std::string& arguments);

    void onSampleStats(const cCaptureAndStreamingSampleStats& sample);
    void writeOutput(const std::string& text);

    // Each writes its line of results; true for SUCCESS. A bit-rate check that does not apply writes nothing.
    bool checkVideoCaptureFramerate(const cAppOptions& options);
    bool checkVideoEncodingFramerate(const cAppOptions& options);
    bool checkVideoEncodingBitrate(const cAppOptions& options);
    bool checkStreamingBitrate(const cAppOptions& options);

    // The results file name for "auto": the local time now.
    static std::string makeResultsFilename();

    cPerformanceTestSuiteConfig* configuration = nullptr;
    std::ofstream resultsFile;
    std::shared_ptr<cSampleStatsCollector> collector;

protected:
    // Samples whose period starts in the first seconds of a test are the pipeline settling, not counted.
    double warmUpSeconds = 5;
    // Lets the test pipeline run for the test duration.
    virtual void waitTestDuration(int seconds);

private:
    enum class eCase { CaptureOnly, CaptureAndEncoding, Full };
    bool runTest(eCase testCase, const std::string& name, const std::string& arguments);
    bool checkFramerate(const cAppOptions& options, const char* series, const char* label);
    bool checkBitrate(const cAppOptions& options, const char* series, const char* label);
    int outputMode() const;
};

// The command line without the option that chose the performance-test mode (every occurrence, as whole tokens, in
// any letter case): what is put in front of every test's arguments.
std::string performanceTestCommonArguments(const std::string& commandLine);

// The performance-test mode: the suite of the configuration file named by the options (or the built-in one), run
// with the results on standard output and, when the options name one, in a results file. Always true.
bool runPerformanceTestMode(const cAppOptions& options);

}  // namespace ovra::qel
