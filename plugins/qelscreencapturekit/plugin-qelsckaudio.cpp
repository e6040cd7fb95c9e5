// Plug-in qelsckaudio: the system and application sound source.
#include <gst/gst.h>

#include "gstqelsckaudiosrc.h"
#include "platform/gst-plugin/QelPluginDefine.h"

// Runs the audio source's debug setup first, then registers qelsckaudiosrc at primary rank; if
// that registration fails, loading the plug-in fails too.
static gboolean plugin_init(GstPlugin* plugin) {
    gst_qel_sck_audio_src_debug_init();
    return gst_element_register(plugin, "qelsckaudiosrc", GST_RANK_PRIMARY, GST_TYPE_QEL_SCK_AUDIO_SRC);
}

QEL_GST_PLUGIN_DEFINE(qelsckaudio,
                      "Gets audio from display and applications using Screen Capture Kit API on macOS >=13",
                      plugin_init, "24.02.02", "LGPL", "qelsckaudio", "qelsckaudio", "QEL Lib")
