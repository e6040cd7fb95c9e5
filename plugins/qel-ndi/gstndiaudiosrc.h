// doxndiaudiosrc: live sound from a named NDI sender, in blocks of 2000 samples per channel.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_NDIAUDIOSRC (gst_ndiaudiosrc_get_type())
G_DECLARE_FINAL_TYPE(DOXNdiAudioSrc, gst_ndiaudiosrc, GST, NDIAUDIOSRC, GstPushSrc)

G_END_DECLS
