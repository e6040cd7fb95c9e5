/*
 * Gathers facts about each window through cWindowCaptureNative and, for previews, runs a short
 * snapshot pipeline whose application sink gives one JPEG as Base64 text. cWindowPreview reads the
 * name, size, application and, optionally, the preview in its constructor and caches them. Each
 * getter can re-read its value on request. cWindowListing spreads the work out: one thread per
 * enumerated window builds a cWindowPreview and inserts it into a shared map under a shared mutex,
 * and the caller joins every thread before it returns the map.
 */
#include "DeviceListing/WindowListing.h"

#include <chrono>
#include <thread>

#include "Pipeline/PipelineBuilder.h"
#include "utils/EngineUtils.h"
#include "utils/Log.h"

namespace ovra::qel {

// ---- cWindowPreview -----------------------------------------------------------------------------------------

cWindowPreview::cWindowPreview(int64_t windowId, std::optional<std::string> windowName, bool withPreview,
                               int32_t snapshotOption)
    : windowId_(windowId), snapshotOption_(snapshotOption) {
    // An empty string still counts as a given name, so getWindowPreview can ask for no lookup and
    // get an empty label.
    if (windowName) {
        windowName_ = std::move(*windowName);
    } else {
        retrieveWindowName();
    }
    // Name, then size, then application, then preview are each a separate query. A window that
    // disappears partway keeps the values read before it went.
    retrieveWindowDimension();
    retrieveApplicationName();
    if (withPreview) retrieveWindowPreview();
}

void cWindowPreview::retrieveWindowName() { windowName_ = cWindowCaptureNative::retrieveWindowName(windowId_); }

bool cWindowPreview::retrieveWindowDimension() {
    windowDimension_ = cWindowCaptureNative::retrieveWindowSize(windowId_);
    return true;
}

bool cWindowPreview::retrieveApplicationName() {
    applicationName_ = cWindowCaptureNative::retrieveAffiliatedApplicationName(windowId_);
    return true;
}

bool cWindowPreview::retrieveWindowPreview() {
    utils::LogLine(this, "WindowPreview") << "retrieve Window Preview for Window ID " << windowId_;
    cWindowCaptureAndSnapshotPipelineBuilder builder(windowId_, snapshotOption_);
    std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> pipeline = builder.make();
    // A pipeline whose description did not build cannot run: the same as none.
    if (!pipeline || pipeline->lastStatusCode != 0) {
        preview_.clear();
        previewSize_ = 0;
        utils::LogLine(this, "WindowPreview")
            << "Impossible to retreive preview for Window ID. Preview is empty" << windowId_;
        return false;
    }
    pipeline->setPipelineName("windowpreview-" + std::to_string(windowId_));
    pipeline->showMetricInConsole(false);
    // The size is passed by reference and written only when a sample buffer is mapped. preview_
    // then holds Base64 text, so previewSize_ is the decoded byte count, not preview_.size(): a
    // 30000-byte JPEG gives 30000 and 40000.
    size_t size = previewSize_;
    preview_ = pipeline->getAppSinkSampleRaw(size, true);
    previewSize_ = size;
    utils::LogLine(this, "WindowPreview")
        << "Window Preview Size [" << preview_.size() << "] for Window ID [" << windowId_ << "]";
    return !preview_.empty();
}

std::string cWindowPreview::getWindowLabel(bool refresh) {
    if (refresh) retrieveWindowName();
    return windowName_;
}

// A refresh reruns the whole snapshot pipeline, which can take up to the snapshot timeout. Without
// a refresh the cached text is returned.
std::string cWindowPreview::getWindowPreview(bool refresh) {
    if (refresh) retrieveWindowPreview();
    return preview_;
}

uint64_t cWindowPreview::getWindowPreviewSize(bool refresh) {
    // This is the same refresh as getWindowPreview, so calling both with refresh true takes two
    // snapshots.
    if (refresh) retrieveWindowPreview();
    return previewSize_;
}

cWindowDimension cWindowPreview::getWindowDimension(bool refresh) {
    if (refresh) retrieveWindowDimension();
    return windowDimension_;
}

std::string cWindowPreview::getApplicationName(bool refresh) {
    if (refresh) retrieveApplicationName();
    return applicationName_;
}

// ---- cWindowListing -----------------------------------------------------------------------------------------

std::shared_ptr<std::vector<cQelWindowInfo>> cWindowListing::listAllWindows() {
    cScopeTimer timer;
    auto windows = std::make_shared<std::vector<cQelWindowInfo>>(
        cWindowCaptureNative::retrieveWindowInfos(1, "", true));
    utils::LogLine("WindowListing") << "Windows listed in  " << timer.getElapsedTimeMs() << " ms.";
    return windows;
}

std::shared_ptr<WindowPreviewMap> cWindowListing::getWindowListing(uint32_t processSelector,
                                                                   const std::string& nameHint, bool withPreview,
                                                                   bool excludeWithoutPreview) {
    cScopeTimer timer;
    auto map = std::make_shared<WindowPreviewMap>();
    // The map and mutex are shared pointers because each listing thread holds its own copy of
    // both. They live until the last thread and the caller let go of them.
    auto mapMutex = std::make_shared<std::mutex>();
    std::vector<std::thread> threads;
    for (const auto& info : cWindowCaptureNative::retrieveWindowInfos(processSelector, nameHint, false)) {
        const int64_t id = info.getWindowId();
        // The printable name is read here, on the calling thread, and handed over, so the thread's
        // cWindowPreview does not look the name up again.
        std::string name = cWindowCaptureNative::retrieveWindowNamePrintable(id);
        threads.emplace_back(startWindowListThread, map, mapMutex, id, std::move(name), withPreview, 1,
                             excludeWithoutPreview);
        // Staggered, so that the snapshot pipelines do not all start at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Every thread is joined before the map is returned, so no thread is still writing to it. With
    // four windows, the staggering alone adds about 400 ms.
    for (auto& t : threads) t.join();
    utils::LogLine("WindowListing") << "Windows listed in  " << timer.getElapsedTimeMs();
    return map;
}

void cWindowListing::startWindowListThread(std::shared_ptr<WindowPreviewMap> map, std::shared_ptr<std::mutex> mapMutex,
                                           int64_t windowId, std::string windowName, bool withPreview,
                                           int32_t snapshotOption, bool excludeWithoutPreview) {
    try {
        cWindowPreview preview(windowId, std::move(windowName), withPreview, snapshotOption);
        // A window is dropped only when previews were asked for, exclusion was asked for, and the
        // preview size is 0. Without previews the size stays 0 and is never checked, so exclusion
        // alone drops nothing.
        if (withPreview && excludeWithoutPreview && preview.getWindowPreviewSize(false) == 0) {
            utils::LogLine("WindowListing") << "Window ID [" << windowId
                                            << "] excludes from the window list since we are not able to capture its "
                                               "preview";
            return;
        }
        std::lock_guard lock(*mapMutex);
        // try_emplace keeps the first record when an id appears twice. The lock covers only the
        // insertion, so the slow queries above run in parallel.
        map->try_emplace(windowId, preview);
    } catch (const std::exception& e) {
        utils::LogLine("WindowListing") << "Window ID [" << windowId << "] could not be listed: " << e.what();
    }
}

cWindowPreview cWindowListing::getWindowPreview(int64_t windowId, bool withName, int32_t snapshotOption) {
    // withName true passes no name, so it is looked up; false passes an empty one, so the label
    // stays empty. The preview is always taken.
    return cWindowPreview(windowId, withName ? std::nullopt : std::optional<std::string>(""), true, snapshotOption);
}

bool cWindowListing::isAvailableWindow(int64_t windowId) { return cWindowCaptureNative::isWindowCapturable(windowId); }

}  // namespace ovra::qel
