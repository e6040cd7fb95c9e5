/*
 * Tests the SRT play-out estimate. Statistics structures are built by hand in the shapes the SRT
 * sink reports: one connection, or a listener holding one structure per caller. Each case checks
 * that the result lies within bounds. A second test builds a real pipeline whose sink has no peer,
 * and also passes a null pipeline.
 */
#include "Pipeline/SrtPlayOut.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ovra::qel;
using namespace std::chrono_literals;

namespace {

// One connection's figures as the SRT sink reports them.
GstStructure* connection(gint64 packetsSent, int latencyMs, double rttMs) {
    // The estimate reads only packets-sent, negotiated-latency-ms and rtt-ms; bytes-sent-total
    // just mirrors the sink's report.
    return gst_structure_new("application/x-srt-statistics", "packets-sent", G_TYPE_INT64, packetsSent,
                             "negotiated-latency-ms", G_TYPE_INT, latencyMs, "rtt-ms", G_TYPE_DOUBLE, rttMs,
                             "bytes-sent-total", G_TYPE_UINT64, G_GUINT64_CONSTANT(155664), nullptr);
}

// A listener's report: its own total and one structure per caller.
GstStructure* listener(const std::vector<GstStructure*>& callers) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* array = g_value_array_new(static_cast<guint>(callers.size()));
    for (GstStructure* caller : callers) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, GST_TYPE_STRUCTURE);
        // take_boxed gives the caller structure to item, append copies it into the array, and
        // unsetting item frees the original, so the array owns only its copy.
        g_value_take_boxed(&item, caller);
        g_value_array_append(array, &item);
        g_value_unset(&item);
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, g_value_array_get_type());
    // value takes the array, and gst_structure_take_value moves it into stats, so the single free
    // in the test releases the callers as well.
    g_value_take_boxed(&value, array);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GstStructure* stats = gst_structure_new("application/x-srt-statistics", "bytes-sent-total", G_TYPE_UINT64,
                                            G_GUINT64_CONSTANT(0), nullptr);
    gst_structure_take_value(stats, "callers", &value);
    return stats;
}

}  // namespace

// The wait covers the largest latency any peer negotiated, plus round trips, only for peers that were sent
// something, and never beyond the limit.
TEST(SrtPlayOut, EachPeerGetsItsNegotiatedLatencyWithinTheLimit) {
    // For the caller case: 120 ms latency + 4 × 0.2 ms of round trips + 250 ms of reader slack =
    // 370.8 ms, rounded up to 371 ms, which lies between 121 ms and the limit.
    struct Case {
        const char* name;
        GstStructure* stats;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    } cases[] = {
        {"no connection yet",
         gst_structure_new("application/x-srt-statistics", "bytes-sent-total", G_TYPE_UINT64, G_GUINT64_CONSTANT(0),
                           nullptr),
         0ms, 0ms},
        {"connected, nothing sent", connection(0, 120, 0.2), 0ms, 0ms},
        {"caller", connection(120, 120, 0.2), 121ms, kSrtPlayOutLimit},
        {"caller, round trips count", connection(120, 120, 200), 120ms + 4 * 200ms, kSrtPlayOutLimit},
        {"listener without callers", listener({}), 0ms, 0ms},
        {"listener, the slowest caller", listener({connection(50, 80, 1), connection(50, 400, 1)}), 401ms,
         kSrtPlayOutLimit},
        {"latency beyond the limit", connection(10, 60000, 1), kSrtPlayOutLimit, kSrtPlayOutLimit},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto playOut = srtPlayOutTime(c.stats);
        EXPECT_GE(playOut, c.atLeast);
        EXPECT_LE(playOut, c.atMost);
        gst_structure_free(c.stats);
    }
}

// A sink that never connected has nothing in flight.
TEST(SrtPlayOut, AnSrtSinkWithoutPeerDoesNotWait) {
    GError* error = nullptr;
    // The pipeline is never started, so the sink has sent nothing and the estimate is 0.
    GstElement* pipeline = gst_parse_launch("fakesrc ! srtsink uri=srt://127.0.0.1:9", &error);
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_EQ(srtPlayOutTime(pipeline), 0ms);
    gst_object_unref(pipeline);
    // The null pointer is cast so that the GstElement overload is chosen over the GstStructure
    // one.
    EXPECT_EQ(srtPlayOutTime(static_cast<GstElement*>(nullptr)), 0ms);
}
