// osxvideosink: the local playback target. Headless here, so frames are consumed (with or without clock sync)
// and dropped.
#include <gst/gst.h>

#include "Standins.h"
#include "StandinBin.h"

namespace {

using namespace ovra::qel::standin;

enum { PROP_0, PROP_SYNC };

}  // namespace

G_BEGIN_DECLS
#define QEL_TYPE_OSX_VIDEO_SINK (qel_osx_video_sink_get_type())
G_DECLARE_FINAL_TYPE(QelOsxVideoSink, qel_osx_video_sink, QEL, OSX_VIDEO_SINK, QelStandinBin)
struct _QelOsxVideoSink {
    QelStandinBin parent;
    // The inner fakesink where every frame ends; the property handlers check it for null before
    // forwarding to it.
    GstElement* sink;
};
G_END_DECLS

G_DEFINE_TYPE(QelOsxVideoSink, qel_osx_video_sink, QEL_TYPE_STANDIN_BIN)

namespace {

// Forwards sync to the inner sink and silently drops the value when there is none. Since sync is
// the only installed property, any other name is refused at parse time, including num-buffers,
// which fakesink itself has.
void sinkSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = QEL_OSX_VIDEO_SINK(object);
    if (id == PROP_SYNC && self->sink)
        g_object_set_property(G_OBJECT(self->sink), "sync", value);
    else if (id != PROP_SYNC)
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// With no inner sink this reports TRUE, which matches the default declared in class_init.
void sinkGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = QEL_OSX_VIDEO_SINK(object);
    if (id == PROP_SYNC && self->sink)
        g_object_get_property(G_OBJECT(self->sink), "sync", value);
    else if (id == PROP_SYNC)
        g_value_set_boolean(value, TRUE);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

}  // namespace

static void qel_osx_video_sink_class_init(QelOsxVideoSinkClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = sinkSetProperty;
    gobject->get_property = sinkGetProperty;
    g_object_class_install_property(
        gobject, PROP_SYNC,
        g_param_spec_boolean("sync", "Sync", "Sync on the clock", TRUE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "OSX Video sink", "Sink/Video", "macOS native video output",
                                          "Stravik");
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string("video/x-raw")));
}

static void qel_osx_video_sink_init(QelOsxVideoSink* self) {
    self->sink = addChild(GST_BIN(self), "fakesink");
    // fakesink does not sync on the clock by default, so it is set here to match the declared
    // default of TRUE.
    if (self->sink) g_object_set(self->sink, "sync", TRUE, nullptr);
    // Exposes the fakesink's sink pad as the bin's own sink pad.
    addGhostPad(GST_ELEMENT(self), "sink", self->sink, "sink");
}

namespace ovra::qel::standin {

gboolean registerOsxVideoSink(GstPlugin* plugin) {
    return registerElement(plugin, "osxvideosink", qel_osx_video_sink_get_type());
}

}  // namespace ovra::qel::standin
