// qelsckaudiosrc: live source of the computer's sound (or one application's) through the capture module.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QEL_SCK_AUDIO_SRC (gst_qel_sck_audio_src_get_type())
G_DECLARE_FINAL_TYPE(GstQelSckAudioSrc, gst_qel_sck_audio_src, GST, QEL_SCK_AUDIO_SRC, GstPushSrc)

void gst_qel_sck_audio_src_debug_init(void);
void gst_qel_sck_audio_src_on_new_data(void* destination);
gboolean gst_element_register_qelsckaudiosrc(GstPlugin* plugin);

G_END_DECLS
