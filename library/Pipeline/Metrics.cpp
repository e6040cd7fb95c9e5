/*
 * Samples GStreamer elements into metric objects. cMetric holds a reference to one element and
 * timestamps; refreshMetric computes the elapsed seconds, calls the subclass's update, and
 * advances the last-update time only when update succeeds. Subclasses read element properties, a
 * "stats" structure or negotiated caps through helpers that convert any transformable numeric
 * GValue, turning counters into per-second rates from the previous sample. setElement must come
 * before refreshMetric.
 */
#include "Metrics.h"

#include <gst/video/video.h>

#include <chrono>

#include "utils/Log.h"

namespace ovra::qel {

namespace {

// A steady clock in nanoseconds, so wall-clock changes cannot make intervals negative or jump.
uint64_t monotonicNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Only these five types are specialised; any other T has no definition and fails at link time.
template <typename T> GType gtypeOf();
template <> GType gtypeOf<int32_t>() { return G_TYPE_INT; }
template <> GType gtypeOf<uint32_t>() { return G_TYPE_UINT; }
template <> GType gtypeOf<int64_t>() { return G_TYPE_INT64; }
template <> GType gtypeOf<uint64_t>() { return G_TYPE_UINT64; }
template <> GType gtypeOf<double>() { return G_TYPE_DOUBLE; }

template <typename T> T valueOf(const GValue* v);
template <> int32_t valueOf<int32_t>(const GValue* v) { return g_value_get_int(v); }
template <> uint32_t valueOf<uint32_t>(const GValue* v) { return g_value_get_uint(v); }
template <> int64_t valueOf<int64_t>(const GValue* v) { return g_value_get_int64(v); }
template <> uint64_t valueOf<uint64_t>(const GValue* v) { return g_value_get_uint64(v); }
template <> double valueOf<double>(const GValue* v) { return g_value_get_double(v); }

// Converts whatever numeric type the element uses (guint, gint64, guint64, ...) to ours, so a field declared with
// another width or sign is still read instead of being taken for missing.
template <typename T> bool assign(const GValue* value, T& out) {
    // On any failure out is left untouched, so the callers' zero-initialised locals stand for
    // missing values.
    if (!value || !g_value_type_transformable(G_VALUE_TYPE(value), gtypeOf<T>())) return false;
    GValue target = G_VALUE_INIT;
    g_value_init(&target, gtypeOf<T>());
    const bool ok = g_value_transform(value, &target);
    if (ok) out = valueOf<T>(&target);
    g_value_unset(&target);
    return ok;
}

template <typename T> bool readProperty(GstElement* element, const char* name, T& out) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    // An unknown or unreadable property returns false. The GValue is initialised with the
    // property's own type, as g_object_get_property requires.
    if (!spec || !(spec->flags & G_PARAM_READABLE)) return false;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(element), name, &value);
    const bool ok = assign(&value, out);
    g_value_unset(&value);
    return ok;
}

template <typename T> bool readField(const GstStructure* s, const char* name, T& out) {
    // A missing field yields a null value, which assign rejects.
    return assign(gst_structure_get_value(s, name), out);
}

// The element's "stats" structure (owned by the caller), or null.
GstStructure* readStats(GstElement* element) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "stats");
    // A missing "stats" property, or one of another type, gives null.
    if (!spec || spec->value_type != GST_TYPE_STRUCTURE) return nullptr;
    GstStructure* stats = nullptr;
    g_object_get(element, "stats", &stats, nullptr);
    return stats;
}

// Growth of a counter since the previous sample; a counter that went back (the element was rebuilt) starts over.
int64_t growth(uint64_t now, uint64_t previous) { return static_cast<int64_t>(now >= previous ? now - previous : now); }

}  // namespace

// Both times start at construction, so the first sample's interval equals the time since creation.
cMetric::cMetric() : lastUpdateTime_(monotonicNs()), creationTime_(lastUpdateTime_) {}

cMetric::~cMetric() { setElement(nullptr); }

bool cMetric::setName(const std::string& name) {
    name_ = name;
    return true;
}

// The new element is referenced before the old one is released, so setting the same element again
// cannot drop its last reference.
bool cMetric::setElement(GstElement* element) {
    if (element) gst_object_ref(element);
    if (element_) gst_object_unref(element_);
    element_ = element;
    return true;
}

bool cMetric::prepareUpdate() {
    currentUpdateTime_ = monotonicNs();
    // The unsigned difference is read as signed, then converted: 1,500,000,000 ns gives 1.5 s.
    secondsSinceLastUpdate_ = static_cast<double>(static_cast<int64_t>(currentUpdateTime_ - lastUpdateTime_)) / 1e9;
    secondsSinceCreation_ = static_cast<double>(static_cast<int64_t>(currentUpdateTime_ - creationTime_)) / 1e9;
    // Both intervals are computed even without an element; the result only reports whether one is
    // set.
    return element_ != nullptr;
}

bool cMetric::refreshMetric() {
    if (!prepareUpdate()) {
        utils::LogLine(this, "cMetric") << "Impossible to update the metric " << name_
                                        << ". The metric not initialized!";
        return false;
    }
    // After a failed update lastUpdateTime_ stays put, so the next rate spans both intervals.
    if (!update()) return false;
    lastUpdateTime_ = currentUpdateTime_;
    return true;
}

// Example: 300 buffers now, 200 before, 2 s apart gives bufferRate_ 50; 300 buffers 10 s after
// creation gives averageBufferRate_ 30. With zero buffers, the counters reset and the rates keep
// their old values.
bool cMetricIdentity::update() {
    GstStructure* stats = readStats(element_);
    if (!stats) return false;
    uint64_t buffers = 0;
    uint64_t bytes = 0;
    readField(stats, "num-buffers", buffers);
    readField(stats, "num-bytes", bytes);
    gst_structure_free(stats);
    if (buffers == 0) {
        nbBuffers_ = 0;
        nbBytes_ = bytes;
        return true;
    }
    // Rates are cleared first, so a zero interval reports 0 rather than a stale rate.
    bufferRate_ = 0;
    byteRate_ = 0;
    if (secondsSinceLastUpdate_ > 0) {
        bufferRate_ = static_cast<double>(growth(buffers, nbBuffers_)) / secondsSinceLastUpdate_;
        byteRate_ = static_cast<double>(growth(bytes, nbBytes_)) / secondsSinceLastUpdate_;
    }
    if (secondsSinceCreation_ > 0) {
        averageBufferRate_ = static_cast<double>(buffers) / secondsSinceCreation_;
        averageByteRate_ = static_cast<double>(bytes) / secondsSinceCreation_;
    }
    nbBuffers_ = buffers;
    nbBytes_ = bytes;
    return true;
}

bool cMetricQueue::update() {
    uint32_t levelBuffers = 0;
    uint64_t levelTime = 0;
    uint32_t maxBuffers = 0;
    uint64_t maxTime = 0;
    // A missing property leaves its local at 0, and that 0 is stored.
    readProperty(element_, "current-level-buffers", levelBuffers);
    readProperty(element_, "current-level-time", levelTime);
    readProperty(element_, "max-size-buffers", maxBuffers);
    readProperty(element_, "max-size-time", maxTime);
    currentLevelBuffers_ = levelBuffers;
    currentLevelTimeMs_ = levelTime / 1000000;  // an empty queue reads 0, not its last non-zero level
    maxSizeBuffers_ = maxBuffers;
    // Nanoseconds to milliseconds, e.g. 250,000,000 gives 250, truncated to 32 bits.
    maxSizeTimeMs_ = static_cast<uint32_t>(maxTime / 1000000);

    // Size comes from the caps negotiated on the peer of the queue's src pad. An unlinked pad or
    // absent caps keeps the previous size, and caps without width or height store 0. Each acquired
    // pad and caps reference is released inside its own block.
    if (GstPad* src = gst_element_get_static_pad(element_, "src")) {
        if (GstPad* peer = gst_pad_get_peer(src)) {
            if (GstCaps* caps = gst_pad_get_current_caps(peer)) {
                if (gst_caps_get_size(caps) > 0) {
                    const GstStructure* s = gst_caps_get_structure(caps, 0);
                    int w = 0, h = 0;
                    width_ = gst_structure_get_int(s, "width", &w) ? w : 0;
                    height_ = gst_structure_get_int(s, "height", &h) ? h : 0;
                }
                gst_caps_unref(caps);
            }
            gst_object_unref(peer);
        }
        gst_object_unref(src);
    }
    return true;
}

namespace {

// Kilobits sent since the previous total (the refresh runs once a second, so this reads as kbit/s).
int64_t kilobitsSince(int64_t total, int64_t previous) {
    // Example: 250,000 bytes now and 125,000 before gives 125,000·8/1000 = 1000.
    if (total == previous) return 0;
    return static_cast<int64_t>(static_cast<double>(total - previous) * 8.0 / 1000.0);
}

}  // namespace

bool cMetricStreamingRtmp::update() {
    GstStructure* stats = readStats(element_);
    if (!stats) return false;
    uint64_t total = 0;
    readField(stats, "out-bytes-total", total);
    gst_structure_free(stats);
    // The rate is computed before the total is replaced, since it needs the previous total.
    bitrateKbps_ = kilobitsSince(static_cast<int64_t>(total), totalBytes_);
    totalBytes_ = static_cast<int64_t>(total);
    return true;
}

// The byte rate works as in RTMP. The four packet counters are saved first, so their increases
// cover only this sample; counters the stats lack keep their value and report an increase of 0.
bool cMetricStreamingSrt::update() {
    GstStructure* stats = readStats(element_);
    if (!stats) return false;
    uint64_t total = 0;
    readField(stats, "bytes-sent-total", total);
    bitrateKbps_ = kilobitsSince(static_cast<int64_t>(total), totalBytes_);
    totalBytes_ = static_cast<int64_t>(total);

    const int64_t sentBefore = packetsSent;
    const int32_t lostBefore = packetsLost;
    const int32_t retransmittedBefore = packetsRetransmitted;
    const int32_t droppedBefore = packetsDropped;
    // Read in order; the first field the structure lacks keeps its value and so does every field after it.
    (void)(readField(stats, "packets-sent", packetsSent) && readField(stats, "packets-sent-lost", packetsLost) &&
           readField(stats, "packets-retransmitted", packetsRetransmitted) &&
           readField(stats, "packet-ack-received", ackReceived) &&
           readField(stats, "packet-nack-received", nackReceived) &&
           readField(stats, "send-duration-us", sendDurationUs) && readField(stats, "bytes-sent", bytesSent) &&
           readField(stats, "bytes-retransmitted", bytesRetransmitted) &&
           readField(stats, "bytes-sent-dropped", bytesDropped) &&
           readField(stats, "packets-sent-dropped", packetsDropped) &&
           readField(stats, "send-rate-mbps", sendRateMbps) &&
           readField(stats, "negotiated-latency-ms", negotiatedLatencyMs) &&
           readField(stats, "bandwidth-mbps", bandwidthMbps) && readField(stats, "rtt-ms", rttMs));
    gst_structure_free(stats);
    // Example: 1500 sent now, 1200 before gives 300.
    packetsSentIncrease = packetsSent - sentBefore;
    packetsLostIncrease = packetsLost - lostBefore;
    packetsRetransmittedIncrease = packetsRetransmitted - retransmittedBefore;
    packetsDroppedIncrease = packetsDropped - droppedBefore;
    return true;
}

// Recursively walks every element inside the bin, and for each rtpsession sums octets-sent and
// bitrate over all source-stats entries. A non-bin element, or no entries, returns false and keeps
// the old values.
bool cMetricStreamingRtsp::update() {
    uint64_t octets = 0;
    uint64_t bitrate = 0;
    int entries = 0;
    if (GST_IS_BIN(element_)) {
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element_));
        GValue item = G_VALUE_INIT;
        bool done = false;
        while (!done) {
            // One GValue is reused; it is reset after each child so the child reference is
            // released.
            switch (gst_iterator_next(it, &item)) {
                case GST_ITERATOR_OK: {
                    auto* child = GST_ELEMENT(g_value_get_object(&item));
                    GstElementFactory* factory = gst_element_get_factory(child);
                    // Matching is by factory name, so an rtpsession with any instance name is
                    // found.
                    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
                        if (GstStructure* stats = readStats(child)) {
                            const GValue* array = gst_structure_get_value(stats, "source-stats");
                            // source-stats holds a GValueArray, a deprecated type, hence the
                            // suppressed warnings.
                            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                            if (array && G_VALUE_HOLDS(array, g_value_array_get_type())) {
                                auto* sources = static_cast<GValueArray*>(g_value_get_boxed(array));
                                for (guint i = 0; sources && i < sources->n_values; ++i) {
                                    const GValue* entry = g_value_array_get_nth(sources, i);
                                    if (!GST_VALUE_HOLDS_STRUCTURE(entry)) continue;
                                    const GstStructure* s = gst_value_get_structure(entry);
                                    uint64_t o = 0, b = 0;
                                    readField(s, "octets-sent", o);
                                    readField(s, "bitrate", b);
                                    octets += o;
                                    bitrate += b;
                                    ++entries;
                                }
                            }
                            G_GNUC_END_IGNORE_DEPRECATIONS
                            gst_structure_free(stats);
                        }
                    }
                    g_value_reset(&item);
                    break;
                }
                // The bin changed during iteration, so iteration restarts and the sums are cleared
                // to avoid counting entries twice.
                case GST_ITERATOR_RESYNC:
                    gst_iterator_resync(it);
                    octets = bitrate = 0;
                    entries = 0;
                    break;
                default: done = true; break;
            }
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    if (entries == 0) {
        utils::LogLine(this, "cMetricStreamingRtsp")
            << "No rtp session available. Cannot update rtsp streaming metrics.";
        return false;
    }
    totalBytes_ = static_cast<int64_t>(octets);
    // Example: a summed bitrate of 2,500,000 gives 2500.
    bitrateKbps_ = bitrate > 0 ? static_cast<int64_t>(bitrate / 1000) : 0;
    return true;
}

bool cMetricVideoRate::update() {
    uint64_t in = 0, out = 0, drop = 0, duplicate = 0;
    readProperty(element_, "in", in);
    readProperty(element_, "out", out);
    readProperty(element_, "drop", drop);
    readProperty(element_, "duplicate", duplicate);
    // The first sample only sets the baseline, while in_ is still 0; later samples give rates,
    // e.g. in 300 against 270 over 1 s gives 30.
    if (in_ != 0) {
        inRate_ = 0;
        outRate_ = 0;
        if (secondsSinceLastUpdate_ > 0) {
            inRate_ = static_cast<double>(growth(in, in_)) / secondsSinceLastUpdate_;
            outRate_ = static_cast<double>(growth(out, out_)) / secondsSinceLastUpdate_;
        }
    }
    in_ = in;
    out_ = out;
    dropped_ = drop;
    duplicated_ = duplicate;
    return true;
}

// Raw counters only, with no rates.
bool cMetricAudioRate::update() {
    uint64_t in = 0, out = 0, drop = 0;
    readProperty(element_, "in", in);
    readProperty(element_, "out", out);
    readProperty(element_, "drop", drop);
    in_ = in;
    out_ = out;
    dropped_ = drop;
    return true;
}

bool cMetricVideoSrc::update() {
    if (GstPad* src = gst_element_get_static_pad(element_, "src")) {
        if (GstCaps* caps = gst_pad_get_current_caps(src)) {
            GstVideoInfo info;
            // e.g. caps at 30000/1001 give an fps of about 29.97. Failed parsing or missing caps
            // keep the last values.
            if (gst_video_info_from_caps(&info, caps)) {
                width_ = GST_VIDEO_INFO_WIDTH(&info);
                height_ = GST_VIDEO_INFO_HEIGHT(&info);
                fpsNumerator_ = GST_VIDEO_INFO_FPS_N(&info);
                fpsDenominator_ = GST_VIDEO_INFO_FPS_D(&info);
            }
            gst_caps_unref(caps);
        }
        gst_object_unref(src);
    }
    // A zero numerator, as for caps with a variable framerate, keeps the previous fps.
    if (fpsNumerator_ != 0 && fpsDenominator_ != 0)
        fps_ = static_cast<float>(fpsNumerator_) / static_cast<float>(fpsDenominator_);
    return true;
}

bool cMetricVideoDeviceSrc::update() {
    int32_t fps = 0;
    // Read first because the caps-based update that follows overrides it whenever the caps carry a
    // fixed framerate.
    if (readProperty(element_, "fps", fps) && fps > 0) fps_ = static_cast<float>(fps);
    return cMetricVideoSrc::update();
}

bool cMetricAppSrc::update() {
    uint64_t bytes = 0, buffers = 0;
    // Only the current queue levels are read; no rates are derived.
    readProperty(element_, "current-level-bytes", bytes);
    readProperty(element_, "current-level-buffers", buffers);
    currentLevelBytes_ = bytes;
    currentLevelBuffers_ = buffers;
    return true;
}

}  // namespace ovra::qel
