// The engine's view of the desktop's windows: which exist, what they are called, how large they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovra::qel {

// A window size in points, rounded up; 0 x 0 when no size is known.
struct cWindowDimension {
    cWindowDimension() = default;
    cWindowDimension(uint32_t w, uint32_t h) : width(w), height(h) {}
    uint32_t width = 0;
    uint32_t height = 0;
};

// One capturable window.
class cQelWindowInfo {
public:
    cQelWindowInfo() = default;
    cQelWindowInfo(int64_t windowId, std::string windowName, cWindowDimension windowSize, std::string appName)
        : windowId_(windowId),
          windowName_(std::move(windowName)),
          windowSize_(windowSize),
          appName_(std::move(appName)) {}

    int64_t getWindowId() const { return windowId_; }
    std::string getWindowName() const { return windowName_; }
    std::string getAppName() const { return appName_; }
    cWindowDimension getWindowSize() const { return windowSize_; }

private:
    int64_t windowId_ = 0;
    std::string windowName_;
    cWindowDimension windowSize_;
    std::string appName_ = "unknown";
};

class cWindowCaptureNative {
public:
    // Process selector: 1 = every process, 0 = this process, any other value = that process id. The name hint is a
    // case-sensitive substring of the title; empty matches every titled window. Windows without a title are never
    // listed.
    static std::vector<cQelWindowInfo> retrieveWindowInfos(uint32_t processSelector, const std::string& nameHint,
                                                           bool withSizes);
    // The listed windows' ids, in the same order.
    static std::vector<int64_t> retrieveWindowIds(uint32_t processSelector, const std::string& nameHint);
    // The first listed window, without its size.
    static std::optional<cQelWindowInfo> retrieveWindowInfo(uint32_t processSelector, const std::string& nameHint);
    // The first listed window's id, or -1.
    static int64_t retrieveWindowId(uint32_t processSelector, const std::string& nameHint);
    // True when the window is on screen and carries a title (an empty title counts).
    static bool isWindowCapturable(int64_t windowId);
    // The owning application is not read: always "unknown".
    static std::string retrieveAffiliatedApplicationName(int64_t windowId);
    // The window's title; empty when it has none or no such window exists.
    static std::string retrieveWindowName(int64_t windowId);
    static std::string retrieveWindowNamePrintable(int64_t windowId);
    static cWindowDimension retrieveWindowSize(int64_t windowId);
    // The window's pixels (BGRA, rows packed) to be released with free(); none on this platform.
    static uint8_t* retrieveCaptureRaw(int64_t windowId, bool captureCursor);
};

}  // namespace ovra::qel
