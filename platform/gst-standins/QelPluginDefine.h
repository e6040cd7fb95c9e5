// One definition of a project-built GStreamer plug-in, in the two forms the build makes of it:
// - linked into the engine (qel_add_static_plugin): `gst_plugin_<name>_register()`, which registers it statically
//   with the running framework's major/minor version (a plug-in that claims another version is refused);
// - a loadable module (QEL_GST_PLUGIN_MODULE): the GST_PLUGIN_DEFINE descriptor that gst-inspect-1.0 and
//   gst-launch-1.0 find through GST_PLUGIN_PATH.
#pragma once

#include <gst/gst.h>

#define QEL_PLUGIN_PACKAGE "Stravik"
#define QEL_PLUGIN_ORIGIN "https://stravik.invalid/"
#define QEL_PLUGIN_LICENSE "Proprietary"
#define QEL_PLUGIN_VERSION "1.0.0"

namespace ovra::qel::gstplugin {
// True when the plug-in is ours (either form), so a static registration may take over from the module's entry.
inline bool isOurPlugin(GstPlugin* plugin) {
    return plugin && g_strcmp0(gst_plugin_get_package(plugin), QEL_PLUGIN_PACKAGE) == 0;
}

// Registers `name` statically unless a plug-in of that name that is not ours is installed: a real one wins.
inline gboolean registerStatic(const char* name, const char* description, GstPluginInitFunc init) {
    if (GstPlugin* existing = gst_registry_find_plugin(gst_registry_get(), name)) {
        bool ours = isOurPlugin(existing);
        gst_object_unref(existing);
        if (!ours) return TRUE;
    }
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    return gst_plugin_register_static(static_cast<gint>(major), static_cast<gint>(minor), name, description, init,
                                      QEL_PLUGIN_VERSION, QEL_PLUGIN_LICENSE, QEL_PLUGIN_PACKAGE, QEL_PLUGIN_PACKAGE,
                                      QEL_PLUGIN_ORIGIN);
}
}  // namespace ovra::qel::gstplugin

#ifdef QEL_GST_PLUGIN_MODULE
#ifndef PACKAGE
#define PACKAGE QEL_PLUGIN_PACKAGE
#endif
#define QEL_GST_PLUGIN_DEFINE(name, description, init)                                                          \
    GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, name, description, init, QEL_PLUGIN_VERSION,          \
                      QEL_PLUGIN_LICENSE, QEL_PLUGIN_PACKAGE, QEL_PLUGIN_ORIGIN)
#else
#define QEL_GST_PLUGIN_DEFINE(name, description, init)                                                          \
    extern "C" void gst_plugin_##name##_register(void) {                                                          \
        ovra::qel::gstplugin::registerStatic(#name, description, init);                                           \
    }
#endif
