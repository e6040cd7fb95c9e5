#include "Pipeline.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>

#include "Pipeline/MessageError.h"
#include "Pipeline/SrtPlayOut.h"
#include "utils/UrlParser.h"

namespace ovra::qel {

namespace {

constexpr gint64 kTickMicroseconds = 1000000;
constexpr gint64 kPlayOutSliceMicroseconds = 20000;
constexpr auto kLoopMessages = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                                           GST_MESSAGE_STATE_CHANGED | GST_MESSAGE_PROGRESS);

// Owns one reference of a bus.
struct BusRef {
    GstBus* bus;
    explicit BusRef(GstElement* element) : bus(element ? gst_element_get_bus(element) : nullptr) {}
    ~BusRef() {
        if (bus) gst_object_unref(bus);
    }
    BusRef(const BusRef&) = delete;
    BusRef& operator=(const BusRef&) = delete;
};

std::string takeString(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

cPipeline::cPipeline() = default;

cPipeline::~cPipeline() {
    log() << "Destroying pipeline";
    if (controlThread_ && controlThread_->joinable() && onControlThread()) {
        // The last owner let go on the control thread itself: it cannot join itself.
        active_ = false;
        controlThread_->detach();
    }
    joinControlThread();
    releaseElement();
}

utils::LogLine cPipeline::log() const { return utils::LogLine(this, utils::logEnabled() ? peekName() : std::string()); }

bool cPipeline::onControlThread() const { return controlThreadId_.load() == std::this_thread::get_id(); }

void cPipeline::setPipelineName(std::string name) {
    std::lock_guard lock(nameMutex_);
    displayName_ = std::move(name);
}

std::string cPipeline::getPipelineName() {
    std::lock_guard lock(nameMutex_);
    if (!displayName_.empty()) return displayName_;
    if (!element_) {
        elementNameCache_ = "null";
    } else if (elementNameCache_.empty()) {
        elementNameCache_ = takeString(gst_object_get_name(GST_OBJECT(element_)));
    }
    return elementNameCache_;
}

// The name a diagnostic line carries; unlike getPipelineName it never fills the cache, so that logging being on or
// off changes nothing.
std::string cPipeline::peekName() const {
    std::lock_guard lock(nameMutex_);
    if (!displayName_.empty()) return displayName_;
    if (!elementNameCache_.empty()) return elementNameCache_;
    if (!element_) return "null";
    return takeString(gst_object_get_name(GST_OBJECT(element_)));
}

std::string cPipeline::getPipelineStatusString() const {
    switch (pipelineStatus_.load()) {
        case PIPELINE_NOT_STARTED: return "Not started";
        case PIPELINE_RUNNING: return "Running";
        case PIPELINE_ERROR: return "Error";
        default: return "Unknown";
    }
}

bool cPipeline::isActive() { return active_; }

bool cPipeline::mustRestart() { return mustRestart_; }

bool cPipeline::innerLoop() { return true; }

bool cPipeline::sendEndOfStream() {
    GstElement* element = nullptr;
    {
        std::lock_guard lock(nameMutex_);
        if (element_) element = GST_ELEMENT(gst_object_ref(element_));
    }
    if (!element) return false;
    log() << "Sending end of stream";
    gst_element_send_event(element, gst_event_new_eos());
    gst_object_unref(element);
    return true;
}

void cPipeline::setElement(GstElement* element) {
    std::lock_guard lock(nameMutex_);
    element_ = element;
}

// Down to NULL in one request (the framework passes through READY on the way). A separate READY request on an
// element that is already NULL would open its sinks again: a file sink then truncates the recording it just wrote.
void cPipeline::shutDown(GstElement* element) { gst_element_set_state(element, GST_STATE_NULL); }

void cPipeline::releaseElement() {
    GstElement* element = nullptr;
    {
        std::lock_guard lock(nameMutex_);
        element = element_;
        element_ = nullptr;
    }
    if (!element) return;
    shutDown(element);
    gst_object_unref(element);
}

void cPipeline::joinControlThread() {
    if (!controlThread_) return;
    active_ = false;
    if (onControlThread()) return;  // joined later by the owner
    if (controlThread_->joinable()) controlThread_->join();
    controlThread_.reset();
    controlThreadId_ = std::thread::id();
}

int cPipeline::start(bool wait) {
    if (!element_) {
        log() << "No pipeline to start";
        return 1;
    }
    if (controlThread_) {
        if (active_) {
            log() << "The pipeline is already running";
            return 1;
        }
        joinControlThread();  // a loop that ended by itself
    }
    // A code left by an earlier run must not read as the result of this one.
    lastStatusCode = 0;
    if (wait) {
        const int code = setPipelineInPlayingState();
        if (code != 0) return code;
    }
    log() << "Starting the control thread";
    active_ = true;
    try {
        controlThread_ = std::make_unique<std::thread>(&cPipeline::controlLoop, this, !wait);
    } catch (const std::system_error& e) {
        log() << "Could not start the control thread: " << e.what();
        active_ = false;
        gst_element_set_state(element_, GST_STATE_NULL);
        lastStatusCode = 1;
        return 1;
    }
    return 0;
}

int cPipeline::setPipelineInPlayingState() {
    if (!element_) {
        lastStatusCode = 1;
        active_ = false;
        return 1;
    }
    BusRef bus(element_);
    if (gst_element_set_state(element_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return 0;

    pipelineStatus_ = PIPELINE_ERROR;
    std::cout << "An error occurred!";
    // A refusal that no error message explains is still a failure.
    int code = 1;
    if (GstMessage* message = gst_bus_timed_pop_filtered(bus.bus, 0, GST_MESSAGE_ERROR)) {
        cMessageError error(message);
        code = error.getQelStatus();
        if (utils::logEnabled())
            log() << "Failed to play: " << error.getSourceName() << ": " << utils::maskSecretsInText(error.getMessage())
                  << " debug: " << utils::maskSecretsInText(error.getDebug());
        gst_message_unref(message);
    } else {
        log() << "Failed to play, no error message";
    }
    lastStatusCode = code;
    releaseElement();
    active_ = false;
    return code;
}

void cPipeline::controlLoop(bool setPlayingFirst) {
    controlThreadId_ = std::this_thread::get_id();
    try {
        if (!element_) {
            log() << "No pipeline to run";
            active_ = false;
            return;
        }
        if (setPlayingFirst && setPipelineInPlayingState() != 0) return;
        BusRef bus(element_);
        gint64 deadline = g_get_monotonic_time() + kTickMicroseconds;
        playOutEnd_ = 0;
        try {
            while (active_) {
                gint64 wakeUp = deadline;
                // While SRT peers take the end of the stream, a stop (active_ cleared) is seen within one slice.
                if (playOutEnd_ != 0)
                    wakeUp = std::min({deadline, playOutEnd_, g_get_monotonic_time() + kPlayOutSliceMicroseconds});
                const gint64 left = wakeUp - g_get_monotonic_time();
                const GstClockTime timeout = left > 0 ? static_cast<GstClockTime>(left) * GST_USECOND : 0;
                if (GstMessage* message = gst_bus_timed_pop_filtered(bus.bus, timeout, kLoopMessages))
                    handle_gst_pipeline_message(message);
                if (playOutEnd_ != 0 && g_get_monotonic_time() >= playOutEnd_) {
                    log() << "The SRT peers had their time";
                    active_ = false;
                }
                if (!active_) break;
                // Fixed rate: a late tick moves the schedule by one period only, so the next ones catch up.
                if (g_get_monotonic_time() > deadline) {
                    innerLoop();
                    deadline += kTickMicroseconds;
                }
            }
        } catch (const std::exception& e) {
            log() << "Control loop failed: " << e.what();
            int expected = 0;
            lastStatusCode.compare_exchange_strong(expected, 20);
            active_ = false;
        } catch (...) {
            log() << "Control loop failed";
            int expected = 0;
            lastStatusCode.compare_exchange_strong(expected, 20);
            active_ = false;
        }
        log() << "Control loop ended";
        if (element_) shutDown(element_);
        pipelineStatus_ = PIPELINE_NOT_STARTED;
    } catch (...) {
        // Only the log can throw here (allocation); nothing may leave the thread.
        active_ = false;
    }
}

void cPipeline::handle_gst_pipeline_message(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS: {
            log() << "End of stream";
            // What an SRT sink handed on may still be on its way or held by the peer for its latency; taking the
            // element down now would close the connection on it. The loop goes on until the peers had their time;
            // a stop ends it sooner.
            const auto playOut = srtPlayOutTime(element_);
            if (playOut.count() == 0) {
                active_ = false;
                break;
            }
            log() << "Keeping the SRT connections for " << playOut.count() << " ms";
            playOutEnd_ = g_get_monotonic_time() + playOut.count() * 1000;
            break;
        }
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            if (utils::logEnabled())
                log() << "Error from "
                      << (GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "none") << ": "
                      << utils::maskSecretsInText(error && error->message ? error->message : "")
                      << " debug: " << (debug ? utils::maskSecretsInText(debug) : std::string("none"));
            g_clear_error(&error);
            g_free(debug);
            // An error is never a success, whatever subclass handled (or did not handle) it before.
            int expected = 0;
            lastStatusCode.compare_exchange_strong(expected, 20);
            active_ = false;
            pipelineStatus_ = PIPELINE_ERROR;
            break;
        }
        case GST_MESSAGE_STATE_CHANGED: {
            if (GST_MESSAGE_SRC(message) != GST_OBJECT(element_)) break;
            GstState oldState, newState, pending;
            gst_message_parse_state_changed(message, &oldState, &newState, &pending);
            log() << "State changed from " << gst_element_state_get_name(oldState) << " to "
                  << gst_element_state_get_name(newState);
            playing_ = newState == GST_STATE_PLAYING;
            if (newState == GST_STATE_PLAYING) {
                pipelineStatus_ = PIPELINE_RUNNING;
            } else {
                pipelineStatus_ = PIPELINE_NOT_STARTED;
                if ((newState == GST_STATE_NULL || newState == GST_STATE_READY) && oldState == GST_STATE_PAUSED) {
                    log() << "The pipeline terminated";
                    active_ = false;
                }
            }
            break;
        }
        case GST_MESSAGE_PROGRESS: {
            GstProgressType type;
            gchar* code = nullptr;
            gchar* text = nullptr;
            gst_message_parse_progress(message, &type, &code, &text);
            // The network sinks name the whole URL in their progress texts.
            if (utils::logEnabled())
                log() << "Progress " << static_cast<int>(type) << " " << (code ? code : "") << ": "
                      << utils::maskSecretsInText(text ? text : "");
            g_free(code);
            g_free(text);
            break;
        }
        default: log() << "Unexpected message " << GST_MESSAGE_TYPE_NAME(message); break;
    }
    gst_message_unref(message);
}

bool cPipeline::stop() {
    if (controlThread_ && controlThread_->joinable()) {
        if (onControlThread()) {
            active_ = false;
            log() << "stop on the control thread: the loop ends, the owner joins it";
            return true;
        }
        joinControlThread();
        log() << "Pipeline stopped";
    } else {
        log() << "No pipeline to stop";
    }
    return true;
}

int cPipeline::restart(bool) {
    log() << "Restarting the pipeline";
    if (onControlThread()) {
        restartWithinThread();
        return lastStatusCode;
    }
    mustRestart_ = false;
    stop();
    pipelineStatus_ = PIPELINE_NOT_STARTED;
    lastStatusCode = 0;
    playing_ = false;
    active_ = false;
    if (!build()) {
        log() << "Failed to rebuild pipeline for restart.";
        return lastStatusCode;
    }
    log() << "Pipeline rebuilt";
    // start has set the code to 0 before the control thread ran; storing its 0 again could hide a failure the
    // thread has already recorded.
    const int started = start(false);
    if (started != 0) lastStatusCode = started;
    log() << "Pipeline restarted with status " << started;
    return started;
}

bool cPipeline::startWithinThread() {
    if (element_ && gst_element_set_state(element_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        active_ = true;
        return true;
    }
    std::cout << "An error occurred!";
    releaseElement();
    active_ = false;  // the loop must not go on watching a released element
    return false;
}

bool cPipeline::stopWithinThread() {
    log() << "Stop requested from within the pipeline";
    active_ = false;
    return true;
}

bool cPipeline::restartWithinThread() {
    log() << "Restart requested from within the pipeline";
    mustRestart_ = true;
    active_ = false;
    return false;
}

}  // namespace ovra::qel
