/* qelvideoscale: videoscale ! capsfilter inside a bin. On every caps event the bin works out the largest size that
 * fits into max-width x max-height with the picture's proportions and writes it into the capsfilter; the scaling is
 * videoscale's work. */
#include "gstqelvideoscale.h"

#include <gst/video/video.h>

#include "platform/gst-plugin/QelPluginDefine.h"

/* Log category for this element; GST_CAT_DEFAULT points the GST_*_OBJECT macros below at it. */
GST_DEBUG_CATEGORY_STATIC(gst_qelvideoscale_debug);
#define GST_CAT_DEFAULT gst_qelvideoscale_debug

enum {
    PROP_0,
    PROP_MAX_WIDTH,
    PROP_MAX_HEIGHT,
    PROP_METHOD,
    PROP_N_THREADS,
};

/* Zero for a maximum means no limit on that axis, so an element left at its defaults passes every
   size through unchanged. */
#define DEFAULT_MAX_WIDTH 0
#define DEFAULT_MAX_HEIGHT 0
#define DEFAULT_METHOD GST_QEL_VIDEO_SCALE_BILINEAR
#define DEFAULT_N_THREADS 1
#define MAX_SIDE 99999

/* Any raw format, both in system memory and with any caps features, so neither pad template
   refuses video by format or memory type. */
#define QEL_VIDEO_CAPS \
    GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL) ";" GST_VIDEO_CAPS_MAKE_WITH_FEATURES("ANY", GST_VIDEO_FORMATS_ALL)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                    GST_STATIC_CAPS(QEL_VIDEO_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS(QEL_VIDEO_CAPS));

/* Registers the method enumeration on the first call; g_once_init_enter and g_once_init_leave make
   concurrent first callers wait and all return the same type. Each nick is the text a pipeline
   description uses for the method property. */
GType gst_qel_video_scale_method_get_type(void) {
    static gsize type_id = 0;
    static const GEnumValue values[] = {
        {GST_QEL_VIDEO_SCALE_NEAREST, "Nearest Neighbour", "nearest-neighbour"},
        {GST_QEL_VIDEO_SCALE_BILINEAR, "Bilinear (2-tap)", "bilinear"},
        {GST_QEL_VIDEO_SCALE_4TAP, "4-tap Sinc", "4-tap"},
        {GST_QEL_VIDEO_SCALE_LANCZOS, "Lanczos", "lanczos"},
        {GST_QEL_VIDEO_SCALE_BILINEAR2, "Bilinear (multi-tap)", "bilinear2"},
        {GST_QEL_VIDEO_SCALE_SINC, "Sinc (multi-tap)", "sinc"},
        {GST_QEL_VIDEO_SCALE_HERMITE, "Hermite (multi-tap)", "hermite"},
        {GST_QEL_VIDEO_SCALE_SPLINE, "Spline (multi-tap)", "spline"},
        {GST_QEL_VIDEO_SCALE_CATROM, "Catmull-Rom (multi-tap)", "catrom"},
        {GST_QEL_VIDEO_SCALE_MITCHELL, "Mitchell (multi-tap)", "mitchell"},
        {0, NULL, NULL},
    };
    if (g_once_init_enter(&type_id)) {
        GType type = g_enum_register_static("GstQelVideoScaleMethod", values);
        g_once_init_leave(&type_id, type);
    }
    return (GType)type_id;
}

/* Defines the element as a subclass of GstBin, with gst_qel_video_scale_class_init and
   gst_qel_video_scale_init as its class and instance setup. */
G_DEFINE_TYPE(GstQelVideoScale, gst_qel_video_scale, GST_TYPE_BIN)

GST_ELEMENT_REGISTER_DEFINE(qelvideoscale, "qelvideoscale", GST_RANK_NONE, GST_TYPE_QEL_VIDEO_SCALE)

/* Odd sizes make the H.264/H.265 encoders behind this bin fail, so a computed side goes down to even. */
static gint even_down(gint side) {
    /* Clearing bit 0 rounds an odd side down, for example 721 to 720; a result under 2 (1 becomes
       0) is raised to 2. */
    side &= ~1;
    return side < 2 ? 2 : side;
}

/* Example: 1920x1080 into 1280x0 limits only the width; the ratio 1280/1920 gives 1280.5 and
   720.5, and truncation makes 1280x720. For 1000x1000 into 300x200 both axes exceed, the ratios
   are 0.3 and 0.2, and the smaller one gives 200x200. Adding 0.5 before the int cast rounds
   positive values to the nearest integer. */
void gst_qelvideoscale_fit(gint width, gint height, gint max_width, gint max_height, gint *out_width,
                           gint *out_height) {
    const gboolean width_limited = max_width != 0 && width > max_width;
    const gboolean height_limited = max_height != 0 && height > max_height;
    if (!width_limited && !height_limited) {
        *out_width = width;
        *out_height = height;
        return;
    }
    /* An axis within its limit gets ratio 1, so the limited axis's ratio, which is below 1, is the
       one the minimum picks. */
    const gfloat width_ratio = width_limited ? (gfloat)max_width / (gfloat)width : 1.0f;
    const gfloat height_ratio = height_limited ? (gfloat)max_height / (gfloat)height : 1.0f;
    /* The smaller factor scales both sides, so the axis that overshoots most lands on its maximum
       and the other axis stays within its own. */
    const gfloat ratio = height_ratio <= width_ratio ? height_ratio : width_ratio;
    *out_width = even_down((gint)(ratio * (gfloat)width + 0.5f));
    *out_height = even_down((gint)(ratio * (gfloat)height + 0.5f));
}

static void gst_qelvideoscale_apply_caps(GstQelVideoScale *self, GstCaps *caps) {
    GstVideoInfo info;
    /* Only raw video with a size can be fitted; anything else passes on untouched. */
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_WARNING_OBJECT(self, "caps without a video size: %" GST_PTR_FORMAT, caps);
        return;
    }
    /* Read once so the log line and the fit use the same limits. */
    const gint max_width = self->max_width;
    const gint max_height = self->max_height;
    GST_DEBUG_OBJECT(self,
                     "downscale video resolution if required: source resolution [%ix%i], maximum resolution [%ix%i]",
                     GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), max_width, max_height);
    gint width = 0, height = 0;
    gst_qelvideoscale_fit(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), max_width, max_height, &width,
                          &height);
    GST_DEBUG_OBJECT(self, "new resolution: resolution [%ix%i]", width, height);

    /* The copy keeps the format, frame rate and other fields of the input; only width and height
       are replaced, so the capsfilter pins videoscale's output to exactly this size. */
    GstCaps *out = gst_caps_copy(caps);
    gst_caps_set_simple(out, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, NULL);
    /* The capsfilter keeps its own hold on the caps it is given, which is why the local reference
       is dropped next. */
    g_object_set(self->filter, "caps", out, NULL);
    gst_caps_unref(out);
    /* Method and thread count reach videoscale here, together with the new size, each time caps
       arrive. */
    g_object_set(self->scaler, "n-threads", self->n_threads, "method", (gint)self->method, NULL);
}

/* Applies the fit before forwarding, so the capsfilter already holds the new size when the caps
   event reaches the inner videoscale. The event itself goes on unchanged. */
static gboolean gst_qelvideoscale_handle_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps *caps = NULL;
        gst_event_parse_caps(event, &caps);
        if (caps) gst_qelvideoscale_apply_caps(GST_QEL_VIDEO_SCALE(parent), caps);
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean gst_qelvideoscale_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    return gst_qelvideoscale_handle_event(pad, parent, event);
}

/* Events entering through the output pad go through the same handler; a caps event arriving there
   also triggers a refit. */
static gboolean gst_qelvideoscale_src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    return gst_qelvideoscale_handle_event(pad, parent, event);
}

static void gst_qel_video_scale_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
    GstQelVideoScale *self = GST_QEL_VIDEO_SCALE(object);
    /* The enum cast stays in range because the GParamSpec rejects values outside the registered
       enumeration. */
    switch (prop_id) {
        case PROP_MAX_WIDTH: self->max_width = g_value_get_int(value); break;
        case PROP_MAX_HEIGHT: self->max_height = g_value_get_int(value); break;
        case PROP_METHOD: self->method = (GstQelVideoScaleMethod)g_value_get_enum(value); break;
        case PROP_N_THREADS: self->n_threads = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void gst_qel_video_scale_class_init(GstQelVideoScaleClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_qelvideoscale_debug, "qelvideoscale", 0, "QEL video scale ratio");

    /* Write-only: the values live until the next caps event, where they are handed to the inner elements. */
    gobject_class->set_property = gst_qel_video_scale_set_property;

    g_object_class_install_property(
        gobject_class, PROP_MAX_WIDTH,
        g_param_spec_int("max-width", "Max-Width", "The maximum width of the output frame", 0, MAX_SIDE,
                         DEFAULT_MAX_WIDTH, G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        gobject_class, PROP_MAX_HEIGHT,
        g_param_spec_int("max-height", "Max-Height", "The maximum height of the output frame", 0, MAX_SIDE,
                         DEFAULT_MAX_HEIGHT, G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(
        gobject_class, PROP_METHOD,
        g_param_spec_enum("method", "method", "method", gst_qel_video_scale_method_get_type(), DEFAULT_METHOD,
                          G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS));
    /* G_PARAM_CONSTRUCT makes GObject set n-threads during construction, after instance init, so
       the default value is written a second time there. */
    g_object_class_install_property(
        gobject_class, PROP_N_THREADS,
        g_param_spec_uint("n-threads", "Threads", "Maximum number of threads to use", 0, G_MAXUINT, DEFAULT_N_THREADS,
                          G_PARAM_WRITABLE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    /* The ghost pads made in instance init are built from these same templates. */
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
}

static void gst_qel_video_scale_init(GstQelVideoScale *self) {
    self->max_width = DEFAULT_MAX_WIDTH;
    self->max_height = DEFAULT_MAX_HEIGHT;
    self->method = DEFAULT_METHOD;
    self->n_threads = DEFAULT_N_THREADS;

    /* Both factories come from other plug-ins, so either one may be missing. */
    self->scaler = gst_element_factory_make("videoscale", NULL);
    self->filter = gst_element_factory_make("capsfilter", NULL);
    if (!self->scaler || !self->filter) {
        /* Without its inner elements the bin has no pads, so a description naming it fails to link. */
        GST_ERROR_OBJECT(self, "videoscale or capsfilter is not available");
        /* A newly made element is floating; sinking and then unreferencing it frees it rather than
           leaving the floating reference behind. */
        if (self->scaler) gst_object_unref(gst_object_ref_sink(self->scaler));
        if (self->filter) gst_object_unref(gst_object_ref_sink(self->filter));
        self->scaler = self->filter = NULL;
        return;
    }
    /* Without borders, videoscale stretches the picture to the capsfilter's size; since the fit
       keeps the proportions up to its rounding, the stretch is limited to that rounding. */
    g_object_set(self->scaler, "add-borders", FALSE, NULL);
    /* The bin takes ownership of both floating elements, so no unref follows. */
    gst_bin_add_many(GST_BIN(self), self->scaler, self->filter, NULL);
    gst_element_link(self->scaler, self->filter);

    /* gst_element_get_static_pad returns a new reference; the ghost pad holds its target on its
       own, so this reference is released right after. */
    GstPad *target = gst_element_get_static_pad(self->scaler, "sink");
    self->sinkpad = gst_ghost_pad_new_from_template("sink", target, gst_static_pad_template_get(&sink_template));
    gst_object_unref(target);
    /* Replacing the ghost pad's event function is what lets caps events be seen before they pass
       into the bin. */
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_qelvideoscale_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    target = gst_element_get_static_pad(self->filter, "src");
    self->srcpad = gst_ghost_pad_new_from_template("src", target, gst_static_pad_template_get(&src_template));
    gst_object_unref(target);
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(gst_qelvideoscale_src_event));
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

/* GST_ELEMENT_REGISTER calls the registration defined by GST_ELEMENT_REGISTER_DEFINE above. */
static gboolean plugin_init(GstPlugin *plugin) { return GST_ELEMENT_REGISTER(qelvideoscale, plugin); }

QEL_GST_PLUGIN_DEFINE(qelvideoscale, "Resizes video and keep aspect ratio", plugin_init, "1.25.0.1", "LGPL",
                      "gstreamer", "GStreamer git", "Unknown package origin")
