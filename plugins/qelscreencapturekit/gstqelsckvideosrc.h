// qelsckvideosrc: live source of one display or one window through the capture module.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QEL_SCK_VIDEO_SRC (gst_qel_sck_video_src_get_type())
G_DECLARE_FINAL_TYPE(GstQelSckVideoSrc, gst_qel_sck_video_src, GST, QEL_SCK_VIDEO_SRC, GstPushSrc)

void gst_qel_sck_video_src_debug_init(void);
void gst_qel_sck_video_src_new_video_callback(void* destination);

// The video plug-in's pad-template caps (also the device provider's, with the size fixed).
#define GST_QEL_SCK_VIDEO_SRC_CAPS                                                                                 \
    "video/x-raw, format = (string) { BGRA, NV12, NV16, NV24, I420_10LE, I422_10LE, Y444_10LE }, width = (int) [ " \
    "1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]; "

G_END_DECLS
