#include "Standins.h"

namespace ovra::qel::standin {

gboolean initAppleMedia(GstPlugin* plugin) {
    gboolean ok = registerVtEncoders(plugin);
    ok &= registerAvfVideoSrc(plugin);
    ok &= registerCameraProvider(plugin);
    return ok;
}

gboolean initOsxAudio(GstPlugin* plugin) {
    gboolean ok = registerOsxAudioSrc(plugin);
    ok &= registerAudioInputProvider(plugin);
    return ok;
}

gboolean initOsxVideo(GstPlugin* plugin) { return registerOsxVideoSink(plugin); }

gboolean initFdkAac(GstPlugin* plugin) { return registerFdkAacEnc(plugin); }

}  // namespace ovra::qel::standin
