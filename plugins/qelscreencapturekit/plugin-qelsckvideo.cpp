// Plug-in qelsckvideo: the display and window source and the display device provider.
#include <gst/gst.h>

#include "gstqelsckdeviceprovider.h"
#include "gstqelsckvideosrc.h"
#include "platform/gst-plugin/QelPluginDefine.h"

static gboolean plugin_init(GstPlugin* plugin) {
    // Rank none means automatic pipeline building never picks this source, so it is used only when
    // named.
    gboolean element = gst_element_register(plugin, "qelsckvideosrc", GST_RANK_NONE, GST_TYPE_QEL_SCK_VIDEO_SRC);
    gboolean provider = gst_device_provider_register(plugin, "qelsckdeviceprovider", GST_RANK_PRIMARY,
                                                     GST_TYPE_QEL_SCK_DEVICE_PROVIDER);
    // Both registrations run even if the first fails, but the plug-in loads only when both
    // succeeded.
    return element && provider;
}

QEL_GST_PLUGIN_DEFINE(qelsckvideo,
                      "Gets video from display and applications using Screen Capture Kit API on macOS >=12.3",
                      plugin_init, "24.02.02", "Proprietary", "qelsckvideo", "qelsckvideo", "QEL Lib")
