#include "Pipeline/SrtPlayOut.h"

#include <algorithm>
#include <cmath>

namespace ovra::qel {

namespace {

using std::chrono::milliseconds;

// The receiver's clock for a packet starts half a round trip after ours and moves a little with its drift
// corrections; a lost last packet needs a round trip to be sent again.
constexpr double kRoundTrips = 4;
// For the receiving program to take what became ready before the close reaches it.
constexpr milliseconds kReaderSlack{250};

// One connection's figures; zero when it has sent nothing (no peer, or nothing for it).
milliseconds connectionPlayOut(const GstStructure* s) {
    gint64 sent = 0;
    int latencyMs = 0;
    double rttMs = 0;
    if (!gst_structure_get_int64(s, "packets-sent", &sent) || sent <= 0) return milliseconds{0};
    gst_structure_get_int(s, "negotiated-latency-ms", &latencyMs);
    gst_structure_get_double(s, "rtt-ms", &rttMs);
    const double total = std::max(latencyMs, 0) + kRoundTrips * std::max(rttMs, 0.0) + kReaderSlack.count();
    return std::min(milliseconds{static_cast<int64_t>(std::ceil(std::min(total, 1e9)))}, kSrtPlayOutLimit);
}

bool isSrtSink(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && g_strcmp0(GST_OBJECT_NAME(factory), "srtsink") == 0;
}

milliseconds sinkPlayOut(GstElement* sink) {
    GstStructure* stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    if (!stats) return milliseconds{0};
    const milliseconds playOut = srtPlayOutTime(stats);
    gst_structure_free(stats);
    return playOut;
}

}  // namespace

milliseconds srtPlayOutTime(const GstStructure* stats) {
    milliseconds longest = connectionPlayOut(stats);
    const GValue* callers = gst_structure_get_value(stats, "callers");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (callers && G_VALUE_HOLDS(callers, g_value_array_get_type())) {
        auto* array = static_cast<GValueArray*>(g_value_get_boxed(callers));
        for (guint i = 0; array && i < array->n_values; ++i) {
            const GValue* caller = g_value_array_get_nth(array, i);
            if (GST_VALUE_HOLDS_STRUCTURE(caller))
                longest = std::max(longest, connectionPlayOut(gst_value_get_structure(caller)));
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return longest;
}

milliseconds srtPlayOutTime(GstElement* pipeline) {
    if (!pipeline) return milliseconds{0};
    if (!GST_IS_BIN(pipeline)) return isSrtSink(pipeline) ? sinkPlayOut(pipeline) : milliseconds{0};
    milliseconds longest{0};
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    const GstIteratorForeachFunction visit = [](const GValue* item, gpointer data) {
        auto* element = GST_ELEMENT(g_value_get_object(item));
        auto* longest = static_cast<milliseconds*>(data);
        if (isSrtSink(element)) *longest = std::max(*longest, sinkPlayOut(element));
    };
    while (gst_iterator_foreach(it, visit, &longest) == GST_ITERATOR_RESYNC) {
        gst_iterator_resync(it);
        longest = milliseconds{0};
    }
    gst_iterator_free(it);
    return longest;
}

}  // namespace ovra::qel
