// What the screen-capture sources share.
#pragma once

#include <gst/base/gstbasesrc.h>

#include <cstddef>
#include <deque>

// A live source's buffer spans its time stamp and duration; the base source waits for the clock to reach its start.
inline void gst_qel_sck_buffer_times(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    GstClockTime ts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(ts)) {
        *start = ts;
        GstClockTime duration = GST_BUFFER_DURATION(buffer);
        if (GST_CLOCK_TIME_IS_VALID(duration)) *end = ts + duration;
    }
}

// Live capture has no position to seek to.
inline gboolean gst_qel_sck_is_seekable(GstBaseSrc*) { return FALSE; }

namespace qelsck {

// Creates a debug category once, whichever of its users comes first.
inline void initDebugCategory(GstDebugCategory** category, const char* name, const char* description) {
    if (g_once_init_enter(category)) {
        GstDebugCategory* made = nullptr;
        GST_DEBUG_CATEGORY_INIT(made, name, 0, description);
        g_once_init_leave(category, made);
    }
}

// Buffers follow one another on a running clock of their durations, which carries on across stops and starts.
inline void stampBuffer(GstBuffer* buffer, GstClockTime duration, guint64* runningTimestamp) {
    GST_BUFFER_PTS(buffer) = *runningTimestamp;
    GST_BUFFER_DURATION(buffer) = duration;
    *runningTimestamp += duration;
}

// Copies of the capture's segments on their way from the delivery queue to the streaming thread, oldest first. Past
// the bound the oldest go, so a streaming thread held up downstream catches up with the newest. Its owner's lock
// guards it.
template <typename Segment, void (*Free)(Segment*)> class SegmentQueue {
public:
    explicit SegmentQueue(size_t bound) : bound_(bound) {}
    ~SegmentQueue() { clear(); }
    SegmentQueue(const SegmentQueue&) = delete;
    SegmentQueue& operator=(const SegmentQueue&) = delete;

    void push(Segment* segment) {
        segments_.push_back(segment);
        while (segments_.size() > bound_) {
            Free(segments_.front());
            segments_.pop_front();
        }
    }
    // The oldest segment, now the caller's; null when there is none.
    Segment* pop() {
        if (segments_.empty()) return nullptr;
        Segment* segment = segments_.front();
        segments_.pop_front();
        return segment;
    }
    bool empty() const { return segments_.empty(); }
    void clear() {
        for (Segment* segment : segments_) Free(segment);
        segments_.clear();
    }

private:
    const size_t bound_;
    std::deque<Segment*> segments_;
};

}  // namespace qelsck
