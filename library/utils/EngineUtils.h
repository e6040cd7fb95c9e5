// Small helpers shared across the engine: fractions, clock-time texts, a stopwatch, OS version checks and display
// indices.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ovra::qel {

// "30/1" -> 30, 1; "25" -> 25, 1. False (outputs untouched) on a zero numerator or denominator, text that is not
// a number, a value outside int, or a negative part when rejectNegative is set.
bool FractionalStringToInteger(std::string text, int& numerator, int& denominator, bool rejectNegative);

class cScopeTimer {
public:
    cScopeTimer();
    int getElapsedTimeMs() const;

private:
    std::chrono::steady_clock::time_point start_;
};

class cVersionControlApple {
public:
    // True when the running OS product version is at least major.minor.patch. Throws std::runtime_error
    // ("popen() failed!") when the version command cannot be started. A version text that is empty or not numeric
    // gives false; a missing component counts as 0.
    static bool isMacOSAtLeastVersion(int major, int minor, int patch);

    // The command whose output is the product version. Empty (the default): the platform's own answer, without
    // starting a process. Tests inject a command to exercise the reading path.
    static void setVersionCommand(const std::string& command);

    // The comparison on an already read version text (the text may end in one line feed).
    static bool isVersionTextAtLeast(const std::string& versionText, int major, int minor, int patch);
};

namespace utils {

// "%u:%02u:%02u.%02u"; the invalid time (all bits set) reads 99:99:99.99.
std::string GstTimeToString(uint64_t time);
// Seconds with hundredths (the float nearest to "s.cc"); 0 for the invalid time.
float GstTimeToSeconds(uint64_t time);

// The kernel (Darwin) release numbers; a getter whose query fails returns its previous answer (0 at first).
int getMacOsCurrentDarwinMajorVersion();
int getMacOsCurrentDarwinMinorVersion();
int getMacOsCurrentDarwinPatchVersion();

// Position of the display in the list of online displays (at most 16), matched on the id's low 32 bits;
// -1 for id 0, an unknown id or an empty list.
int convertMonitorIdToIndex(uint64_t displayId);

}  // namespace utils
}  // namespace ovra::qel
