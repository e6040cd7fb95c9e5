/* One definition of a GStreamer plug-in built by the project, for C and C++, in the two forms the build makes of it:
 * - linked into the engine (qel_add_static_plugin): gst_plugin_<name>_get_desc(), which carries the running
 *   framework's major/minor version (a plug-in that claims another version is refused), and
 *   gst_plugin_<name>_register(), which registers it statically;
 * - a loadable module (qel_add_gst_module, QEL_GST_PLUGIN_MODULE): gst_plugin_<name>_get_desc() with the version it
 *   was built against, which gst-inspect-1.0 and gst-launch-1.0 find through GST_PLUGIN_PATH.
 *
 *   QEL_GST_PLUGIN_DEFINE(name, description, init, version, license, source, package, origin)
 *
 * The five trailing values may come as one macro that expands to them. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* The descriptor with the running framework's version, written once. */
static inline const GstPluginDesc *qel_gst_plugin_running_version(GstPluginDesc *desc, gsize *once) {
    if (g_once_init_enter(once)) {
        guint major = 0, minor = 0, micro = 0, nano = 0;
        gst_version(&major, &minor, &micro, &nano);
        desc->major_version = (gint)major;
        desc->minor_version = (gint)minor;
        g_once_init_leave(once, 1);
    }
    return desc;
}

/* Registers the linked-in plug-in, unless the registry holds one of that name from another package: a real plug-in
 * installed on the machine wins. The module of the same plug-in is from the same package, and gives way. */
static inline void qel_gst_plugin_register_static(const GstPluginDesc *desc) {
    GstPlugin *existing = gst_registry_find_plugin(gst_registry_get(), desc->name);
    if (existing) {
        const gboolean foreign = g_strcmp0(gst_plugin_get_package(existing), desc->package) != 0;
        gst_object_unref(existing);
        if (foreign) return;
    }
    gst_plugin_register_static(desc->major_version, desc->minor_version, desc->name, desc->description,
                               desc->plugin_init, desc->version, desc->license, desc->source, desc->package,
                               desc->origin);
}

G_END_DECLS

#define QEL_GST_PLUGIN_DEFINE(name, description, init, ...) QEL_GST_PLUGIN_DEFINE_(name, description, init, __VA_ARGS__)

#ifdef QEL_GST_PLUGIN_MODULE
#define QEL_GST_PLUGIN_DEFINE_(name, description, init, version, license, source, package, origin) \
    G_BEGIN_DECLS                                                                                  \
    GST_PLUGIN_EXPORT const GstPluginDesc *gst_plugin_##name##_get_desc(void);                     \
    G_END_DECLS                                                                                    \
    const GstPluginDesc *gst_plugin_##name##_get_desc(void) {                                      \
        static const GstPluginDesc desc = {GST_VERSION_MAJOR,                                      \
                                           GST_VERSION_MINOR,                                      \
                                           #name,                                                  \
                                           description,                                            \
                                           init,                                                   \
                                           version,                                                \
                                           license,                                                \
                                           source,                                                 \
                                           package,                                                \
                                           origin,                                                 \
                                           NULL,                                                   \
                                           {NULL}};                                                \
        return &desc;                                                                              \
    }
#else
#define QEL_GST_PLUGIN_DEFINE_(name, description, init, version, license, source, package, origin) \
    G_BEGIN_DECLS                                                                                  \
    const GstPluginDesc *gst_plugin_##name##_get_desc(void);                                       \
    void gst_plugin_##name##_register(void);                                                       \
    G_END_DECLS                                                                                    \
    const GstPluginDesc *gst_plugin_##name##_get_desc(void) {                                      \
        static GstPluginDesc desc = {0,       0,      #name,   description, init, version,         \
                                     license, source, package, origin,      NULL, {NULL}};         \
        static gsize once = 0;                                                                     \
        return qel_gst_plugin_running_version(&desc, &once);                                       \
    }                                                                                              \
    void gst_plugin_##name##_register(void) { qel_gst_plugin_register_static(gst_plugin_##name##_get_desc()); }
#endif
