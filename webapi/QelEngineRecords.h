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

// name, type, module and id copied; uid, width, height and hdr only when the device has them; never idx.
QelAppSourceDevice toSourceDevice(const ovra::qel::InputDevice& device);
QelAppSourceWindow toSourceWindow(const ovra::qel::cQelWindowInfo& window);
QelAppSourceNdi toSourceNdi(const ovra::qel::cNdiSourceInfo& source);

// One pipeline's report from the texts its control thread last published (no lock of the pipeline is taken), the
// options it was made from, the host's description and the engine's version text.
QelPipelineStatistics makePipelineStatistics(const std::string& id, ovra::qel::cCaptureAndStreamingPipeline& pipeline,
                                             const ovra::qel::cAppOptions& options,
                                             const QelPipelineStatisticsHardware& hardware,
                                             const std::string& pluginVersion);
