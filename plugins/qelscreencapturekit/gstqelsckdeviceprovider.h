// qelsckdeviceprovider: each display as a capture device whose element is qelsckvideosrc.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QEL_SCK_DEVICE_PROVIDER (gst_qel_sck_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstQelSckDeviceProvider, gst_qel_sck_device_provider, GST, QEL_SCK_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_QEL_SCK_DEVICE (gst_qel_sck_device_get_type())
G_DECLARE_FINAL_TYPE(GstQelSckDevice, gst_qel_sck_device, GST, QEL_SCK_DEVICE, GstDevice)

G_END_DECLS
