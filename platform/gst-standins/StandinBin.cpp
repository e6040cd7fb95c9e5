#include "StandinBin.h"

#include "Standins.h"

G_DEFINE_ABSTRACT_TYPE(QelStandinBin, qel_standin_bin, GST_TYPE_BIN)

namespace {

void standinHandleMessage(GstBin* bin, GstMessage* message) {
    GstObject* src = GST_MESSAGE_SRC(message);
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    // Messages whose source is already the bin, and all other message types, pass through
    // unchanged.
    if (src != GST_OBJECT(bin) && (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING)) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (type == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, &debug);
        else
            gst_message_parse_warning(message, &error, &debug);
        GstMessage* own = type == GST_MESSAGE_ERROR ? gst_message_new_error(GST_OBJECT(bin), error, debug)
                                                    : gst_message_new_warning(GST_OBJECT(bin), error, debug);
        g_clear_error(&error);
        g_free(debug);
        // handle_message owns the message it is given, so the child's original is dropped and the
        // bin's copy goes on in its place.
        gst_message_unref(message);
        message = own;
    }
    GST_BIN_CLASS(qel_standin_bin_parent_class)->handle_message(bin, message);
}

}  // namespace

static void qel_standin_bin_class_init(QelStandinBinClass* klass) {
    GST_BIN_CLASS(klass)->handle_message = standinHandleMessage;
}

static void qel_standin_bin_init(QelStandinBin*) {}

namespace ovra::qel::standin {

GstElement* addChild(GstBin* bin, const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e) return nullptr;
    gst_bin_add(bin, e);
    return e;
}

bool linkChain(std::initializer_list<GstElement*> chain) {
    GstElement* prev = nullptr;
    for (GstElement* e : chain) {
        if (!e) return false;
        // Stops at the first null element or failed link; links made before that point stay in
        // place.
        if (prev && !gst_element_link(prev, e)) return false;
        prev = e;
    }
    return true;
}

void addGhostPad(GstElement* bin, const char* padName, GstElement* target, const char* targetPad) {
    // With no target, or no pad of that name, the ghost pad has no target; its direction is source
    // only when the name is exactly "src", and sink otherwise.
    GstPad* pad = target ? gst_element_get_static_pad(target, targetPad) : nullptr;
    GstPad* ghost = pad ? gst_ghost_pad_new(padName, pad)
                        : gst_ghost_pad_new_no_target(padName,
                                                      g_strcmp0(padName, "src") == 0 ? GST_PAD_SRC : GST_PAD_SINK);
    if (pad) gst_object_unref(pad);
    gst_pad_set_active(ghost, TRUE);
    gst_element_add_pad(bin, ghost);
}

bool realElementExists(const char* name) {
    GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (!feature) return false;
    bool real = GST_IS_ELEMENT_FACTORY(feature);
    if (real) {
        GstPlugin* plugin = gst_plugin_feature_get_plugin(feature);
        real = !isOurPlugin(plugin);
        if (plugin) gst_object_unref(plugin);
    }
    gst_object_unref(feature);
    return real;
}

gboolean registerElement(GstPlugin* plugin, const char* name, GType type) {
    // Skipping returns TRUE, so the plug-in's init does not fail because a real element exists.
    if (realElementExists(name)) return TRUE;
    return gst_element_register(plugin, name, GST_RANK_NONE, type);
}

}  // namespace ovra::qel::standin
