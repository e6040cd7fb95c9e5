// Plug-in qelsckvideo: the display and window source and the display device provider.
#include <gst/gst.h>

#include "gstqelsckdeviceprovider.h"
#include "gstqelsckvideosrc.h"

static gboolean plugin_init(GstPlugin* plugin) {
    gboolean element = gst_element_register(plugin, "qelsckvideosrc", GST_RANK_NONE, GST_TYPE_QEL_SCK_VIDEO_SRC);
    gboolean provider = gst_device_provider_register(plugin, "qelsckdeviceprovider", GST_RANK_PRIMARY,
                                                     GST_TYPE_QEL_SCK_DEVICE_PROVIDER);
    return element && provider;
}

#define PACKAGE "qelsckvideo"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qelsckvideo,
                  "Gets video from display and applications using Screen Capture Kit API on macOS >=12.3", plugin_init,
                  "24.02.02", "Proprietary", "qelsckvideo", "QEL Lib")
