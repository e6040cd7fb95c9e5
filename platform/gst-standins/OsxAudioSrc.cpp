// osxaudiosrc: a CoreAudio input device of the platform model, as a live tone in the device's own format
// (32-bit float, its rate, exactly its input channel count), so that what the channel probe reports is what flows.
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include "Standins.h"
#include "StandinBin.h"
#include "platform/sim/SimPlatform.h"

namespace {

using namespace ovra::qel::standin;

// Property ids start after PROP_0 because GObject reserves id 0; PROP_DEVICE is the only id the
// set and get handlers below accept.
enum { PROP_0, PROP_DEVICE };

}  // namespace

G_BEGIN_DECLS
#define QEL_TYPE_OSX_AUDIO_SRC (qel_osx_audio_src_get_type())
G_DECLARE_FINAL_TYPE(QelOsxAudioSrc, qel_osx_audio_src, QEL, OSX_AUDIO_SRC, QelStandinBin)
struct _QelOsxAudioSrc {
    QelStandinBin parent;
    // The inner tone source and the caps filter it feeds, both made in init; they are null-checked
    // when the element leaves NULL, before either is used.
    GstElement* source;
    GstElement* filter;
    gint device;  // 0: the default input
};
G_END_DECLS

G_DEFINE_TYPE(QelOsxAudioSrc, qel_osx_audio_src, QEL_TYPE_STANDIN_BIN)

namespace {

// Resolves the device property against the current simulated platform model and, on success, pins
// the filter caps to that device's rate and input channel count. It runs only on the NULL to READY
// transition, so a property change takes effect at the next start. On failure it posts an element
// error and returns false.
bool openDevice(QelOsxAudioSrc* self) {
    auto model = ovra::sim::current();
    GST_OBJECT_LOCK(self);
    // Read under the object lock because set_property may write the field from another thread
    // while the state change runs.
    const gint requested = self->device;
    GST_OBJECT_UNLOCK(self);
    // A value of 0 selects the model's default input; any other value is cast as is, so a negative
    // value such as -5 wraps to a large unsigned id and is looked up like any other.
    const uint32_t id = requested == 0 ? model->defaultInputDevice : static_cast<uint32_t>(requested);
    const ovra::sim::AudioDevice* device = model->findAudioDevice(id);
    // A device with no input channels fails exactly like an unknown id, so an output-only device
    // is refused here rather than opened with zero channels.
    if (!device || device->inputTotal() <= 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("CoreAudio device not found"),
                          ("no input device with id %d", requested));
        return false;
    }
    const int channels = device->inputTotal();
    if (device->sampleRate <= 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("CoreAudio device has no usable format"),
                          ("sample rate %d", device->sampleRate));
        return false;
    }
    // For 1 to 8 channels GStreamer supplies its default positioned mask, for example front-left
    // and front-right for 2; above 8 the mask is 0, which means the channels carry no positions.
    // Mono caps get no mask at all.
    const guint64 mask = channels <= 8 ? gst_audio_channel_get_fallback_mask(channels) : 0;
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, device->sampleRate, "channels", G_TYPE_INT,
                                        channels, nullptr);
    if (channels > 1) gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
    g_object_set(self->filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // is-live makes the inner test source produce data in real time against the clock, as a
    // capture device does, and the low volume keeps the tone quiet.
    g_object_set(self->source, "is-live", TRUE, "volume", 0.1, nullptr);
    return true;
}

// The child and device checks run before chaining up, so a missing child or an unusable device
// fails the state change instead of reaching READY. Every other transition passes straight to the
// parent bin.
GstStateChangeReturn osxAudioChangeState(GstElement* element, GstStateChange transition) {
    auto* self = QEL_OSX_AUDIO_SRC(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        if (!self->source || !self->filter) {
            GST_ELEMENT_ERROR(element, CORE, MISSING_PLUGIN, ("Audio capture not available"), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        if (!openDevice(self)) return GST_STATE_CHANGE_FAILURE;
    }
    return GST_ELEMENT_CLASS(qel_osx_audio_src_parent_class)->change_state(element, transition);
}

// Stores the value as given, with no range check; whether it names a usable device is decided only
// when the element starts.
void osxAudioSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = QEL_OSX_AUDIO_SRC(object);
    if (id != PROP_DEVICE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    self->device = g_value_get_int(value);
    GST_OBJECT_UNLOCK(self);
}

void osxAudioGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = QEL_OSX_AUDIO_SRC(object);
    if (id != PROP_DEVICE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_int(value, self->device);
    GST_OBJECT_UNLOCK(self);
}

}  // namespace

// The pad template fixes only the sample format and layout; rate, channel count and mask are set
// per device on the filter at start.
static void qel_osx_audio_src_class_init(QelOsxAudioSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = osxAudioSetProperty;
    gobject->get_property = osxAudioGetProperty;
    g_object_class_install_property(
        gobject, PROP_DEVICE,
        // Any integer: one that names no input device fails at start, instead of being dropped for the default.
        g_param_spec_int("device", "Device ID", "Device ID of input device (0 = the default input)", G_MININT, G_MAXINT,
                         0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    element->change_state = osxAudioChangeState;
    gst_element_class_set_static_metadata(element, "Audio Source (macOS)", "Source/Audio", "Input from a sound card",
                                          "Stravik");
    gst_element_class_add_pad_template(element,
                                       gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            gst_caps_from_string("audio/x-raw, format=(string)F32LE, "
                                                                                 "layout=(string)interleaved")));
}

// The ghost pad exposes the filter's src pad, so downstream only ever sees caps already narrowed
// to the device format.
static void qel_osx_audio_src_init(QelOsxAudioSrc* self) {
    GstBin* bin = GST_BIN(self);
    self->source = addChild(bin, "audiotestsrc");
    self->filter = addChild(bin, "capsfilter");
    linkChain({self->source, self->filter});
    addGhostPad(GST_ELEMENT(self), "src", self->filter, "src");
}

namespace ovra::qel::standin {

gboolean registerOsxAudioSrc(GstPlugin* plugin) {
    return registerElement(plugin, "osxaudiosrc", qel_osx_audio_src_get_type());
}

}  // namespace ovra::qel::standin
