// vtenc_h264, vtenc_h264_hw, vtenc_h265, vtenc_h265_hw: the hardware encoders' interface over x264enc / x265enc.
//
// Inner chain: videoconvert ! capsfilter (raw format) ! x26Xenc. The H.265 profile of the real encoder follows the
// downstream caps; x265enc's follows its input format, so the format is chosen from the downstream profile when
// the element starts.
#include <gst/gst.h>

#include <algorithm>
#include <cstring>

#include "Standins.h"
#include "StandinBin.h"

namespace {

using namespace ovra::qel::standin;

// Property ids. PROP_0 is unused because GObject property ids start at 1.
enum { PROP_0, PROP_BITRATE, PROP_MAX_KEYFRAME_INTERVAL, PROP_REALTIME, PROP_ALLOW_FRAME_REORDERING };

}  // namespace

G_BEGIN_DECLS
#define QEL_TYPE_VT_ENC (qel_vt_enc_get_type())
G_DECLARE_DERIVABLE_TYPE(QelVtEnc, qel_vt_enc, QEL, VT_ENC, QelStandinBin)
struct _QelVtEncClass {
    QelStandinBinClass parent_class;
    // Set by each concrete class's class_init. isH265 reads it through the instance's class.
    gboolean h265;
};
G_END_DECLS

namespace {

// The child pointers are borrowed, since the bin owns its children; they are null when a factory
// is missing. The other fields hold the property values.
struct QelVtEncPrivate {
    GstElement* convert = nullptr;
    GstElement* format = nullptr;
    GstElement* encoder = nullptr;
    guint bitrate = 0;  // kbit/s, 0: the encoder's own choice
    gint maxKeyframeInterval = 0;
    gboolean realtime = FALSE;
    gboolean allowFrameReordering = TRUE;
};

}  // namespace

// Abstract type with instance-private data: only the four concrete subtypes below are ever
// instantiated.
G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(QelVtEnc, qel_vt_enc, QEL_TYPE_STANDIN_BIN)

namespace {

QelVtEncPrivate* priv(QelVtEnc* self) { return static_cast<QelVtEncPrivate*>(qel_vt_enc_get_instance_private(self)); }
bool isH265(QelVtEnc* self) { return QEL_VT_ENC_GET_CLASS(self)->h265; }

// Raw format that makes x265enc produce the profile asked for downstream (8-bit 4:2:0, main, when none is).
const char* h265FormatForProfile(const char* profile) {
    if (!profile) return "I420";
    if (std::strcmp(profile, "main-10") == 0) return "I420_10LE";
    if (std::strcmp(profile, "main-422-10") == 0) return "I422_10LE";
    if (std::strcmp(profile, "main-444") == 0) return "Y444";
    if (std::strcmp(profile, "main-444-10") == 0) return "Y444_10LE";
    return "I420";
}

// Queries downstream caps and returns the "profile" field of the first structure, taking the first
// entry when the field is a list. The string points into the caps stored in *keep, so the caller
// unrefs them only after using the string. It returns null when there is no src pad, when the caps
// are null, empty or ANY, or when there is no string profile. Example: "video/x-h265,
// profile={main-10, main}" yields "main-10".
const char* downstreamProfile(GstElement* element, GstCaps** keep) {
    GstPad* src = gst_element_get_static_pad(element, "src");
    GstCaps* caps = src ? gst_pad_peer_query_caps(src, nullptr) : nullptr;
    if (src) gst_object_unref(src);
    *keep = caps;
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return nullptr;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const GValue* v = gst_structure_get_value(s, "profile");
    if (!v) return nullptr;
    if (G_VALUE_HOLDS_STRING(v)) return g_value_get_string(v);
    if (GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0) {
        const GValue* first = gst_value_list_get_value(v, 0);
        if (G_VALUE_HOLDS_STRING(first)) return g_value_get_string(first);
    }
    return nullptr;
}

// Applies the stored properties to the encoder at every NULL to READY change, so values set while
// stopped take effect on the next start.
void configure(QelVtEnc* self) {
    QelVtEncPrivate* p = priv(self);
    const bool h265 = isH265(self);
    // Realtime turns off reordering even when allow-frame-reordering is TRUE.
    const bool reorder = p->allowFrameReordering && !p->realtime;
    if (p->realtime)
        gst_util_set_object_arg(G_OBJECT(p->encoder), "tune", "zerolatency");
    else
        g_object_set(p->encoder, "tune", 0, nullptr);
    // Keyframes at exactly the interval asked for: no scene-cut keyframes, closed GOPs.
    if (h265) {
        gst_util_set_object_arg(G_OBJECT(p->encoder), "speed-preset", "ultrafast");
        // x265enc gets B-frames off through its option string, since only x264enc gets a bframes
        // property here; the interval is passed as a signed int.
        g_object_set(p->encoder, "key-int-max", p->maxKeyframeInterval, "option-string",
                     reorder ? "scenecut=0:open-gop=0" : "bframes=0:scenecut=0:open-gop=0", nullptr);
        // The bitrate is capped at 102400, so a value of 150000 becomes 102400. A bitrate of 0
        // leaves the encoder's current bitrate as it is.
        if (p->bitrate) g_object_set(p->encoder, "bitrate", std::min<guint>(p->bitrate, 102400), nullptr);
    } else {
        gst_util_set_object_arg(G_OBJECT(p->encoder), "speed-preset", "veryfast");
        // A negative interval is clamped to 0 before the unsigned cast.
        g_object_set(p->encoder, "key-int-max", static_cast<guint>(std::max(p->maxKeyframeInterval, 0)), "bframes",
                     reorder ? 2u : 0u, "option-string", "scenecut=0", nullptr);
        // The cap is 2048000 for x264enc, so 3000000 becomes 2048000.
        if (p->bitrate) g_object_set(p->encoder, "bitrate", std::min<guint>(p->bitrate, 2048000), nullptr);
    }
}

// Sets the capsfilter to one raw format. H.264 always gets I420; H.265 gets the format matching
// the downstream profile, so "main-444" gives Y444.
void chooseFormat(QelVtEnc* self) {
    QelVtEncPrivate* p = priv(self);
    const char* format = "I420";
    GstCaps* peer = nullptr;
    if (isH265(self)) format = h265FormatForProfile(downstreamProfile(GST_ELEMENT(self), &peer));
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, nullptr);
    g_object_set(p->format, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // Released only after gst_caps_new_simple has copied the format, because the format string may
    // point into these caps.
    if (peer) gst_caps_unref(peer);
}

GstStateChangeReturn vtEncChangeState(GstElement* element, GstStateChange transition) {
    QelVtEnc* self = QEL_VT_ENC(element);
    QelVtEncPrivate* p = priv(self);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        // A missing factory leaves a null child. The start is refused with an element error naming
        // the missing encoder.
        if (!p->encoder || !p->format || !p->convert) {
            GST_ELEMENT_ERROR(element, CORE, MISSING_PLUGIN, ("Video encoder not available"),
                              ("%s is not installed", isH265(self) ? "x265enc" : "x264enc"));
            return GST_STATE_CHANGE_FAILURE;
        }
        // Runs before chaining up, so the encoder is configured before the children leave NULL.
        configure(self);
    } else if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        // Chosen on each READY to PAUSED change before the children change state, once the src
        // pad's peer can answer the caps query.
        chooseFormat(self);
    }
    return GST_ELEMENT_CLASS(qel_vt_enc_parent_class)->change_state(element, transition);
}

void vtEncSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    QelVtEnc* self = QEL_VT_ENC(object);
    QelVtEncPrivate* p = priv(self);
    // The object lock keeps these fields consistent with vtEncGetProperty.
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_BITRATE: p->bitrate = g_value_get_uint(value); break;
        case PROP_MAX_KEYFRAME_INTERVAL: p->maxKeyframeInterval = g_value_get_int(value); break;
        case PROP_REALTIME: p->realtime = g_value_get_boolean(value); break;
        case PROP_ALLOW_FRAME_REORDERING: p->allowFrameReordering = g_value_get_boolean(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    // The bitrate is pushed after unlocking, with the same caps as configure; a bitrate of 0 is
    // not pushed.
    GST_OBJECT_UNLOCK(self);
    // The bitrate may change while running; the rest applies from the next start.
    if (id == PROP_BITRATE && p->encoder && p->bitrate)
        g_object_set(p->encoder, "bitrate", std::min<guint>(p->bitrate, isH265(self) ? 102400 : 2048000), nullptr);
}

void vtEncGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    QelVtEnc* self = QEL_VT_ENC(object);
    QelVtEncPrivate* p = priv(self);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_BITRATE: g_value_set_uint(value, p->bitrate); break;
        case PROP_MAX_KEYFRAME_INTERVAL: g_value_set_int(value, p->maxKeyframeInterval); break;
        case PROP_REALTIME: g_value_set_boolean(value, p->realtime); break;
        case PROP_ALLOW_FRAME_REORDERING: g_value_set_boolean(value, p->allowFrameReordering); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

}  // namespace

static void qel_vt_enc_class_init(QelVtEncClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = vtEncSetProperty;
    gobject->get_property = vtEncGetProperty;
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        gobject, PROP_BITRATE,
        g_param_spec_uint("bitrate", "Bitrate", "Target video bitrate in kbit/s (0 = auto)", 0, G_MAXUINT, 0,
                          static_cast<GParamFlags>(flags | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        gobject, PROP_MAX_KEYFRAME_INTERVAL,
        g_param_spec_int("max-keyframe-interval", "Max Keyframe Interval",
                         "Maximum number of frames between keyframes (0 = auto)", 0, G_MAXINT, 0, flags));
    g_object_class_install_property(
        gobject, PROP_REALTIME,
        g_param_spec_boolean("realtime", "Realtime", "Configure the encoder for realtime output", FALSE, flags));
    g_object_class_install_property(gobject, PROP_ALLOW_FRAME_REORDERING,
                                    g_param_spec_boolean("allow-frame-reordering", "Allow frame reordering",
                                                         "Whether to allow frame reordering (B-frames)", TRUE, flags));
    // All four subtypes share this state handler through the abstract class.
    GST_ELEMENT_CLASS(klass)->change_state = vtEncChangeState;
}

// Placement new constructs the C++ struct in the private memory GObject reserves, so the default
// member values apply, including allowFrameReordering being TRUE.
static void qel_vt_enc_init(QelVtEnc* self) { new (priv(self)) QelVtEncPrivate(); }

// Called from the concrete types' init: while a parent's init runs, the instance still has the parent's class.
static void buildChain(QelVtEnc* self, bool h265) {
    // When a factory is missing, linkChain stops at the null child and the matching ghost pad gets
    // no target; vtEncChangeState then refuses the first start.
    QelVtEncPrivate* p = priv(self);
    GstBin* bin = GST_BIN(self);
    p->convert = addChild(bin, "videoconvert");
    p->format = addChild(bin, "capsfilter");
    p->encoder = addChild(bin, h265 ? "x265enc" : "x264enc");
    linkChain({p->convert, p->format, p->encoder});
    addGhostPad(GST_ELEMENT(self), "sink", p->convert, "sink");
    // The bin's src is the encoder's src, so its caps query reaches downstream through the ghost
    // pad.
    addGhostPad(GST_ELEMENT(self), "src", p->encoder, "src");
}

// The four factories, each its own type so that an element reports the factory it was made from.
#define QEL_VT_ENC_SUBTYPE(TypeName, type_name, isH265, longName, description)                                         \
    G_BEGIN_DECLS                                                                                                      \
    G_DECLARE_FINAL_TYPE(TypeName, type_name, QEL, TypeName##_T, QelVtEnc)                                             \
    struct _##TypeName {                                                                                               \
        QelVtEnc parent;                                                                                               \
    };                                                                                                                 \
    G_END_DECLS                                                                                                        \
    G_DEFINE_TYPE(TypeName, type_name, QEL_TYPE_VT_ENC)                                                                \
    static void type_name##_class_init(TypeName##Class* klass) {                                                       \
        QEL_VT_ENC_CLASS(klass)->h265 = isH265;                                                                        \
        GstElementClass* element = GST_ELEMENT_CLASS(klass);                                                           \
        gst_element_class_set_static_metadata(element, longName, "Codec/Encoder/Video/Hardware", description,          \
                                              "Stravik");                                                              \
        gst_element_class_add_pad_template(                                                                            \
            element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string("video/x-raw"))); \
        gst_element_class_add_pad_template(                                                                            \
            element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,                                          \
                                          gst_caps_from_string(isH265 ? "video/x-h265" : "video/x-h264")));            \
    }                                                                                                                  \
    static void type_name##_init(TypeName* self) { buildChain(QEL_VT_ENC(self), isH265); }

// Four final types: the _hw variants differ from the others only in name and metadata.
QEL_VT_ENC_SUBTYPE(QelVtEncH264, qel_vt_enc_h264, FALSE, "H.264 encoder", "H.264 video encoder")
QEL_VT_ENC_SUBTYPE(QelVtEncH264Hw, qel_vt_enc_h264_hw, FALSE, "H.264 (HW only) encoder", "H.264 video encoder")
QEL_VT_ENC_SUBTYPE(QelVtEncH265, qel_vt_enc_h265, TRUE, "H.265 encoder", "H.265 video encoder")
QEL_VT_ENC_SUBTYPE(QelVtEncH265Hw, qel_vt_enc_h265_hw, TRUE, "H.265 (HW only) encoder", "H.265 video encoder")

namespace ovra::qel::standin {

gboolean registerVtEncoders(GstPlugin* plugin) {
    // All four registrations are attempted, and the result is FALSE if any one fails. A name
    // skipped because a real element exists counts as success.
    gboolean ok = registerElement(plugin, "vtenc_h264", qel_vt_enc_h264_get_type());
    ok &= registerElement(plugin, "vtenc_h264_hw", qel_vt_enc_h264_hw_get_type());
    ok &= registerElement(plugin, "vtenc_h265", qel_vt_enc_h265_get_type());
    ok &= registerElement(plugin, "vtenc_h265_hw", qel_vt_enc_h265_hw_get_type());
    return ok;
}

}  // namespace ovra::qel::standin
