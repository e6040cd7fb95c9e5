// avfvideosrc: a camera (device-index into the platform's camera list) or, with capture-screen, a display
// (device-index into the online displays), as a live test picture of the device's size and rate.
#include <gst/gst.h>

#include <atomic>

#include "Standins.h"
#include "StandinBin.h"
#include "platform/sim/SimPlatform.h"

namespace {

using namespace ovra::qel::standin;

// Ids of the GObject properties; PROP_0 takes id 0, which GObject never gives to a property.
enum {
    PROP_0,
    PROP_DEVICE_INDEX,
    PROP_DO_STATS,
    PROP_FPS,
    PROP_CAPTURE_SCREEN,
    PROP_CAPTURE_SCREEN_CURSOR,
    PROP_CAPTURE_SCREEN_MOUSE_CLICKS,
};

// Displays have no frame rate in the model, so screen capture runs at this fixed 30/1.
constexpr int kScreenFps = 30;
// Offered both on the src template and in the per-device caps, which leave the choice of format to
// negotiation.
constexpr const char* kFormats = "{ NV12, UYVY, YUY2, BGRA }";

}  // namespace

G_BEGIN_DECLS
#define QEL_TYPE_AVF_VIDEO_SRC (qel_avf_video_src_get_type())
G_DECLARE_FINAL_TYPE(QelAvfVideoSrc, qel_avf_video_src, QEL, AVF_VIDEO_SRC, QelStandinBin)
struct _QelAvfVideoSrc {
    QelStandinBin parent;
    // Either child can be null, and change_state refuses NULL_TO_READY when one is.
    GstElement* source;
    GstElement* filter;
    gint deviceIndex;
    gboolean doStats;
    gboolean captureScreen;
    gboolean captureScreenCursor;
    gboolean captureScreenMouseClicks;
    // Written by the buffer probe without the object lock and read by the fps property; -1 until a
    // first window completes.
    std::atomic<gint> fps;
    // Frame counting for `fps` (streaming thread only).
    gint64 windowStart;
    guint64 framesInWindow;
};
G_END_DECLS

G_DEFINE_TYPE(QelAvfVideoSrc, qel_avf_video_src, QEL_TYPE_STANDIN_BIN)

namespace {

// Resolves the device and fixes the picture's size and rate; posts the error the real element posts when the
// index names no device.
bool openDevice(QelAvfVideoSrc* self) {
    auto model = ovra::sim::current();
    // Index and mode are copied under the lock, so a concurrent set cannot change them halfway
    // through opening.
    GST_OBJECT_LOCK(self);
    const gint index = self->deviceIndex;
    const bool screen = self->captureScreen;
    GST_OBJECT_UNLOCK(self);
    int width = 0, height = 0, fpsN = kScreenFps, fpsD = 1, pattern = 0;
    if (screen) {
        const auto& displays = model->displays;
        if (displays.empty()) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No screen capture devices found"), (nullptr));
            return false;
        }
        // The default of -1, and any other negative index, selects the first device.
        const size_t i = index < 0 ? 0 : static_cast<size_t>(index);
        if (i >= displays.size()) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Invalid screen capture device index"),
                              ("index %d, %zu displays", index, displays.size()));
            return false;
        }
        // Size in points times scale: a 1440x900 display at scale 2 gives a picture of 2880x1800.
        width = static_cast<int>(displays[i].width * displays[i].scale);
        height = static_cast<int>(displays[i].height * displays[i].scale);
        pattern = 18;  // a moving ball
    } else {
        const auto& cameras = model->cameras;
        if (cameras.empty()) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No video capture devices found"), (nullptr));
            return false;
        }
        const size_t i = index < 0 ? 0 : static_cast<size_t>(index);
        if (i >= cameras.size()) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Invalid video capture device index"),
                              ("index %d, %zu cameras", index, cameras.size()));
            return false;
        }
        width = cameras[i].width;
        height = cameras[i].height;
        fpsN = cameras[i].fpsNumerator;
        fpsD = cameras[i].fpsDenominator;
        pattern = cameras[i].pattern;
    }
    // Catches a model entry with a zero or negative size or rate, including a display whose scaled
    // size truncates to 0.
    if (width <= 0 || height <= 0 || fpsN <= 0 || fpsD <= 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Capture device has no usable format"),
                          ("%dx%d at %d/%d", width, height, fpsN, fpsD));
        return false;
    }
    // is-live makes the test source produce frames in real time, as a camera does.
    g_object_set(self->source, "is-live", TRUE, "pattern", pattern, nullptr);
    gchar* text = g_strdup_printf(
        "video/x-raw, format=(string)%s, width=(int)%d, height=(int)%d, "
        "framerate=(fraction)%d/%d, pixel-aspect-ratio=(fraction)1/1",
        kFormats, width, height, fpsN, fpsD);
    GstCaps* caps = gst_caps_from_string(text);
    g_free(text);
    // The filter fixes size, rate and aspect ratio but leaves the format open among kFormats.
    g_object_set(self->filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return true;
}

// Counts frames while do-stats is set and publishes the rate over each window of at least one second.
GstPadProbeReturn countFrame(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<QelAvfVideoSrc*>(data);
    GST_OBJECT_LOCK(self);
    const bool stats = self->doStats;
    GST_OBJECT_UNLOCK(self);
    if (!stats) return GST_PAD_PROBE_OK;
    const gint64 now = g_get_monotonic_time();
    // The first counted frame opens the window; READY_TO_PAUSED sets windowStart back to 0 for
    // each run.
    if (self->windowStart == 0) self->windowStart = now;
    ++self->framesInWindow;
    const gint64 elapsed = now - self->windowStart;
    if (elapsed >= G_USEC_PER_SEC) {
        // Rounded to the nearest whole rate: 31 frames over 1,020,000 µs give (31,000,000 +
        // 510,000) / 1,020,000 = 30.
        self->fps = static_cast<gint>((self->framesInWindow * G_USEC_PER_SEC + elapsed / 2) / elapsed);
        self->windowStart = now;
        self->framesInWindow = 0;
    }
    return GST_PAD_PROBE_OK;
}

GstStateChangeReturn avfChangeState(GstElement* element, GstStateChange transition) {
    auto* self = QEL_AVF_VIDEO_SRC(element);
    // The device is opened before the parent changes state, so a bad index fails the transition
    // with its element error already posted.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        if (!self->source || !self->filter) {
            GST_ELEMENT_ERROR(element, CORE, MISSING_PLUGIN, ("Video capture not available"), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        if (!openDevice(self)) return GST_STATE_CHANGE_FAILURE;
    } else if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        self->windowStart = 0;
        self->framesInWindow = 0;
        // After each restart fps reads -1 again until a new window completes.
        self->fps = -1;
    }
    return GST_ELEMENT_CLASS(qel_avf_video_src_parent_class)->change_state(element, transition);
}

void avfSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = QEL_AVF_VIDEO_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        // The index and the capture-screen flag take effect at the next NULL_TO_READY, when
        // openDevice reads them. The cursor and mouse-click flags are only stored and read back.
        case PROP_DEVICE_INDEX: self->deviceIndex = g_value_get_int(value); break;
        case PROP_DO_STATS: self->doStats = g_value_get_boolean(value); break;
        case PROP_CAPTURE_SCREEN: self->captureScreen = g_value_get_boolean(value); break;
        case PROP_CAPTURE_SCREEN_CURSOR: self->captureScreenCursor = g_value_get_boolean(value); break;
        case PROP_CAPTURE_SCREEN_MOUSE_CLICKS: self->captureScreenMouseClicks = g_value_get_boolean(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

void avfGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = QEL_AVF_VIDEO_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_DEVICE_INDEX: g_value_set_int(value, self->deviceIndex); break;
        case PROP_DO_STATS: g_value_set_boolean(value, self->doStats); break;
        // fps is read-only, so it appears here but not in avfSetProperty.
        case PROP_FPS: g_value_set_int(value, self->fps); break;
        case PROP_CAPTURE_SCREEN: g_value_set_boolean(value, self->captureScreen); break;
        case PROP_CAPTURE_SCREEN_CURSOR: g_value_set_boolean(value, self->captureScreenCursor); break;
        case PROP_CAPTURE_SCREEN_MOUSE_CLICKS: g_value_set_boolean(value, self->captureScreenMouseClicks); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

}  // namespace

static void qel_avf_video_src_class_init(QelAvfVideoSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = avfSetProperty;
    gobject->get_property = avfGetProperty;
    const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        gobject, PROP_DEVICE_INDEX,
        g_param_spec_int("device-index", "Device Index", "The zero-based device index (-1 = the default device)", -1,
                         G_MAXINT, -1, rw));
    g_object_class_install_property(
        gobject, PROP_DO_STATS,
        g_param_spec_boolean("do-stats", "Enable statistics", "Enable logging of statistics", FALSE, rw));
    g_object_class_install_property(
        gobject, PROP_FPS,
        g_param_spec_int("fps", "Frames per second", "Last measured framerate, if statistics are enabled", -1, G_MAXINT,
                         -1, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(gobject, PROP_CAPTURE_SCREEN,
                                    g_param_spec_boolean("capture-screen", "Enable screen capture",
                                                         "Enable screen capture functionality", FALSE, rw));
    g_object_class_install_property(gobject, PROP_CAPTURE_SCREEN_CURSOR,
                                    g_param_spec_boolean("capture-screen-cursor", "Capture screen cursor",
                                                         "Enable cursor capture while capturing screen", FALSE, rw));
    g_object_class_install_property(
        gobject, PROP_CAPTURE_SCREEN_MOUSE_CLICKS,
        g_param_spec_boolean("capture-screen-mouse-clicks", "Enable mouse clicks capture",
                             "Enable mouse clicks capture while capturing screen", FALSE, rw));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    element->change_state = avfChangeState;
    gst_element_class_set_static_metadata(element, "Video Source (video capture device)", "Source/Video/Hardware",
                                          "Reads frames from a video capture device", "Stravik");
    // The template allows every size and rate; openDevice narrows these per device.
    gchar* caps = g_strdup_printf("video/x-raw, format=(string)%s", kFormats);
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(caps)));
    g_free(caps);
}

static void qel_avf_video_src_init(QelAvfVideoSrc* self) {
    // Matches the property's default, so a new element picks the first device.
    self->deviceIndex = -1;
    self->fps = -1;
    GstBin* bin = GST_BIN(self);
    self->source = addChild(bin, "videotestsrc");
    self->filter = addChild(bin, "capsfilter");
    linkChain({self->source, self->filter});
    // The bin's src pad is a ghost of the filter's, so downstream sees the caps the filter fixes.
    addGhostPad(GST_ELEMENT(self), "src", self->filter, "src");
    if (self->filter) {
        GstPad* pad = gst_element_get_static_pad(self->filter, "src");
        // Every buffer that leaves the filter passes through countFrame, which returns at once
        // unless do-stats is set.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countFrame, self, nullptr);
        gst_object_unref(pad);
    }
}

namespace ovra::qel::standin {

// Registered under the name avfvideosrc, so pipelines that name that element get this one.
gboolean registerAvfVideoSrc(GstPlugin* plugin) {
    return registerElement(plugin, "avfvideosrc", qel_avf_video_src_get_type());
}

}  // namespace ovra::qel::standin
