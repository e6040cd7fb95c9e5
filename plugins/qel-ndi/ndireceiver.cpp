/*
 * Shared half of both NDI receiver elements: class set-up, instance set-up, the common properties,
 * connecting, stop, latency, buffer times and unlocking. Instance initialisation attaches the
 * element's state and opens the runtime, and the element's own start calls connectReceiver to
 * create `recv`. The streaming thread then captures frames until unlock sets `flushing`, and stop
 * releases the kept frame before destroying the receiver. Finalisation frees the name strings, the
 * runtime and the library, then deletes the state through its virtual destructor. Properties go
 * through the object lock and caps flags through `capsLock`, so other threads can read them while
 * streaming.
 */
#include "plugins/qel-ndi/ndireceiver.h"

#include <dlfcn.h>

// Logging goes to the category of the element at hand: every function here that logs has its state as `st`.
#define GST_CAT_DEFAULT (st.cat)

namespace ovra::qel::ndi {

namespace {

// The latency answer's maximum, in frame durations.
constexpr guint64 kMaxLatencyFrames = 5;

// Picks this receiver's counter from the runtime's per-kind counts.
int64_t framesOf(const NDIlib_recv_performance_t& counts, NDIlib_frame_type_e kind) {
    return kind == NDIlib_frame_type_video ? counts.video_frames : counts.audio_frames;
}

// The class above the element's own, that is the push source; finalize and query chain to it.
GstPushSrcClass* parentClass(gpointer instance) {
    return GST_PUSH_SRC_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(instance)));
}

// The strings are g_free'd, then the runtime's destroy is called through `rt` before the library
// is closed; either may be null after a failed instance init.
void receiverFinalize(GObject* object) {
    ReceiverState* state = &receiverOf(object);
    g_free(state->ndiName);
    g_free(state->receiverNdiName);
    if (state->rt) state->rt->destroy();
    if (state->library) dlclose(state->library);
    delete state;
    G_OBJECT_CLASS(parentClass(object))->finalize(object);
}

// The counters are read while the receiver still exists. releaseKept must come before recv_destroy
// because a runtime frame is given back through `recv`.
gboolean receiverStop(GstBaseSrc* src) {
    ReceiverState& st = receiverOf(src);
    if (st.recv) {
        st.rt->recv_get_performance(st.recv, &st.total, &st.dropped);
        GST_DEBUG_OBJECT(src, "Statistics: frames dropped [%lli] on [%lli] frames",
                         (long long)framesOf(st.dropped, st.kind), (long long)framesOf(st.total, st.kind));
    }
    st.releaseKept();
    if (st.recv) st.rt->recv_destroy(st.recv);
    st.recv = nullptr;
    {
        std::lock_guard lock(st.capsLock);
        // With `formatKnown` false, get_caps offers the template again until the next start.
        st.formatKnown = false;
        st.reconfigure = false;
    }
    st.resetStream();
    return TRUE;
}

// Answered by the element once a frame duration is known; before that, and for other queries, by the base class.
gboolean receiverQuery(GstBaseSrc* src, GstQuery* query) {
    ReceiverState& st = receiverOf(src);
    const int mode = currentTimestampMode(GST_ELEMENT(src));
    const GstClockTime frameDuration = st.frameDuration;
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY && GST_CLOCK_TIME_IS_VALID(frameDuration)) {
        const GstClockTime min = mode == DOX_NDI_TIMESTAMP_TIMECODE ? 0 : frameDuration;
        gst_query_set_latency(query, TRUE, min, kMaxLatencyFrames * frameDuration);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(parentClass(src))->query(src, query);
}

// Buffer times for the base class's clock synchronisation.
void receiverGetTimes(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    *start = *end = GST_CLOCK_TIME_NONE;
    // A buffer without PTS gets no times, so the base class does not wait on the clock for it.
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return;
    *start = GST_BUFFER_PTS(buffer);
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) *end = *start + GST_BUFFER_DURATION(buffer);
}

// The streaming thread checks this flag between capture slices, so the current create call stops
// waiting and returns FLUSHING.
gboolean receiverUnlock(GstBaseSrc* src) {
    receiverOf(src).flushing = true;
    return TRUE;
}

gboolean receiverUnlockStop(GstBaseSrc* src) {
    receiverOf(src).flushing = false;
    return TRUE;
}

}  // namespace

// Base part of the per-run reset; both start and stop call the element's version.
void ReceiverState::resetStream() {
    frameDuration = GST_CLOCK_TIME_NONE;
    firstTimestamp = firstTimecode = firstRunning = GST_CLOCK_TIME_NONE;
    framesHandled = 0;
}

void initReceiverClass(GstPushSrcClass* klass, const ReceiverClassInfo& info) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);

    // Finalize is shared, so every receiver's state is freed the same way whatever its concrete
    // type.
    gobject->finalize = receiverFinalize;
    const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        gobject, kPropNdiName,
        g_param_spec_string("ndi-name", info.ndiNameNick, "NDI stream name of the sender", nullptr, rw));
    g_object_class_install_property(
        gobject, kPropReceiverNdiName,
        g_param_spec_string("receiver-ndi-name", "Receiver NDI Name", "NDI stream name of this receiver", nullptr, rw));
    g_object_class_install_property(gobject, kPropConnectTimeout,
                                    g_param_spec_uint("connect-timeout", "Connect timeout", "connection timeout in ms",
                                                      0, G_MAXUINT, kDefaultConnectTimeoutMs, rw));
    g_object_class_install_property(gobject, kPropTimeout,
                                    g_param_spec_uint("timeout", "Receive timeout", "Receive timeout in ms", 0,
                                                      G_MAXUINT, kDefaultReceiveTimeoutMs, rw));
    // The id and enum type come from the element, since each registers its own timestamp-mode
    // type.
    g_object_class_install_property(gobject, info.timestampModeId,
                                    g_param_spec_enum("timestamp-mode", "timestamp-mode", "timestamp-mode",
                                                      info.timestampModeType, info.defaultTimestampMode, rw));

    gst_element_class_add_static_pad_template(element, info.srcTemplate);
    gst_element_class_set_static_metadata(element, info.longName, "src/NDI", info.description,
                                          "Stravik engine developers <engine@stravik.invalid>");

    // These are the base-class hooks both receivers share.
    basesrc->stop = receiverStop;
    basesrc->query = receiverQuery;
    basesrc->get_times = receiverGetTimes;
    basesrc->unlock = receiverUnlock;
    basesrc->unlock_stop = receiverUnlockStop;
}

// Reuses a type already registered under this name, so registering from two plug-ins in one
// process does not fail.
GType registerEnum(const char* name, const GEnumValue* values) {
    GType type = g_type_from_name(name);
    return type ? type : g_enum_register_static(name, values);
}

// The state is attached before the runtime is opened, so finalize deletes it even when this
// returns false.
bool initReceiver(GstPushSrc* element, ReceiverState* state, int defaultTimestampMode) {
    ReceiverState& st = *state;
    static_cast<ReceiverInstance*>(static_cast<gpointer>(element))->state = state;
    if (!ndiutil_load_ndi_library(&st.library, &st.rt)) {
        GST_ERROR_OBJECT(element, "Impossible to load NDI library");
        GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to load NDI library"),
                          ("Impossible to load NDI library"));
        return false;
    }
    gst_base_src_set_live(GST_BASE_SRC(element), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(element), GST_FORMAT_TIME);
    // The base class must not stamp buffers; create sets PTS itself from the chosen mode.
    gst_base_src_set_do_timestamp(GST_BASE_SRC(element), FALSE);
    st.connectTimeout = kDefaultConnectTimeoutMs;
    st.timeout = kDefaultReceiveTimeoutMs;
    st.timestampMode = defaultTimestampMode;
    return true;
}

// Strings are duplicated, and a null string is kept as null; the previous one is freed first.
bool setReceiverProperty(GstElement* element, guint id, const GValue* value, guint timestampModeId) {
    ReceiverState& st = receiverOf(element);
    GST_OBJECT_LOCK(element);
    switch (id) {
        case kPropNdiName:
            g_free(st.ndiName);
            st.ndiName = g_value_dup_string(value);
            GST_DEBUG_OBJECT(element, "ndi_name set to %s", GST_STR_NULL(st.ndiName));
            break;
        case kPropReceiverNdiName:
            g_free(st.receiverNdiName);
            st.receiverNdiName = g_value_dup_string(value);
            break;
        case kPropConnectTimeout:
            st.connectTimeout = g_value_get_uint(value);
            GST_DEBUG_OBJECT(element, "connect-timeout set to [%i] ms", st.connectTimeout);
            break;
        case kPropTimeout:
            st.timeout = g_value_get_uint(value);
            GST_DEBUG_OBJECT(element, "receive-timeout set to [%i] ms", st.timeout);
            break;
        default:
            // An unknown id releases the lock and returns false so the element's own switch
            // handles it.
            if (id != timestampModeId) {
                GST_OBJECT_UNLOCK(element);
                return false;
            }
            st.timestampMode = g_value_get_enum(value);
            GST_DEBUG_OBJECT(element, "timestamp mode set to [%i]", st.timestampMode);
            // The latency message is posted after the lock is released.
            GST_OBJECT_UNLOCK(element);
            // The latency answer depends on the mode.
            gst_element_post_message(element, gst_message_new_latency(GST_OBJECT(element)));
            return true;
    }
    GST_OBJECT_UNLOCK(element);
    return true;
}

bool getReceiverProperty(GstElement* element, guint id, GValue* value, guint timestampModeId) {
    ReceiverState& st = receiverOf(element);
    bool known = true;
    GST_OBJECT_LOCK(element);
    switch (id) {
        case kPropNdiName: g_value_set_string(value, st.ndiName); break;
        case kPropReceiverNdiName: g_value_set_string(value, st.receiverNdiName); break;
        case kPropConnectTimeout: g_value_set_uint(value, st.connectTimeout); break;
        case kPropTimeout: g_value_set_uint(value, st.timeout); break;
        default:
            // Only the timestamp-mode id is known among the ids outside the switch; others return
            // false with the value untouched.
            known = id == timestampModeId;
            if (known) g_value_set_enum(value, st.timestampMode);
    }
    GST_OBJECT_UNLOCK(element);
    return known;
}

int currentTimestampMode(GstElement* element) {
    GST_OBJECT_LOCK(element);
    const int mode = receiverOf(element).timestampMode;
    GST_OBJECT_UNLOCK(element);
    return mode;
}

// Returns false without posting when findAndConnect finds no receiver.
bool connectReceiver(GstElement* element, NDIlib_recv_color_format_e colorFormat, NDIlib_recv_bandwidth_e bandwidth,
                     const char* receiverName, bool resolveBeforeConnect, guint* timeoutMs) {
    ReceiverState& st = receiverOf(element);
    if (!st.rt) {
        GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to load NDI library"),
                          ("Impossible to load NDI library"));
        return false;
    }
    GST_OBJECT_LOCK(element);
    // The name is copied so the search can run without holding the object lock.
    gchar* name = g_strdup(st.ndiName);
    const guint connectTimeout = st.connectTimeout;
    *timeoutMs = st.timeout;
    int mode = st.timestampMode;
    GST_OBJECT_UNLOCK(element);
    // Settings are rebuilt each start; findAndConnect fills in the source from `sourceName` and
    // `sourceUrl`, which must outlive them.
    st.settings = NDIlib_recv_create_v3_t{};
    st.settings.color_format = colorFormat;
    st.settings.bandwidth = bandwidth;
    st.settings.p_ndi_recv_name = receiverName;

    st.recv = findAndConnect(element, st.cat, st.rt, name, connectTimeout, st.settings, st.sourceName, st.sourceUrl,
                             &mode, resolveBeforeConnect);
    g_free(name);
    if (!st.recv) return false;
    GST_OBJECT_LOCK(element);
    // Writes back the mode that findAndConnect may have resolved, for example from `auto`.
    st.timestampMode = mode;
    GST_OBJECT_UNLOCK(element);
    return true;
}

GstCaps* capsOrTemplate(GstBaseSrc* src, GstCaps* known, GstCaps* filter) {
    // Takes `known`; the template caps are a new reference, so either way the caller receives one
    // reference.
    GstCaps* caps = known ? known : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
    if (filter) {
        // Keeps the filter's order of preference, and the caps given up are unreffed.
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

void updateStatistics(GstElement* element, bool report) {
    ReceiverState& st = receiverOf(element);
    // The counts are cumulative over the receiver's life, so the first call gives a baseline and
    // later ones report the total so far.
    st.rt->recv_get_performance(st.recv, &st.total, &st.dropped);
    st.rt->recv_get_queue(st.recv, &st.queue);
    const int64_t dropped = framesOf(st.dropped, st.kind);
    if (report && dropped > 0)
        GST_DEBUG_OBJECT(element, "Statistics: dropped frame [%lli] on [%lli] frames. Frames in the queue [%i]",
                         (long long)dropped, (long long)framesOf(st.total, st.kind),
                         st.kind == NDIlib_frame_type_video ? st.queue.video_frames : st.queue.audio_frames);
}

}  // namespace ovra::qel::ndi
