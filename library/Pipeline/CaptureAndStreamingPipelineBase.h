// A pipeline made of five sections (video source, video encoding, audio source, audio encoding, streaming target):
// the fix-ups between them, one description joined from their texts and parsed once, and the routing of bus errors
// by the element they come from to status codes and retry policies.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Pipeline/CaptureSrc.h"
#include "Pipeline/EncodingCfg.h"
#include "Pipeline/Pipeline.h"
#include "Pipeline/RetryHandler.h"
#include "Pipeline/StreamingCfg.h"

namespace ovra::qel {

enum eStreamingStatus : int {
    STREAMING_NOT_STARTED = 0,
    STREAMING_GOOD = 1,
    STREAMING_BAD = 2,
    STREAMING_ERROR = 3,
};

class cCaptureAndStreamingPipelineBase : public cPipeline {
public:
    cCaptureAndStreamingPipelineBase();
    ~cCaptureAndStreamingPipelineBase() override;

    // Joins "video source ! video encoding ! streaming end" and " audio source ! audio encoding ! streaming end"
    // and parses the result. False with code 3 for a section that cannot describe itself (or throws), 201 for a
    // display that is not online, 2 for a description the parser refuses; false with the code untouched while the
    // pipeline runs.
    bool build() override;
    int start(bool wait) override;
    int restart(bool wait) override;
    bool stop() override;
    void handle_gst_pipeline_message(GstMessage* message) override;
    bool innerLoop() override;

    // A snapshot target drops the queues of the video source and video encoding added before it.
    virtual bool addStreamingCfg(std::shared_ptr<cStreamingCfg> streaming);
    virtual eStreamingStatus getStreamingStatus() = 0;
    // True when the policy asked for a restart (the message is then released by the caller).
    virtual bool handle_gst_pipeline_message_error_streaming(GstMessage* message);
    virtual bool handle_gst_pipeline_message_error_video_capture(GstMessage* message);
    virtual void resetMetrics() = 0;

    bool addVideoCaptureCfg(std::shared_ptr<cCaptureVideoSrc> source);
    bool addAudioCaptureCfg(std::shared_ptr<cCaptureAudioSrc> source);
    bool addVideoEncodingCfg(std::shared_ptr<cEncodingVideoCfg> encoding);
    bool addAudioEncodingCfg(std::shared_ptr<cEncodingAudioCfg> encoding);

    // "undefined" without a streaming target.
    std::string getStreamingUrl();
    std::string getStreamingStatusString();
    bool getVideoEnabled() const { return videoEnabled_; }
    bool getAudioEnabled() const { return audioEnabled_; }
    void resetErrorState();
    bool retryVideoCapture();

    // Fix-ups between sections; build runs the first four, in this order.
    void checkOpusEncodeRtmpStreaming();
    void checkScaleForH264EncodingAppCapture();
    void passForcedSampleRateFlagToEncoder();
    void passLimitScaleFlagToEncoder();
    void checkOpusEncodeRtspMaxChannels();

    // Local times of the last build, start and stop; written on the owner's thread only.
    std::string buildTime;
    std::string startTime;
    std::string stopTime;

protected:
    std::shared_ptr<cCaptureVideoSrc> videoSrc_;
    std::shared_ptr<cCaptureAudioSrc> audioSrc_;
    std::shared_ptr<cEncodingVideoCfg> videoEncoding_;
    std::shared_ptr<cEncodingAudioCfg> audioEncoding_;
    std::shared_ptr<cStreamingCfg> streaming_;

    std::atomic<int> streamingStatus_{STREAMING_NOT_STARTED};
    std::atomic<bool> videoEnabled_{false};
    std::atomic<bool> audioEnabled_{false};
    std::atomic<bool> videoAppCapture_{false};
    std::atomic<bool> audioAppCapture_{false};
    std::atomic<bool> videoAutoAppCapture_{false};
    std::atomic<bool> audioAutoAppCapture_{false};
    std::atomic<bool> videoCaptureError_{false};
    std::atomic<bool> streamingError_{false};

    const std::shared_ptr<cRetryHandler> videoCaptureRetry_;
    const std::shared_ptr<cRetryHandler> streamingRetry_;

    // The description the last build joined.
    std::string description_;

private:
    // Joins the section texts; false (with the code set) when a section cannot describe itself.
    bool joinDescription(std::string& description);
};

}  // namespace ovra::qel
