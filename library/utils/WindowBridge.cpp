/*
 * Answers window queries from the simulated platform's model, which each method reads afresh
 * through sim::current(). retrieveWindowInfos holds the one filter: on screen, owned by the
 * selected process, carrying a title, and containing the name hint. The id and single-window
 * variants call it without sizes and keep its order or its first entry. Sizes come from
 * retrieveWindowSize, which logs to standard error and yields 0 x 0 for an unknown window or for a
 * non-positive width or height. The application name is never read, and raw capture always returns
 * null.
 */
#include "utils/WindowBridge.h"

#include <unistd.h>

#include <cstdio>

#include "platform/sim/SimPlatform.h"

namespace ovra::qel {

namespace {

// The platform log, which also shows on standard error.
void platformLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::vector<cQelWindowInfo> cWindowCaptureNative::retrieveWindowInfos(uint32_t processSelector,
                                                                      const std::string& nameHint, bool withSizes) {
    const auto model = sim::current();
    int32_t pid = static_cast<int32_t>(processSelector);
    // Selector 0 resolves to the model's ownPid when that is set and to the real process id
    // otherwise; the tests set ownPid to 604 so that selector 0 lists window 103.
    if (processSelector == 0) pid = model->ownPid != 0 ? model->ownPid : static_cast<int32_t>(::getpid());

    std::vector<cQelWindowInfo> infos;
    for (const auto& window : model->windows) {
        if (!window.onScreen) continue;
        // Selector 1 skips the pid test, so the pid computed above goes unused for it; any other
        // value keeps only that pid's windows (503 keeps 102 and 105).
        if (processSelector != 1 && window.pid != pid) continue;
        // Only a missing title excludes a window; an empty title passes, and with an empty hint it
        // is listed.
        if (!window.title) continue;
        // The match is a case-sensitive substring: "view" finds "Quarterly review", "View" finds
        // nothing.
        if (!nameHint.empty() && window.title->find(nameHint) == std::string::npos) continue;
        // The size is looked up only when asked for, so id and name queries never produce the
        // size-lookup log lines.
        const cWindowDimension size = withSizes ? retrieveWindowSize(window.id) : cWindowDimension();
        infos.emplace_back(window.id, *window.title, size, "unknown");
    }
    return infos;
}

std::vector<int64_t> cWindowCaptureNative::retrieveWindowIds(uint32_t processSelector, const std::string& nameHint) {
    std::vector<int64_t> ids;
    for (const auto& info : retrieveWindowInfos(processSelector, nameHint, false)) ids.push_back(info.getWindowId());
    return ids;
}

std::optional<cQelWindowInfo> cWindowCaptureNative::retrieveWindowInfo(uint32_t processSelector,
                                                                       const std::string& nameHint) {
    // "First" means first in the model's window order that passes the filter, not the closest
    // match to the hint.
    auto infos = retrieveWindowInfos(processSelector, nameHint, false);
    if (infos.empty()) return std::nullopt;
    return infos.front();
}

int64_t cWindowCaptureNative::retrieveWindowId(uint32_t processSelector, const std::string& nameHint) {
    const auto infos = retrieveWindowInfos(processSelector, nameHint, false);
    return infos.empty() ? -1 : infos.front().getWindowId();
}

bool cWindowCaptureNative::isWindowCapturable(int64_t windowId) {
    const auto model = sim::current();
    for (const auto& window : model->windows)
        if (window.onScreen && window.id == static_cast<uint32_t>(windowId)) return window.title.has_value();
    return false;
}

std::string cWindowCaptureNative::retrieveAffiliatedApplicationName(int64_t) { return "unknown"; }

std::string cWindowCaptureNative::retrieveWindowName(int64_t windowId) {
    const auto model = sim::current();
    // The id is truncated to 32 bits before the lookup, so -1 looks up 4294967295.
    const sim::Window* window = model->findWindow(static_cast<uint32_t>(windowId));
    return window && window->title ? *window->title : std::string();
}

std::string cWindowCaptureNative::retrieveWindowNamePrintable(int64_t windowId) { return retrieveWindowName(windowId); }

cWindowDimension cWindowCaptureNative::retrieveWindowSize(int64_t windowId) {
    const uint32_t id = static_cast<uint32_t>(windowId);
    const auto model = sim::current();
    const sim::Window* window = model->findWindow(id);
    if (!window) {
        // The id is logged as a signed 32-bit value, so ids above 2^31 print as negative numbers.
        platformLog("Unable to find the window ID " + std::to_string(static_cast<int32_t>(id)));
        return {};
    }
    // A zero or negative dimension on either axis gives 0 x 0 for both: a window with height 0
    // also reports width 0.
    if (window->width <= 0 || window->height <= 0) {
        platformLog("Unable to retrieve window's size (id : " + std::to_string(static_cast<int32_t>(id)) +
                    ") (cannot create image)");
        return {};
    }
    return {static_cast<uint32_t>(window->width), static_cast<uint32_t>(window->height)};
}

uint8_t* cWindowCaptureNative::retrieveCaptureRaw(int64_t, bool) {
    // The message is logged on every call, whatever the window id and cursor flag.
    platformLog("Raw Window capture is disabled on macOS");
    return nullptr;
}

}  // namespace ovra::qel
