/*
 * Assembles an engine pipeline in three creation steps (video, audio, streaming), each taking its
 * sections by reference so it may replace an empty one with a default before the pipeline is made.
 * If any step refuses, make returns null and nothing is built. Otherwise the five sections are
 * added to a new pipeline and build is called. The base steps accept what they get unchanged. The
 * window builders override the video steps, and the snapshot builder also overrides the streaming
 * step, so that a call with empty sections still yields a complete pipeline.
 */
#include "PipelineBuilder.h"

#include "Pipeline/WindowCaptureSrcBuilder.h"

namespace ovra::qel {

// Short-circuits: when the source step refuses, the encoding step is never run.
bool cPipelineBuilder::createVideoSection(std::shared_ptr<cCaptureVideoSrc>& source,
                                          std::shared_ptr<cEncodingVideoCfg>& encoding) {
    return createVideoSourceSection(source) && createVideoEncodingSection(encoding);
}

bool cPipelineBuilder::createAudioSection(std::shared_ptr<cCaptureAudioSrc>& source,
                                          std::shared_ptr<cEncodingAudioCfg>& encoding) {
    return createAudioSourceSection(source) && createAudioEncodingSection(encoding);
}

// The base steps accept every section as given, null included, so a plain builder passes the
// caller's choices through untouched.
bool cPipelineBuilder::createVideoSourceSection(std::shared_ptr<cCaptureVideoSrc>&) { return true; }
bool cPipelineBuilder::createVideoEncodingSection(std::shared_ptr<cEncodingVideoCfg>&) { return true; }
bool cPipelineBuilder::createAudioSourceSection(std::shared_ptr<cCaptureAudioSrc>&) { return true; }
bool cPipelineBuilder::createAudioEncodingSection(std::shared_ptr<cEncodingAudioCfg>&) { return true; }
bool cPipelineBuilder::createStreamingSection(std::shared_ptr<cStreamingCfg>&) { return true; }

std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> cPipelineBuilder::make(
    std::shared_ptr<cCaptureVideoSrc> videoSource, std::shared_ptr<cEncodingVideoCfg> videoEncoding,
    std::shared_ptr<cCaptureAudioSrc> audioSource, std::shared_ptr<cEncodingAudioCfg> audioEncoding,
    std::shared_ptr<cStreamingCfg> streaming) {
    // The steps run in this order, and the first refusal ends make before any pipeline object
    // exists.
    if (!createVideoSection(videoSource, videoEncoding)) return nullptr;
    if (!createAudioSection(audioSource, audioEncoding)) return nullptr;
    if (!createStreamingSection(streaming)) return nullptr;
    auto pipeline = std::make_shared<cAutoAppCaptureAndAppStreamingPipeline>();
    pipeline->addVideoCaptureCfg(videoSource);
    pipeline->addVideoEncodingCfg(videoEncoding);
    pipeline->addAudioCaptureCfg(audioSource);
    pipeline->addAudioEncodingCfg(audioEncoding);
    // Last, so that a snapshot target can drop the queues of the video sections added before it.
    pipeline->addStreamingCfg(streaming);
    // The build result is not checked here; the pipeline is returned either way.
    pipeline->build();
    return pipeline;
}

std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> cPipelineBuilder::make() {
    // With all sections null, each creation step decides what to fill in; on the base builder they
    // stay null.
    return make(nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool cWindowCaptureAndStreamingPipelineBuilder::createVideoSourceSection(std::shared_ptr<cCaptureVideoSrc>& source) {
    // A caller's own source is kept; only a missing one is replaced by a capture of windowId_,
    // with the cursor shown for any nonzero showCursor_.
    if (!source) source = cCaptureVideoWindowCaptureSrcBuilder::make(windowId_, showCursor_ != 0, 1);
    return true;
}

bool cWindowCaptureAndStreamingPipelineBuilder::createVideoEncodingSection(
    std::shared_ptr<cEncodingVideoCfg>& encoding) {
    if (!encoding) encoding = std::make_shared<cEncodingVideoH264Cfg>();
    return true;
}

std::shared_ptr<cAutoAppCaptureAndAppStreamingPipeline> cWindowCaptureAndStreamingPipelineBuilder::make(
    std::shared_ptr<cCaptureAudioSrc> audioSource, std::shared_ptr<cEncodingAudioCfg> audioEncoding,
    std::shared_ptr<cStreamingCfg> streaming) {
    // Video is passed as null on purpose, so the video sections always come from this builder's
    // own creation steps, including the overrides of a derived snapshot builder.
    return cPipelineBuilder::make(nullptr, nullptr, std::move(audioSource), std::move(audioEncoding),
                                  std::move(streaming));
}

bool cWindowCaptureAndSnapshotPipelineBuilder::createVideoSourceSection(std::shared_ptr<cCaptureVideoSrc>& source) {
    // Unlike the streaming builder, the snapshot capture never shows the cursor, whatever flag was
    // passed to the constructor.
    if (!source) source = cCaptureVideoWindowCaptureSrcBuilder::make(windowId_, false, 1);
    return true;
}

bool cWindowCaptureAndSnapshotPipelineBuilder::createVideoEncodingSection(
    std::shared_ptr<cEncodingVideoCfg>& encoding) {
    if (!encoding) encoding = std::make_shared<cEncodingVideoJpegCfg>();
    return true;
}

bool cWindowCaptureAndSnapshotPipelineBuilder::createStreamingSection(std::shared_ptr<cStreamingCfg>& streaming) {
    // Without a given target, the frames go to an application sink configuration.
    if (!streaming) streaming = std::make_shared<cStreamingAppCfg>();
    return true;
}

}  // namespace ovra::qel
