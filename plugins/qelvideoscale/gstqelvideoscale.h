/* qelvideoscale: a bin that shrinks raw video into a maximum width and height, keeping its proportions. */
#ifndef GST_QELVIDEOSCALE_H
#define GST_QELVIDEOSCALE_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* The same values as videoscale's own method property; handed on as a plain integer. */
typedef enum {
    GST_QEL_VIDEO_SCALE_NEAREST = 0,
    GST_QEL_VIDEO_SCALE_BILINEAR = 1,
    GST_QEL_VIDEO_SCALE_4TAP = 2,
    GST_QEL_VIDEO_SCALE_LANCZOS = 3,
    GST_QEL_VIDEO_SCALE_BILINEAR2 = 4,
    GST_QEL_VIDEO_SCALE_SINC = 5,
    GST_QEL_VIDEO_SCALE_HERMITE = 6,
    GST_QEL_VIDEO_SCALE_SPLINE = 7,
    GST_QEL_VIDEO_SCALE_CATROM = 8,
    GST_QEL_VIDEO_SCALE_MITCHELL = 9,
} GstQelVideoScaleMethod;

#define GST_TYPE_QEL_VIDEO_SCALE (gst_qel_video_scale_get_type())
G_DECLARE_FINAL_TYPE(GstQelVideoScale, gst_qel_video_scale, GST, QEL_VIDEO_SCALE, GstBin)

struct _GstQelVideoScale {
    GstBin parent;

    gint max_width;  /* 0: no limit on the width */
    gint max_height; /* 0: no limit on the height */
    GstQelVideoScaleMethod method;
    guint n_threads;

    GstPad *sinkpad;
    GstPad *srcpad;
    GstElement *scaler;
    GstElement *filter;
};

GType gst_qel_video_scale_method_get_type(void);

/* The size that fits W x H into the maximum (0 = no limit per axis) with the same proportions, each side rounded
 * down to even (at least 2) when it had to be computed; unchanged when neither axis exceeds its maximum. */
void gst_qelvideoscale_fit(gint width, gint height, gint max_width, gint max_height, gint *out_width, gint *out_height);

GST_ELEMENT_REGISTER_DECLARE(qelvideoscale);

G_END_DECLS

#endif /* GST_QELVIDEOSCALE_H */
