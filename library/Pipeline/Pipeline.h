// The base of every engine pipeline: one parsed GStreamer pipeline element, one control thread per start that waits
// on the element's bus with a one-second tick, and the results the owners read (pipeline status, last status code).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/Log.h"
#include "utils/QelStatus.h"

namespace ovra::qel {

enum ePipelineStatus : int {
    PIPELINE_NOT_STARTED = 0,
    PIPELINE_RUNNING = 1,
    PIPELINE_ERROR = 2,
};

// Owners serialise build, start, stop, restart and destruction on one pipeline; the getters, isActive and
// lastStatusCode may be read from any thread at any time. The operations ending in WithinThread are for code running
// on the control thread (retry policies, pushing threads); stop and restart join the control thread.
class cPipeline {
public:
    cPipeline();
    virtual ~cPipeline();
    cPipeline(const cPipeline&) = delete;
    cPipeline& operator=(const cPipeline&) = delete;

    // Makes the element.
    virtual bool build() = 0;
    // 0 on success; 1 without an element (or while a control thread still runs); with wait, the mapped code of a
    // refused PLAYING request (1 when no error explains it).
    virtual int start(bool wait);
    // Stops, rebuilds and starts again with the control thread setting PLAYING; the argument is ignored.
    virtual int restart(bool wait);
    // Ends the control loop and joins its thread; the element is kept (a later start runs it again).
    virtual bool stop();
    virtual bool startWithinThread();
    virtual bool stopWithinThread();
    virtual bool restartWithinThread();
    virtual bool isActive();
    virtual bool mustRestart();
    // Takes ownership of the message and releases it before returning.
    virtual void handle_gst_pipeline_message(GstMessage* message);
    // Called once per second by the control loop.
    virtual bool innerLoop();

    // Asks the element for PLAYING. On refusal the element is released, the status becomes 2 and the code is taken
    // from the first waiting error message (1 when there is none). Returns 0 when the request did not fail.
    int setPipelineInPlayingState();

    // Asks the running element to finish what it has (end of stream), so that files are completed; the control loop
    // then ends as after any end of stream. False when there is no element.
    bool sendEndOfStream();

    void setPipelineName(std::string name);
    std::string getPipelineName();
    ePipelineStatus getPipelineStatus() const { return static_cast<ePipelineStatus>(pipelineStatus_.load()); }
    std::string getPipelineStatusString() const;

    // The pipeline's termination status: the result of the last build, start or error mapping.
    std::atomic<QelStatus> lastStatusCode{0};

protected:
    // Ends the control loop and joins its thread; idempotent. Every concrete destructor calls it first, so that the
    // thread never calls into a part of the object that is already destroyed.
    void joinControlThread();
    // Sets the element to NULL, releases it and clears the pointer.
    void releaseElement();
    static void shutDown(GstElement* element);
    // Replaces the element pointer under the name lock (readers of getPipelineName may run on other threads).
    void setElement(GstElement* element);
    bool onControlThread() const;
    // A diagnostic line "[this][name] ...".
    utils::LogLine log() const;

    // Written by the owner's thread while no control thread runs, or by the control thread while it runs; always
    // through setElement or releaseElement, since getPipelineName reads it from other threads.
    GstElement* element_ = nullptr;
    std::atomic<bool> playing_{false};
    std::atomic<bool> active_{false};
    std::atomic<int> pipelineStatus_{PIPELINE_NOT_STARTED};
    std::atomic<bool> mustRestart_{false};

private:
    void controlLoop(bool setPlayingFirst);
    std::string peekName() const;

    mutable std::mutex nameMutex_;  // guards the names and swaps of element_
    std::string elementNameCache_;
    std::string displayName_;
    // The monotonic time (µs) at which a loop that saw its end of stream ends, once its SRT peers had their time;
    // 0 before the end of stream. Control thread only.
    gint64 playOutEnd_ = 0;
    std::unique_ptr<std::thread> controlThread_;
    std::atomic<std::thread::id> controlThreadId_{};
};

}  // namespace ovra::qel
