// Turns one options record into one built engine pipeline: the five sections chosen by fixed tables over the
// option values, their settings, the pipeline and its statistics configuration.
#pragma once

#include <memory>

#include "AppOptions.h"
#include "Pipeline/CaptureAndStreamingPipeline.h"

namespace ovra::qel {

class cAppPipelineFactory {
public:
    // Always writes the error code: 0 on success, else the code of the first failing step. The pipeline is null when
    // a section could not be made; it is returned built, or with its build status as the error code.
    std::shared_ptr<cCaptureAndStreamingPipeline> createPipeline(const cAppOptions* options, int* error);

    int createVideoSource(const cAppOptions* options, std::shared_ptr<cCaptureVideoSrc>& source);
    int createAudioSource(const cAppOptions* options, std::shared_ptr<cCaptureAudioSrc>& source);
    int createVideoEncoding(const cAppOptions* options, std::shared_ptr<cEncodingVideoCfg>& encoding);
    int createAudioEncoding(const cAppOptions* options, std::shared_ptr<cEncodingAudioCfg>& encoding);
    int createStreaming(const cAppOptions* options, std::shared_ptr<cStreamingCfg>& streaming);
};

}  // namespace ovra::qel
