/*
 * Small engine helpers: "num/den" parsing through a stoi-based toInt, a steady-clock stopwatch,
 * text and float forms of the framework's nanosecond times, OS version checks and display lookup.
 * The version and Darwin queries read the simulated platform model from sim::current(). The one
 * exception is a command set with setVersionCommand, which is run through popen instead. That
 * command lives in a mutex-guarded string shared by the setter and the check.
 */
#include "EngineUtils.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/sim/SimPlatform.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {

// std::stoi's rules: leading blanks and a sign, stops at the first non-digit, at least one digit, within int.
bool toInt(const std::string& text, int& out) {
    try {
        size_t used = 0;
        out = std::stoi(text, &used);
        // Once stoi returns it has read at least one digit, because it throws otherwise; text
        // after the digits is ignored, so "30abc" gives 30.
        return used > 0;
    } catch (const std::exception&) {
        // std::invalid_argument (no digits) and std::out_of_range (beyond int) both end up here as
        // false.
        return false;
    }
}

std::mutex versionCommandMutex;
std::string versionCommand;

std::string readCommandOutput(const std::string& command) {
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    // The deleter runs pclose on every return once popen succeeded; for a null pipe unique_ptr
    // does not call it.
    std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
    if (!pipe) throw std::runtime_error("popen() failed!");
    std::string text;
    std::array<char, 128> chunk{};
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) text.append(chunk.data(), n);
    return text;
}

}  // namespace

// Both parts are parsed into locals and copied out only after every check passes. Example:
// "30000/1001" splits at the slash into 30000 and 1001. "25" has no slash and keeps den at 1. "/1"
// fails because its empty numerator has no digit.
bool FractionalStringToInteger(std::string text, int& numerator, int& denominator, bool rejectNegative) {
    int num = 0;
    int den = 1;
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        if (!toInt(text.substr(0, slash), num) || !toInt(text.substr(slash + 1), den)) return false;
        if (den == 0) return false;
    } else if (!toInt(text, num)) {
        return false;
    }
    // A zero numerator is refused with or without a slash, so both "0" and "0/5" fail.
    if (num == 0) return false;
    if (rejectNegative && (num < 0 || den < 0)) return false;
    numerator = num;
    denominator = den;
    return true;
}

cScopeTimer::cScopeTimer() : start_(std::chrono::steady_clock::now()) {}

int cScopeTimer::getElapsedTimeMs() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    // Integer division truncates, so 1,999,999 ns reads as 1 ms; an int holds about 24.8 days of
    // milliseconds.
    return static_cast<int>(ns / 1000000);
}

void cVersionControlApple::setVersionCommand(const std::string& command) {
    std::lock_guard lock(versionCommandMutex);
    versionCommand = command;
}

bool cVersionControlApple::isVersionTextAtLeast(const std::string& versionText, int major, int minor, int patch) {
    std::string text = versionText;
    // Only one trailing line feed is removed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) {
        utils::LogLine("version") << "empty OS version text";
        return false;
    }
    std::vector<int> running;
    size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        int value = 0;
        // Each dot-separated piece goes through toInt, so "14.x.1" fails at "x", "14..1" fails at
        // its empty piece, and "5beta" reads as 5.
        if (!toInt(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), value)) {
            utils::LogLine("version") << "OS version text is not numeric: " << text;
            return false;
        }
        running.push_back(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const int wanted[3] = {major, minor, patch};
    // Components are compared left to right and the first difference decides. Example: text "14.5"
    // against 14.5.1 gives 14=14, then 5=5, then the missing patch 0 < 1, so false. "15" against
    // 14.9.9 is decided by 15 > 14. Components past the third are ignored.
    for (size_t i = 0; i < 3; ++i) {
        const int have = i < running.size() ? running[i] : 0;
        if (have != wanted[i]) return have > wanted[i];
    }
    return true;
}

bool cVersionControlApple::isMacOSAtLeastVersion(int major, int minor, int patch) {
    std::string command;
    {
        std::lock_guard lock(versionCommandMutex);
        // The command is copied under the lock, so popen and the read run without holding
        // versionCommandMutex.
        command = versionCommand;
    }
    // A line feed is appended to the model's answer so that both sources give isVersionTextAtLeast
    // the same shape of text.
    const std::string text = command.empty() ? sim::current()->osProductVersion + "\n" : readCommandOutput(command);
    return isVersionTextAtLeast(text, major, minor, patch);
}

namespace utils {

std::string GstTimeToString(uint64_t t) {
    unsigned h = 99, m = 99, s = 99, c = 99;
    if (t != UINT64_MAX) {
        // Example: 3725123456789 ns gives 1 h, 62 min mod 60 = 2, 3725 s mod 60 = 5, and 123456789
        // / 10^7 = 12 hundredths, so "1:02:05.12". Hours are not wrapped.
        h = static_cast<unsigned>(t / 3600000000000ULL);
        m = static_cast<unsigned>((t / 60000000000ULL) % 60);
        s = static_cast<unsigned>((t / 1000000000ULL) % 60);
        c = static_cast<unsigned>((t % 1000000000ULL) / 10000000ULL);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u.%02u", h, m, s, c);
    return buf;
}

float GstTimeToSeconds(uint64_t t) {
    if (t == UINT64_MAX) return 0.0f;
    char buf[48];
    // Whole seconds and truncated hundredths are printed as text and read back with strtof. For
    // example, 59999999999 ns becomes "59.99" and does not round up to 60.
    std::snprintf(buf, sizeof buf, "%llu.%02llu", static_cast<unsigned long long>(t / 1000000000ULL),
                  static_cast<unsigned long long>((t % 1000000000ULL) / 10000000ULL));
    return std::strtof(buf, nullptr);
}

namespace {

// One getter's last answer; each getter rereads the release on every call and keeps its previous value on failure.
int darwinComponent(std::atomic<int>& last, int index) {
    short parts[3] = {0, 0, 0};
    const std::string release = sim::current()->darwinRelease;
    // sscanf returns the number of fields it filled, so index i updates only when at least i+1
    // numbers were read. Example: release "23" fills one field, so the major getter stores 23
    // while minor and patch keep their earlier answers.
    const int got = std::sscanf(release.c_str(), "%hd.%hd.%hd", &parts[0], &parts[1], &parts[2]);
    if (got > index) last = parts[index];
    return last;
}

}  // namespace

int getMacOsCurrentDarwinMajorVersion() {
    // Each getter owns its own atomic, so their remembered answers are independent of one another.
    static std::atomic<int> last{0};
    return darwinComponent(last, 0);
}

int getMacOsCurrentDarwinMinorVersion() {
    static std::atomic<int> last{0};
    return darwinComponent(last, 1);
}

int getMacOsCurrentDarwinPatchVersion() {
    static std::atomic<int> last{0};
    return darwinComponent(last, 2);
}

int convertMonitorIdToIndex(uint64_t displayId) {
    if (displayId == 0) return -1;
    const auto model = sim::current();
    // Only the low 32 bits are compared, so 9 and 9 | 1<<32 find the same display.
    const uint32_t low = static_cast<uint32_t>(displayId & 0xFFFFFFFFu);
    // Only the first 16 model entries are searched; a display further down the list gives -1.
    const size_t count = std::min<size_t>(model->displays.size(), 16);
    for (size_t i = 0; i < count; ++i)
        if (model->displays[i].id == low) return static_cast<int>(i);
    return -1;
}

}  // namespace utils
}  // namespace ovra::qel
