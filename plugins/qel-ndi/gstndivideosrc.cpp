// doxndivideosrc: live video from a named NDI sender.
#include "plugins/qel-ndi/gstndivideosrc.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "plugins/qel-ndi/doxndiutil.h"
#include "plugins/qel-ndi/ndireceiver.h"

using namespace ovra::qel::ndi;

// Each element logs to its own category; ndireceiver.cpp logs through `st.cat`, which VideoState's
// constructor sets to this one.
GST_DEBUG_CATEGORY_STATIC(gst_ndivideosrc_debug);
#define GST_CAT_DEFAULT gst_ndivideosrc_debug

namespace {

// Passed to the runtime as `p_ndi_recv_name`, the name this receiver gives itself, not the
// sender's name.
constexpr const char* kReceiverName = "video_receiver";

// Until video comes, a black 1080p UYVY picture at 29.97 frames per second stands in.
constexpr int kPlaceholderWidth = 1920;
constexpr int kPlaceholderHeight = 1080;
constexpr int kPlaceholderRateN = 30000;
constexpr int kPlaceholderRateD = 1001;
// UYVY packs two pixels into four bytes (U Y V Y), so each pixel costs two bytes.
constexpr int kUyvyBytesPerPixel = 2;
// Video-range black: neutral chroma 0x80 and luma 0x10, not all-zero bytes, which would show
// green.
constexpr uint8_t kUyvyBlackChroma = 0x80;
constexpr uint8_t kUyvyBlackLuma = 0x10;

// Buffer creation waits up to one frame duration for a new frame, in slices this long.
constexpr guint kFrameSliceMs = 50;
// A time stamp later than the previous one plus a frame duration plus this is logged as a gap.
constexpr GstClockTime kGapTolerance = 2 * GST_MSECOND;

// Values of the bandwidth-mode property.
enum : gint { kBandwidthModeLowest = 0, kBandwidthModeHighest = 1 };

// The video element's private state, created in instance init and deleted by the shared finalize;
// `kept` is an NDI video frame.
struct VideoState final : KeepingReceiverState<NDIlib_video_frame_v2_t> {
    VideoState() : KeepingReceiverState(gst_ndivideosrc_debug, NDIlib_frame_type_video) {
        gst_video_info_init(&info);
        gst_video_info_init(&pending);
    }

    // Also clears the previous times, so the gap check does not compare the first frame of a new
    // run with the last of the old one.
    void resetStream() override {
        ReceiverState::resetStream();
        prevTimestamp = prevTimecode = GST_CLOCK_TIME_NONE;
    }

    // Guarded by the object lock (properties).
    gint colorFormat = 0;  // an NDIlib_recv_color_format_e
    // Holds the NDI value, not the property's lowest/highest value; set_property and get_property
    // translate between the two.
    gint bandwidth = 0;    // an NDIlib_recv_bandwidth_e

    // Guarded by capsLock.
    GstVideoInfo info;     // the stream's description while formatKnown
    GstVideoInfo pending;  // the description to switch to while reconfigure is set

    // Start, stop and the streaming thread between them.
    std::vector<uint8_t> placeholder;  // the black picture kept until video comes
    // Times of the last buffer made, used by the gap warning; none until one buffer has been made
    // in the current run.
    GstClockTime prevTimestamp = GST_CLOCK_TIME_NONE, prevTimecode = GST_CLOCK_TIME_NONE;
};

}  // namespace

// Adds no fields, so `receiverOf` can reach the state through the shared ReceiverInstance layout.
struct _DOXNdiVideoSrc : ReceiverInstance {};

G_DEFINE_TYPE(DOXNdiVideoSrc, gst_ndivideosrc, GST_TYPE_PUSH_SRC)

enum { PROP_BANDWIDTH_MODE = kPropFirstOwn, PROP_COLOR_FORMAT, PROP_TIMESTAMP_MODE };

// Before a frame is known, get_caps offers these four formats and sizes from 16 to 4096 in each
// direction.
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { UYVY, RGBx, BGRx, v216 }, width = (int) [ 16, 4096 ], "
                    "height = (int) [ 16, 4096 ]; "));

// The downcast holds because gst_ndivideosrc_init attaches a VideoState to every instance.
static VideoState& gst_ndivideosrc_state(gpointer self) { return static_cast<VideoState&>(receiverOf(self)); }

static GType gst_ndivideosrc_timestamp_mode_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {{DOX_NDI_TIMESTAMP_RECEIVED_TIME, "received-time", "received-time"},
                                        {DOX_NDI_TIMESTAMP_TIMECODE, "timecode", "timecode"},
                                        {DOX_NDI_TIMESTAMP_TIMESTAMP, "timestamp", "timestamp"},
                                        {DOX_NDI_TIMESTAMP_AUTO, "auto", "auto"},
                                        {0, nullptr, nullptr}};
    // The enum type is registered once; registerEnum returns an existing type of the same name
    // instead of registering it twice.
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("timestamp-mode", values));
    return type;
}

// Exposes only two settings, which set_property maps to NDIlib_recv_bandwidth_lowest and
// NDIlib_recv_bandwidth_highest.
static GType gst_ndivideosrc_bandwidth_mode_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {{kBandwidthModeLowest, "lowest", "lowest"},
                                        {kBandwidthModeHighest, "highest", "highest"},
                                        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("bandwidth-mode", values));
    return type;
}

// The enum values are NDI color format constants, stored unchanged in `colorFormat` and passed to
// the receiver at start.
static GType gst_ndivideosrc_color_format_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {NDIlib_recv_color_format_BGRX_BGRA,
         "When there is no alpha channel, this mode delivers BGRX. When there is an alpha channel, this mode "
         "delivers BGRA.",
         "bgrx_bgra"},
        {NDIlib_recv_color_format_UYVY_BGRA,
         "When there is no alpha channel, this mode delivers UYVY. When there is an alpha channel, this mode "
         "delivers BGRA.",
         "uyvy_bgra"},
        {NDIlib_recv_color_format_RGBX_RGBA,
         "When there is no alpha channel, this mode delivers BGRX. When there is an alpha channel, this mode "
         "delivers RGBA.",
         "rgbx_rgba"},
        {NDIlib_recv_color_format_UYVY_RGBA,
         "When there is no alpha channel, this mode delivers UYVY. When there is an alpha channel, this mode "
         "delivers RGBA.",
         "uyvy_rgba"},
        {NDIlib_recv_color_format_fastest,
         "This format will try to decode the video using the fastest available color format for the incoming "
         "video signal. Usually UYVY (no alpha channel) or UYVA (alpha channel).",
         "fastest"},
        {NDIlib_recv_color_format_best,
         "This format will try to provide the video in the format that is the closest to native for the "
         "incoming codec yielding the highest quality. Usually P216 / UYVY (no alpha channel) or PA16 / UYVA "
         "(alpha channel). Recommended for HDR.",
         "best"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("color-format", values));
    return type;
}

static void gst_ndivideosrc_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_NDIVIDEOSRC(object);
    // The shared properties and timestamp-mode are handled and locked by setReceiverProperty; only
    // this element's own ids reach the switch.
    if (setReceiverProperty(GST_ELEMENT(self), id, value, PROP_TIMESTAMP_MODE)) return;
    VideoState& st = gst_ndivideosrc_state(self);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_BANDWIDTH_MODE:
            // Any other value leaves `bandwidth` as it was and only logs a warning.
            switch (g_value_get_enum(value)) {
                case kBandwidthModeLowest:
                    st.bandwidth = NDIlib_recv_bandwidth_lowest;
                    GST_DEBUG_OBJECT(self, "bandwidth mode set to [lowest]");
                    break;
                case kBandwidthModeHighest:
                    st.bandwidth = NDIlib_recv_bandwidth_highest;
                    GST_DEBUG_OBJECT(self, "bandwidth mode set to [highest]");
                    break;
                default: GST_WARNING_OBJECT(self, "Unsupported bandwidth mode");
            }
            break;
        // Takes effect only at the next start, which reads it when the receiver is created.
        case PROP_COLOR_FORMAT: st.colorFormat = g_value_get_enum(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ndivideosrc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_NDIVIDEOSRC(object);
    if (getReceiverProperty(GST_ELEMENT(self), id, value, PROP_TIMESTAMP_MODE)) return;
    VideoState& st = gst_ndivideosrc_state(self);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_BANDWIDTH_MODE:
            // A stored value that is neither lowest nor highest is reported as highest.
            if (st.bandwidth != NDIlib_recv_bandwidth_lowest && st.bandwidth != NDIlib_recv_bandwidth_highest)
                GST_WARNING_OBJECT(self, "Unsupported bandwidth mode, force highest mode");
            g_value_set_enum(
                value, st.bandwidth == NDIlib_recv_bandwidth_lowest ? kBandwidthModeLowest : kBandwidthModeHighest);
            break;
        case PROP_COLOR_FORMAT: g_value_set_enum(value, st.colorFormat); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

// A black picture stands in until video comes.
static void gst_ndivideosrc_keep_placeholder(VideoState& st) {
    // 1920 × 2 = 3840 bytes per row, so the buffer is 3840 × 1080 = 4,147,200 bytes.
    const int stride = kPlaceholderWidth * kUyvyBytesPerPixel;
    st.placeholder.resize(size_t(stride) * kPlaceholderHeight);
    // Even bytes are the U and V chroma samples and odd bytes the Y luma, following UYVY order.
    for (size_t i = 0; i < st.placeholder.size(); i += 2) {
        st.placeholder[i] = kUyvyBlackChroma;
        st.placeholder[i + 1] = kUyvyBlackLuma;
    }
    st.kept = NDIlib_video_frame_v2_t{};
    st.kept.xres = kPlaceholderWidth;
    st.kept.yres = kPlaceholderHeight;
    st.kept.FourCC = NDIlib_FourCC_video_type_UYVY;
    st.kept.frame_rate_N = kPlaceholderRateN;
    st.kept.frame_rate_D = kPlaceholderRateD;
    st.kept.timecode = NDIlib_recv_timestamp_undefined;
    st.kept.timestamp = 0;
    // Points into `placeholder`, which must outlive `kept`; releaseKept never hands this frame to
    // the runtime because `keptIsPlaceholder` is set.
    st.kept.p_data = st.placeholder.data();
    st.kept.line_stride_in_bytes = stride;
    st.keptIsPlaceholder = true;
}

static gboolean gst_ndivideosrc_start(GstBaseSrc* src) {
    auto* self = GST_NDIVIDEOSRC(src);
    VideoState& st = gst_ndivideosrc_state(self);
    // The properties are copied and the lock released before connectReceiver, which takes the
    // object lock itself.
    GST_OBJECT_LOCK(self);
    const auto colorFormat = NDIlib_recv_color_format_e(st.colorFormat);
    const auto bandwidth = NDIlib_recv_bandwidth_e(st.bandwidth);
    GST_OBJECT_UNLOCK(self);
    guint timeout = 0;
    // On success `timeout` holds the receive time-out property, and `st.recv` holds the new
    // receiver.
    if (!connectReceiver(GST_ELEMENT(self), colorFormat, bandwidth, kReceiverName, true, &timeout)) return FALSE;

    NDIlib_video_frame_v2_t frame;
    // Waits up to the receive time-out, in 100 ms slices, for a first video frame; anything else,
    // including no frame at all, falls back to the black placeholder.
    if (captureWithin(st.rt, st.recv, &frame, nullptr, timeout, kFirstFrameSliceMs, nullptr) ==
        NDIlib_frame_type_video) {
        st.kept = frame;
        st.keptIsPlaceholder = false;
    } else {
        gst_ndivideosrc_keep_placeholder(st);
    }
    st.haveKept = true;

    GstVideoInfo info;
    gst_video_info_init(&info);
    // Whichever frame is kept fixes the first caps; a FourCC or size the helper rejects fails
    // start.
    if (!gst_ndivideosrc_update_video_info_with_metadata(GST_ELEMENT(self), &st.kept, &info)) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Video format not supported"), ("Video format not supported"));
        st.releaseKept();
        st.rt->recv_destroy(st.recv);  // a failed start gets no stop: leave no receiver behind
        st.recv = nullptr;
        return FALSE;
    }
    const uint32_t f = st.kept.FourCC;
    GST_DEBUG_OBJECT(self, "NDI video format: resolution [%ix%i], stride=[%i], format [%c%c%c%c], framerate [%i/%i]",
                     st.kept.xres, st.kept.yres, st.kept.line_stride_in_bytes, char(f), char(f >> 8), char(f >> 16),
                     char(f >> 24), st.kept.frame_rate_N, st.kept.frame_rate_D);
    {
        // Published under `capsLock` because get_caps may run on other threads; `reconfigure` is
        // cleared since the format was just set.
        std::lock_guard lock(st.capsLock);
        st.info = info;
        st.formatKnown = true;
        st.reconfigure = false;
    }
    // Clears the frame duration and first times, so the first create call treats its frame as the
    // first and posts the latency message.
    st.resetStream();
    return TRUE;
}

// Offers the exact stream caps once start has known them, else the pad template; capsOrTemplate
// takes the caps made here and applies the filter.
static GstCaps* gst_ndivideosrc_get_caps(GstBaseSrc* src, GstCaps* filter) {
    VideoState& st = gst_ndivideosrc_state(src);
    GstCaps* caps = nullptr;
    {
        std::lock_guard lock(st.capsLock);
        if (st.formatKnown) caps = gst_video_info_to_caps(&st.info);
    }
    return capsOrTemplate(src, caps, filter);
}

// Hours, minutes, seconds and nanoseconds of a time, for the gap warning.
static void gst_ndivideosrc_split_time(GstClockTime t, guint* h, guint* m, guint* s, guint* ns) {
    *h = guint(t / (GST_SECOND * 60 * 60));
    *m = guint((t / (GST_SECOND * 60)) % 60);
    *s = guint((t / GST_SECOND) % 60);
    *ns = guint(t % GST_SECOND);
}

// Makes one buffer per call: it applies a pending format switch and waits about one frame for a
// new frame. When none comes it repeats the kept frame, then stamps and fills the buffer.
static GstFlowReturn gst_ndivideosrc_fill(GstPushSrc* pushsrc, GstBuffer** out) {
    auto* self = GST_NDIVIDEOSRC(pushsrc);
    VideoState& st = gst_ndivideosrc_state(self);
    // Without a receiver (never started, or stopped) no buffer is made.
    if (!st.recv) return GST_FLOW_FLUSHING;

    // A format met in the last buffer becomes current; caps go downstream from this thread, without touching the
    // element's state (a state change from here deadlocks against a pipeline being stopped).
    bool renegotiate = false;
    GstVideoInfo info;
    {
        std::lock_guard lock(st.capsLock);
        if (st.reconfigure) {
            GST_DEBUG_OBJECT(self, "Reconfiguring (%i, %i) -> (%i, %i)", GST_VIDEO_INFO_WIDTH(&st.info),
                             GST_VIDEO_INFO_HEIGHT(&st.info), GST_VIDEO_INFO_WIDTH(&st.pending),
                             GST_VIDEO_INFO_HEIGHT(&st.pending));
            // The format from the previous call's frame takes effect now; the copy in `info` sizes
            // and times this buffer.
            st.info = st.pending;
            st.reconfigure = false;
            renegotiate = true;
        }
        info = st.info;
    }
    // Renegotiation asks get_caps, which now returns the new `info`; a failure is only logged and
    // the buffer is still made in the new format.
    if (renegotiate && !gst_base_src_negotiate(GST_BASE_SRC(self)))
        GST_DEBUG_OBJECT(self, "Couldn't update capacities");

    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    const gint n = GST_VIDEO_INFO_FPS_N(&info), d = GST_VIDEO_INFO_FPS_D(&info);  // never zero: described frames
    // The wait for a new frame is one frame duration, for example 1000 × 1001 / 30000 = 33.37,
    // rounded to 33 ms at 29.97 fps.
    const guint timeoutMs = guint(std::lround(1000.0 * d / n));

    NDIlib_video_frame_v2_t frame;
    // The wait ends early when unlock sets `flushing`, and the buffer is then dropped with
    // FLUSHING.
    const bool got = captureWithin(st.rt, st.recv, &frame, nullptr, timeoutMs, kFrameSliceMs, &st.flushing) ==
                     NDIlib_frame_type_video;
    if (!got && st.flushing) {
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }

    // By default the buffer repeats the kept frame, which may be the placeholder.
    NDIlib_video_frame_v2_t picture = st.kept;
    bool releasePicture = false;  // the previous kept frame, once copied
    if (got) {
        GstVideoInfo fresh;
        gst_video_info_init(&fresh);
        // On an unusable frame the element posts an error and frees the frame, but still returns a
        // zero-filled buffer with no time stamps; `kept` stays as it was.
        if (!gst_ndivideosrc_update_video_info_with_metadata(GST_ELEMENT(self), &frame, &fresh)) {
            GST_ELEMENT_ERROR(
                self, RESOURCE, NOT_FOUND,
                ("Video format not supported or impossible to retreive video information from NDI frame"),
                ("Video format not supported or impossible to retreive video information from NDI frame"));
            st.rt->recv_free_video_v2(st.recv, &frame);
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                std::memset(map.data, 0, map.size);
                gst_buffer_unmap(buffer, &map);
            }
            *out = buffer;
            return GST_FLOW_OK;
        }
        // Same format: the old kept frame is freed now and the new one fills this buffer.
        if (gst_video_info_is_equal(&fresh, &info)) {
            st.releaseKept();
            picture = frame;
        } else {
            // New format: the new frame is only recorded as pending, and this buffer, still sized
            // for the old format, is filled from the old kept frame.
            std::lock_guard lock(st.capsLock);
            st.pending = fresh;
            st.reconfigure = true;
            // The old frame can be freed only after the copy below; a placeholder is never given
            // to the runtime.
            releasePicture = !st.keptIsPlaceholder;  // the old frame still fills this buffer
            st.keptIsPlaceholder = false;
        }
        // In both branches the new frame becomes the one to repeat when no frame comes.
        st.kept = frame;
        st.haveKept = true;
    }

    const GstClockTime timecode = ndiTimeToGst(picture.timecode);
    const GstClockTime timestamp = ndiTimeToGst(picture.timestamp);
    const GstClockTime now = runningTimeNow(GST_ELEMENT(self));
    // Rounds down, for example GST_SECOND × 1001 / 30000 = 33,366,666 ns at 29.97 fps.
    const GstClockTime duration = gst_util_uint64_scale(GST_SECOND, guint64(d), guint64(n));
    // Only the first buffer of a run records the first times, the block size and a baseline of the
    // drop counters. From then on the frame duration lets the shared query answer latency, and the
    // posted message makes the pipeline ask again.
    if (st.framesHandled == 0) {
        st.firstTimestamp = timestamp;
        st.firstTimecode = timecode;
        st.firstRunning = now;
        gst_base_src_set_blocksize(GST_BASE_SRC(self), guint(GST_VIDEO_INFO_SIZE(&info)));
        updateStatistics(GST_ELEMENT(self), false);
        st.frameDuration = duration;
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
        GST_DEBUG_OBJECT(self,
                         "First frame: timestamp %" GST_TIME_FORMAT " timecode %" GST_TIME_FORMAT
                         " running time %" GST_TIME_FORMAT,
                         GST_TIME_ARGS(timestamp), GST_TIME_ARGS(timecode), GST_TIME_ARGS(now));
    }
    // With a 2 ms tolerance, for example a previous timestamp of 10.000 s, a duration of 33.37 ms
    // and a new one of 10.100 s, a gap of 66.63 ms is logged.
    if (GST_CLOCK_TIME_IS_VALID(st.prevTimestamp) && GST_CLOCK_TIME_IS_VALID(timestamp) &&
        st.prevTimestamp + duration + kGapTolerance < timestamp) {
        guint a[4], b[4], c[4];
        gst_ndivideosrc_split_time(timestamp - (st.prevTimestamp + duration), &a[0], &a[1], &a[2], &a[3]);
        gst_ndivideosrc_split_time(st.prevTimestamp + duration, &b[0], &b[1], &b[2], &b[3]);
        gst_ndivideosrc_split_time(timestamp, &c[0], &c[1], &c[2], &c[3]);
        GST_WARNING_OBJECT(self,
                           "Gap of %u:%02u:%02u.%09u between the expected timestamp %u:%02u:%02u.%09u and the "
                           "received timestamp %u:%02u:%02u.%09u",
                           a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], c[0], c[1], c[2], c[3]);
    }
    // Logs only when the receiver's cumulative drop count is above zero.
    updateStatistics(GST_ELEMENT(self), true);

    GstClockTime pts = GST_CLOCK_TIME_NONE;
    // Timestamp and timecode modes fall back to the running time when the frame lacks that time.
    switch (currentTimestampMode(GST_ELEMENT(self))) {
        case DOX_NDI_TIMESTAMP_RECEIVED_TIME: pts = now; break;
        case DOX_NDI_TIMESTAMP_TIMESTAMP: pts = GST_CLOCK_TIME_IS_VALID(timestamp) ? timestamp : now; break;
        case DOX_NDI_TIMESTAMP_TIMECODE: pts = GST_CLOCK_TIME_IS_VALID(timecode) ? timecode : now; break;
        // Any other mode leaves the PTS unset; start writes back what `auto` resolved to, so this
        // is reached only if that is none of the three.
        default: break;  // auto set after start
    }
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    // Both offsets are the frame's index within the run.
    GST_BUFFER_OFFSET(buffer) = st.framesHandled;
    GST_BUFFER_OFFSET_END(buffer) = st.framesHandled;

    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        // The copy runs only when the mapped size matches the description; otherwise the buffer
        // keeps whatever it was allocated with.
        if (map.size == GST_VIDEO_INFO_SIZE(&info) && !ndiutil_copy_video_frame(&picture, &info, map.data))
            GST_DEBUG_OBJECT(self, "Failed to copy the video frame");
        gst_buffer_unmap(buffer, &map);
    }
    // Frees the previous kept frame after its pixels have been copied.
    if (releasePicture) st.rt->recv_free_video_v2(st.recv, &picture);

    st.framesHandled++;
    st.prevTimecode = timecode;
    st.prevTimestamp = timestamp;
    *out = buffer;
    return GST_FLOW_OK;
}

// Property handlers are set before initReceiverClass, which installs the properties that use them.
static void gst_ndivideosrc_class_init(DOXNdiVideoSrcClass* klass) {
    GST_DEBUG_CATEGORY_INIT(gst_ndivideosrc_debug, "doxndivideosrc", 0, "NDI video receiver");
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = gst_ndivideosrc_set_property;
    gobject->get_property = gst_ndivideosrc_get_property;
    // Received time is the default timestamp mode, and the same value is given to initReceiver in
    // instance init.
    initReceiverClass(GST_PUSH_SRC_CLASS(klass),
                      {"Sender NDI name in the following format: MACHINE_NAME (NDI_SOURCE_NAME)", PROP_TIMESTAMP_MODE,
                       gst_ndivideosrc_timestamp_mode_get_type(), DOX_NDI_TIMESTAMP_RECEIVED_TIME, &src_template,
                       "An NDI video source plugin", "Create a NDI source for a NDI stream"});

    const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        gobject, PROP_BANDWIDTH_MODE,
        g_param_spec_enum("bandwidth-mode", "bandwidth-mode", "bandwidth-mode",
                          gst_ndivideosrc_bandwidth_mode_get_type(), kBandwidthModeHighest, rw));
    g_object_class_install_property(
        gobject, PROP_COLOR_FORMAT,
        g_param_spec_enum("color-format", "color format", "Video color format", gst_ndivideosrc_color_format_get_type(),
                          NDIlib_recv_color_format_fastest, rw));

    GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);
    basesrc->start = gst_ndivideosrc_start;
    basesrc->get_caps = gst_ndivideosrc_get_caps;
    // The buffer-creation hook; start and get_caps are this element's own, the other base-class
    // hooks are shared.
    GST_PUSH_SRC_CLASS(klass)->create = gst_ndivideosrc_fill;
}

static void gst_ndivideosrc_init(DOXNdiVideoSrc* self) {
    auto* st = new VideoState;
    // If the runtime cannot be opened, the state is still attached (so finalize deletes it) but
    // bandwidth and color format keep their zero values.
    if (!initReceiver(GST_PUSH_SRC(self), st, DOX_NDI_TIMESTAMP_RECEIVED_TIME)) return;
    st->bandwidth = NDIlib_recv_bandwidth_highest;
    st->colorFormat = NDIlib_recv_color_format_fastest;
}

QEL_NDI_RECEIVER_PLUGIN(doxndivideosrc, "Dox ndi video src", gst_ndivideosrc)
