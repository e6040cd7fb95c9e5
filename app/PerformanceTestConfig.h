// What one performance-test run contains (test cases, named sources and targets as argument strings, duration,
// results destination) and the reader of its configuration file: sections [general], [sources] and [targets] of
// key=value lines.
#pragma once

#include <map>
#include <string>

namespace ovra::qel {

class cPerformanceTestSuiteConfig {
public:
    using NamedArguments = std::map<std::string, std::string>;

    // Bit values of the output mode.
    static constexpr int kOutputConsole = 1;
    static constexpr int kOutputFile = 2;

    bool setCommonArguments(const std::string& arguments);
    const std::string& getCommonArguments() const { return commonArguments; }
    void setOutputFilename(const std::string& name) { outputFilename = name; }
    const std::string& getOutputFilename() const { return outputFilename; }
    void setOutputMode(int mode) { outputMode = mode; }
    int getOutputMode() const { return outputMode; }

    // The first entry of a name wins; a later one is refused (false).
    bool addSource(const std::string& name, const std::string& arguments);
    bool addTarget(const std::string& name, const std::string& arguments);
    NamedArguments getSources() const { return sources; }
    NamedArguments getTargets() const { return targets; }

    void setCaptureOnlyEnabled(bool enabled) { captureOnlyEnabled = enabled; }
    void setCaptureAndEncodingEnabled(bool enabled) { captureAndEncodingEnabled = enabled; }
    void setFullEnabled(bool enabled) { fullEnabled = enabled; }
    bool isCaptureOnlyEnabled() const { return captureOnlyEnabled; }
    bool isCaptureAndEncodingEnabled() const { return captureAndEncodingEnabled; }
    bool isFullEnabled() const { return fullEnabled; }

    // Refuses (false) a duration below the minimum.
    bool setTestDuration(int seconds);
    int getTestDuration() const { return testDuration; }
    static constexpr int getMinTestDuration() { return 10; }

private:
    bool addEntry(NamedArguments& entries, const char* kind, const std::string& name, const std::string& arguments);

    bool captureOnlyEnabled = true;
    bool captureAndEncodingEnabled = true;
    bool fullEnabled = true;
    NamedArguments sources;
    NamedArguments targets;
    int testDuration = 10;
    std::string commonArguments;
    std::string outputFilename;  // "auto": a name made from the start time
    int outputMode = kOutputConsole | kOutputFile;
};

// Reads a configuration file into a configuration. Nothing in the file stops the reading: a line that is malformed,
// has an unknown key or a value out of range is noted in the engine log with its line number and skipped.
// Lines may end in CRLF.
class cPerformanceTestConfigParser {
public:
    cPerformanceTestConfigParser();
    ~cPerformanceTestConfigParser();

    // True once the file was read to its end; false when it cannot be opened or read. Entries already in the
    // configuration stay; the file adds to them or overrides single values.
    bool parse(cPerformanceTestSuiteConfig& config, const std::string& path);

    // "true" in any letter case; anything else is false.
    bool parseBool(const std::string& text);
    // A leading decimal integer (blanks and a sign allowed, trailing characters ignored) within [minimum, maximum].
    bool parseInt(const std::string& name, const std::string& text, int minimum, int maximum, int& result);
    bool setGeneralEntry(const std::string& key, const std::string& value);
    bool addSource(const std::string& name, const std::string& arguments);
    bool addTarget(const std::string& name, const std::string& arguments);
    static std::string trim(const std::string& text, const std::string& characters);

private:
    std::map<std::string, int> keys_;
    cPerformanceTestSuiteConfig* configuration_ = nullptr;
    int lineNumber_ = 0;
};

}  // namespace ovra::qel
