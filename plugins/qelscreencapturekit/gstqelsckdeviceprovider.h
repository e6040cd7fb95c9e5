// qelsckdeviceprovider: each display as a capture device whose element is qelsckvideosrc.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QEL_SCK_DEVICE_PROVIDER (gst_qel_sck_device_provider_get_type())
#define GST_TYPE_QEL_SCK_DEVICE (gst_qel_sck_device_get_type())

typedef struct _GstQelSckDeviceProvider GstQelSckDeviceProvider;
typedef struct _GstQelSckDeviceProviderClass GstQelSckDeviceProviderClass;
typedef struct _GstQelSckDevice GstQelSckDevice;
typedef struct _GstQelSckDeviceClass GstQelSckDeviceClass;

GType gst_qel_sck_device_provider_get_type(void);
GType gst_qel_sck_device_get_type(void);

G_END_DECLS
