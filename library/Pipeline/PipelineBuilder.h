// Factories that assemble a complete engine pipeline from five sections, each creation step free to fill in a
// section the caller left empty.
#pragma once

#include <cstdint>
#include <memory>

#include "Pipeline/AppCaptureAndStreamingPipeline.h"

namespace ovra::qel {

class cPipelineBuilder {
public:
    virtual ~cPipelineBuilder() = default;

    virtual bool createVideoSection(std::shared_ptr<cCaptureVideoSrc>& source,
                                    std::shared_ptr<cEncodingVideoCfg>& encoding);
    virtual bool createVideoSourceSection(std::shared_ptr<cCaptureVideoSrc>& source);
    virtual bool createVideoEncodingSection(std::shared_ptr<cEncodingVideoCfg>& encoding);
    virtual bool createAudioSection(std::shared_ptr<cCaptureAudioSrc>& source,
                                    std::shared_ptr<cEncodingAudioCfg>& encoding);
    virtual bool createAudioSourceSection(std::shared_ptr<cCaptureAudioSrc>& source);
    virtual bool createAudioEncodingSection(std::shared_ptr<cEncodingAudioCfg>& encoding);
    virtual bool createStreamingSection(std::shared_ptr<cStreamingCfg>& streaming);

    // The built pipeline (a failed build shows in its status), or null when a creation step refused.
    std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> make(std::shared_ptr<cCaptureVideoSrc> videoSource,
                                                                 std::shared_ptr<cEncodingVideoCfg> videoEncoding,
                                                                 std::shared_ptr<cCaptureAudioSrc> audioSource,
                                                                 std::shared_ptr<cEncodingAudioCfg> audioEncoding,
                                                                 std::shared_ptr<cStreamingCfg> streaming);
    std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> make();
};

// One window's picture, H.264-encoded, to the given target.
class cWindowCaptureAndStreamingPipelineBuilder : public cPipelineBuilder {
public:
    cWindowCaptureAndStreamingPipelineBuilder(int64_t windowId, int32_t showCursor)
        : windowId_(windowId), showCursor_(showCursor) {}

    bool createVideoSourceSection(std::shared_ptr<cCaptureVideoSrc>& source) override;
    bool createVideoEncodingSection(std::shared_ptr<cEncodingVideoCfg>& encoding) override;

    using cPipelineBuilder::make;
    std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> make(std::shared_ptr<cCaptureAudioSrc> audioSource,
                                                                 std::shared_ptr<cEncodingAudioCfg> audioEncoding,
                                                                 std::shared_ptr<cStreamingCfg> streaming);

protected:
    int64_t windowId_;
    int32_t showCursor_;
};

// One JPEG snapshot of a window, handed back through an application sink (window previews).
class cWindowCaptureAndSnapshotPipelineBuilder : public cWindowCaptureAndStreamingPipelineBuilder {
public:
    cWindowCaptureAndSnapshotPipelineBuilder(int64_t windowId, int32_t flag)
        : cWindowCaptureAndStreamingPipelineBuilder(windowId, flag) {}

    bool createVideoSourceSection(std::shared_ptr<cCaptureVideoSrc>& source) override;
    bool createVideoEncodingSection(std::shared_ptr<cEncodingVideoCfg>& encoding) override;
    bool createStreamingSection(std::shared_ptr<cStreamingCfg>& streaming) override;
};

}  // namespace ovra::qel
