// doxndivideosrc: live video from a named NDI sender.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_NDIVIDEOSRC (gst_ndivideosrc_get_type())
G_DECLARE_FINAL_TYPE(DOXNdiVideoSrc, gst_ndivideosrc, GST, NDIVIDEOSRC, GstPushSrc)

G_END_DECLS
