// The applemedia plug-in: linked into the engine, or (QEL_GST_PLUGIN_MODULE) a loadable module.
#include "Standins.h"
#include "platform/gst-plugin/QelPluginDefine.h"

static gboolean plugin_init(GstPlugin* plugin) { return ovra::qel::standin::initAppleMedia(plugin); }

QEL_GST_PLUGIN_DEFINE(applemedia, "Camera capture and video encoders (stand-in)", plugin_init,
                      QEL_STANDIN_PLUGIN_METADATA)
