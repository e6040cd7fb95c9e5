#include "gstqelsckvideosrc.h"

#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "gstqelsckcommon.h"
#include "mac-capture/QelScreenCaptureKit.h"

GST_DEBUG_CATEGORY_STATIC(gst_qel_sck_video_src_debug);
#define GST_CAT_DEFAULT gst_qel_sck_video_src_debug

namespace {

// Frames kept for the streaming thread; older ones are dropped while it is held up downstream.
constexpr size_t kFrameQueueBound = 4;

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

constexpr uint32_t kDefaultPixelFormat = 875704422;  // '420f'

}  // namespace

struct _GstQelSckVideoSrc {
    GstPushSrc parent;

    screen_capture* capture;
    cVideoSegment* current;
    guint64 runningTimestamp;
    std::deque<cVideoSegment*>* queue;
    cVideoSegment* last;  // the newest frame taken from the queue, emitted again until a newer one arrives
    std::condition_variable* frameReady;
    std::mutex* lock;
    gint flushing;
    gint showCursor;
    gint targetKind;
    gint displayIndex;
    gchar* targetText;
    gint64 currentWidth;
    gint64 currentHeight;
    gint64 fpsN;
    gint64 fpsD;
    gint colorSpace;
    guint pixelFormat;
};

struct _GstQelSckVideoSrcClass {
    GstPushSrcClass parent_class;
};

G_DEFINE_TYPE(GstQelSckVideoSrc, gst_qel_sck_video_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_QEL_SCK_VIDEO_SRC_CAPS));

void gst_qel_sck_video_src_debug_init(void) {
    static gsize done = 0;
    if (g_once_init_enter(&done)) {
        GST_DEBUG_CATEGORY_INIT(gst_qel_sck_video_src_debug, "qelsckvideosrc", 0, "QEL ScreenCaptureKit video source");
        g_once_init_leave(&done, 1);
    }
}

#define GST_TYPE_QEL_SCK_VIDEO_SRC_COLOR_SPACE (gst_qel_sck_video_src_color_space_get_type())
static GType gst_qel_sck_video_src_color_space_get_type(void) {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {1, "DCI P3 primaries, a D65 white point, and the Perceptual Quantizer (PQ) transfer function. ITU R-REC-BT.2100",
         "p3-pq"},
        {2, "DCI P3 primaries, a D65 white point, and the Hybrid Log-Gamma (HLG) transfer function. ITU R-REC-BT.2100",
         "p3-hlg"},
        {0, "The standard Red Green Blue (sRGB) color space.", "srgb"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstQelSckVideoSrcColorSpace", values));
    return GType(type);
}

#define GST_TYPE_QEL_SCK_VIDEO_SRC_PIXEL_FORMAT (gst_qel_sck_video_src_pixel_format_get_type())
static GType gst_qel_sck_video_src_pixel_format_get_type(void) {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {1111970369, "BGRA 32 bits", "bgra"},     {875704422, "4:2:0, 8 bits", "420"},
        {875704934, "4:2:2, 8 bits", "422"},      {875836518, "4:4:4, 8 bits", "444"},
        {2019963440, "4:2:0, 10 bits", "420-10"}, {2019963442, "4:2:2, 10 bits", "422-10"},
        {2019963956, "4:4:4, 10 bits", "444-10"}, {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstQelSckVideoSrcPixelFormat", values));
    return GType(type);
}

static const char* capsFormatOf(uint32_t code) {
    switch (code) {
        case 875704422: return "NV12";
        case 875704934: return "NV16";
        case 875836518: return "NV24";
        case 2019963440: return "I420_10LE";
        case 2019963442: return "I422_10LE";
        case 2019963956: return "Y444_10LE";
        default: return "BGRA";
    }
}

static void freeQueue(GstQelSckVideoSrc* src) {
    for (cVideoSegment* f : *src->queue) QelSCKFreeVideoSegment(f);
    src->queue->clear();
}

// ---- Properties --------------------------------------------------------------------------------------------------

static void setTarget(GstQelSckVideoSrc* src, const gchar* text, gint kind) {
    g_free(src->targetText);
    src->targetText = g_strdup(text);
    src->targetKind = kind;
}

static void gst_qel_sck_video_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(object);
    GST_OBJECT_LOCK(src);
    switch (prop_id) {
        case PROP_CAPTURED_WINDOW_NAME: setTarget(src, g_value_get_string(value), 3); break;
        case PROP_CAPTURED_WINDOW_ID: setTarget(src, g_value_get_string(value), 4); break;
        case PROP_CAPTURED_DISPLAY_ID:
            setTarget(src, g_value_get_string(value), 5);
            src->displayIndex = -1;
            break;
        case PROP_CAPTURED_DISPLAY_IDX: {
            const gchar* text = g_value_get_string(value);
            gint64 index = qelsck::leadingInteger(text);
            uint32_t id = (index >= G_MININT32 && index <= G_MAXINT32) ? GetDisplayIdFromDeviceIndex(gint32(index)) : 0;
            if (id != 0) {
                gchar* idText = g_strdup_printf("%u", id);
                setTarget(src, idText, 5);
                g_free(idText);
                src->displayIndex = gint(index);
                GST_DEBUG_OBJECT(src, "Converted display index %llu to display ID %zu", (unsigned long long)index,
                                 size_t(id));
            } else {
                GST_DEBUG_OBJECT(src, "Invalid device index: %s. No matching device.", text ? text : "(null)");
            }
            break;
        }
        case PROP_SHOW_CURSOR: src->showCursor = g_value_get_boolean(value) ? 1 : 0; break;
        case PROP_FRAMERATE:
            src->fpsN = gst_value_get_fraction_numerator(value);
            src->fpsD = gst_value_get_fraction_denominator(value);
            break;
        case PROP_COLORSPACE: src->colorSpace = g_value_get_enum(value); break;
        case PROP_PIXEL_FORMAT: src->pixelFormat = guint(g_value_get_enum(value)); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(src);
}

static void gst_qel_sck_video_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(object);
    GST_OBJECT_LOCK(src);
    switch (prop_id) {
        case PROP_CAPTURED_WINDOW_NAME: g_value_set_string(value, src->targetKind == 3 ? src->targetText : nullptr); break;
        case PROP_CAPTURED_WINDOW_ID: g_value_set_string(value, src->targetKind == 4 ? src->targetText : nullptr); break;
        case PROP_CAPTURED_DISPLAY_ID:
            g_value_set_string(value, src->targetKind == 5 && src->displayIndex == -1 ? src->targetText : nullptr);
            break;
        case PROP_CAPTURED_DISPLAY_IDX:
            if (src->targetKind == 5 && src->displayIndex >= 0)
                g_value_take_string(value, g_strdup_printf("%d", src->displayIndex));
            else
                g_value_set_string(value, nullptr);
            break;
        case PROP_SHOW_CURSOR: g_value_set_boolean(value, src->showCursor != 0); break;
        case PROP_FRAMERATE: gst_value_set_fraction(value, gint(src->fpsN), gint(src->fpsD)); break;
        case PROP_COLORSPACE: g_value_set_enum(value, src->colorSpace); break;
        case PROP_PIXEL_FORMAT: g_value_set_enum(value, gint(src->pixelFormat)); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(src);
}

// ---- Delivery ----------------------------------------------------------------------------------------------------

void gst_qel_sck_video_src_new_video_callback(void* destination) {
    auto* src = static_cast<GstQelSckVideoSrc*>(destination);
    cVideoSegment* copy = QelSCKCreateVideoSegmentCopy(src->current);
    if (!copy) return;
    std::unique_lock lock(*src->lock);
    if (src->flushing) {
        lock.unlock();
        QelSCKFreeVideoSegment(copy);
        GST_DEBUG_OBJECT(src, "Dropping incoming frame while flushing");
        return;
    }
    src->queue->push_back(copy);
    while (src->queue->size() > kFrameQueueBound) {
        QelSCKFreeVideoSegment(src->queue->front());
        src->queue->pop_front();
    }
    src->frameReady->notify_all();
}

// ---- Base source -------------------------------------------------------------------------------------------------

static gboolean gst_qel_sck_video_src_unlock(GstBaseSrc* bsrc) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(bsrc);
    std::lock_guard lock(*src->lock);
    src->flushing = 1;
    src->frameReady->notify_all();
    return TRUE;
}

static gboolean gst_qel_sck_video_src_unlock_stop(GstBaseSrc* bsrc) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(bsrc);
    std::lock_guard lock(*src->lock);
    src->flushing = 0;
    freeQueue(src);
    return TRUE;
}

static gboolean gst_qel_sck_video_src_start(GstBaseSrc* bsrc) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(bsrc);
    gst_qel_sck_video_src_unlock_stop(bsrc);

    GST_OBJECT_LOCK(src);
    gchar* text = g_strdup(src->targetText);
    const gint kind = src->targetKind;
    QelSCKVideoSettings settings{gint32(src->fpsN), gint32(src->fpsD), src->showCursor != 0, src->colorSpace,
                                 src->pixelFormat};
    GST_OBJECT_UNLOCK(src);

    if (!text) {
        GST_DEBUG_OBJECT(src, "Invalid configuration. No valid capture input found.");
        GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Invalid screen capture device index"), (nullptr));
        return FALSE;
    }
    // A zero rate has no frame interval and no buffer duration.
    if (settings.frameRateNumerator <= 0 || settings.frameRateDenominator <= 0) {
        g_free(text);
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("Invalid frame rate"), ("framerate %d/%d", settings.frameRateNumerator,
                                                                            settings.frameRateDenominator));
        return FALSE;
    }
    // The capture of an earlier start is not used again.
    if (src->capture) {
        QelSCKDestroyCapture(src->capture);
        src->capture = nullptr;
        src->current = nullptr;
    }
    src->capture = QelSCKInitializeScreenCaptureKit();
    if (!src->capture) {
        g_free(text);
        GST_DEBUG_OBJECT(src, "Could not initialize ScreenCaptureKit");
        return FALSE;
    }
    const int filtered = QelSCKSetupFilterConfig(src->capture, kind, text);
    g_free(text);
    if (!filtered) {
        GST_DEBUG_OBJECT(src, "Could not configure ScreenCaptureKit's input");
        switch (kind) {
            case 0:
            case 1:
            case 3:
            case 6: GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Invalid window name"), (nullptr)); break;
            case 2:
            case 4:
            case 7: GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Invalid window ID"), (nullptr)); break;
            default: GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Invalid video capture source"), (nullptr)); break;
        }
        return FALSE;
    }
    if (!QelSCKInitializeVideoStream(src->capture, settings)) {
        GST_DEBUG_OBJECT(src, "Could not initialize a basic ScreenCaptureKit stream");
        GST_DEBUG_OBJECT(src, "Could not connect to the ScreenCaptureKit module");
        return FALSE;
    }
    QelSCKConnection connection{nullptr, &src->current, gst_qel_sck_video_src_new_video_callback, src};
    if (!QelSCKConnectToAPI(src->capture, connection)) {
        GST_DEBUG_OBJECT(src, "Could not Connect Gstreamer pipeline to ScreenCaptureKit module");
        GST_DEBUG_OBJECT(src, "Could not connect to the ScreenCaptureKit module");
        return FALSE;
    }
    if (!QelSCKStartCapture(src->capture)) {
        GST_DEBUG_OBJECT(src, "Could not start the video capture");
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_qel_sck_video_src_stop(GstBaseSrc* bsrc) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(bsrc);
    gst_qel_sck_video_src_unlock(bsrc);
    // The streaming thread has stopped: the kept frame is free to go.
    QelSCKFreeVideoSegment(src->last);
    src->last = nullptr;
    if (src->capture && !QelSCKPauseCapture(src->capture)) {
        GST_DEBUG_OBJECT(src, "Could not pause video capture");
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_qel_sck_video_src_is_seekable(GstBaseSrc*) { return FALSE; }

// Caps are set by create alone, from the frames.
static gboolean gst_qel_sck_video_src_negotiate(GstBaseSrc*) { return TRUE; }

static bool isFlushing(GstQelSckVideoSrc* src) {
    std::lock_guard lock(*src->lock);
    return src->flushing != 0;
}

static GstFlowReturn gst_qel_sck_video_src_create(GstPushSrc* psrc, GstBuffer** outbuf) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(psrc);
    GstBaseSrc* bsrc = GST_BASE_SRC(psrc);
    {
        std::unique_lock lock(*src->lock);
        src->frameReady->wait(lock, [&] { return src->flushing || !src->queue->empty() || src->last; });
        if (src->flushing) {
            GST_DEBUG_OBJECT(src, "Flushing");
            return GST_FLOW_FLUSHING;
        }
        if (!src->queue->empty()) {
            cVideoSegment* newer = src->queue->front();
            src->queue->pop_front();
            QelSCKFreeVideoSegment(src->last);
            src->last = newer;
        }
    }
    cVideoSegment* frame = src->last;
    const gint64 fw = gint64(frame->width), fh = gint64(frame->height);

    GstCaps* current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(bsrc));
    const bool sizeDiffers = fw != src->currentWidth || fh != src->currentHeight;
    if (!current || (fw >= 4 && sizeDiffers)) {
        GST_DEBUG_OBJECT(src, "Changing Resolution : (%" G_GINT64_FORMAT "x%" G_GINT64_FORMAT ") -> (%" G_GINT64_FORMAT
                              "x%" G_GINT64_FORMAT ").",
                         src->currentWidth, src->currentHeight, fw, fh);
        src->currentWidth = fw;
        src->currentHeight = fh;
        gchar* colorimetry = g_strdup_printf("%d:%d:%d:%d", 1, frame->matrix, frame->transfer, frame->primaries);
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, capsFormatOf(frame->pixelFormat),
                                            "framerate", GST_TYPE_FRACTION, gint(src->fpsN), gint(src->fpsD), "width",
                                            G_TYPE_INT, gint(fw), "height", G_TYPE_INT, gint(fh), "colorimetry",
                                            G_TYPE_STRING, colorimetry, nullptr);
        g_free(colorimetry);
        if (gst_base_src_set_caps(bsrc, caps)) {
            // The peer takes the caps with the next data; wait (bounded) until it has them, or until unlocked.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            for (;;) {
                GstPad* peerPad = gst_pad_get_peer(GST_BASE_SRC_PAD(bsrc));
                GstCaps* peerCurrent = peerPad ? gst_pad_get_current_caps(peerPad) : nullptr;
                bool same = peerCurrent && gst_caps_is_equal(peerCurrent, caps);
                if (peerCurrent) gst_caps_unref(peerCurrent);
                if (peerPad) gst_object_unref(peerPad);
                if (same || !peerPad || std::chrono::steady_clock::now() > until) break;
                if (isFlushing(src)) {
                    gst_caps_unref(caps);
                    if (current) gst_caps_unref(current);
                    GST_DEBUG_OBJECT(src, "Flushing");
                    return GST_FLOW_FLUSHING;
                }
                GST_DEBUG_OBJECT(src, "Waiting for capabilities update");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else {
            GST_DEBUG_OBJECT(src, "Couldn't update capabilities");
        }
        gst_caps_unref(caps);
    }

    GstBuffer* buffer = nullptr;
    if (fw == src->currentWidth && fh == src->currentHeight) {
        buffer = gst_buffer_new_memdup(frame->data, frame->size);
    } else {
        // A sliver of a frame (under 4 pixels wide) of another size: a blank frame of the negotiated size instead.
        GstVideoInfo info;
        gsize size = 0;
        if (current && gst_video_info_from_caps(&info, current)) size = GST_VIDEO_INFO_SIZE(&info);
        buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_memset(buffer, 0, 0, size);
    }
    if (current) gst_caps_unref(current);

    const GstClockTime duration = gst_util_uint64_scale(GST_SECOND, guint64(src->fpsD), guint64(src->fpsN));
    GST_BUFFER_PTS(buffer) = src->runningTimestamp;
    GST_BUFFER_DURATION(buffer) = duration;
    src->runningTimestamp += duration;
    *outbuf = buffer;
    return GST_FLOW_OK;
}

// ---- Object ------------------------------------------------------------------------------------------------------

static void gst_qel_sck_video_src_finalize(GObject* object) {
    auto* src = GST_QEL_SCK_VIDEO_SRC(object);
    if (src->capture) QelSCKDestroyCapture(src->capture);
    src->capture = nullptr;
    g_free(src->targetText);
    freeQueue(src);
    QelSCKFreeVideoSegment(src->last);
    delete src->queue;
    delete src->frameReady;
    delete src->lock;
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
        g_param_spec_string("captured-window-name", "Captured Window Name", "The name of the window to capture",
                            nullptr, GParamFlags(G_PARAM_READWRITE)));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_WINDOW_ID,
        g_param_spec_string("captured-window-id", "Captured Window ID", "The ID of the window to capture", nullptr,
                            GParamFlags(G_PARAM_READWRITE)));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_DISPLAY_ID,
        g_param_spec_string("captured-display-id", "Captured Display ID", "The ID of the display to capture", nullptr,
                            GParamFlags(G_PARAM_READWRITE)));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_DISPLAY_IDX,
        g_param_spec_string("captured-display-idx", "Captured Display Index",
                            "The zero-based index of the display to capture", nullptr, GParamFlags(G_PARAM_READWRITE)));
    g_object_class_install_property(gobject_class, PROP_SHOW_CURSOR,
        g_param_spec_boolean("show-cursor", "Show Cursor", "Capture the cursor", TRUE, GParamFlags(G_PARAM_READWRITE)));
    g_object_class_install_property(gobject_class, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Framerate", "Recording framerate", 0, G_MAXINT, G_MAXINT, 1, 30, 1,
                                GParamFlags(G_PARAM_READWRITE)));
    g_object_class_install_property(gobject_class, PROP_COLORSPACE,
        g_param_spec_enum("colorspace", "Color Space", "The color profile", GST_TYPE_QEL_SCK_VIDEO_SRC_COLOR_SPACE, 0,
                          rw));
    g_object_class_install_property(gobject_class, PROP_PIXEL_FORMAT,
        g_param_spec_enum("pixel-format", "Pixel format", "The pixel format used for capture",
                          GST_TYPE_QEL_SCK_VIDEO_SRC_PIXEL_FORMAT, gint(kDefaultPixelFormat), rw));

    gst_element_class_set_static_metadata(element_class, "QEL ScreenCaptureKit Video Source", "Source/Video",
                                          "Gets video from display and applications using Screen Capture Kit API on "
                                          "macOS >=12.3",
                                          "ovra");
    gst_element_class_add_static_pad_template(element_class, &src_template);

    base_class->start = gst_qel_sck_video_src_start;
    base_class->stop = gst_qel_sck_video_src_stop;
    base_class->get_times = gst_qel_sck_buffer_times;
    base_class->is_seekable = gst_qel_sck_video_src_is_seekable;
    base_class->unlock = gst_qel_sck_video_src_unlock;
    base_class->unlock_stop = gst_qel_sck_video_src_unlock_stop;
    base_class->negotiate = gst_qel_sck_video_src_negotiate;
    push_class->create = gst_qel_sck_video_src_create;

    gst_type_mark_as_plugin_api(GST_TYPE_QEL_SCK_VIDEO_SRC_COLOR_SPACE, GstPluginAPIFlags(0));
    gst_type_mark_as_plugin_api(GST_TYPE_QEL_SCK_VIDEO_SRC_PIXEL_FORMAT, GstPluginAPIFlags(0));
}

static void gst_qel_sck_video_src_init(GstQelSckVideoSrc* src) {
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    src->capture = nullptr;
    src->current = nullptr;
    src->runningTimestamp = 0;
    src->queue = new std::deque<cVideoSegment*>();
    src->last = nullptr;
    src->frameReady = new std::condition_variable();
    src->lock = new std::mutex();
    src->flushing = 0;
    src->showCursor = 1;
    src->targetKind = 5;
    src->displayIndex = -1;
    src->targetText = nullptr;
    src->currentWidth = 0;
    src->currentHeight = 0;
    src->fpsN = 30;
    src->fpsD = 1;
    src->colorSpace = 0;
    src->pixelFormat = kDefaultPixelFormat;
}
