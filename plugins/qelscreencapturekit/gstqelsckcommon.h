// What the screen-capture sources share.
#pragma once

#include <gst/base/gstbasesrc.h>

// A live source's buffer spans its time stamp and duration; the base source waits for the clock to reach its start.
inline void gst_qel_sck_buffer_times(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    GstClockTime ts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(ts)) {
        *start = ts;
        GstClockTime duration = GST_BUFFER_DURATION(buffer);
        if (GST_CLOCK_TIME_IS_VALID(duration)) *end = ts + duration;
    }
}
