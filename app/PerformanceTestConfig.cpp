/*
 * Holds one performance-test suite and fills it from a sectioned key=value file. The parser points
 * configuration_ at the target suite only while parse runs. Each line is trimmed and routed by the
 * current section to setGeneralEntry, addSource or addTarget. Those all do nothing when
 * configuration_ is null.
 */
#include "PerformanceTestConfig.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "utils/Log.h"

namespace ovra::qel {

namespace {

// Upper bound, in seconds, for test-duration when it is read from a file. setTestDuration itself
// enforces only the minimum.
constexpr int kMaxTestDuration = 3600;

enum eGeneralKey : int {
    // Zero is what std::map::operator[] value-initialises for an unknown key, so unknown keys land
    // in the default branch of setGeneralEntry.
    kInvalidKey = 0,
    kTestDuration = 1,
    kCaptureOnly = 2,
    kCaptureAndEncoding = 3,
    kCaptureAndStreaming = 4,
    kOutputFilename = 5,
};

utils::LogLine log() { return utils::LogLine("PerformanceTest"); }

// Lowers only the ASCII letters A to Z and leaves every other byte unchanged.
std::string lowerAscii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Configuration

bool cPerformanceTestSuiteConfig::setCommonArguments(const std::string& arguments) {
    commonArguments = arguments;
    return true;
}

// emplace never replaces an existing name, so a duplicate keeps the first arguments and is logged.
bool cPerformanceTestSuiteConfig::addEntry(NamedArguments& entries, const char* kind, const std::string& name,
                                           const std::string& arguments) {
    if (entries.emplace(name, arguments).second) return true;
    log() << "Impossible to add the " << kind << " named [" << name << "] in performance test suite. A " << kind
          << " with the same name already exist.";
    return false;
}

bool cPerformanceTestSuiteConfig::addSource(const std::string& name, const std::string& arguments) {
    return addEntry(sources, "source", name, arguments);
}

bool cPerformanceTestSuiteConfig::addTarget(const std::string& name, const std::string& arguments) {
    return addEntry(targets, "target", name, arguments);
}

bool cPerformanceTestSuiteConfig::setTestDuration(int seconds) {
    if (seconds < getMinTestDuration()) {
        log() << "Test duration should be equal or greater than [" << getMinTestDuration() << "] second";
        return false;
    }
    testDuration = seconds;
    log() << "Set performance test duration to [" << seconds << "] second(s)";
    return true;
}

// File reader

cPerformanceTestConfigParser::cPerformanceTestConfigParser()
    : keys_{{"test-duration", kTestDuration},
            {"enable-capture-only-test-case", kCaptureOnly},
            {"enable-capture-and-encoding-test-case", kCaptureAndEncoding},
            {"enable-capture-and-streaming-test-case", kCaptureAndStreaming},
            {"output-filename", kOutputFilename}} {}

cPerformanceTestConfigParser::~cPerformanceTestConfigParser() = default;

// Returns an empty string when the text is empty or made only of the given characters. For
// example, "  a b \t" with " \t" gives "a b".
std::string cPerformanceTestConfigParser::trim(const std::string& text, const std::string& characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

// lineNumber_ counts every physical line from 1, including comments, headers and blanks, so the
// logged numbers match an editor. Lines before any header belong to [general].
bool cPerformanceTestConfigParser::parse(cPerformanceTestSuiteConfig& config, const std::string& path) {
    configuration_ = &config;
    lineNumber_ = 1;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        log() << "Fail to open the performance configuration file [" << path << "]";
        configuration_ = nullptr;
        return false;
    }

    enum class eSection { General, Targets, Sources } section = eSection::General;
    std::string raw;
    while (std::getline(in, raw)) {
        // A file saved with Windows line ends keeps a carriage return before each newline.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string line = trim(raw, " \t");
        // Headers match by prefix, so "[targets] extra" also switches sections. A blank line has
        // no '=' and is reported as malformed.
        if (line.rfind('#', 0) == 0) {
            // comment
        } else if (line.rfind("[general]", 0) == 0) {
            section = eSection::General;
        } else if (line.rfind("[targets]", 0) == 0) {
            section = eSection::Targets;
        } else if (line.rfind("[sources]", 0) == 0) {
            section = eSection::Sources;
        } else {
            const auto equal = line.find('=');
            // '=' in first or last position means an empty key or an empty value. Because the line
            // was already trimmed, "=x" and "a=" are both caught here.
            if (equal == std::string::npos || equal == 0 || equal == line.size() - 1) {
                log() << "Impossible to parse line number [" << lineNumber_
                      << "]. Expected a line following this format ${key}=${value}";
            } else {
                const std::string key = trim(line.substr(0, equal), " \t");
                const std::string value = trim(line.substr(equal + 1), " \t");
                switch (section) {
                    case eSection::Targets: addTarget(key, value); break;
                    case eSection::Sources: addSource(key, value); break;
                    case eSection::General: setGeneralEntry(key, value); break;
                }
            }
        }
        ++lineNumber_;
    }
    // getline ending at end of file only sets eof and fail, so bad is the only state treated as a
    // read error.
    const bool readToEnd = !in.bad();
    if (!readToEnd) log() << "Fail to read the performance configuration file [" << path << "]";
    configuration_ = nullptr;
    return readToEnd;
}

bool cPerformanceTestConfigParser::parseBool(const std::string& text) { return lowerAscii(text) == "true"; }

// std::strtoll skips leading blanks and stops at the first non-digit. For example, with range [10,
// 3600], "15s" gives 15, "5" and "-9" fail as below the minimum, and "4000" fails as above the
// maximum. A negative ERANGE counts as too small and a positive one as too large. Result is
// written only on success.
bool cPerformanceTestConfigParser::parseInt(const std::string& name, const std::string& text, int minimum, int maximum,
                                            int& result) {
    const std::string prefix = "Impossible to parse line number [" + std::to_string(lineNumber_) + "]. value [" + text +
                               "] is invalid. ";
    const std::string belowMinimum = prefix + "Expected an integer value equal or greater than [" +
                                     std::to_string(minimum) + "] for parameter [" + name + "].";
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || (errno == ERANGE && value < 0) || value < minimum) {
        log() << belowMinimum;
        return false;
    }
    if (errno == ERANGE || value > maximum) {
        log() << prefix << "Expected an integer value lower than [" << maximum << "] for parameter [" << name << "].";
        return false;
    }
    result = static_cast<int>(value);
    return true;
}

bool cPerformanceTestConfigParser::setGeneralEntry(const std::string& key, const std::string& value) {
    if (!configuration_) return false;
    // operator[] inserts each unknown key into keys_ with value 0, which also makes it fail on
    // every later lookup.
    const int id = keys_[key];  // an unknown key is remembered as invalid
    switch (id) {
        case kTestDuration: {
            int seconds = 0;
            // An out-of-range duration is only logged by parseInt; the entry still returns true
            // and the previous duration stays.
            if (parseInt(key, value, cPerformanceTestSuiteConfig::getMinTestDuration(), kMaxTestDuration, seconds))
                configuration_->setTestDuration(seconds);
            break;
        }
        case kCaptureOnly:
        case kCaptureAndEncoding:
        case kCaptureAndStreaming: {
            // Any value other than "true", in any case, disables the test case.
            const bool enabled = parseBool(value);
            if (id == kCaptureOnly)
                configuration_->setCaptureOnlyEnabled(enabled);
            else if (id == kCaptureAndEncoding)
                configuration_->setCaptureAndEncodingEnabled(enabled);
            else
                configuration_->setFullEnabled(enabled);
            break;
        }
        case kOutputFilename: configuration_->setOutputFilename(value); break;
        default:
            log() << "Impossible to parse line number [" << lineNumber_ << "]. Invalid parameter name [" << key << "]";
            return false;
    }
    return true;
}

bool cPerformanceTestConfigParser::addSource(const std::string& name, const std::string& arguments) {
    return configuration_ && configuration_->addSource(name, arguments);
}

bool cPerformanceTestConfigParser::addTarget(const std::string& name, const std::string& arguments) {
    return configuration_ && configuration_->addTarget(name, arguments);
}

}  // namespace ovra::qel
