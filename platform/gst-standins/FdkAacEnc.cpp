// fdkaacenc: AAC-LC encoder over the framework's own AAC encoder. Raw AAC with codec data, as muxers expect.
// The inner encoder takes at most six channels: seven or eight are mixed down by the converter in front of it.
#include <gst/gst.h>

#include "Standins.h"
#include "StandinBin.h"

namespace {

using namespace ovra::qel::standin;

// PROP_0 is left unused because GObject property ids must be nonzero.
enum { PROP_0, PROP_BITRATE };

}  // namespace

G_BEGIN_DECLS
#define QEL_TYPE_FDK_AAC_ENC (qel_fdk_aac_enc_get_type())
G_DECLARE_FINAL_TYPE(QelFdkAacEnc, qel_fdk_aac_enc, QEL, FDK_AAC_ENC, QelStandinBin)
struct _QelFdkAacEnc {
    QelStandinBin parent;
    // Checked for null at NULL_TO_READY, where the element fails instead of running without it.
    GstElement* convert;
    GstElement* encoder;
    // Guarded by the object lock, because properties may be set from another thread than the one
    // changing state.
    gint bitrate;  // bit/s, 0: chosen from channels and rate
};
G_END_DECLS

G_DEFINE_TYPE(QelFdkAacEnc, qel_fdk_aac_enc, QEL_TYPE_STANDIN_BIN)

namespace {

GstStateChangeReturn aacChangeState(GstElement* element, GstStateChange transition) {
    auto* self = QEL_FDK_AAC_ENC(element);
    // Only the NULL to READY step acts here. The bitrate is therefore copied to the inner encoder
    // once per start, and later changes apply at the next NULL to READY.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        if (!self->convert || !self->encoder) {
            GST_ELEMENT_ERROR(element, CORE, MISSING_PLUGIN, ("AAC encoder not available"),
                              ("avenc_aac is not installed"));
            // The parent is not chained to, so the bin never reaches READY.
            return GST_STATE_CHANGE_FAILURE;
        }
        GST_OBJECT_LOCK(self);
        // Copied under the lock, then set on the child after releasing it, so the child's own
        // property handling never runs under this object's lock.
        const gint bitrate = self->bitrate;
        GST_OBJECT_UNLOCK(self);
        // 0 leaves the inner encoder's automatic rate.
        g_object_set(self->encoder, "bitrate", bitrate, nullptr);
    }
    // Every transition, including NULL to READY after setup, reaches the bin's own state handling.
    return GST_ELEMENT_CLASS(qel_fdk_aac_enc_parent_class)->change_state(element, transition);
}

void aacSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = QEL_FDK_AAC_ENC(object);
    if (id != PROP_BITRATE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    // The param spec bounds the value to 0 through G_MAXINT.
    self->bitrate = g_value_get_int(value);
    GST_OBJECT_UNLOCK(self);
}

void aacGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = QEL_FDK_AAC_ENC(object);
    if (id != PROP_BITRATE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_int(value, self->bitrate);
    GST_OBJECT_UNLOCK(self);
}

}  // namespace

static void qel_fdk_aac_enc_class_init(QelFdkAacEncClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = aacSetProperty;
    gobject->get_property = aacGetProperty;
    // The default of 0 leaves the choice to the inner encoder, as aacChangeState passes it through
    // unchanged.
    g_object_class_install_property(
        gobject, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate",
                         "Target Audio Bitrate (0 = fixed value based on sample rate and "
                         "channel count)",
                         0, G_MAXINT, 0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    element->change_state = aacChangeState;
    gst_element_class_set_static_metadata(element, "AAC audio encoder", "Codec/Encoder/Audio", "AAC audio encoder",
                                          "Stravik");
    // The sink accepts 1 to 8 interleaved S16LE channels. Both ghost pads proxy the children's
    // pads, so what reaches the encoder is whatever audioconvert produces from this.
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                      gst_caps_from_string("audio/x-raw, format=(string)S16LE, "
                                                           "layout=(string)interleaved, channels=(int)[ 1, 8 ]")));
    gst_element_class_add_pad_template(element,
                                       gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            gst_caps_from_string("audio/mpeg, mpegversion=(int)4, "
                                                                                 "stream-format=(string)raw")));
}

static void qel_fdk_aac_enc_init(QelFdkAacEnc* self) {
    GstBin* bin = GST_BIN(self);
    // Children are linked and exposed through ghost pads: sink into audioconvert, then
    // audioconvert into avenc_aac, then avenc_aac out through src.
    self->convert = addChild(bin, "audioconvert");
    self->encoder = addChild(bin, "avenc_aac");
    linkChain({self->convert, self->encoder});
    addGhostPad(GST_ELEMENT(self), "sink", self->convert, "sink");
    addGhostPad(GST_ELEMENT(self), "src", self->encoder, "src");
}

namespace ovra::qel::standin {

gboolean registerFdkAacEnc(GstPlugin* plugin) {
    return registerElement(plugin, "fdkaacenc", qel_fdk_aac_enc_get_type());
}

}  // namespace ovra::qel::standin
