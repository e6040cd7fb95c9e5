// What the NDI video and audio receivers share: opening the runtime, finding a sender and connecting to it, time
// conversion, time-stamp modes, describing and copying video frames.
#pragma once

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <string>

#include "platform/ndi-interface/ndiruntime.h"

G_BEGIN_DECLS

// Time-stamp modes of both receivers (property timestamp-mode).
typedef enum {
    DOX_NDI_TIMESTAMP_RECEIVED_TIME = 0,
    DOX_NDI_TIMESTAMP_TIMECODE = 1,
    DOX_NDI_TIMESTAMP_TIMESTAMP = 2,
    DOX_NDI_TIMESTAMP_AUTO = 3,
} DoxNdiTimestampMode;

// Opens the runtime from NDI_RUNTIME_DIR_V6 (or the loader's search) and initialises it. On failure prints the
// re-install hint or "Cannot run NDI." on standard output and returns FALSE with nothing left open.
gboolean ndiutil_load_ndi_library(void** library, const NDIlib_v4** table);
// Resolves DOX_NDI_TIMESTAMP_AUTO from the sender's name; other modes stay.
void ndiutil_auto_detect_timestamp_mode(const char* source_name, int* mode);
// Copies one frame into `dest`, laid out as `info` says (P216/PA16 become packed v216). FALSE when an argument is
// missing or the frame has no pixels.
gboolean ndiutil_copy_video_frame(const NDIlib_video_frame_v2_t* frame, const GstVideoInfo* info, guint8* dest);
// Describes a received frame (format, size, rate, colorimetry from its metadata). FALSE for a FourCC outside the
// supported ones or a frame without a usable size or frame rate.
gboolean gst_ndivideosrc_update_video_info_with_metadata(GstElement* element, const NDIlib_video_frame_v2_t* frame,
                                                         GstVideoInfo* info);
// Group 1 of the first match of `pattern` in `text` (a new string), or NULL.
gchar* gst_ndivideosrc_get_metadata_colorimetry_prop(const gchar* pattern, const gchar* text);

G_END_DECLS

namespace ovra::qel::ndi {

// NDI time (100 ns units, INT64_MAX for "undefined") to the framework's nanoseconds or GST_CLOCK_TIME_NONE.
GstClockTime ndiTimeToGst(int64_t t);

// Pipeline running time now, or GST_CLOCK_TIME_NONE without a clock.
GstClockTime runningTimeNow(GstElement* element);

// The search both receivers' start makes: search the network for `name` until `connectTimeoutMs` has passed and
// create a receiver connected to it. `settings` carries the colour format, bandwidth and receiver name; the
// chosen sender's name and address are copied into `sourceName` and `sourceUrl`, which `settings` points at.
// Posts the errors of a failed search on the element's bus. `resolveBeforeConnect` says when `auto` is resolved.
NDIlib_recv_instance_t findAndConnect(GstElement* element, GstDebugCategory* cat, const NDIlib_v4* rt,
                                      const char* ndiName, guint connectTimeoutMs, NDIlib_recv_create_v3_t& settings,
                                      std::string& sourceName, std::string& sourceUrl, int* timestampMode,
                                      bool resolveBeforeConnect);

// Waits for a frame of one kind: slices of at most `sliceMs` until a frame comes, `totalMs` have passed, or
// `flushing` is set. Returns the frame type (none when nothing came).
NDIlib_frame_type_e captureWithin(const NDIlib_v4* rt, NDIlib_recv_instance_t recv, NDIlib_video_frame_v2_t* video,
                                  NDIlib_audio_frame_v2_t* audio, guint totalMs, guint sliceMs,
                                  const std::atomic<bool>* flushing);

// The runtime's hint texts.
extern const char* const kReinstallHint;

}  // namespace ovra::qel::ndi
