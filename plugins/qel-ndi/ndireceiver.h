// The element part both NDI receivers share: the common fields of their private state, their class set-up, the
// properties they both have, the first half of start, stop, the latency answer, buffer times, unlocking, and the
// plug-in that carries each of them. The video and audio parts stay with each element.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/gst-plugin/QelPluginDefine.h"
#include "plugins/qel-ndi/doxndiutil.h"

namespace ovra::qel::ndi {

constexpr guint kDefaultConnectTimeoutMs = 3000;
constexpr guint kDefaultReceiveTimeoutMs = 5000;
// Start waits up to the receive time-out for the first frame, in slices this long.
constexpr guint kFirstFrameSliceMs = 100;

// Properties both receivers have, with these ids; each element numbers its own from kPropFirstOwn.
enum : guint {
    kPropNdiName = 1,
    kPropReceiverNdiName = 2,
    kPropConnectTimeout = 3,
    kPropTimeout = 4,
    kPropFirstOwn = 5,
};

// A receiver's private state, made by the element's instance initialisation and deleted at finalisation. The
// element's own state derives from it. Each group of fields names what guards it.
struct ReceiverState {
    ReceiverState(GstDebugCategory* category, NDIlib_frame_type_e kind) : cat(category), kind(kind) {}
    virtual ~ReceiverState() = default;

    // Gives the kept frame back to the runtime (or drops the element's placeholder); stop calls it while the
    // receiver still exists.
    virtual void releaseKept() = 0;
    // Forgets what one run learnt of the stream, so that the next start begins afresh. The element's version calls
    // this one.
    virtual void resetStream();

    // Fixed at instance initialisation.
    GstDebugCategory* const cat;     // the element's debug category
    const NDIlib_frame_type_e kind;  // video or audio: what this receiver counts
    const NDIlib_v4* rt = nullptr;   // the runtime's table; null when it could not be opened
    void* library = nullptr;         // released at finalisation

    // Guarded by the object lock (properties; start and the streaming thread read them under it).
    gchar* ndiName = nullptr;
    gchar* receiverNdiName = nullptr;
    guint connectTimeout = 0;
    guint timeout = 0;
    int timestampMode = DOX_NDI_TIMESTAMP_RECEIVED_TIME;  // start writes back what `auto` resolved to

    // Written by start and stop and used by the streaming thread between them: the base class never runs those at
    // the same time.
    NDIlib_recv_instance_t recv = nullptr;
    NDIlib_recv_create_v3_t settings;  // points into sourceName and sourceUrl
    std::string sourceName, sourceUrl;
    NDIlib_recv_performance_t total, dropped;
    NDIlib_recv_queue_t queue;
    GstClockTime firstTimestamp = GST_CLOCK_TIME_NONE, firstTimecode = GST_CLOCK_TIME_NONE;
    GstClockTime firstRunning = GST_CLOCK_TIME_NONE;
    guint64 framesHandled = 0;

    // Guarded by capsLock: caps queries read the format on other threads. The element's stream descriptions are
    // guarded by it too.
    std::mutex capsLock;
    bool formatKnown = false;  // from a successful start to stop
    bool reconfigure = false;  // a frame of another format came; the streaming thread switches before its next buffer

    // Any thread.
    std::atomic<bool> flushing{false};                             // set by unlock, cleared by unlock_stop
    std::atomic<GstClockTime> frameDuration{GST_CLOCK_TIME_NONE};  // for the latency answer; none before a frame
};

inline void freeFrame(const NDIlib_v4* rt, NDIlib_recv_instance_t recv, const NDIlib_video_frame_v2_t* frame) {
    rt->recv_free_video_v2(recv, frame);
}
inline void freeFrame(const NDIlib_v4* rt, NDIlib_recv_instance_t recv, const NDIlib_audio_frame_v2_t* frame) {
    rt->recv_free_audio_v2(recv, frame);
}

// The state of a receiver of `Frame`s: the common part and the frame it keeps.
template <typename Frame> struct KeepingReceiverState : ReceiverState {
    using ReceiverState::ReceiverState;

    void releaseKept() final {
        if (!haveKept) return;
        if (!keptIsPlaceholder && rt && recv) freeFrame(rt, recv, &kept);
        haveKept = false;
        keptIsPlaceholder = false;
    }

    // Start, stop and the streaming thread between them.
    Frame kept;  // the frame the element falls back on when no new one comes
    bool haveKept = false;
    bool keptIsPlaceholder = false;  // kept is the element's own stand-in, not the runtime's
};

// Both receivers' instance: the push source, then the element's private state.
struct ReceiverInstance {
    GstPushSrc parent;
    ReceiverState* state;
};

inline ReceiverState& receiverOf(gpointer element) { return *static_cast<ReceiverInstance*>(element)->state; }

// What a receiver class says of itself.
struct ReceiverClassInfo {
    const char* ndiNameNick;
    guint timestampModeId;
    GType timestampModeType;
    int defaultTimestampMode;
    GstStaticPadTemplate* srcTemplate;
    const char* longName;
    const char* description;
};

// Installs the common properties and timestamp-mode, the pad template and the metadata, finalisation, and the base
// class's stop, query, get_times, unlock and unlock_stop. The element sets its property access before (properties
// are only installed on a class that has it), and adds its own properties, start, get_caps and buffer creation.
void initReceiverClass(GstPushSrcClass* klass, const ReceiverClassInfo& info);

// Registers an enumeration once per process: the loadable module and the linked-in plug-in may share one.
GType registerEnum(const char* name, const GEnumValue* values);

// Instance initialisation: takes `state`, opens the runtime and makes the element a live source in time format
// with the common defaults. False (with the error posted) when the runtime cannot be opened; the element then keeps
// its zero values and cannot start.
bool initReceiver(GstPushSrc* element, ReceiverState* state, int defaultTimestampMode);

// Property access for the common properties and timestamp-mode (id `timestampModeId`), taking the object lock.
// False for any other id.
bool setReceiverProperty(GstElement* element, guint id, const GValue* value, guint timestampModeId);
bool getReceiverProperty(GstElement* element, guint id, GValue* value, guint timestampModeId);

// The time-stamp mode now (under the object lock).
int currentTimestampMode(GstElement* element);

// The first half of start: fails with "Impossible to load NDI library" without a runtime; otherwise reads the
// properties, searches for the sender and creates a receiver with these settings. False (with the error posted)
// when there is no receiver. `timeoutMs` gets the receive time-out.
bool connectReceiver(GstElement* element, NDIlib_recv_color_format_e colorFormat, NDIlib_recv_bandwidth_e bandwidth,
                     const char* receiverName, bool resolveBeforeConnect, guint* timeoutMs);

// The stream's caps while known (`known`, taken), else the template's; intersected with `filter` when given.
GstCaps* capsOrTemplate(GstBaseSrc* src, GstCaps* known, GstCaps* filter);

// Reads the receiver's totals and queue; with `report`, logs the drops of this receiver's kind when there are any.
void updateStatistics(GstElement* element, bool report);

}  // namespace ovra::qel::ndi

// What both receivers' plug-ins say of themselves: version, licence, source, package, origin.
#define QEL_NDI_PLUGIN_METADATA "24.02.02", "LGPL", "doxndi", "doxndi", "DOX"

// The plug-in of one receiver (`prefix`_plugin_init registers element `name` at rank none for `prefix`_get_type()),
// linked in and loadable.
#define QEL_NDI_RECEIVER_PLUGIN(name, description, prefix)                              \
    static gboolean prefix##_plugin_init(GstPlugin* plugin) {                           \
        return gst_element_register(plugin, #name, GST_RANK_NONE, prefix##_get_type()); \
    }                                                                                   \
    QEL_GST_PLUGIN_DEFINE(name, description, prefix##_plugin_init, QEL_NDI_PLUGIN_METADATA)
