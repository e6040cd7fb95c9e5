/*
 * Three layers of capture pipelines fed by the application instead of a capture element. The first
 * fetches the named appsrc elements after the base build, sets their caps from the source's format
 * and connects the source's need-data and enough-data callbacks. The second installs its own
 * callbacks, which keep atomic wanted flags, and after a successful start runs one thread per
 * automatic source that pulls, time-stamps and pushes buffers. The third fetches the application
 * sink and waits a bounded time for one sample, which snapshots turn into Base64 text. build must
 * come before start.
 */
#include "AppCaptureAndStreamingPipeline.h"

#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Pipeline/CaptureAppSrc.h"
#include "Pipeline/NamedElements.h"
#include "utils/EngineUtils.h"

namespace ovra::qel {

namespace {

// Monotonic nanoseconds for the pushing threads' deadlines, so wall-clock changes cannot shift
// them.
uint64_t steadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// ---- application-fed sources ------------------------------------------------------------------------------------

cAppCaptureAndStreamingPipeline::cAppCaptureAndStreamingPipeline() = default;

// The control thread is joined first, then the references that holdElement took are dropped.
cAppCaptureAndStreamingPipeline::~cAppCaptureAndStreamingPipeline() {
    joinControlThread();
    if (videoAppSrc_) gst_object_unref(videoAppSrc_);
    if (audioAppSrc_) gst_object_unref(audioAppSrc_);
}

// gst_bin_get_by_name returns a new reference, so the previous one is released before it is
// replaced, and calling this twice does not leak. The result is null when there is no pipeline
// element or no element of that name.
void cAppCaptureAndStreamingPipeline::holdElement(GstElement*& held, const char* name) {
    if (held) gst_object_unref(held);
    held = element_ ? gst_bin_get_by_name(GST_BIN(element_), name) : nullptr;
}

// The appsrc elements exist only once the base pipeline is built, so they are fetched afterwards.
// A base failure returns false before any of this, and a disabled stream or one not fed by the
// application gets no appsrc handling.
bool cAppCaptureAndStreamingPipeline::build() {
    if (!cCaptureAndStreamingPipeline::build()) return false;
    if (videoEnabled_ && videoAppCapture_) buildVideoAppSrc();
    if (audioEnabled_ && audioAppCapture_) buildAudioAppSrc();
    return true;
}

namespace {

// Connects the source's data-wanted callbacks to the appsrc and switches on its own time-stamping when asked.
void connectAppSrc(GstElement* appsrc, cCaptureAppCallback& callbacks, bool generateTimestamp) {
    // Only callbacks the source actually set are connected, each with its own user data.
    if (callbacks.GetNeedDataCallback())
        g_signal_connect(appsrc, "need-data", callbacks.GetNeedDataCallback(), callbacks.GetNeedDataCustomData());
    if (callbacks.GetEnoughDataCallback())
        g_signal_connect(appsrc, "enough-data", callbacks.GetEnoughDataCallback(), callbacks.GetEnoughDataCustomData());
    // With do-timestamp set, the appsrc itself stamps each pushed buffer with the current running
    // time.
    if (generateTimestamp) g_object_set(appsrc, "do-timestamp", TRUE, nullptr);
}

}  // namespace

bool cAppCaptureAndStreamingPipeline::buildVideoAppSrc() {
    // The order is fetch, then caps, then signals, since the caps update and the connection both
    // need the fetched element. If the element is missing from the pipeline, both are skipped
    // while build still reports success.
    holdElement(videoAppSrc_, names::kVideoCaptureElement);
    updateVideoAppSrcCaps();
    auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoSrc_);
    if (videoAppSrc_ && source) {
        connectAppSrc(videoAppSrc_, *source, source->getGenerateTimestamp());
        if (source->getGenerateTimestamp()) log() << "Video appsrc time-stamps its buffers";
    }
    return true;
}

bool cAppCaptureAndStreamingPipeline::buildAudioAppSrc() {
    holdElement(audioAppSrc_, names::kAudioCaptureElement);
    updateAudioAppSrcCaps();
    auto source = std::dynamic_pointer_cast<cCaptureAudioAppSrc>(audioSrc_);
    if (audioAppSrc_ && source) {
        connectAppSrc(audioAppSrc_, *source, source->getGenerateTimestamp());
        if (source->getGenerateTimestamp()) log() << "Audio appsrc time-stamps its buffers";
    }
    return true;
}

void cAppCaptureAndStreamingPipeline::updateVideoAppSrcCaps() {
    auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoSrc_);
    if (!videoAppSrc_ || !source) return;
    // A source without a frame rate (0/0) is variable-rate video: 0/1 in the caps, never a fraction over 0.
    const uint32_t fpsN = source->getFramerateDenom() ? source->getVideoFramerateNum() : 0;
    const uint32_t fpsD = source->getFramerateDenom() ? source->getFramerateDenom() : 1;
    // The pixel aspect ratio falls back to 1/1 in the same way: a denominator of 0 replaces both
    // parts, while a 4/3 ratio passes through unchanged.
    const uint32_t parN = source->getPixelAspectRatioDenom() ? source->getPixelAspectRatioNum() : 1;
    const uint32_t parD = source->getPixelAspectRatioDenom() ? source->getPixelAspectRatioDenom() : 1;
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, source->getVideoFormat().c_str(), "width", G_TYPE_INT,
        static_cast<int>(source->getVideoWidth()), "height", G_TYPE_INT, static_cast<int>(source->getVideoHeight()),
        "framerate", GST_TYPE_FRACTION, static_cast<int>(fpsN), static_cast<int>(fpsD), "pixel-aspect-ratio",
        GST_TYPE_FRACTION, static_cast<int>(parN), static_cast<int>(parD), "colorimetry", G_TYPE_STRING,
        source->getColorimetry().getAsCap().c_str(), nullptr);
    g_object_set(videoAppSrc_, "caps", caps, nullptr);
    // The caps property keeps its own reference, so the local one is dropped at once.
    gst_caps_unref(caps);
}

void cAppCaptureAndStreamingPipeline::updateAudioAppSrcCaps() {
    if (!audioAppSrc_ || !audioSrc_) return;
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, audioSrc_->getFormat().c_str(),
                                        "layout", G_TYPE_STRING, audioSrc_->getLayout().c_str(), "rate", G_TYPE_INT,
                                        static_cast<int>(audioSrc_->getSampleRate()), "channels", G_TYPE_INT,
                                        static_cast<int>(audioSrc_->getNbChannels()), nullptr);
    // A mask of 0 leaves channel-mask out of the caps entirely instead of writing a zero mask.
    if (const uint64_t mask = audioSrc_->generateChannelMask())
        gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
    g_object_set(audioAppSrc_, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

// ---- automatic sources --------------------------------------------------------------------------------------------

cAutoAppCaptureAndStreamingPipeline::cAutoAppCaptureAndStreamingPipeline() = default;

cAutoAppCaptureAndStreamingPipeline::~cAutoAppCaptureAndStreamingPipeline() {
    joinControlThread();  // the control thread may restart the pushing threads
    // Clearing the flags makes each pushing loop leave at its next check. Both threads are then
    // joined, audio first, and reset.
    videoPushing_ = false;
    audioPushing_ = false;
    for (auto* thread : {&audioThread_, &videoThread_}) {
        if (*thread && (*thread)->joinable()) (*thread)->join();
        thread->reset();
    }
}

bool cAutoAppCaptureAndStreamingPipeline::isCaptureVideoAutoAppSrc() const {
    return videoSrc_ && videoSrc_->isAutoAppCapture();
}

bool cAutoAppCaptureAndStreamingPipeline::isCaptureAudioAutoAppSrc() const {
    return audioSrc_ && audioSrc_->isAutoAppCapture();
}

bool cAutoAppCaptureAndStreamingPipeline::build() {
    // The flags and callbacks must be set before the base build, because buildVideoAppSrc and
    // buildAudioAppSrc connect whatever callbacks the source holds at that moment. Set afterwards,
    // need-data would never reach this object.
    if (isCaptureVideoAutoAppSrc()) {
        setAppVideoEnabled(true);
        setVideoCallbacks();
    }
    if (isCaptureAudioAutoAppSrc()) {
        setAppAudioEnabled(true);
        setAudioCallbacks();
    }
    return cAppCaptureAndStreamingPipeline::build();
}

void cAutoAppCaptureAndStreamingPipeline::setVideoCallbacks() {
    // A source that offers no callbacks is left alone. This object is passed as the user data, and
    // the handlers below cast it back.
    auto* callbacks = dynamic_cast<cCaptureAppCallback*>(videoSrc_.get());
    if (!callbacks) return;
    callbacks->setNeedDataCallback(G_CALLBACK(needVideoDataHandler), this);
    callbacks->setEnoughDataCallback(G_CALLBACK(enoughVideoDataHandler), this);
}

void cAutoAppCaptureAndStreamingPipeline::setAudioCallbacks() {
    auto* callbacks = dynamic_cast<cCaptureAppCallback*>(audioSrc_.get());
    if (!callbacks) return;
    callbacks->setNeedDataCallback(G_CALLBACK(needAudioDataHandler), this);
    callbacks->setEnoughDataCallback(G_CALLBACK(enoughAudioDataHandler), this);
}

void cAutoAppCaptureAndStreamingPipeline::needVideoDataHandler(GstElement*, guint, gpointer pipeline) {
    auto* self = static_cast<cAutoAppCaptureAndStreamingPipeline*>(pipeline);
    // exchange returns the previous value, so only the change from not wanted to wanted is logged,
    // and repeated need-data signals stay silent.
    if (!self->videoDataWanted_.exchange(true)) self->log() << "Video data wanted";
}

void cAutoAppCaptureAndStreamingPipeline::enoughVideoDataHandler(GstElement*, gpointer pipeline) {
    auto* self = static_cast<cAutoAppCaptureAndStreamingPipeline*>(pipeline);
    // Likewise, only the change to not wanted is logged.
    if (self->videoDataWanted_.exchange(false)) self->log() << "Enough video data";
}

void cAutoAppCaptureAndStreamingPipeline::needAudioDataHandler(GstElement*, guint, gpointer pipeline) {
    auto* self = static_cast<cAutoAppCaptureAndStreamingPipeline*>(pipeline);
    if (!self->audioDataWanted_.exchange(true)) self->log() << "Audio data wanted";
}

void cAutoAppCaptureAndStreamingPipeline::enoughAudioDataHandler(GstElement*, gpointer pipeline) {
    auto* self = static_cast<cAutoAppCaptureAndStreamingPipeline*>(pipeline);
    if (self->audioDataWanted_.exchange(false)) self->log() << "Enough audio data";
}

int cAutoAppCaptureAndStreamingPipeline::start(bool wait) {
    // A non-zero status from the base start is returned unchanged, and no pushing thread is
    // started.
    const int status = cAppCaptureAndStreamingPipeline::start(wait);
    if (status != 0) return status;
    if (isCaptureVideoAutoAppSrc()) startVideoPushingThread();
    if (isCaptureAudioAutoAppSrc()) startAudioPushingThread();
    return 0;
}

bool cAutoAppCaptureAndStreamingPipeline::stop() {
    // If the base stop fails, the pushing threads keep running.
    if (!cAppCaptureAndStreamingPipeline::stop()) return false;
    if (isCaptureVideoAutoAppSrc()) stopVideoPushingThread();
    if (isCaptureAudioAutoAppSrc()) stopAudioPushingThread();
    return true;
}

bool cAutoAppCaptureAndStreamingPipeline::restartWithinThread() {
    bool ok = true;
    // Stopping reports false for a thread that was not running. That blocks the restart of both
    // threads below, though the base pipeline is restarted either way.
    if (isCaptureVideoAutoAppSrc()) ok = stopVideoPushingThread() && ok;
    if (isCaptureAudioAutoAppSrc()) ok = stopAudioPushingThread() && ok;
    const bool restarted = cAppCaptureAndStreamingPipeline::restartWithinThread();
    if (!ok) return false;
    bool started = true;
    if (isCaptureVideoAutoAppSrc()) started = startVideoPushingThread();
    // Audio starts only if the video start did not fail. The result is true only when the base
    // restart and every start succeeded.
    if (started && isCaptureAudioAutoAppSrc()) started = startAudioPushingThread();
    return restarted && started;
}

bool cAutoAppCaptureAndStreamingPipeline::startVideoPushingThread() {
    // A second start while pushing returns false instead of spawning another thread. The flag is
    // raised before the thread exists, so its loop begins running.
    if (videoPushing_ || !isCaptureVideoAutoAppSrc()) return false;
    log() << "Starting the video pushing thread";
    videoPushing_ = true;
    videoThread_ = std::make_unique<std::thread>(&cAutoAppCaptureAndStreamingPipeline::pushVideoData, this);
    return true;
}

bool cAutoAppCaptureAndStreamingPipeline::startAudioPushingThread() {
    if (audioPushing_ || !isCaptureAudioAutoAppSrc()) return false;
    log() << "Starting the audio pushing thread";
    audioPushing_ = true;
    audioThread_ = std::make_unique<std::thread>(&cAutoAppCaptureAndStreamingPipeline::pushAudioData, this);
    return true;
}

bool cAutoAppCaptureAndStreamingPipeline::stopVideoPushingThread() {
    if (!videoPushing_ || !isCaptureVideoAutoAppSrc()) return false;
    log() << "Stopping the video pushing thread";
    // The loop sees the cleared flag within one 500 µs sleep or one pulled buffer, and join waits
    // for that.
    videoPushing_ = false;
    if (videoThread_ && videoThread_->joinable()) videoThread_->join();
    videoThread_.reset();
    return true;
}

bool cAutoAppCaptureAndStreamingPipeline::stopAudioPushingThread() {
    if (!audioPushing_ || !isCaptureAudioAutoAppSrc()) return false;
    log() << "Stopping the audio pushing thread";
    audioPushing_ = false;
    if (audioThread_ && audioThread_->joinable()) audioThread_->join();
    audioThread_.reset();
    return true;
}

void cAutoAppCaptureAndStreamingPipeline::pushVideoData() {
    const auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoSrc_);
    auto* autoSource = dynamic_cast<cCaptureAutoAppSrc*>(videoSrc_.get());
    // The thread holds its own reference to the appsrc, released at the end of the function, so
    // the element stays valid while it pushes.
    GstElement* appsrc = videoAppSrc_ ? GST_ELEMENT(gst_object_ref(videoAppSrc_)) : nullptr;
    try {
        const uint64_t n = source ? source->getVideoFramerateNum() : 0;
        const uint64_t d = source ? source->getFramerateDenom() : 0;
        // The counter is reset before the checks, so a thread that gives up at once still reports
        // 0 pushed buffers.
        videoBuffersPushed_ = 0;
        if (!appsrc || !autoSource || n == 0 || d == 0) {
            // Without a frame rate no buffer can be time-stamped: the capture fails instead of dividing by zero.
            if (appsrc)
                GST_ELEMENT_ERROR(appsrc, RESOURCE, NOT_FOUND, ("Couldn't retrieve video data."),
                                  ("the video source has no frame rate"));
            if (appsrc) gst_object_unref(appsrc);
            return;
        }
        // Frame period in nanoseconds, rounded down: 30/1 gives 33,333,333 and 30000/1001 gives
        // 33,366,666.
        const uint64_t period = gst_util_uint64_scale(1, d * GST_SECOND, n);
        uint64_t deadline = steadyNs();
        uint64_t i = 0;
        while (videoPushing_) {
            // When the other stream's counter pointer is set, pushing stops once i minus the
            // published value exceeds 1.
            if (const uint64_t* counter = audioSyncCounter_.load(); counter && i - *counter > 1) break;
            // Sleeps in 500 µs steps until the deadline. The deadline starts at the thread's
            // start, so the first frame goes out at once.
            if (steadyNs() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            if (!videoDataWanted_) {
                // Nothing is wanted: wait for need-data without spinning.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            // A pending restart, set by either pushing thread or on the source's request, posts an
            // element error and ends the loop. It is checked only once a frame is due and wanted.
            if (mustRestart_) {
                GST_ELEMENT_ERROR(appsrc, RESOURCE, NOT_FOUND, ("Couldn't retrieve video data."), (nullptr));
                break;
            }
            GstBuffer* buffer = autoSource->pullBuffer();
            if (!buffer) {
                // A missing buffer posts nothing by itself; the flag makes the next due and wanted
                // iteration post the error.
                mustRestart_ = true;
                continue;
            }
            // When the source asks for a restart, this buffer is still pushed before the loop
            // ends.
            if (autoSource->mustRestart()) mustRestart_ = true;
            // Time stamps come from the frame index, not the clock, so rounding never adds up:
            // frame 3 at 30000/1001 is at 100,100,000 ns.
            GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, d * GST_SECOND, n);
            GST_BUFFER_DURATION(buffer) = period;
            GstFlowReturn ret = GST_FLOW_OK;
            g_signal_emit_by_name(appsrc, "push-buffer", buffer, &ret);
            // The push-buffer signal takes its own reference, so this one is dropped. The flow
            // result is not checked for video.
            gst_buffer_unref(buffer);
            ++i;
            videoBuffersPushed_ = i;
            // The deadline advances only per pushed frame. After a pause in need-data it lies in
            // the past, and frames go out back to back until it catches up with the clock: a 1 s
            // pause at 30 fps lets about 30 through at once.
            deadline += period;
        }
    } catch (const std::exception& e) {
        log() << "Video pushing thread failed: " << e.what();
    }
    gst_object_unref(appsrc);
}

void cAutoAppCaptureAndStreamingPipeline::pushAudioData() {
    auto* autoSource = dynamic_cast<cCaptureAutoAppSrc*>(audioSrc_.get());
    GstElement* appsrc = audioAppSrc_ ? GST_ELEMENT(gst_object_ref(audioAppSrc_)) : nullptr;
    try {
        const uint64_t rate = audioSrc_ ? audioSrc_->getSampleRate() : 0;
        // Without an element, an automatic source or a sample rate, the thread only logs and ends;
        // unlike video, no element error is posted.
        if (!appsrc || !autoSource || rate == 0) {
            log() << "Audio pushing thread has no source or no sample rate";
            if (appsrc) gst_object_unref(appsrc);
            return;
        }
        // Position and deadline advance by this many samples per pushed buffer, whatever the
        // pulled buffer holds. At 48000 Hz each buffer lasts 21,333,333 ns.
        constexpr uint64_t kSamples = 1024;
        const uint64_t start = steadyNs();
        uint64_t deadline = start;
        uint64_t k = 0;
        uint64_t position = 0;
        while (audioPushing_) {
            // The same check as in the video loop, but with a tolerance of 3 instead of 1.
            if (const uint64_t* counter = videoSyncCounter_.load(); counter && k - *counter > 3) break;
            if (steadyNs() >= deadline) {
                // While data is unwanted or a restart is pending, nothing is pulled and the
                // deadline stays put, so the next buffer goes out as soon as data is wanted again.
                // A restart is not turned into an element error here.
                if (!audioDataWanted_ || mustRestart_) {
                    log() << "Audio data not wanted or restart pending";
                } else if (GstBuffer* buffer = autoSource->pullBuffer()) {
                    if (autoSource->mustRestart()) mustRestart_ = true;
                    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(position, GST_SECOND, rate);
                    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(kSamples, GST_SECOND, rate);
                    GstFlowReturn ret = GST_FLOW_OK;
                    g_signal_emit_by_name(appsrc, "push-buffer", buffer, &ret);
                    gst_buffer_unref(buffer);
                    if (ret != GST_FLOW_OK) log() << "Audio buffer refused: " << gst_flow_get_name(ret);
                    ++k;
                    // Each deadline is computed from the start time and k rather than added up, so
                    // rounding cannot drift: buffer 3 at 48000 Hz is due 64 ms after the start.
                    deadline = start + static_cast<uint64_t>(static_cast<double>(k) * kSamples * 1e9 /
                                                             static_cast<double>(rate));
                    position += kSamples;
                } else {
                    // A missing buffer only sets the shared restart flag, which also makes the
                    // video loop post its error once a frame is due and wanted.
                    mustRestart_ = true;
                }
            }
            // The loop polls every millisecond, whether or not a buffer was due.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception& e) {
        log() << "Audio pushing thread failed: " << e.what();
    }
    gst_object_unref(appsrc);
}

// ---- application sink ---------------------------------------------------------------------------------------------

// Shared by one getAppSinkSample call and the signal connection; freed by whichever lets go last.
struct cAutoAppCaptureAndAppStreamingPipeline::SampleWait {
    // Guards sample and the wait on arrived.
    std::mutex mutex;
    std::condition_variable arrived;
    GstSample* sample = nullptr;
    // Frees a sample pulled after the caller took its own but before the handler was disconnected.
    ~SampleWait() {
        if (sample) gst_sample_unref(sample);
    }
};

namespace {

// The wait for one sample goes in this many steps of a hundredth of the timeout each.
constexpr int kSampleWaitSteps = 100;

// What a snapshot waits for its sample: a window that never delivers costs a listing no more than this.
constexpr int32_t kSnapshotTimeoutMs = 1000;

}  // namespace

cAutoAppCaptureAndAppStreamingPipeline::cAutoAppCaptureAndAppStreamingPipeline() = default;

cAutoAppCaptureAndAppStreamingPipeline::~cAutoAppCaptureAndAppStreamingPipeline() {
    joinControlThread();
    // Drops the reference buildAppSink took.
    if (appSink_) gst_object_unref(appSink_);
}

bool cAutoAppCaptureAndAppStreamingPipeline::build() {
    const bool built = cAutoAppCaptureAndStreamingPipeline::build();
    // The app sink is fetched only for a successful build whose output is an application sink.
    // Otherwise appSink_ stays as it was, and a null appSink_ makes getAppSinkSample return null.
    if (built && streaming_ && streaming_->isAppSink()) buildAppSink();
    return built;
}

bool cAutoAppCaptureAndAppStreamingPipeline::buildAppSink() {
    if (appSink_) gst_object_unref(appSink_);
    // gst_bin_get_by_name returns a new reference, which this object owns until the next fetch or
    // the destructor.
    appSink_ = element_ ? gst_bin_get_by_name(GST_BIN(element_), names::kStreamingOutElement) : nullptr;
    return true;
}

GstFlowReturn cAutoAppCaptureAndAppStreamingPipeline::newSampleCallback(GstElement* sink, gpointer data) {
    // The user data is the heap-held shared_ptr installed at connection time, so the SampleWait is
    // alive for as long as the connection is.
    auto* wait = static_cast<std::shared_ptr<SampleWait>*>(data)->get();
    std::lock_guard lock(wait->mutex);
    // Only the first sample is pulled; later new-sample signals only wake the waiter again.
    if (!wait->sample) {
        GstSample* sample = nullptr;
        g_signal_emit_by_name(sink, "pull-sample", &sample);
        wait->sample = sample;
    }
    wait->arrived.notify_all();
    return GST_FLOW_OK;
}

GstBuffer* cAutoAppCaptureAndAppStreamingPipeline::getAppSinkSample(bool stopAfterwards, int32_t timeoutMs) {
    if (!streaming_ || !streaming_->isAppSink() || !appSink_) return nullptr;
    const cScopeTimer timer;
    auto wait = std::make_shared<SampleWait>();
    // A heap copy of the shared_ptr becomes the handler's data, and the destroy callback deletes
    // it on disconnect. The SampleWait therefore lives until both this call and the connection are
    // done with it.
    const gulong handler = g_signal_connect_data(
        appSink_, "new-sample", G_CALLBACK(newSampleCallback), new std::shared_ptr<SampleWait>(wait),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<SampleWait>*>(data); }, GConnectFlags(0));

    // The handler is connected before starting, so the first sample cannot slip past it. The start
    // does not wait here.
    if (!playing_) start(false);

    // Below 100 ms only a sample already there counts. A pipeline that has ended will give none.
    GstSample* sample = nullptr;
    {
        // With the 1000 ms snapshot timeout each step is 10 ms; below 100 ms the loop is skipped
        // altogether. The loop also ends as soon as a sample is there or active_ is false.
        const auto step = std::chrono::milliseconds(timeoutMs / kSampleWaitSteps);
        std::unique_lock lock(wait->mutex);
        for (int i = 0; timeoutMs >= 100 && i < kSampleWaitSteps && !wait->sample && active_; ++i)
            wait->arrived.wait_for(lock, step, [&] { return wait->sample != nullptr; });
        // Swapping the sample out moves its reference here, so SampleWait's destructor will not
        // free it.
        std::swap(sample, wait->sample);
    }
    g_signal_handler_disconnect(appSink_, handler);

    GstBuffer* result = nullptr;
    if (sample) {
        // The buffer gets its own reference before the sample is released, and the caller owns
        // that reference.
        if (GstBuffer* buffer = gst_sample_get_buffer(sample)) result = gst_buffer_ref(buffer);
        gst_sample_unref(sample);
    } else {
        log() << "No sample from the application sink within " << timeoutMs << " ms";
    }
    // The pipeline is stopped whether or not a sample came.
    if (stopAfterwards) stop();
    log() << "Application sink sample taken in " << timer.getElapsedTimeMs() << " ms";
    return result;
}

std::string cAutoAppCaptureAndAppStreamingPipeline::getAppSinkSampleRaw(size_t& size, bool base64) {
    std::string text;
    // A snapshot always stops the pipeline afterwards and waits at most kSnapshotTimeoutMs, which
    // is 100 steps of 10 ms.
    GstBuffer* buffer = getAppSinkSample(true, kSnapshotTimeoutMs);
    if (!buffer) return text;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // size is the raw byte count and is set even when base64 is false, in which case the
        // returned text stays empty. Base64 of n bytes takes 4 × ceil(n/3) characters, so 30000
        // bytes become 40000.
        size = map.size;
        if (map.data && base64) {
            gchar* encoded = g_base64_encode(map.data, map.size);
            text = encoded;
            g_free(encoded);
        }
        gst_buffer_unmap(buffer, &map);
    }
    // Releases the reference getAppSinkSample handed over, after unmapping.
    gst_buffer_unref(buffer);
    return text;
}

}  // namespace ovra::qel
