// qelsckaudiosrc: live source of the computer's sound (or one application's) through the capture module.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QEL_SCK_AUDIO_SRC (gst_qel_sck_audio_src_get_type())
#define GST_QEL_SCK_AUDIO_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QEL_SCK_AUDIO_SRC, GstQelSckAudioSrc))

typedef struct _GstQelSckAudioSrc GstQelSckAudioSrc;
typedef struct _GstQelSckAudioSrcClass GstQelSckAudioSrcClass;

GType gst_qel_sck_audio_src_get_type(void);
void gst_qel_sck_audio_src_debug_init(void);
void gst_qel_sck_audio_src_on_new_data(void* destination);
gboolean gst_element_register_qelsckaudiosrc(GstPlugin* plugin);

G_END_DECLS
