// The stand-in elements and device providers of the macOS-only plug-ins, grouped by the plug-in that registers them.
#pragma once

#include <gst/gst.h>

// What the stand-in plug-ins say of themselves: version, licence, source, package, origin (QEL_GST_PLUGIN_DEFINE).
#define QEL_STANDIN_PLUGIN_PACKAGE "Stravik"
#define QEL_STANDIN_PLUGIN_METADATA \
    "1.0.0", "Proprietary", QEL_STANDIN_PLUGIN_PACKAGE, QEL_STANDIN_PLUGIN_PACKAGE, "https://stravik.invalid/"

namespace ovra::qel::standin {

// True when the plug-in is a stand-in (either form), so that a stand-in never mistakes another for a real one.
inline bool isOurPlugin(GstPlugin* plugin) {
    return plugin && g_strcmp0(gst_plugin_get_package(plugin), QEL_STANDIN_PLUGIN_PACKAGE) == 0;
}

gboolean registerVtEncoders(GstPlugin* plugin);          // vtenc_h264, vtenc_h264_hw, vtenc_h265, vtenc_h265_hw
gboolean registerAvfVideoSrc(GstPlugin* plugin);         // avfvideosrc
gboolean registerOsxAudioSrc(GstPlugin* plugin);         // osxaudiosrc
gboolean registerOsxVideoSink(GstPlugin* plugin);        // osxvideosink
gboolean registerFdkAacEnc(GstPlugin* plugin);           // fdkaacenc
gboolean registerCameraProvider(GstPlugin* plugin);      // avfdeviceprovider
gboolean registerAudioInputProvider(GstPlugin* plugin);  // osxaudiodeviceprovider

// Plug-in entry points (the same for the linked-in and the loadable form).
gboolean initAppleMedia(GstPlugin* plugin);
gboolean initOsxAudio(GstPlugin* plugin);
gboolean initOsxVideo(GstPlugin* plugin);
gboolean initFdkAac(GstPlugin* plugin);

}  // namespace ovra::qel::standin
