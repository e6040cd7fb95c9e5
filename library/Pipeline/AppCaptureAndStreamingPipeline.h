// Pipelines the engine itself feeds or drains: application-fed sources (appsrc caps and data-wanted callbacks),
// automatic sources pushed by a thread per medium at the source's pace, and an application sink that hands single
// samples back (window previews take their JPEG this way). For ordinary sources and targets they add nothing.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Pipeline/CaptureAndStreamingPipeline.h"

namespace ovra::qel {

class cAppCaptureAndStreamingPipeline : public cCaptureAndStreamingPipeline {
public:
    cAppCaptureAndStreamingPipeline();
    ~cAppCaptureAndStreamingPipeline() override;

    bool build() override;
    virtual bool buildVideoAppSrc();
    virtual bool buildAudioAppSrc();

    GstElement* getVideoAppSrc() const { return videoAppSrc_; }
    GstElement* getAudioAppSrc() const { return audioAppSrc_; }
    void setAppVideoEnabled(bool enabled) { videoAppCapture_ = enabled; }
    void setAppAudioEnabled(bool enabled) { audioAppCapture_ = enabled; }
    void updateVideoAppSrcCaps();
    void updateAudioAppSrcCaps();

protected:
    GstElement* videoAppSrc_ = nullptr;
    GstElement* audioAppSrc_ = nullptr;

private:
    // Releases the held element and holds the pipeline's element of that name instead.
    void holdElement(GstElement*& held, const char* name);
};

class cAutoAppCaptureAndStreamingPipeline : public cAppCaptureAndStreamingPipeline {
public:
    cAutoAppCaptureAndStreamingPipeline();
    ~cAutoAppCaptureAndStreamingPipeline() override;

    bool build() override;
    int start(bool wait) override;
    bool stop() override;
    bool restartWithinThread() override;

    // Connected to the appsrc signals "need-data" and "enough-data"; user data is the pipeline.
    static void needVideoDataHandler(GstElement* appsrc, guint length, gpointer pipeline);
    static void enoughVideoDataHandler(GstElement* appsrc, gpointer pipeline);
    static void needAudioDataHandler(GstElement* appsrc, guint length, gpointer pipeline);
    static void enoughAudioDataHandler(GstElement* appsrc, gpointer pipeline);
    void setVideoCallbacks();
    void setAudioCallbacks();

    // Counters kept by someone else that the other medium's thread must stay close to (null: no check).
    void syncWithAudioAppSrc(const uint64_t* counter) { audioSyncCounter_ = counter; }
    void syncWithVideoAppSrc(const uint64_t* counter) { videoSyncCounter_ = counter; }

    bool startVideoPushingThread();
    bool startAudioPushingThread();
    bool stopVideoPushingThread();
    bool stopAudioPushingThread();
    void pushVideoData();
    void pushAudioData();

    bool isCaptureVideoAutoAppSrc() const;
    bool isCaptureAudioAutoAppSrc() const;
    // Video buffers pushed since the video thread started.
    uint64_t getVideoTimestamp() const { return videoBuffersPushed_; }

private:
    std::atomic<bool> videoPushing_{false};
    std::atomic<bool> audioPushing_{false};
    std::unique_ptr<std::thread> videoThread_;
    std::unique_ptr<std::thread> audioThread_;
    std::atomic<bool> videoDataWanted_{false};
    std::atomic<bool> audioDataWanted_{false};
    std::atomic<uint64_t> videoBuffersPushed_{0};
    std::atomic<const uint64_t*> audioSyncCounter_{nullptr};
    std::atomic<const uint64_t*> videoSyncCounter_{nullptr};
};

class cAutoAppCaptureAndAppStreamingPipeline : public cAutoAppCaptureAndStreamingPipeline {
public:
    cAutoAppCaptureAndAppStreamingPipeline();
    ~cAutoAppCaptureAndAppStreamingPipeline() override;

    bool build() override;
    bool buildAppSink();

    // One buffer from the application sink (owned by the caller), or null: none when the target is not an
    // application sink, when the pipeline ended without one, or when none came within the timeout, waited in 100
    // steps of a hundredth of it (below 100 ms: only a sample already there counts). The pipeline is started when it
    // is not playing.
    GstBuffer* getAppSinkSample(bool stopAfterwards, int32_t timeoutMs);
    // One sample's bytes, Base64-encoded when asked, waited for 1000 ms and the pipeline stopped afterwards; size
    // receives the byte count. Empty without a sample.
    std::string getAppSinkSampleRaw(size_t& size, bool base64);

    struct SampleWait;
    // "new-sample" handler: takes the sample at once, before an end of stream can flush it away.
    static GstFlowReturn newSampleCallback(GstElement* sink, gpointer wait);

private:
    GstElement* appSink_ = nullptr;
};

}  // namespace ovra::qel
