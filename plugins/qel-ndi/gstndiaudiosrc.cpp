// doxndiaudiosrc: live sound from a named NDI sender, as interleaved 16-bit blocks of 2000 samples per channel.
#include "plugins/qel-ndi/gstndiaudiosrc.h"

#include <dlfcn.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gst-plugin/QelPluginDefine.h"
#include "plugins/qel-ndi/doxndiutil.h"

using namespace ovra::qel::ndi;

GST_DEBUG_CATEGORY_STATIC(gst_ndiaudiosrc_debug);
#define GST_CAT_DEFAULT gst_ndiaudiosrc_debug

namespace {

constexpr const char* kReceiverName = "audio_receiver";
constexpr size_t kBlockSamples = 2000;
constexpr size_t kInitialStore = 20000;

struct AudioState {
    std::mutex lock;  // info, pending, reconfigure and the block size: read by caps queries on other threads
    std::atomic<bool> flushing{false};
    std::string sourceName, sourceUrl;
    NDIlib_recv_create_v3_t settings;
    NDIlib_audio_frame_v2_t kept;
    bool haveKept = false;
    bool keptIsPlaceholder = false;
    std::vector<float> placeholder;
    bool reconfigure = false;
    GstAudioInfo pending;
    int pendingRate = 0, pendingChannels = 0, pendingSamples = 0;
    GstClockTime firstTimecode = GST_CLOCK_TIME_NONE, firstTimestamp = GST_CLOCK_TIME_NONE;
    GstClockTime firstRunning = GST_CLOCK_TIME_NONE;
    guint64 framesHandled = 0;
    guint64 blocksDelivered = 0;
    GstClockTime runningTotal = 0;
    std::atomic<GstClockTime> frameDuration{GST_CLOCK_TIME_NONE};  // read by latency queries
    size_t blockSize = 0;
    std::vector<uint8_t> store = std::vector<uint8_t>(kInitialStore);
    size_t fill = 0;
    NDIlib_recv_performance_t total, dropped;
    NDIlib_recv_queue_t queue;
};

}  // namespace

struct _DOXNdiAudioSrc {
    GstPushSrc parent;
    const NDIlib_v4* rt;
    void* library;
    CommonProperties props;
    gint timestamp_mode;
    gboolean format_known;
    GstAudioInfo info;
    NDIlib_recv_instance_t recv;
    AudioState* st;
};

G_DEFINE_TYPE(DOXNdiAudioSrc, gst_ndiaudiosrc, GST_TYPE_PUSH_SRC)

enum { PROP_TIMEOUT = kPropTimeout, PROP_TIMESTAMP_MODE };

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/x-raw, format = (string) {S16LE}, channels = (int) [ 1, MAX ], "
                                            "rate = (int) [ 8000, 96000 ]"));

static GType audio_timestamp_mode_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {DOX_NDI_TIMESTAMP_RECEIVED_TIME, "received-time", "receive-time"},
        {DOX_NDI_TIMESTAMP_TIMECODE, "timecode", "timecode"},
        {DOX_NDI_TIMESTAMP_TIMESTAMP, "timestamp", "timestamp"},
        {DOX_NDI_TIMESTAMP_AUTO, "auto", "auto"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) {
        GType t = g_type_from_name("audio-timestamp-mode");  // the module and the linked-in plug-in may meet
        g_once_init_leave(&type, t ? t : g_enum_register_static("audio-timestamp-mode", values));
    }
    return type;
}

// A sender's frame that would make a zero rate, an empty block or an endless gathering.
static bool usable(const NDIlib_audio_frame_v2_t& f) {
    return f.sample_rate > 0 && f.no_channels > 0 && f.no_samples > 0 && f.p_data;
}

static void postUnusable(DOXNdiAudioSrc* self, const NDIlib_audio_frame_v2_t& f) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("NDI audio format not supported"),
                      ("NDI audio frame with sample rate %d, %d channels and %d samples", f.sample_rate,
                       f.no_channels, f.no_samples));
}

static void release_kept(DOXNdiAudioSrc* self) {
    AudioState* st = self->st;
    if (!st->haveKept) return;
    if (!st->keptIsPlaceholder && self->rt && self->recv) self->rt->recv_free_audio_v2(self->recv, &st->kept);
    st->haveKept = false;
    st->keptIsPlaceholder = false;
}

static void describe(GstAudioInfo* info, int rate, int channels) {
    gst_audio_info_init(info);
    gst_audio_info_set_format(info, GST_AUDIO_FORMAT_S16LE, rate, channels, nullptr);
}

static void gst_ndiaudiosrc_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_NDIAUDIOSRC(object);
    GST_OBJECT_LOCK(self);
    if (setCommonProperty(GST_ELEMENT(self), GST_CAT_DEFAULT, self->props, id, value)) {
        GST_OBJECT_UNLOCK(self);
        return;
    }
    switch (id) {
        case PROP_TIMESTAMP_MODE:
            self->timestamp_mode = g_value_get_enum(value);
            GST_DEBUG_OBJECT(self, "timestamp mode set to [%i]", self->timestamp_mode);
            GST_OBJECT_UNLOCK(self);
            gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
            return;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ndiaudiosrc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_NDIAUDIOSRC(object);
    GST_OBJECT_LOCK(self);
    if (getCommonProperty(self->props, id, value)) {
        GST_OBJECT_UNLOCK(self);
        return;
    }
    switch (id) {
        case PROP_TIMESTAMP_MODE: g_value_set_enum(value, self->timestamp_mode); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void reset_stream(DOXNdiAudioSrc* self) {
    AudioState* st = self->st;
    self->st->frameDuration = GST_CLOCK_TIME_NONE;
    st->firstTimecode = st->firstTimestamp = st->firstRunning = GST_CLOCK_TIME_NONE;
    st->framesHandled = st->blocksDelivered = 0;
    st->runningTotal = 0;
    st->fill = 0;  // nothing of an earlier run is delivered in a later one
}

static gboolean gst_ndiaudiosrc_start(GstBaseSrc* src) {
    auto* self = GST_NDIAUDIOSRC(src);
    AudioState* st = self->st;
    if (!self->rt) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Impossible to load NDI library"), ("Impossible to load NDI library"));
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    gchar* name = g_strdup(self->props.ndiName);
    const guint connectTimeout = self->props.connectTimeout;
    const guint timeout = self->props.timeout;
    int mode = self->timestamp_mode;
    GST_OBJECT_UNLOCK(self);
    st->settings = NDIlib_recv_create_v3_t{};
    st->settings.color_format = NDIlib_recv_color_format_e(0);  // no video is received
    st->settings.bandwidth = NDIlib_recv_bandwidth_audio_only;
    st->settings.p_ndi_recv_name = kReceiverName;

    self->recv = findAndConnect(GST_ELEMENT(self), GST_CAT_DEFAULT, self->rt, name, connectTimeout, st->settings,
                                st->sourceName, st->sourceUrl, &mode, false);
    g_free(name);
    if (!self->recv) return FALSE;
    GST_OBJECT_LOCK(self);
    self->timestamp_mode = mode;
    GST_OBJECT_UNLOCK(self);

    NDIlib_audio_frame_v2_t frame;
    int rate = 48000, channels = 2;
    if (captureWithin(self->rt, self->recv, nullptr, &frame, timeout, 100, nullptr) == NDIlib_frame_type_audio) {
        if (!usable(frame)) {
            postUnusable(self, frame);
            self->rt->recv_free_audio_v2(self->recv, &frame);
            self->rt->recv_destroy(self->recv);
            self->recv = nullptr;
            return FALSE;
        }
        st->kept = frame;
        st->keptIsPlaceholder = false;
        rate = frame.sample_rate;
        channels = frame.no_channels;
    } else {
        // Silence in the default format until sound comes.
        st->placeholder.assign(kBlockSamples * 2, 0.0f);
        st->kept = NDIlib_audio_frame_v2_t{};
        st->kept.sample_rate = 48000;
        st->kept.no_channels = 2;
        st->kept.no_samples = int(kBlockSamples);
        st->kept.p_data = st->placeholder.data();
        st->kept.channel_stride_in_bytes = int(kBlockSamples * sizeof(float));
        st->kept.timecode = NDIlib_recv_timestamp_undefined;
        st->kept.timestamp = 0;
        st->keptIsPlaceholder = true;
    }
    st->haveKept = true;
    {
        std::lock_guard lock(st->lock);
        st->blockSize = 4000 * size_t(channels);
        describe(&self->info, rate, channels);
        self->format_known = TRUE;
        st->reconfigure = false;
    }
    reset_stream(self);
    return TRUE;
}

static gboolean gst_ndiaudiosrc_stop(GstBaseSrc* src) {
    auto* self = GST_NDIAUDIOSRC(src);
    AudioState* st = self->st;
    if (self->recv) {
        self->rt->recv_get_performance(self->recv, &st->total, &st->dropped);
        GST_DEBUG_OBJECT(self, "Statistics: frames dropped [%lli] on [%lli] frames",
                         (long long)st->dropped.audio_frames, (long long)st->total.audio_frames);
    }
    release_kept(self);
    if (self->recv) self->rt->recv_destroy(self->recv);
    self->recv = nullptr;
    {
        std::lock_guard lock(st->lock);
        self->format_known = FALSE;
        st->reconfigure = false;
    }
    reset_stream(self);
    return TRUE;
}

static GstCaps* gst_ndiaudiosrc_get_caps(GstBaseSrc* src, GstCaps* filter) {
    auto* self = GST_NDIAUDIOSRC(src);
    GstCaps* caps = nullptr;
    {
        std::lock_guard lock(self->st->lock);
        if (self->format_known) {
            const int channels = GST_AUDIO_INFO_CHANNELS(&self->info);
            caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                       GST_AUDIO_INFO_LAYOUT(&self->info) == GST_AUDIO_LAYOUT_INTERLEAVED
                                           ? "interleaved"
                                           : "non-interleaved",
                                       "rate", G_TYPE_INT, GST_AUDIO_INFO_RATE(&self->info), "channels", G_TYPE_INT,
                                       channels, "channel-mask", GST_TYPE_BITMASK,
                                       gst_audio_channel_get_fallback_mask(channels), nullptr);
        }
    }
    if (!caps) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

static gboolean gst_ndiaudiosrc_query(GstBaseSrc* src, GstQuery* query) {
    auto* self = GST_NDIAUDIOSRC(src);
    GST_OBJECT_LOCK(self);
    const int mode = self->timestamp_mode;
    GST_OBJECT_UNLOCK(self);
    if (answerLatency(query, mode, self->st->frameDuration)) return TRUE;
    return GST_BASE_SRC_CLASS(gst_ndiaudiosrc_parent_class)->query(src, query);
}

static void gst_ndiaudiosrc_get_times(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    bufferTimes(buffer, start, end);
}

static gboolean gst_ndiaudiosrc_unlock(GstBaseSrc* src) {
    GST_NDIAUDIOSRC(src)->st->flushing = true;
    return TRUE;
}

static gboolean gst_ndiaudiosrc_unlock_stop(GstBaseSrc* src) {
    GST_NDIAUDIOSRC(src)->st->flushing = false;
    return TRUE;
}

static GstFlowReturn gst_ndiaudiosrc_fill(GstPushSrc* pushsrc, GstBuffer** out) {
    auto* self = GST_NDIAUDIOSRC(pushsrc);
    AudioState* st = self->st;
    if (!self->recv) return GST_FLOW_FLUSHING;

    // A format met while gathering the last block becomes current; caps go downstream from this thread, without
    // touching the element's state (a state change from here deadlocks against a pipeline being stopped).
    bool renegotiate = false;
    GstAudioInfo info;
    size_t blockSize;
    {
        std::lock_guard lock(st->lock);
        if (st->reconfigure) {
            self->info = st->pending;
            st->blockSize = 4000 * size_t(st->pendingChannels);
            self->st->frameDuration = gst_util_uint64_scale_int(GST_SECOND, st->pendingSamples, st->pendingRate);
            st->reconfigure = false;
            renegotiate = true;
        }
        info = self->info;
        blockSize = st->blockSize;
    }
    if (renegotiate) {
        if (!gst_base_src_negotiate(GST_BASE_SRC(self))) GST_DEBUG_OBJECT(self, "Couldn't update capacities");
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
    }

    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, blockSize, nullptr);
    bool silent = false;
    int blockRate = GST_AUDIO_INFO_RATE(&info);
    while (st->fill < blockSize) {
        // Wait up to one frame for the next one: a runtime that is empty for a moment is not a silent sender.
        const NDIlib_audio_frame_v2_t& last = st->kept;
        const guint waitMs =
            guint(std::clamp<guint64>(gst_util_uint64_scale_int_ceil(1000, std::max(last.no_samples, 1),
                                                                     std::max(last.sample_rate, 1)),
                                      1, 100));
        NDIlib_audio_frame_v2_t frame;
        const bool got =
            captureWithin(self->rt, self->recv, nullptr, &frame, waitMs, 20, &st->flushing) == NDIlib_frame_type_audio;
        if (!got && st->flushing) {
            gst_buffer_unref(buffer);
            return GST_FLOW_FLUSHING;
        }
        if (got) {
            if (!usable(frame)) {
                postUnusable(self, frame);
                self->rt->recv_free_audio_v2(self->recv, &frame);
                gst_buffer_unref(buffer);
                return GST_FLOW_ERROR;
            }
            GstAudioInfo fresh;
            describe(&fresh, frame.sample_rate, frame.no_channels);
            if (!gst_audio_info_is_equal(&fresh, &info)) {
                std::lock_guard lock(st->lock);
                st->pending = fresh;
                st->pendingRate = frame.sample_rate;
                st->pendingChannels = frame.no_channels;
                st->pendingSamples = frame.no_samples;
                st->reconfigure = true;
                silent = true;
            }
            release_kept(self);
            st->kept = frame;
            st->haveKept = true;
        } else {
            silent = true;  // the kept frame once more, delivered as silence
        }
        const NDIlib_audio_frame_v2_t& step = st->kept;

        const GstClockTime timecode = ndiTimeToGst(step.timecode);
        const GstClockTime timestamp = ndiTimeToGst(step.timestamp);
        const GstClockTime now = runningTimeNow(GST_ELEMENT(self));
        if (st->framesHandled == 0) {
            st->firstTimecode = timecode;
            st->firstTimestamp = timestamp;
            st->firstRunning = now;
            {
                std::lock_guard lock(st->lock);
                st->blockSize = 4000 * size_t(step.no_channels);
                blockSize = st->blockSize;
            }
            gst_base_src_set_blocksize(GST_BASE_SRC(self), guint(blockSize));
            self->st->frameDuration = gst_util_uint64_scale_int(GST_SECOND, step.no_samples, step.sample_rate);
            gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
            GST_DEBUG_OBJECT(self, "First frame: timecode %" GST_TIME_FORMAT " timestamp %" GST_TIME_FORMAT
                                   " running time %" GST_TIME_FORMAT,
                             GST_TIME_ARGS(timecode), GST_TIME_ARGS(timestamp), GST_TIME_ARGS(now));
            GST_DEBUG_OBJECT(self, "Audio information: sample_rate [%ix], number of channels=[%i]", step.sample_rate,
                             step.no_channels);
        }
        const size_t needed = size_t(step.no_channels) * size_t(step.no_samples) * 2;
        if (st->store.size() < st->fill + needed) {
            GST_ELEMENT_WARNING(self, STREAM, NOT_IMPLEMENTED, ("Cumulative audio buffer overflow"),
                                ("Cumulative audio buffer overflow"));
            st->store.resize(st->fill + needed);
        }
        NDIlib_audio_frame_interleaved_16s_t dst;
        dst.reference_level = 0;
        dst.p_data = reinterpret_cast<int16_t*>(st->store.data() + st->fill);
        self->rt->util_audio_to_interleaved_16s_v2(&step, &dst);
        st->fill += needed;

        self->rt->recv_get_performance(self->recv, &st->total, &st->dropped);
        self->rt->recv_get_queue(self->recv, &st->queue);
        if (st->dropped.audio_frames > 0)
            GST_DEBUG_OBJECT(self, "Statistics: dropped frame [%lli] on [%lli] frames. Frames in the queue [%i]",
                             (long long)st->dropped.audio_frames, (long long)st->total.audio_frames,
                             st->queue.audio_frames);
        st->framesHandled++;
        blockRate = step.sample_rate;
        if (st->fill < blockSize) GST_LOG_OBJECT(self, "received less data than the buffer size. read next NDI frame...");
    }

    const GstClockTime blockDuration = gst_util_uint64_scale_int(kBlockSamples, GST_SECOND, blockRate);
    const GstClockTime firstRunning = GST_CLOCK_TIME_IS_VALID(st->firstRunning) ? st->firstRunning : 0;
    const GstClockTime base = firstRunning + st->runningTotal;
    GST_OBJECT_LOCK(self);
    const int mode = self->timestamp_mode;
    GST_OBJECT_UNLOCK(self);
    GstClockTime pts = base;
    if (mode == DOX_NDI_TIMESTAMP_TIMESTAMP && GST_CLOCK_TIME_IS_VALID(st->firstTimestamp))
        pts = st->firstTimestamp + st->runningTotal;
    else if (mode == DOX_NDI_TIMESTAMP_TIMECODE && GST_CLOCK_TIME_IS_VALID(st->firstTimecode))
        pts = st->firstTimecode + st->runningTotal;
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = blockDuration;
    GST_BUFFER_OFFSET(buffer) = st->blocksDelivered;
    GST_BUFFER_OFFSET_END(buffer) = st->blocksDelivered;

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    if (silent) {
        std::memset(map.data, 0, map.size);
    } else if (map.size != blockSize) {
        // The block size changed with the first frame: this buffer goes out as it is, nothing is consumed.
        GST_DEBUG_OBJECT(self, "NON EQUAL %lu, %zu", (unsigned long)map.size, blockSize);
        const size_t n = std::min<size_t>(map.size, st->fill);
        std::memcpy(map.data, st->store.data(), n);
        std::memset(map.data + n, 0, map.size - n);
        gst_buffer_unmap(buffer, &map);
        *out = buffer;
        return GST_FLOW_OK;
    } else {
        std::memcpy(map.data, st->store.data(), blockSize);
    }
    gst_buffer_unmap(buffer, &map);

    if (st->fill > blockSize) {
        if (silent)
            st->fill = blockSize;
        else
            std::memmove(st->store.data(), st->store.data() + blockSize, st->fill - blockSize);
    }
    st->fill = st->fill >= blockSize ? st->fill - blockSize : 0;
    st->runningTotal += blockDuration;
    st->blocksDelivered++;
    *out = buffer;
    return GST_FLOW_OK;
}

static void gst_ndiaudiosrc_finalize(GObject* object) {
    auto* self = GST_NDIAUDIOSRC(object);
    g_free(self->props.ndiName);
    g_free(self->props.receiverNdiName);
    if (self->rt) self->rt->destroy();
    if (self->library) dlclose(self->library);
    delete self->st;
    G_OBJECT_CLASS(gst_ndiaudiosrc_parent_class)->finalize(object);
}

static void gst_ndiaudiosrc_class_init(DOXNdiAudioSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* pushsrc = GST_PUSH_SRC_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(gst_ndiaudiosrc_debug, "doxndiaudiosrc", 0, "NDI audio receiver");

    gobject->set_property = gst_ndiaudiosrc_set_property;
    gobject->get_property = gst_ndiaudiosrc_get_property;
    gobject->finalize = gst_ndiaudiosrc_finalize;
    const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    installCommonProperties(gobject, "Sender NDI name (case sensitive) in the following format: MACHINE_NAME (NDI_SOURCE_NAME)");
    g_object_class_install_property(gobject, PROP_TIMESTAMP_MODE,
                                    g_param_spec_enum("timestamp-mode", "timestamp-mode", "timestamp-mode",
                                                      audio_timestamp_mode_get_type(), 1, rw));

    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "An NDI audio source plugin", "src/NDI",
                                          "Create a NDI audio source for a NDI stream",
                                          "Stravik engine developers <engine@stravik.invalid>");

    basesrc->start = gst_ndiaudiosrc_start;
    basesrc->stop = gst_ndiaudiosrc_stop;
    basesrc->get_caps = gst_ndiaudiosrc_get_caps;
    basesrc->query = gst_ndiaudiosrc_query;
    basesrc->get_times = gst_ndiaudiosrc_get_times;
    basesrc->unlock = gst_ndiaudiosrc_unlock;
    basesrc->unlock_stop = gst_ndiaudiosrc_unlock_stop;
    pushsrc->create = gst_ndiaudiosrc_fill;
}

static void gst_ndiaudiosrc_init(DOXNdiAudioSrc* self) {
    self->st = new AudioState;
    self->st->frameDuration = GST_CLOCK_TIME_NONE;
    gst_audio_info_init(&self->info);
    if (!ndiutil_load_ndi_library(&self->library, &self->rt)) {
        GST_ERROR_OBJECT(self, "Impossible to load NDI library");
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Impossible to load NDI library"), ("Impossible to load NDI library"));
        return;
    }
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
    self->props.connectTimeout = 3000;
    self->props.timeout = 5000;
    self->timestamp_mode = DOX_NDI_TIMESTAMP_TIMECODE;
}

// ---- plug-in ------------------------------------------------------------------------------------------------

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "doxndiaudiosrc", GST_RANK_NONE, gst_ndiaudiosrc_get_type());
}

QEL_GST_PLUGIN_DEFINE(doxndiaudiosrc, "Dox ndi audio src", plugin_init, QEL_NDI_PLUGIN_METADATA)
