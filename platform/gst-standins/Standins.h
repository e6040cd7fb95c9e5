// The stand-in elements and device providers of the macOS-only plug-ins, grouped by the plug-in that registers them.
#pragma once

#include <gst/gst.h>

namespace ovra::qel::standin {

gboolean registerVtEncoders(GstPlugin* plugin);      // vtenc_h264, vtenc_h264_hw, vtenc_h265, vtenc_h265_hw
gboolean registerAvfVideoSrc(GstPlugin* plugin);     // avfvideosrc
gboolean registerOsxAudioSrc(GstPlugin* plugin);     // osxaudiosrc
gboolean registerOsxVideoSink(GstPlugin* plugin);    // osxvideosink
gboolean registerFdkAacEnc(GstPlugin* plugin);       // fdkaacenc
gboolean registerCameraProvider(GstPlugin* plugin);  // avfdeviceprovider
gboolean registerAudioInputProvider(GstPlugin* plugin);  // osxaudiodeviceprovider

// Plug-in entry points (the same for the linked-in and the loadable form).
gboolean initAppleMedia(GstPlugin* plugin);
gboolean initOsxAudio(GstPlugin* plugin);
gboolean initOsxVideo(GstPlugin* plugin);
gboolean initFdkAac(GstPlugin* plugin);

}  // namespace ovra::qel::standin
