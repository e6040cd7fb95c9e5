// doxndivideosrc: live video from a named NDI sender.
#include "plugins/qel-ndi/gstndivideosrc.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gst-plugin/QelPluginDefine.h"
#include "plugins/qel-ndi/doxndiutil.h"

using namespace ovra::qel::ndi;

GST_DEBUG_CATEGORY_STATIC(gst_ndivideosrc_debug);
#define GST_CAT_DEFAULT gst_ndivideosrc_debug

namespace {

constexpr const char* kReceiverName = "video_receiver";

// What the streaming thread keeps between buffers (C++ members, so it lives beside the GObject instance).
struct VideoState {
    std::mutex lock;  // info, pending, reconfigure: read by caps queries on other threads
    std::atomic<bool> flushing{false};
    std::string sourceName, sourceUrl;
    NDIlib_recv_create_v3_t settings;
    NDIlib_video_frame_v2_t kept;
    bool haveKept = false;
    bool keptIsPlaceholder = false;
    std::vector<uint8_t> placeholder;
    bool reconfigure = false;
    GstVideoInfo pending;
    GstClockTime firstTimestamp = GST_CLOCK_TIME_NONE, firstTimecode = GST_CLOCK_TIME_NONE;
    GstClockTime prevTimestamp = GST_CLOCK_TIME_NONE, prevTimecode = GST_CLOCK_TIME_NONE;
    GstClockTime firstRunning = GST_CLOCK_TIME_NONE;
    guint64 framesHandled = 0;
    std::atomic<GstClockTime> latencyFrameDuration{GST_CLOCK_TIME_NONE};  // read by latency queries
    NDIlib_recv_performance_t total, dropped;
    NDIlib_recv_queue_t queue;
};

}  // namespace

struct _DOXNdiVideoSrc {
    GstPushSrc parent;
    const NDIlib_v4* rt;
    void* library;
    CommonProperties props;
    gint timestamp_mode;
    gint color_format;
    gint bandwidth;
    gboolean format_known;
    GstVideoInfo info;
    NDIlib_recv_instance_t recv;
    VideoState* st;
};

G_DEFINE_TYPE(DOXNdiVideoSrc, gst_ndivideosrc, GST_TYPE_PUSH_SRC)

enum { PROP_TIMEOUT = kPropTimeout, PROP_BANDWIDTH_MODE,
       PROP_COLOR_FORMAT, PROP_TIMESTAMP_MODE };

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { UYVY, RGBx, BGRx, v216 }, width = (int) [ 16, 4096 ], "
                    "height = (int) [ 16, 4096 ]; "));

static GType registerEnum(const char* name, const GEnumValue* values) {
    GType type = g_type_from_name(name);  // the loadable module and the linked-in plug-in may share a process
    return type ? type : g_enum_register_static(name, values);
}

static GType timestamp_mode_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {DOX_NDI_TIMESTAMP_RECEIVED_TIME, "received-time", "received-time"},
        {DOX_NDI_TIMESTAMP_TIMECODE, "timecode", "timecode"},
        {DOX_NDI_TIMESTAMP_TIMESTAMP, "timestamp", "timestamp"},
        {DOX_NDI_TIMESTAMP_AUTO, "auto", "auto"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("timestamp-mode", values));
    return type;
}

static GType bandwidth_mode_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {{0, "lowest", "lowest"}, {1, "highest", "highest"}, {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("bandwidth-mode", values));
    return type;
}

static GType color_format_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {0, "When there is no alpha channel, this mode delivers BGRX. When there is an alpha channel, this mode "
            "delivers BGRA.", "bgrx_bgra"},
        {1, "When there is no alpha channel, this mode delivers UYVY. When there is an alpha channel, this mode "
            "delivers BGRA.", "uyvy_bgra"},
        {2, "When there is no alpha channel, this mode delivers BGRX. When there is an alpha channel, this mode "
            "delivers RGBA.", "rgbx_rgba"},
        {3, "When there is no alpha channel, this mode delivers UYVY. When there is an alpha channel, this mode "
            "delivers RGBA.", "uyvy_rgba"},
        {100, "This format will try to decode the video using the fastest available color format for the incoming "
              "video signal. Usually UYVY (no alpha channel) or UYVA (alpha channel).", "fastest"},
        {101, "This format will try to provide the video in the format that is the closest to native for the "
              "incoming codec yielding the highest quality. Usually P216 / UYVY (no alpha channel) or PA16 / UYVA "
              "(alpha channel). Recommended for HDR.", "best"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("color-format", values));
    return type;
}

static void release_kept(DOXNdiVideoSrc* self) {
    VideoState* st = self->st;
    if (!st->haveKept) return;
    if (!st->keptIsPlaceholder && self->rt && self->recv) self->rt->recv_free_video_v2(self->recv, &st->kept);
    st->haveKept = false;
    st->keptIsPlaceholder = false;
}

static void gst_ndivideosrc_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_NDIVIDEOSRC(object);
    GST_OBJECT_LOCK(self);
    if (setCommonProperty(GST_ELEMENT(self), GST_CAT_DEFAULT, self->props, id, value)) {
        GST_OBJECT_UNLOCK(self);
        return;
    }
    switch (id) {
        case PROP_BANDWIDTH_MODE:
            switch (g_value_get_enum(value)) {
                case 0:
                    self->bandwidth = NDIlib_recv_bandwidth_lowest;
                    GST_DEBUG_OBJECT(self, "bandwidth mode set to [lowest]");
                    break;
                case 1:
                    self->bandwidth = NDIlib_recv_bandwidth_highest;
                    GST_DEBUG_OBJECT(self, "bandwidth mode set to [highest]");
                    break;
                default:
                    GST_WARNING_OBJECT(self, "Unsupported bandwidth mode");
            }
            break;
        case PROP_COLOR_FORMAT:
            self->color_format = g_value_get_enum(value);
            break;
        case PROP_TIMESTAMP_MODE:
            self->timestamp_mode = g_value_get_enum(value);
            GST_DEBUG_OBJECT(self, "timestamp mode set to [%i]", self->timestamp_mode);
            GST_OBJECT_UNLOCK(self);
            gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
            return;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ndivideosrc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_NDIVIDEOSRC(object);
    GST_OBJECT_LOCK(self);
    if (getCommonProperty(self->props, id, value)) {
        GST_OBJECT_UNLOCK(self);
        return;
    }
    switch (id) {
        case PROP_BANDWIDTH_MODE:
            if (self->bandwidth != NDIlib_recv_bandwidth_lowest && self->bandwidth != NDIlib_recv_bandwidth_highest)
                GST_WARNING_OBJECT(self, "Unsupported bandwidth mode, force highest mode");
            g_value_set_enum(value, self->bandwidth == NDIlib_recv_bandwidth_lowest ? 0 : 1);
            break;
        case PROP_COLOR_FORMAT: g_value_set_enum(value, self->color_format); break;
        case PROP_TIMESTAMP_MODE: g_value_set_enum(value, self->timestamp_mode); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static gboolean gst_ndivideosrc_start(GstBaseSrc* src) {
    auto* self = GST_NDIVIDEOSRC(src);
    VideoState* st = self->st;
    if (!self->rt) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Impossible to load NDI library"), ("Impossible to load NDI library"));
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    gchar* name = g_strdup(self->props.ndiName);
    const guint connectTimeout = self->props.connectTimeout;
    const guint timeout = self->props.timeout;
    int mode = self->timestamp_mode;
    st->settings = NDIlib_recv_create_v3_t{};
    st->settings.color_format = NDIlib_recv_color_format_e(self->color_format);
    st->settings.bandwidth = NDIlib_recv_bandwidth_e(self->bandwidth);
    st->settings.p_ndi_recv_name = kReceiverName;
    GST_OBJECT_UNLOCK(self);

    self->recv = findAndConnect(GST_ELEMENT(self), GST_CAT_DEFAULT, self->rt, name, connectTimeout, st->settings,
                                st->sourceName, st->sourceUrl, &mode, true);
    g_free(name);
    if (!self->recv) return FALSE;
    GST_OBJECT_LOCK(self);
    self->timestamp_mode = mode;
    GST_OBJECT_UNLOCK(self);

    NDIlib_video_frame_v2_t frame;
    if (captureWithin(self->rt, self->recv, &frame, nullptr, timeout, 100, nullptr) == NDIlib_frame_type_video) {
        st->kept = frame;
        st->keptIsPlaceholder = false;
    } else {
        // Nothing yet: a black 1080p picture stands in until video comes.
        st->placeholder.resize(size_t(1920) * 1080 * 2);
        for (size_t i = 0; i < st->placeholder.size(); i += 2) st->placeholder[i] = 0x80, st->placeholder[i + 1] = 0x10;
        st->kept = NDIlib_video_frame_v2_t{};
        st->kept.xres = 1920;
        st->kept.yres = 1080;
        st->kept.FourCC = NDIlib_FourCC_video_type_UYVY;
        st->kept.frame_rate_N = 30000;
        st->kept.frame_rate_D = 1001;
        st->kept.timecode = NDIlib_recv_timestamp_undefined;
        st->kept.timestamp = 0;
        st->kept.p_data = st->placeholder.data();
        st->kept.line_stride_in_bytes = 3840;
        st->keptIsPlaceholder = true;
    }
    st->haveKept = true;

    GstVideoInfo info;
    gst_video_info_init(&info);
    if (!gst_ndivideosrc_update_video_info_with_metadata(GST_ELEMENT(self), &st->kept, &info)) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Video format not supported"), ("Video format not supported"));
        release_kept(self);
        self->rt->recv_destroy(self->recv);  // a failed start gets no stop: leave no receiver behind
        self->recv = nullptr;
        return FALSE;
    }
    const uint32_t f = st->kept.FourCC;
    GST_DEBUG_OBJECT(self, "NDI video format: resolution [%ix%i], stride=[%i], format [%c%c%c%c], framerate [%i/%i]",
                     st->kept.xres, st->kept.yres, st->kept.line_stride_in_bytes, char(f), char(f >> 8),
                     char(f >> 16), char(f >> 24), st->kept.frame_rate_N, st->kept.frame_rate_D);
    {
        std::lock_guard lock(st->lock);
        self->info = info;
        self->format_known = TRUE;
        st->reconfigure = false;
    }
    self->st->latencyFrameDuration = GST_CLOCK_TIME_NONE;
    st->firstTimestamp = st->firstTimecode = st->prevTimestamp = st->prevTimecode = GST_CLOCK_TIME_NONE;
    st->firstRunning = GST_CLOCK_TIME_NONE;
    st->framesHandled = 0;
    return TRUE;
}

static gboolean gst_ndivideosrc_stop(GstBaseSrc* src) {
    auto* self = GST_NDIVIDEOSRC(src);
    VideoState* st = self->st;
    if (self->recv) {
        self->rt->recv_get_performance(self->recv, &st->total, &st->dropped);
        GST_DEBUG_OBJECT(self, "Statistics: frames dropped [%lli] on [%lli] frames",
                         (long long)st->dropped.video_frames, (long long)st->total.video_frames);
    }
    release_kept(self);
    if (self->recv) self->rt->recv_destroy(self->recv);
    self->recv = nullptr;
    {
        std::lock_guard lock(st->lock);
        self->format_known = FALSE;
        st->reconfigure = false;
    }
    self->st->latencyFrameDuration = GST_CLOCK_TIME_NONE;
    st->firstTimestamp = st->firstTimecode = st->prevTimestamp = st->prevTimecode = GST_CLOCK_TIME_NONE;
    st->framesHandled = 0;
    return TRUE;
}

static GstCaps* gst_ndivideosrc_get_caps(GstBaseSrc* src, GstCaps* filter) {
    auto* self = GST_NDIVIDEOSRC(src);
    GstCaps* caps = nullptr;
    {
        std::lock_guard lock(self->st->lock);
        if (self->format_known) caps = gst_video_info_to_caps(&self->info);
    }
    if (!caps) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

static gboolean gst_ndivideosrc_query(GstBaseSrc* src, GstQuery* query) {
    auto* self = GST_NDIVIDEOSRC(src);
    GST_OBJECT_LOCK(self);
    const int mode = self->timestamp_mode;
    GST_OBJECT_UNLOCK(self);
    if (answerLatency(query, mode, self->st->latencyFrameDuration)) return TRUE;
    return GST_BASE_SRC_CLASS(gst_ndivideosrc_parent_class)->query(src, query);
}

static void gst_ndivideosrc_get_times(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    bufferTimes(buffer, start, end);
}

static gboolean gst_ndivideosrc_unlock(GstBaseSrc* src) {
    GST_NDIVIDEOSRC(src)->st->flushing = true;
    return TRUE;
}

static gboolean gst_ndivideosrc_unlock_stop(GstBaseSrc* src) {
    GST_NDIVIDEOSRC(src)->st->flushing = false;
    return TRUE;
}

static void formatTime(GstClockTime t, guint* h, guint* m, guint* s, guint* ns) {
    *h = guint(t / (GST_SECOND * 60 * 60));
    *m = guint((t / (GST_SECOND * 60)) % 60);
    *s = guint((t / GST_SECOND) % 60);
    *ns = guint(t % GST_SECOND);
}

static GstFlowReturn gst_ndivideosrc_fill(GstPushSrc* pushsrc, GstBuffer** out) {
    auto* self = GST_NDIVIDEOSRC(pushsrc);
    VideoState* st = self->st;
    if (!self->recv) return GST_FLOW_FLUSHING;

    // A format met in the last buffer becomes current; caps go downstream from this thread, without touching the
    // element's state (a state change from here deadlocks against a pipeline being stopped).
    bool renegotiate = false;
    GstVideoInfo info;
    {
        std::lock_guard lock(st->lock);
        if (st->reconfigure) {
            GST_DEBUG_OBJECT(self, "Reconfiguring (%i, %i) -> (%i, %i)", GST_VIDEO_INFO_WIDTH(&self->info),
                             GST_VIDEO_INFO_HEIGHT(&self->info), GST_VIDEO_INFO_WIDTH(&st->pending),
                             GST_VIDEO_INFO_HEIGHT(&st->pending));
            self->info = st->pending;
            st->reconfigure = false;
            renegotiate = true;
        }
        info = self->info;
    }
    if (renegotiate && !gst_base_src_negotiate(GST_BASE_SRC(self))) GST_DEBUG_OBJECT(self, "Couldn't update capacities");

    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    const gint n = GST_VIDEO_INFO_FPS_N(&info), d = GST_VIDEO_INFO_FPS_D(&info);  // never zero: described frames
    const guint timeoutMs = guint(std::lround(1000.0 * d / n));

    NDIlib_video_frame_v2_t frame;
    const bool got = captureWithin(self->rt, self->recv, &frame, nullptr, timeoutMs, 50, &st->flushing) ==
                     NDIlib_frame_type_video;
    if (!got && st->flushing) {
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }

    NDIlib_video_frame_v2_t picture = st->kept;
    bool releasePicture = false;  // the previous kept frame, once copied
    if (got) {
        GstVideoInfo fresh;
        gst_video_info_init(&fresh);
        if (!gst_ndivideosrc_update_video_info_with_metadata(GST_ELEMENT(self), &frame, &fresh)) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                              ("Video format not supported or impossible to retreive video information from NDI frame"),
                              ("Video format not supported or impossible to retreive video information from NDI frame"));
            self->rt->recv_free_video_v2(self->recv, &frame);
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                std::memset(map.data, 0, map.size);
                gst_buffer_unmap(buffer, &map);
            }
            *out = buffer;
            return GST_FLOW_OK;
        }
        if (gst_video_info_is_equal(&fresh, &info)) {
            release_kept(self);
            picture = frame;
        } else {
            std::lock_guard lock(st->lock);
            st->pending = fresh;
            st->reconfigure = true;
            releasePicture = !st->keptIsPlaceholder;  // the old frame still fills this buffer
            st->keptIsPlaceholder = false;
        }
        st->kept = frame;
        st->haveKept = true;
    }

    const GstClockTime timecode = ndiTimeToGst(picture.timecode);
    const GstClockTime timestamp = ndiTimeToGst(picture.timestamp);
    const GstClockTime now = runningTimeNow(GST_ELEMENT(self));
    const GstClockTime duration = gst_util_uint64_scale(GST_SECOND, guint64(d), guint64(n));
    if (st->framesHandled == 0) {
        st->firstTimestamp = timestamp;
        st->firstTimecode = timecode;
        st->firstRunning = now;
        gst_base_src_set_blocksize(GST_BASE_SRC(self), guint(GST_VIDEO_INFO_SIZE(&info)));
        self->rt->recv_get_performance(self->recv, &st->total, &st->dropped);
        self->rt->recv_get_queue(self->recv, &st->queue);
        self->st->latencyFrameDuration = duration;
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
        GST_DEBUG_OBJECT(self, "First frame: timestamp %" GST_TIME_FORMAT " timecode %" GST_TIME_FORMAT
                               " running time %" GST_TIME_FORMAT,
                         GST_TIME_ARGS(timestamp), GST_TIME_ARGS(timecode), GST_TIME_ARGS(now));
    }
    if (GST_CLOCK_TIME_IS_VALID(st->prevTimestamp) && GST_CLOCK_TIME_IS_VALID(timestamp) &&
        st->prevTimestamp + duration + 2000000 < timestamp) {
        guint a[4], b[4], c[4];
        formatTime(timestamp - (st->prevTimestamp + duration), &a[0], &a[1], &a[2], &a[3]);
        formatTime(st->prevTimestamp + duration, &b[0], &b[1], &b[2], &b[3]);
        formatTime(timestamp, &c[0], &c[1], &c[2], &c[3]);
        GST_WARNING_OBJECT(self,
                           "Gap of %u:%02u:%02u.%09u between the expected timestamp %u:%02u:%02u.%09u and the "
                           "received timestamp %u:%02u:%02u.%09u",
                           a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3]);
    }
    self->rt->recv_get_performance(self->recv, &st->total, &st->dropped);
    self->rt->recv_get_queue(self->recv, &st->queue);
    if (st->dropped.video_frames > 0)
        GST_DEBUG_OBJECT(self, "Statistics: dropped frame [%lli] on [%lli] frames. Frames in the queue [%i]",
                         (long long)st->dropped.video_frames, (long long)st->total.video_frames,
                         st->queue.video_frames);

    GST_OBJECT_LOCK(self);
    const int mode = self->timestamp_mode;
    GST_OBJECT_UNLOCK(self);
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    switch (mode) {
        case DOX_NDI_TIMESTAMP_RECEIVED_TIME: pts = now; break;
        case DOX_NDI_TIMESTAMP_TIMESTAMP: pts = GST_CLOCK_TIME_IS_VALID(timestamp) ? timestamp : now; break;
        case DOX_NDI_TIMESTAMP_TIMECODE: pts = GST_CLOCK_TIME_IS_VALID(timecode) ? timecode : now; break;
        default: break;  // auto set after start
    }
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = st->framesHandled;
    GST_BUFFER_OFFSET_END(buffer) = st->framesHandled;

    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (map.size == GST_VIDEO_INFO_SIZE(&info) && !ndiutil_copy_video_frame(&picture, &info, map.data))
            GST_DEBUG_OBJECT(self, "Failed to copy the video frame");
        gst_buffer_unmap(buffer, &map);
    }
    if (releasePicture) self->rt->recv_free_video_v2(self->recv, &picture);

    st->framesHandled++;
    st->prevTimecode = timecode;
    st->prevTimestamp = timestamp;
    *out = buffer;
    return GST_FLOW_OK;
}

static void gst_ndivideosrc_finalize(GObject* object) {
    auto* self = GST_NDIVIDEOSRC(object);
    g_free(self->props.ndiName);
    g_free(self->props.receiverNdiName);
    if (self->rt) self->rt->destroy();
    if (self->library) dlclose(self->library);
    delete self->st;
    G_OBJECT_CLASS(gst_ndivideosrc_parent_class)->finalize(object);
}

static void gst_ndivideosrc_class_init(DOXNdiVideoSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* pushsrc = GST_PUSH_SRC_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(gst_ndivideosrc_debug, "doxndivideosrc", 0, "NDI video receiver");

    gobject->set_property = gst_ndivideosrc_set_property;
    gobject->get_property = gst_ndivideosrc_get_property;
    gobject->finalize = gst_ndivideosrc_finalize;
    const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    installCommonProperties(gobject, "Sender NDI name in the following format: MACHINE_NAME (NDI_SOURCE_NAME)");
    g_object_class_install_property(gobject, PROP_BANDWIDTH_MODE,
                                    g_param_spec_enum("bandwidth-mode", "bandwidth-mode", "bandwidth-mode",
                                                      bandwidth_mode_get_type(), 1, rw));
    g_object_class_install_property(gobject, PROP_COLOR_FORMAT,
                                    g_param_spec_enum("color-format", "color format", "Video color format",
                                                      color_format_get_type(), 100, rw));
    g_object_class_install_property(gobject, PROP_TIMESTAMP_MODE,
                                    g_param_spec_enum("timestamp-mode", "timestamp-mode", "timestamp-mode",
                                                      timestamp_mode_get_type(), 0, rw));

    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "An NDI video source plugin", "src/NDI",
                                          "Create a NDI source for a NDI stream",
                                          "Stravik engine developers <engine@stravik.invalid>");

    basesrc->start = gst_ndivideosrc_start;
    basesrc->stop = gst_ndivideosrc_stop;
    basesrc->get_caps = gst_ndivideosrc_get_caps;
    basesrc->query = gst_ndivideosrc_query;
    basesrc->get_times = gst_ndivideosrc_get_times;
    basesrc->unlock = gst_ndivideosrc_unlock;
    basesrc->unlock_stop = gst_ndivideosrc_unlock_stop;
    pushsrc->create = gst_ndivideosrc_fill;
}

static void gst_ndivideosrc_init(DOXNdiVideoSrc* self) {
    self->st = new VideoState;
    self->st->latencyFrameDuration = GST_CLOCK_TIME_NONE;
    gst_video_info_init(&self->info);
    if (!ndiutil_load_ndi_library(&self->library, &self->rt)) {
        GST_ERROR_OBJECT(self, "Impossible to load NDI library");
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Impossible to load NDI library"), ("Impossible to load NDI library"));
        return;
    }
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
    self->props.connectTimeout = 3000;
    self->props.timeout = 5000;
    self->bandwidth = NDIlib_recv_bandwidth_highest;
    self->color_format = NDIlib_recv_color_format_fastest;
    self->timestamp_mode = DOX_NDI_TIMESTAMP_RECEIVED_TIME;
}

// ---- plug-in ------------------------------------------------------------------------------------------------

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "doxndivideosrc", GST_RANK_NONE, gst_ndivideosrc_get_type());
}

QEL_GST_PLUGIN_DEFINE(doxndivideosrc, "Dox ndi video src", plugin_init, QEL_NDI_PLUGIN_METADATA)
