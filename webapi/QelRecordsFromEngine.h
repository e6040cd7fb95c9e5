// The Web API's records filled from the engine's own: listed devices, windows and NDI sources, and one pipeline's
// statistics report.
#pragma once

#include <string>

#include "AppOptions.h"
#include "DeviceListing/DeviceLister.h"
#include "DeviceListing/NdiSourceLister.h"
#include "Pipeline/CaptureAndStreamingPipeline.h"
#include "QelAppJson.h"
#include "QelStatisticsJson.h"
#include "utils/WindowBridge.h"

namespace ovra::qel {

// name, type, module and id copied; uid, width, height and hdr only when the device has them; never idx.
QelAppSourceDevice toSourceDevice(const InputDevice& device);
QelAppSourceWindow toSourceWindow(const cQelWindowInfo& window);
QelAppSourceNdi toSourceNdi(const cNdiSourceInfo& source);

// One pipeline's report from the texts its control thread last published (no lock of the pipeline is taken), the
// options it was made from, the host's description and the engine's version text.
QelPipelineStatistics makePipelineStatistics(const std::string& id, cCaptureAndStreamingPipeline& pipeline,
                                             const cAppOptions& options, const QelPipelineStatisticsHardware& hardware,
                                             const std::string& pluginVersion);

}  // namespace ovra::qel
