// The desktop windows that can be captured, and JPEG previews of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/WindowBridge.h"

namespace ovra::qel {

// One window with its name, size, application and, when taken, a preview (Base64 text of a JPEG).
class cWindowPreview {
public:
    // The name is looked up when none is given; the preview is taken at once when wanted.
    cWindowPreview(int64_t windowId, std::optional<std::string> windowName, bool withPreview, int32_t snapshotOption);
    virtual ~cWindowPreview() = default;

    void retrieveWindowName();
    bool retrieveWindowDimension();
    bool retrieveApplicationName();
    // Runs a short snapshot pipeline on the window; true when a non-empty preview was taken.
    bool retrieveWindowPreview();

    int64_t getWindowId() const { return windowId_; }
    std::string getWindowLabel(bool refresh);
    std::string getWindowPreview(bool refresh);
    uint64_t getWindowPreviewSize(bool refresh);
    cWindowDimension getWindowDimension(bool refresh);
    std::string getApplicationName(bool refresh);

private:
    int64_t windowId_;
    std::string windowName_;
    std::string preview_;
    uint64_t previewSize_ = 0;
    int32_t snapshotOption_;
    cWindowDimension windowDimension_;
    std::string applicationName_ = "unknown";
};

using WindowPreviewMap = std::unordered_map<int64_t, cWindowPreview>;

class cWindowListing {
public:
    // Every titled on-screen window of every process, with its size, in the window list's order.
    static std::shared_ptr<std::vector<cQelWindowInfo>> listAllWindows();

    // The selected windows, each looked at (and, when asked, previewed) on a short-lived thread of its own. With
    // previews and exclusion asked for, a window without a preview is left out; otherwise every window enumerated is
    // in the map, one that closed while it was being looked at with what could still be read of it.
    static std::shared_ptr<WindowPreviewMap> getWindowListing(uint32_t processSelector, const std::string& nameHint,
                                                              bool withPreview, bool excludeWithoutPreview);
    // The body of one listing thread: adds the window's record to the map under the mutex.
    static void startWindowListThread(std::shared_ptr<WindowPreviewMap> map, std::shared_ptr<std::mutex> mapMutex,
                                      int64_t windowId, std::string windowName, bool withPreview,
                                      int32_t snapshotOption, bool excludeWithoutPreview);
    // One window with its preview taken; its name only when asked for.
    static cWindowPreview getWindowPreview(int64_t windowId, bool withName, int32_t snapshotOption);
    static bool isAvailableWindow(int64_t windowId);
};

}  // namespace ovra::qel
