#include "gstqelsckvideosrc.h"

#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "gstqelsckcommon.h"
#include "mac-capture/QelScreenCaptureKit.h"

GST_DEBUG_CATEGORY_STATIC(gst_qel_sck_video_src_debug);
#define GST_CAT_DEFAULT gst_qel_sck_video_src_debug

using ovra::scksim::kPixel420f;
using ovra::scksim::kPixel422f;
using ovra::scksim::kPixel444f;
using ovra::scksim::kPixelBGRA;
using ovra::scksim::kPixelxf20;
using ovra::scksim::kPixelxf22;
using ovra::scksim::kPixelxf44;

namespace {

// Frames kept for the streaming thread; older ones are dropped while it is held up downstream.
constexpr size_t kFrameQueueBound = 4;

// A frame narrower than this, of another size than the caps, is a passing sliver of a window: no new caps for it.
constexpr gint64 kMinRenegotiatedWidth = 4;

// How long create waits for the peer to take new caps, and how often it looks.
constexpr auto kPeerCapsWait = std::chrono::seconds(1);
constexpr auto kPeerCapsPoll = std::chrono::milliseconds(10);

// The display index of a target not chosen by index.
constexpr gint kNoDisplayIndex = -1;

// The caps' colorimetry range field: frames come in full range.
constexpr int kFullRange = 1;

enum {
    PROP_0,
    PROP_CAPTURED_WINDOW_NAME,
    PROP_CAPTURED_WINDOW_ID,
    PROP_CAPTURED_DISPLAY_ID,
    PROP_CAPTURED_DISPLAY_IDX,
    PROP_SHOW_CURSOR,
    PROP_FRAMERATE,
    PROP_COLORSPACE,
    PROP_PIXEL_FORMAT,
};

// A copy of a captured frame. The queue and a create that emits it share it: a flush or the queue's bound may drop it
// from the queue while create still reads it.
using Frame = std::shared_ptr<cVideoSegment>;

// What the element keeps (C++ members, so it lives beside the GObject instance). Three threads meet here: the
// application thread (properties, start, stop, unlock), the capture's delivery queue (the new-frame callback) and
// the streaming thread (create).
struct VideoState {
    // Properties, guarded by the object lock. Start copies them: a change while capturing counts from the next start.
    // The four target properties share one target; the last one set decides what is captured.
    gint targetKind = qelsck::kDisplayWithId;
    gchar* targetText = nullptr;          // what targetKind interprets; none until a target property is set
    gint displayIndex = kNoDisplayIndex;  // captured-display-idx's value when it chose the display
    bool showCursor = true;
    gint fpsN = 30, fpsD = 1;
    gint colorSpace = qelsck::kSrgb;
    guint pixelFormat = kPixel420f;

    // Frames on their way from the delivery queue to the streaming thread, oldest first, guarded by lock. The newest
    // stays queued once create has taken it, so that create emits it again until a newer one comes.
    std::mutex lock;
    std::condition_variable frameReady;  // a frame was queued, or the element was unlocked
    std::deque<Frame> queue;
    bool flushing = false;  // set by unlock, cleared by unlock-stop

    // The capture: made by start, paused by stop, destroyed by the next start or at finalize, all while no
    // streaming thread runs. The capture module points current at its frame, which the callback copies.
    screen_capture* capture = nullptr;
    cVideoSegment* current = nullptr;

    // Streaming thread only. Start sets the rate before the thread runs.
    gint rateN = 30, rateD = 1;                  // the frame rate of this capture
    gint64 currentWidth = 0, currentHeight = 0;  // the size of the negotiated caps
    guint64 runningTimestamp = 0;                // never reset

    VideoState() = default;
    VideoState(const VideoState&) = delete;
    VideoState& operator=(const VideoState&) = delete;
    ~VideoState() {
        // The capture goes first: its delivery queue calls back into this state until then.
        if (capture) QelSCKDestroyCapture(capture);
        g_free(targetText);
    }
};

}  // namespace

struct _GstQelSckVideoSrc {
    GstPushSrc parent;
    VideoState* st;
};

G_DEFINE_TYPE(GstQelSckVideoSrc, gst_qel_sck_video_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS(GST_QEL_SCK_VIDEO_SRC_CAPS));

void gst_qel_sck_video_src_debug_init(void) {
    qelsck::initDebugCategory(&gst_qel_sck_video_src_debug, "qelsckvideosrc", "QEL ScreenCaptureKit video source");
}

#define GST_TYPE_QEL_SCK_VIDEO_SRC_COLOR_SPACE (gst_qel_sck_video_src_color_space_get_type())
static GType gst_qel_sck_video_src_color_space_get_type(void) {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {qelsck::kP3Pq,
         "DCI P3 primaries, a D65 white point, and the Perceptual Quantizer (PQ) transfer function. ITU R-REC-BT.2100",
         "p3-pq"},
        {qelsck::kP3Hlg,
         "DCI P3 primaries, a D65 white point, and the Hybrid Log-Gamma (HLG) transfer function. ITU R-REC-BT.2100",
         "p3-hlg"},
        {qelsck::kSrgb, "The standard Red Green Blue (sRGB) color space.", "srgb"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstQelSckVideoSrcColorSpace", values));
    return GType(type);
}

// The values are the capture's four-character pixel-format codes, passed on unchanged.
#define GST_TYPE_QEL_SCK_VIDEO_SRC_PIXEL_FORMAT (gst_qel_sck_video_src_pixel_format_get_type())
static GType gst_qel_sck_video_src_pixel_format_get_type(void) {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {gint(kPixelBGRA), "BGRA 32 bits", "bgra"},     {gint(kPixel420f), "4:2:0, 8 bits", "420"},
        {gint(kPixel422f), "4:2:2, 8 bits", "422"},     {gint(kPixel444f), "4:4:4, 8 bits", "444"},
        {gint(kPixelxf20), "4:2:0, 10 bits", "420-10"}, {gint(kPixelxf22), "4:2:2, 10 bits", "422-10"},
        {gint(kPixelxf44), "4:4:4, 10 bits", "444-10"}, {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstQelSckVideoSrcPixelFormat", values));
    return GType(type);
}

// The caps format of frames of a pixel-format code; any code not listed is sent as BGRA.
static const char* gst_qel_sck_video_src_caps_format(uint32_t code) {
    switch (code) {
        case kPixel420f: return "NV12";
        case kPixel422f: return "NV16";
        case kPixel444f: return "NV24";
        case kPixelxf20: return "I420_10LE";
        case kPixelxf22: return "I422_10LE";
        case kPixelxf44: return "Y444_10LE";
        default: return "BGRA";
    }
}

// The error text when no filter can be built for a target kind.
static const char* gst_qel_sck_video_src_filter_error(gint kind) {
    switch (kind) {
        case qelsck::kDisplayExceptAppNamed:
        case qelsck::kAppNamed:
        case qelsck::kWindowNamed:
        case qelsck::kAppOfWindowNamed: return "Invalid window name";
        case qelsck::kAppWithPid:
        case qelsck::kWindowWithId:
        case qelsck::kAppOfWindowWithId: return "Invalid window ID";
        default: return "Invalid video capture source";
    }
}

// ---- Properties --------------------------------------------------------------------------------------------------

// Call with the object lock held.
static void gst_qel_sck_video_src_set_target(VideoState* st, const gchar* text, gint kind,
                                             gint displayIndex = kNoDisplayIndex) {
    g_free(st->targetText);
    st->targetText = g_strdup(text);
    st->targetKind = kind;
    st->displayIndex = displayIndex;
}

static void gst_qel_sck_video_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_QEL_SCK_VIDEO_SRC(object);
    VideoState* st = self->st;
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
        case PROP_CAPTURED_WINDOW_NAME:
            gst_qel_sck_video_src_set_target(st, g_value_get_string(value), qelsck::kWindowNamed);
            break;
        case PROP_CAPTURED_WINDOW_ID:
            gst_qel_sck_video_src_set_target(st, g_value_get_string(value), qelsck::kWindowWithId);
            break;
        case PROP_CAPTURED_DISPLAY_ID:
            gst_qel_sck_video_src_set_target(st, g_value_get_string(value), qelsck::kDisplayWithId);
            break;
        case PROP_CAPTURED_DISPLAY_IDX: {
            const gchar* text = g_value_get_string(value);
            gint64 index = qelsck::leadingInteger(text);
            uint32_t id = (index >= G_MININT32 && index <= G_MAXINT32) ? GetDisplayIdFromDeviceIndex(gint32(index)) : 0;
            if (id != 0) {
                gchar* idText = g_strdup_printf("%u", id);
                gst_qel_sck_video_src_set_target(st, idText, qelsck::kDisplayWithId, gint(index));
                g_free(idText);
                GST_DEBUG_OBJECT(self, "Converted display index %llu to display ID %zu", (unsigned long long)index,
                                 size_t(id));
            } else {
                GST_DEBUG_OBJECT(self, "Invalid device index: %s. No matching device.", text ? text : "(null)");
            }
            break;
        }
        case PROP_SHOW_CURSOR: st->showCursor = g_value_get_boolean(value); break;
        case PROP_FRAMERATE:
            st->fpsN = gst_value_get_fraction_numerator(value);
            st->fpsD = gst_value_get_fraction_denominator(value);
            break;
        case PROP_COLORSPACE: st->colorSpace = g_value_get_enum(value); break;
        case PROP_PIXEL_FORMAT: st->pixelFormat = guint(g_value_get_enum(value)); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_qel_sck_video_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_QEL_SCK_VIDEO_SRC(object);
    const VideoState* st = self->st;
    GST_OBJECT_LOCK(self);
    const bool byDisplayId = st->targetKind == qelsck::kDisplayWithId && st->displayIndex == kNoDisplayIndex;
    const bool byDisplayIndex = st->targetKind == qelsck::kDisplayWithId && st->displayIndex >= 0;
    switch (prop_id) {
        case PROP_CAPTURED_WINDOW_NAME:
            g_value_set_string(value, st->targetKind == qelsck::kWindowNamed ? st->targetText : nullptr);
            break;
        case PROP_CAPTURED_WINDOW_ID:
            g_value_set_string(value, st->targetKind == qelsck::kWindowWithId ? st->targetText : nullptr);
            break;
        case PROP_CAPTURED_DISPLAY_ID: g_value_set_string(value, byDisplayId ? st->targetText : nullptr); break;
        case PROP_CAPTURED_DISPLAY_IDX:
            if (byDisplayIndex)
                g_value_take_string(value, g_strdup_printf("%d", st->displayIndex));
            else
                g_value_set_string(value, nullptr);
            break;
        case PROP_SHOW_CURSOR: g_value_set_boolean(value, st->showCursor); break;
        case PROP_FRAMERATE: gst_value_set_fraction(value, st->fpsN, st->fpsD); break;
        case PROP_COLORSPACE: g_value_set_enum(value, st->colorSpace); break;
        case PROP_PIXEL_FORMAT: g_value_set_enum(value, gint(st->pixelFormat)); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// ---- Delivery ----------------------------------------------------------------------------------------------------

void gst_qel_sck_video_src_new_video_callback(void* destination) {
    auto* self = static_cast<GstQelSckVideoSrc*>(destination);
    VideoState* st = self->st;
    Frame copy(QelSCKCreateVideoSegmentCopy(st->current), QelSCKFreeVideoSegment);
    if (!copy) return;
    std::unique_lock lock(st->lock);
    if (st->flushing) {
        lock.unlock();
        GST_DEBUG_OBJECT(self, "Dropping incoming frame while flushing");
        return;
    }
    st->queue.push_back(std::move(copy));
    if (st->queue.size() > kFrameQueueBound) st->queue.pop_front();
    st->frameReady.notify_all();
}

// ---- Base source -------------------------------------------------------------------------------------------------

static gboolean gst_qel_sck_video_src_unlock(GstBaseSrc* bsrc) {
    VideoState* st = GST_QEL_SCK_VIDEO_SRC(bsrc)->st;
    std::lock_guard lock(st->lock);
    st->flushing = true;
    st->frameReady.notify_all();
    return TRUE;
}

static gboolean gst_qel_sck_video_src_unlock_stop(GstBaseSrc* bsrc) {
    VideoState* st = GST_QEL_SCK_VIDEO_SRC(bsrc)->st;
    std::lock_guard lock(st->lock);
    st->flushing = false;
    st->queue.clear();
    return TRUE;
}

static bool gst_qel_sck_video_src_is_flushing(VideoState* st) {
    std::lock_guard lock(st->lock);
    return st->flushing;
}

static gboolean gst_qel_sck_video_src_start(GstBaseSrc* bsrc) {
    auto* self = GST_QEL_SCK_VIDEO_SRC(bsrc);
    VideoState* st = self->st;
    gst_qel_sck_video_src_unlock_stop(bsrc);

    GST_OBJECT_LOCK(self);
    gchar* text = g_strdup(st->targetText);
    const gint kind = st->targetKind;
    const QelSCKVideoSettings settings{st->fpsN, st->fpsD, st->showCursor, st->colorSpace, st->pixelFormat};
    GST_OBJECT_UNLOCK(self);

    if (!text) {
        GST_DEBUG_OBJECT(self, "Invalid configuration. No valid capture input found.");
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Invalid screen capture device index"), (nullptr));
        return FALSE;
    }
    // A zero rate has no frame interval and no buffer duration.
    if (settings.frameRateNumerator <= 0 || settings.frameRateDenominator <= 0) {
        g_free(text);
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Invalid frame rate"),
                          ("framerate %d/%d", settings.frameRateNumerator, settings.frameRateDenominator));
        return FALSE;
    }
    // Create stamps and describes the frames of this capture at its own rate, whatever the property says meanwhile.
    st->rateN = settings.frameRateNumerator;
    st->rateD = settings.frameRateDenominator;
    // The capture of an earlier start is not used again.
    if (st->capture) {
        QelSCKDestroyCapture(st->capture);
        st->capture = nullptr;
        st->current = nullptr;
    }
    st->capture = QelSCKInitializeScreenCaptureKit();
    if (!st->capture) {
        g_free(text);
        GST_DEBUG_OBJECT(self, "Could not initialize ScreenCaptureKit");
        return FALSE;
    }
    const int filtered = QelSCKSetupFilterConfig(st->capture, kind, text);
    g_free(text);
    if (!filtered) {
        GST_DEBUG_OBJECT(self, "Could not configure ScreenCaptureKit's input");
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", gst_qel_sck_video_src_filter_error(kind)), (nullptr));
        return FALSE;
    }
    if (!QelSCKInitializeVideoStream(st->capture, settings)) {
        GST_DEBUG_OBJECT(self, "Could not initialize a basic ScreenCaptureKit stream");
        GST_DEBUG_OBJECT(self, "Could not connect to the ScreenCaptureKit module");
        return FALSE;
    }
    QelSCKConnection connection{nullptr, &st->current, gst_qel_sck_video_src_new_video_callback, self};
    if (!QelSCKConnectToAPI(st->capture, connection)) {
        GST_DEBUG_OBJECT(self, "Could not Connect Gstreamer pipeline to ScreenCaptureKit module");
        GST_DEBUG_OBJECT(self, "Could not connect to the ScreenCaptureKit module");
        return FALSE;
    }
    if (!QelSCKStartCapture(st->capture)) {
        GST_DEBUG_OBJECT(self, "Could not start the video capture");
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_qel_sck_video_src_stop(GstBaseSrc* bsrc) {
    auto* self = GST_QEL_SCK_VIDEO_SRC(bsrc);
    VideoState* st = self->st;
    gst_qel_sck_video_src_unlock(bsrc);
    if (st->capture && !QelSCKPauseCapture(st->capture)) {
        GST_DEBUG_OBJECT(self, "Could not pause video capture");
        return FALSE;
    }
    return TRUE;
}

// Caps are set by create alone, from the frames.
static gboolean gst_qel_sck_video_src_negotiate(GstBaseSrc*) { return TRUE; }

// The peer takes new caps with the next data: wait (bounded) until it has them. False when the element was unlocked
// meanwhile.
static bool gst_qel_sck_video_src_wait_for_peer_caps(GstQelSckVideoSrc* self, GstCaps* caps) {
    const auto until = std::chrono::steady_clock::now() + kPeerCapsWait;
    for (;;) {
        GstPad* peerPad = gst_pad_get_peer(GST_BASE_SRC_PAD(self));
        GstCaps* peerCurrent = peerPad ? gst_pad_get_current_caps(peerPad) : nullptr;
        const bool same = peerCurrent && gst_caps_is_equal(peerCurrent, caps);
        if (peerCurrent) gst_caps_unref(peerCurrent);
        if (peerPad) gst_object_unref(peerPad);
        if (same || !peerPad || std::chrono::steady_clock::now() > until) return true;
        if (gst_qel_sck_video_src_is_flushing(self->st)) return false;
        GST_DEBUG_OBJECT(self, "Waiting for capabilities update");
        std::this_thread::sleep_for(kPeerCapsPoll);
    }
}

static GstFlowReturn gst_qel_sck_video_src_create(GstPushSrc* psrc, GstBuffer** outbuf) {
    auto* self = GST_QEL_SCK_VIDEO_SRC(psrc);
    VideoState* st = self->st;
    GstBaseSrc* bsrc = GST_BASE_SRC(psrc);
    Frame frame;
    {
        std::unique_lock lock(st->lock);
        st->frameReady.wait(lock, [&] { return st->flushing || !st->queue.empty(); });
        if (st->flushing) {
            GST_DEBUG_OBJECT(self, "Flushing");
            return GST_FLOW_FLUSHING;
        }
        // The newest frame stays queued; one with a newer frame behind it goes out a last time.
        frame = st->queue.front();
        if (st->queue.size() > 1) st->queue.pop_front();
    }
    const gint64 fw = gint64(frame->width), fh = gint64(frame->height);

    GstCaps* current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(bsrc));
    const bool sizeDiffers = fw != st->currentWidth || fh != st->currentHeight;
    if (!current || (fw >= kMinRenegotiatedWidth && sizeDiffers)) {
        GST_DEBUG_OBJECT(self,
                         "Changing Resolution : (%" G_GINT64_FORMAT "x%" G_GINT64_FORMAT ") -> (%" G_GINT64_FORMAT
                         "x%" G_GINT64_FORMAT ").",
                         st->currentWidth, st->currentHeight, fw, fh);
        st->currentWidth = fw;
        st->currentHeight = fh;
        gchar* colorimetry = g_strdup_printf("%d:%d:%d:%d", kFullRange, frame->matrix, frame->transfer,
                                             frame->primaries);
        GstCaps* caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, gst_qel_sck_video_src_caps_format(frame->pixelFormat), "framerate",
            GST_TYPE_FRACTION, st->rateN, st->rateD, "width", G_TYPE_INT, gint(fw), "height", G_TYPE_INT, gint(fh),
            "colorimetry", G_TYPE_STRING, colorimetry, nullptr);
        g_free(colorimetry);
        const bool accepted = gst_base_src_set_caps(bsrc, caps);
        if (!accepted) GST_DEBUG_OBJECT(self, "Couldn't update capabilities");
        const bool unlocked = accepted && !gst_qel_sck_video_src_wait_for_peer_caps(self, caps);
        gst_caps_unref(caps);
        if (unlocked) {
            if (current) gst_caps_unref(current);
            GST_DEBUG_OBJECT(self, "Flushing");
            return GST_FLOW_FLUSHING;
        }
    }

    GstBuffer* buffer = nullptr;
    if (fw == st->currentWidth && fh == st->currentHeight) {
        buffer = gst_buffer_new_memdup(frame->data, frame->size);
    } else {
        // A sliver of a frame of another size: a blank frame of the negotiated size instead.
        GstVideoInfo info;
        gsize size = 0;
        if (current && gst_video_info_from_caps(&info, current)) size = GST_VIDEO_INFO_SIZE(&info);
        buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_memset(buffer, 0, 0, size);
    }
    if (current) gst_caps_unref(current);

    qelsck::stampBuffer(buffer, gst_util_uint64_scale(GST_SECOND, guint64(st->rateD), guint64(st->rateN)),
                        &st->runningTimestamp);
    *outbuf = buffer;
    return GST_FLOW_OK;
}

// ---- Object ------------------------------------------------------------------------------------------------------

static void gst_qel_sck_video_src_finalize(GObject* object) {
    delete GST_QEL_SCK_VIDEO_SRC(object)->st;
    G_OBJECT_CLASS(gst_qel_sck_video_src_parent_class)->finalize(object);
}

static void gst_qel_sck_video_src_class_init(GstQelSckVideoSrcClass* klass) {
    gst_qel_sck_video_src_debug_init();
    auto* gobject_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    auto* base_class = GST_BASE_SRC_CLASS(klass);
    auto* push_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->set_property = gst_qel_sck_video_src_set_property;
    gobject_class->get_property = gst_qel_sck_video_src_get_property;
    gobject_class->finalize = gst_qel_sck_video_src_finalize;

    const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(gobject_class, PROP_CAPTURED_WINDOW_NAME,
                                    g_param_spec_string("captured-window-name", "Captured Window Name",
                                                        "The name of the window to capture", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_WINDOW_ID,
                                    g_param_spec_string("captured-window-id", "Captured Window ID",
                                                        "The ID of the window to capture", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_DISPLAY_ID,
                                    g_param_spec_string("captured-display-id", "Captured Display ID",
                                                        "The ID of the display to capture", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_DISPLAY_IDX,
                                    g_param_spec_string("captured-display-idx", "Captured Display Index",
                                                        "The zero-based index of the display to capture", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_SHOW_CURSOR,
                                    g_param_spec_boolean("show-cursor", "Show Cursor", "Capture the cursor", TRUE, rw));
    g_object_class_install_property(
        gobject_class, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Framerate", "Recording framerate", 0, G_MAXINT, G_MAXINT, 1, 30, 1, rw));
    g_object_class_install_property(gobject_class, PROP_COLORSPACE,
                                    g_param_spec_enum("colorspace", "Color Space", "The color profile",
                                                      GST_TYPE_QEL_SCK_VIDEO_SRC_COLOR_SPACE, qelsck::kSrgb, rw));
    g_object_class_install_property(
        gobject_class, PROP_PIXEL_FORMAT,
        g_param_spec_enum("pixel-format", "Pixel format", "The pixel format used for capture",
                          GST_TYPE_QEL_SCK_VIDEO_SRC_PIXEL_FORMAT, gint(kPixel420f), rw));

    gst_element_class_set_static_metadata(element_class, "QEL ScreenCaptureKit Video Source", "Source/Video",
                                          "Gets video from display and applications using Screen Capture Kit API on "
                                          "macOS >=12.3",
                                          "ovra");
    gst_element_class_add_static_pad_template(element_class, &src_template);

    base_class->start = gst_qel_sck_video_src_start;
    base_class->stop = gst_qel_sck_video_src_stop;
    base_class->get_times = gst_qel_sck_buffer_times;
    base_class->is_seekable = gst_qel_sck_is_seekable;
    base_class->unlock = gst_qel_sck_video_src_unlock;
    base_class->unlock_stop = gst_qel_sck_video_src_unlock_stop;
    base_class->negotiate = gst_qel_sck_video_src_negotiate;
    push_class->create = gst_qel_sck_video_src_create;

    gst_type_mark_as_plugin_api(GST_TYPE_QEL_SCK_VIDEO_SRC_COLOR_SPACE, GstPluginAPIFlags(0));
    gst_type_mark_as_plugin_api(GST_TYPE_QEL_SCK_VIDEO_SRC_PIXEL_FORMAT, GstPluginAPIFlags(0));
}

static void gst_qel_sck_video_src_init(GstQelSckVideoSrc* self) {
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    self->st = new VideoState;
}
