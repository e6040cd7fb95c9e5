// Makes the video source of one window: through the screen-capture element (method 1) or as snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Pipeline/CaptureSrc.h"

namespace ovra::qel {

class cCaptureVideoWindowCaptureSrcBuilder {
public:
    static std::shared_ptr<cCaptureVideoSrc> make(int64_t windowId, bool showCursor, int32_t method);
    static std::shared_ptr<cCaptureVideoSrc> make(const std::string& windowName, bool showCursor, int32_t method);
};

}  // namespace ovra::qel
