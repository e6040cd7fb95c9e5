/*
 * Builds the video source for one window, keyed either by a numeric window id or by a window name.
 * Both overloads pass through makeSource, which creates the concrete source and sets its cursor
 * flag before returning it as the shared base type.
 */
#include "Pipeline/WindowCaptureSrcBuilder.h"

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/CaptureVideoSources.h"

namespace ovra::qel {

namespace {

// Creates the concrete source from the window key and applies the cursor flag before the caller
// sees it, so every source leaves here already configured.
template <typename Source, typename Window>
std::shared_ptr<cCaptureVideoSrc> makeSource(const Window& window, bool showCursor) {
    auto source = std::make_shared<Source>(window);
    source->setCaptureMouseCursor(showCursor);
    return source;
}

}  // namespace

std::shared_ptr<cCaptureVideoSrc> cCaptureVideoWindowCaptureSrcBuilder::make(int64_t windowId, bool showCursor,
                                                                             int32_t method) {
    // Only a method of exactly 1 picks the first class; 0, 2 and negative values all fall through
    // to the snapshot source.
    if (method == 1) return makeSource<cCaptureVideoWindowCaptureSCKSrc>(windowId, showCursor);
    // The snapshot source takes the platform's 32-bit window number.
    return makeSource<cCaptureVideoWindowCaptureCocoaSrc>(static_cast<uint32_t>(windowId), showCursor);
}

std::shared_ptr<cCaptureVideoSrc> cCaptureVideoWindowCaptureSrcBuilder::make(const std::string& windowName,
                                                                             bool showCursor, int32_t method) {
    if (method == 1) return makeSource<cCaptureVideoWindowCaptureSCKSrc>(windowName, showCursor);
    return makeSource<cCaptureVideoWindowCaptureCocoaSrc>(windowName, showCursor);
}

}  // namespace ovra::qel
