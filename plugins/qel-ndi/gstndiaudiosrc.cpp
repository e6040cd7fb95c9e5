// doxndiaudiosrc: live sound from a named NDI sender, as interleaved 16-bit blocks of 2000 samples per channel.
#include "plugins/qel-ndi/gstndiaudiosrc.h"

#include <gst/audio/audio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/qel-ndi/doxndiutil.h"
#include "plugins/qel-ndi/ndireceiver.h"

using namespace ovra::qel::ndi;

// Default category of every GST_*_OBJECT log call below, and the category handed to the shared
// receiver state.
GST_DEBUG_CATEGORY_STATIC(gst_ndiaudiosrc_debug);
#define GST_CAT_DEFAULT gst_ndiaudiosrc_debug

namespace {

constexpr const char* kReceiverName = "audio_receiver";
constexpr size_t kBlockSamples = 2000;  // per channel in every buffer
// Output samples are signed 16-bit, so a stereo block is 2000 × 2 × 2 = 8000 bytes.
constexpr size_t kBytesPerSample = sizeof(int16_t);
// Starting byte size of the gathering store, room for two and a half stereo blocks; fill grows it
// when a frame would not fit.
constexpr size_t kInitialStore = 20000;
// Until sound comes, silence in this format stands in.
constexpr int kPlaceholderRate = 48000;
constexpr int kPlaceholderChannels = 2;

// While the kept frame is the placeholder, its data points into placeholder, so that vector must
// stay untouched until another frame is kept.
struct AudioState final : KeepingReceiverState<NDIlib_audio_frame_v2_t> {
    AudioState() : KeepingReceiverState(gst_ndiaudiosrc_debug, NDIlib_frame_type_audio) {
        gst_audio_info_init(&info);
        gst_audio_info_init(&pending);
    }

    // Called by start once the first format is set; clearing blocksDelivered and runningTotal
    // restarts buffer offsets and time stamps from the first block.
    void resetStream() override {
        ReceiverState::resetStream();
        blocksDelivered = 0;
        runningTotal = 0;
        fill = 0;  // nothing of an earlier run is delivered in a later one
    }

    // Guarded by capsLock.
    GstAudioInfo info;     // the stream's description while formatKnown
    GstAudioInfo pending;  // the description to switch to while reconfigure is set
    int pendingRate = 0, pendingChannels = 0, pendingSamples = 0;  // of the first frame in the pending format
    size_t blockSize = 0;                                          // bytes per buffer: kBlockSamples for each channel

    // Start, stop and the streaming thread between them.
    std::vector<float> placeholder;  // the silence kept until sound comes
    // Offset and offset-end of the next buffer, counting blocks from 0.
    guint64 blocksDelivered = 0;
    GstClockTime runningTotal = 0;  // the durations of the blocks delivered since start
    std::vector<uint8_t> store = std::vector<uint8_t>(kInitialStore);  // gathered samples not yet delivered
    // Bytes of store in use, counted from its start; gathered samples are always kept at the
    // front.
    size_t fill = 0;
};

}  // namespace

// No fields of its own; all state lives in the AudioState created by gst_ndiaudiosrc_init.
struct _DOXNdiAudioSrc : ReceiverInstance {};

// A push source: the base class calls the create hook, set to gst_ndiaudiosrc_fill, for each
// buffer on its streaming thread.
G_DEFINE_TYPE(DOXNdiAudioSrc, gst_ndiaudiosrc, GST_TYPE_PUSH_SRC)

enum { PROP_TIMESTAMP_MODE = kPropFirstOwn };

// Signed 16-bit little-endian only, the format the interleaving conversion in fill produces.
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) {S16LE}, channels = (int) [ 1, MAX ], "
                    "rate = (int) [ 8000, 96000 ]"));

// The cast holds because gst_ndiaudiosrc_init hands initReceiver an AudioState.
static AudioState& gst_ndiaudiosrc_state(gpointer self) { return static_cast<AudioState&>(receiverOf(self)); }

// g_once_init_enter makes concurrent first calls wait for a single registration.
static GType gst_ndiaudiosrc_timestamp_mode_get_type() {
    static GType type = 0;
    static const GEnumValue values[] = {{DOX_NDI_TIMESTAMP_RECEIVED_TIME, "received-time", "receive-time"},
                                        {DOX_NDI_TIMESTAMP_TIMECODE, "timecode", "timecode"},
                                        {DOX_NDI_TIMESTAMP_TIMESTAMP, "timestamp", "timestamp"},
                                        {DOX_NDI_TIMESTAMP_AUTO, "auto", "auto"},
                                        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, registerEnum("audio-timestamp-mode", values));
    return type;
}

// Stereo gives 8000 bytes, six channels 24000.
static size_t gst_ndiaudiosrc_block_bytes(int channels) { return kBlockSamples * kBytesPerSample * size_t(channels); }

// A sender's frame that would make a zero rate, an empty block or an endless gathering.
static bool gst_ndiaudiosrc_usable(const NDIlib_audio_frame_v2_t& f) {
    return f.sample_rate > 0 && f.no_channels > 0 && f.no_samples > 0 && f.p_data;
}

// Posts an element error carrying the frame's rate, channels and samples; each caller then frees
// the frame and stops in its own way.
static void gst_ndiaudiosrc_post_unusable(DOXNdiAudioSrc* self, const NDIlib_audio_frame_v2_t& f) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("NDI audio format not supported"),
                      ("NDI audio frame with sample rate %d, %d channels and %d samples", f.sample_rate, f.no_channels,
                       f.no_samples));
}

// The info is re-initialised first, so no field of an earlier description survives.
static void gst_ndiaudiosrc_describe(GstAudioInfo* info, int rate, int channels) {
    gst_audio_info_init(info);
    gst_audio_info_set_format(info, GST_AUDIO_FORMAT_S16LE, rate, channels, nullptr);
}

// The shared receiver properties and timestamp-mode are handled by setReceiverProperty; an id it
// refuses gets GLib's invalid-property warning.
static void gst_ndiaudiosrc_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (!setReceiverProperty(GST_ELEMENT(object), id, value, PROP_TIMESTAMP_MODE))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void gst_ndiaudiosrc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    if (!getReceiverProperty(GST_ELEMENT(object), id, value, PROP_TIMESTAMP_MODE))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Silence in the default format stands in until sound comes.
static void gst_ndiaudiosrc_keep_placeholder(AudioState& st) {
    // Planar float silence: 2 channels of 2000 samples at a per-channel stride of 8000 bytes, so
    // fill converts it like a received frame. Its undefined timecode makes TIMECODE mode fall back
    // to running time when it is the first frame handled, while timestamp 0 is a valid time.
    st.placeholder.assign(kBlockSamples * kPlaceholderChannels, 0.0f);
    st.kept = NDIlib_audio_frame_v2_t{};
    st.kept.sample_rate = kPlaceholderRate;
    st.kept.no_channels = kPlaceholderChannels;
    st.kept.no_samples = int(kBlockSamples);
    st.kept.p_data = st.placeholder.data();
    st.kept.channel_stride_in_bytes = int(kBlockSamples * sizeof(float));
    st.kept.timecode = NDIlib_recv_timestamp_undefined;
    st.kept.timestamp = 0;
    st.keptIsPlaceholder = true;
}

// Start waits up to the connect timeout, in kFirstFrameSliceMs slices, for one audio frame, and
// that frame fixes the first format. An unusable frame is freed, the receiver destroyed and start
// fails. With no frame at all, 48000 Hz stereo silence is kept instead. A received frame is not
// freed here; it stays kept for fill to repeat.
static gboolean gst_ndiaudiosrc_start(GstBaseSrc* src) {
    auto* self = GST_NDIAUDIOSRC(src);
    AudioState& st = gst_ndiaudiosrc_state(self);
    guint timeout = 0;
    // No video is received.
    if (!connectReceiver(GST_ELEMENT(self), NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_bandwidth_audio_only,
                         kReceiverName, false, &timeout))
        return FALSE;

    NDIlib_audio_frame_v2_t frame;
    int rate = kPlaceholderRate, channels = kPlaceholderChannels;
    if (captureWithin(st.rt, st.recv, nullptr, &frame, timeout, kFirstFrameSliceMs, nullptr) ==
        NDIlib_frame_type_audio) {
        if (!gst_ndiaudiosrc_usable(frame)) {
            gst_ndiaudiosrc_post_unusable(self, frame);
            st.rt->recv_free_audio_v2(st.recv, &frame);
            st.rt->recv_destroy(st.recv);
            st.recv = nullptr;
            return FALSE;
        }
        st.kept = frame;
        st.keptIsPlaceholder = false;
        rate = frame.sample_rate;
        channels = frame.no_channels;
    } else {
        gst_ndiaudiosrc_keep_placeholder(st);
    }
    // Set on both branches, so fill always has a kept frame to convert again when a poll returns
    // nothing.
    st.haveKept = true;
    {
        // Published under capsLock for get_caps on other threads; a pending change from an earlier
        // run is dropped.
        std::lock_guard lock(st.capsLock);
        st.blockSize = gst_ndiaudiosrc_block_bytes(channels);
        gst_ndiaudiosrc_describe(&st.info, rate, channels);
        st.formatKnown = true;
        st.reconfigure = false;
    }
    st.resetStream();
    return TRUE;
}

// While formatKnown, the caps are fixed to the current rate and channel count with the fallback
// channel mask for that count; otherwise capsOrTemplate receives null.
static GstCaps* gst_ndiaudiosrc_get_caps(GstBaseSrc* src, GstCaps* filter) {
    AudioState& st = gst_ndiaudiosrc_state(src);
    GstCaps* caps = nullptr;
    {
        std::lock_guard lock(st.capsLock);
        if (st.formatKnown) {
            const int channels = GST_AUDIO_INFO_CHANNELS(&st.info);
            caps = gst_caps_new_simple(
                "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                GST_AUDIO_INFO_LAYOUT(&st.info) == GST_AUDIO_LAYOUT_INTERLEAVED ? "interleaved" : "non-interleaved",
                "rate", G_TYPE_INT, GST_AUDIO_INFO_RATE(&st.info), "channels", G_TYPE_INT, channels, "channel-mask",
                GST_TYPE_BITMASK, gst_audio_channel_get_fallback_mask(channels), nullptr);
        }
    }
    return capsOrTemplate(src, caps, filter);
}

static GstFlowReturn gst_ndiaudiosrc_fill(GstPushSrc* pushsrc, GstBuffer** out) {
    auto* self = GST_NDIAUDIOSRC(pushsrc);
    AudioState& st = gst_ndiaudiosrc_state(self);
    // A null receiver, as after a failed or stopped start, is reported as flushing rather than as
    // an error.
    if (!st.recv) return GST_FLOW_FLUSHING;

    // A format met while gathering the last block becomes current; caps go downstream from this thread, without
    // touching the element's state (a state change from here deadlocks against a pipeline being stopped).
    bool renegotiate = false;
    GstAudioInfo info;
    size_t blockSize;
    {
        std::lock_guard lock(st.capsLock);
        // Applies the change recorded while gathering the previous block; block size and frame
        // duration follow the pending channels and frame size. A switch to 44100 Hz mono with
        // 1024-sample frames gives 4000-byte blocks and a frame duration of about 23.2 ms.
        if (st.reconfigure) {
            st.info = st.pending;
            st.blockSize = gst_ndiaudiosrc_block_bytes(st.pendingChannels);
            st.frameDuration = gst_util_uint64_scale_int(GST_SECOND, st.pendingSamples, st.pendingRate);
            st.reconfigure = false;
            renegotiate = true;
        }
        // Local copies let the rest of fill run without holding the lock.
        info = st.info;
        blockSize = st.blockSize;
    }
    if (renegotiate) {
        if (!gst_base_src_negotiate(GST_BASE_SRC(self))) GST_DEBUG_OBJECT(self, "Couldn't update capacities");
        // The block duration follows the rate, so a latency message asks the pipeline to recompute
        // its latency.
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
    }

    // Sized by the block size known now; a size change on the first frame is handled after the
    // loop.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, blockSize, nullptr);
    bool silent = false;
    int blockRate = GST_AUDIO_INFO_RATE(&info);
    // Each pass converts exactly one frame, fresh or the kept one again, so fill grows every pass
    // and the loop always ends.
    while (st.fill < blockSize) {
        // Never waits for the network: a frame that has not arrived yet makes this block silent, and the base
        // class's clock decides when the block leaves.
        NDIlib_audio_frame_v2_t frame;
        const bool got = st.rt->recv_capture_v2(st.recv, nullptr, &frame, nullptr, 0) == NDIlib_frame_type_audio;
        if (got) {
            if (!gst_ndiaudiosrc_usable(frame)) {
                gst_ndiaudiosrc_post_unusable(self, frame);
                st.rt->recv_free_audio_v2(st.recv, &frame);
                gst_buffer_unref(buffer);
                return GST_FLOW_ERROR;
            }
            GstAudioInfo fresh;
            gst_ndiaudiosrc_describe(&fresh, frame.sample_rate, frame.no_channels);
            // A frame in another format is still gathered, but this whole block goes out silent.
            // The new description waits in pending until the next fill applies it.
            if (!gst_audio_info_is_equal(&fresh, &info)) {
                std::lock_guard lock(st.capsLock);
                st.pending = fresh;
                st.pendingRate = frame.sample_rate;
                st.pendingChannels = frame.no_channels;
                st.pendingSamples = frame.no_samples;
                st.reconfigure = true;
                silent = true;
            }
            // The earlier kept frame goes to releaseKept before it is overwritten.
            st.releaseKept();
            st.kept = frame;
            st.haveKept = true;
        } else {
            silent = true;  // the kept frame once more, delivered as silence
        }
        // From here, step is what gets converted: the new frame, or the kept one repeated.
        const NDIlib_audio_frame_v2_t& step = st.kept;

        const GstClockTime timecode = ndiTimeToGst(step.timecode);
        const GstClockTime timestamp = ndiTimeToGst(step.timestamp);
        const GstClockTime now = runningTimeNow(GST_ELEMENT(self));
        // On the first frame handled, the NDI and running times are captured as origins for every
        // later pts, and the block size is reset from that frame's channel count.
        if (st.framesHandled == 0) {
            st.firstTimecode = timecode;
            st.firstTimestamp = timestamp;
            st.firstRunning = now;
            {
                std::lock_guard lock(st.capsLock);
                st.blockSize = gst_ndiaudiosrc_block_bytes(step.no_channels);
                blockSize = st.blockSize;
            }
            gst_base_src_set_blocksize(GST_BASE_SRC(self), guint(blockSize));
            st.frameDuration = gst_util_uint64_scale_int(GST_SECOND, step.no_samples, step.sample_rate);
            gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
            GST_DEBUG_OBJECT(self,
                             "First frame: timecode %" GST_TIME_FORMAT " timestamp %" GST_TIME_FORMAT
                             " running time %" GST_TIME_FORMAT,
                             GST_TIME_ARGS(timecode), GST_TIME_ARGS(timestamp), GST_TIME_ARGS(now));
            GST_DEBUG_OBJECT(self, "Audio information: sample_rate [%ix], number of channels=[%i]", step.sample_rate,
                             step.no_channels);
        }
        // Stereo with 1602 samples needs 6408 bytes; the store grows to fit, with a warning,
        // rather than dropping samples.
        const size_t needed = size_t(step.no_channels) * size_t(step.no_samples) * kBytesPerSample;
        if (st.store.size() < st.fill + needed) {
            GST_ELEMENT_WARNING(self, STREAM, NOT_IMPLEMENTED, ("Cumulative audio buffer overflow"),
                                ("Cumulative audio buffer overflow"));
            st.store.resize(st.fill + needed);
        }
        NDIlib_audio_frame_interleaved_16s_t dst;
        dst.reference_level = 0;
        dst.p_data = reinterpret_cast<int16_t*>(st.store.data() + st.fill);
        // Writes channels × samples interleaved 16-bit values right after the data already
        // gathered.
        st.rt->util_audio_to_interleaved_16s_v2(&step, &dst);
        st.fill += needed;

        updateStatistics(GST_ELEMENT(self), true);
        st.framesHandled++;
        blockRate = step.sample_rate;
        if (st.fill < blockSize)
            GST_LOG_OBJECT(self, "received less data than the buffer size. read next NDI frame...");
    }

    // At 48000 Hz a 2000-sample block lasts 41,666,666 ns. blockRate is the rate of the last frame
    // converted, or the current description's when enough was already stored and the loop
    // converted nothing.
    const GstClockTime blockDuration = gst_util_uint64_scale_int(kBlockSamples, GST_SECOND, blockRate);
    const GstClockTime firstRunning = GST_CLOCK_TIME_IS_VALID(st.firstRunning) ? st.firstRunning : 0;
    // Each consumed block's pts follows the previous one by exactly its duration, measured from
    // the first frame's origin rather than by arrival time. TIMESTAMP and TIMECODE use the first
    // frame's NDI time as origin when it was defined, otherwise running time.
    const GstClockTime base = firstRunning + st.runningTotal;
    const int mode = currentTimestampMode(GST_ELEMENT(self));
    GstClockTime pts = base;
    if (mode == DOX_NDI_TIMESTAMP_TIMESTAMP && GST_CLOCK_TIME_IS_VALID(st.firstTimestamp))
        pts = st.firstTimestamp + st.runningTotal;
    else if (mode == DOX_NDI_TIMESTAMP_TIMECODE && GST_CLOCK_TIME_IS_VALID(st.firstTimecode))
        pts = st.firstTimecode + st.runningTotal;
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = blockDuration;
    GST_BUFFER_OFFSET(buffer) = st.blocksDelivered;
    GST_BUFFER_OFFSET_END(buffer) = st.blocksDelivered;

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    // The gathered bytes are not copied; below they are discarded as well.
    if (silent) {
        std::memset(map.data, 0, map.size);
    } else if (map.size != blockSize) {
        // The block size changed with the first frame: this buffer goes out as it is, nothing is consumed.
        GST_DEBUG_OBJECT(self, "NON EQUAL %lu, %zu", (unsigned long)map.size, blockSize);
        // At most the gathered bytes are copied and the rest of the buffer is zeroed; fill,
        // runningTotal and blocksDelivered stay as they were.
        const size_t n = std::min<size_t>(map.size, st.fill);
        std::memcpy(map.data, st.store.data(), n);
        std::memset(map.data + n, 0, map.size - n);
        gst_buffer_unmap(buffer, &map);
        *out = buffer;
        return GST_FLOW_OK;
    } else {
        std::memcpy(map.data, st.store.data(), blockSize);
    }
    gst_buffer_unmap(buffer, &map);

    // Consumes one block. With 8000-byte blocks and 9000 bytes stored, 1000 bytes move to the
    // front and fill becomes 1000. On a silent block fill is first capped at 8000, so everything
    // stored is dropped.
    if (st.fill > blockSize) {
        if (silent)
            st.fill = blockSize;
        else
            std::memmove(st.store.data(), st.store.data() + blockSize, st.fill - blockSize);
    }
    st.fill = st.fill >= blockSize ? st.fill - blockSize : 0;
    // Only consumed blocks advance the time base of the next pts.
    st.runningTotal += blockDuration;
    st.blocksDelivered++;
    *out = buffer;
    return GST_FLOW_OK;
}

static void gst_ndiaudiosrc_class_init(DOXNdiAudioSrcClass* klass) {
    GST_DEBUG_CATEGORY_INIT(gst_ndiaudiosrc_debug, "doxndiaudiosrc", 0, "NDI audio receiver");
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = gst_ndiaudiosrc_set_property;
    gobject->get_property = gst_ndiaudiosrc_get_property;
    // Default timestamp mode is TIMECODE, the same value gst_ndiaudiosrc_init gives initReceiver.
    initReceiverClass(GST_PUSH_SRC_CLASS(klass),
                      {"Sender NDI name (case sensitive) in the following format: MACHINE_NAME (NDI_SOURCE_NAME)",
                       PROP_TIMESTAMP_MODE, gst_ndiaudiosrc_timestamp_mode_get_type(), DOX_NDI_TIMESTAMP_TIMECODE,
                       &src_template, "An NDI audio source plugin", "Create a NDI audio source for a NDI stream"});

    GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);
    basesrc->start = gst_ndiaudiosrc_start;
    basesrc->get_caps = gst_ndiaudiosrc_get_caps;
    // The create hook is overridden rather than fill, so gst_ndiaudiosrc_fill allocates each
    // buffer itself.
    GST_PUSH_SRC_CLASS(klass)->create = gst_ndiaudiosrc_fill;
}

static void gst_ndiaudiosrc_init(DOXNdiAudioSrc* self) {
    // Each instance gets its own AudioState, which gst_ndiaudiosrc_state later casts back to.
    initReceiver(GST_PUSH_SRC(self), new AudioState, DOX_NDI_TIMESTAMP_TIMECODE);
}

QEL_NDI_RECEIVER_PLUGIN(doxndiaudiosrc, "Dox ndi audio src", gst_ndiaudiosrc)
