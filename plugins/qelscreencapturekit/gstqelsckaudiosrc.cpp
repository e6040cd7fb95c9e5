/*
 * Turns the capture module's sound into a live GStreamer audio stream. The capture is made and
 * connected when an instance is set up. The module's delivery queue then calls
 * gst_qel_sck_audio_src_on_new_data, which copies each chunk into a bounded queue. On the
 * streaming thread, create pops the oldest chunk that matches the negotiated rate and channels, or
 * makes a short silent buffer when none is waiting, and stamps it on a running clock. Start and
 * stop resume and pause that one capture, and each of the five target properties sets a capture
 * filter.
 */
#include "gstqelsckaudiosrc.h"

#include <gst/audio/audio.h>

#include <mutex>

#include "gstqelsckcommon.h"
#include "mac-capture/QelScreenCaptureKit.h"

// Declared static here; gst_qel_sck_audio_src_debug_init creates it once, from class_init or from
// any other caller.
GST_DEBUG_CATEGORY_STATIC(gst_qel_sck_audio_src_debug);
#define GST_CAT_DEFAULT gst_qel_sck_audio_src_debug

namespace {

// About 200 ms of 1024-frame chunks at 48 kHz; older sound is dropped when the pipeline falls behind the capture.
constexpr size_t kSegmentQueueBound = 10;
// Length of the silent buffer create emits when no sound is queued, so a live stream keeps
// flowing.
constexpr GstClockTime kSilenceDuration = 5 * GST_MSECOND;
// These two values and F32LE must agree with the pad template, which admits only this one format.
constexpr gint kRate = 48000;
constexpr gint kChannels = 2;
// With kRate and kChannels this gives 384000 bytes per second of sound.
constexpr guint kBytesPerSample = 4;  // 32-bit float

// GObject property ids must be nonzero, hence PROP_0; the range checks in the property handlers
// rely on the five target ids being consecutive.
enum {
    PROP_0,
    PROP_IGNORED_APP_NAME,
    PROP_CAPTURED_APP_NAME,
    PROP_CAPTURED_APP_ID,
    PROP_CAPTURED_WINDOW_NAME,
    PROP_CAPTURED_WINDOW_ID,
};

using SoundQueue = qelsck::SegmentQueue<cAudioSegment, QelSCKFreeAudioSegment>;

// What the element keeps (C++ members, so it lives beside the GObject instance). Three threads meet here: the
// application thread (properties, start, stop), the capture's delivery queue (the new-data callback) and the
// streaming thread (set-caps, create).
struct AudioState {
    // The capture, made at instance set-up and destroyed at finalize; absent when it could not be made. The capture
    // module points current at its chunk of sound, which the callback copies.
    screen_capture* capture = nullptr;
    // Handed to the capture module through the connection made in instance init; the callback
    // reads it only while the module is delivering.
    cAudioSegment* current = nullptr;

    // The one value of the five target properties, guarded by the object lock.
    gchar* targetText = nullptr;

    // Sound on its way from the delivery queue to the streaming thread, guarded by lock.
    std::mutex lock;
    // Popped and freed under lock only; a push past the bound frees the oldest copy.
    SoundQueue queue{kSegmentQueueBound};

    // Streaming thread only.
    GstAudioInfo info;             // the negotiated format
    guint64 runningTimestamp = 0;  // never reset

    // The format is preset so that create has a rate and a channel count even before set_caps.
    AudioState() {
        gst_audio_info_init(&info);
        gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_F32LE, kRate, kChannels, nullptr);
    }
    // Copying would let two states destroy the same capture and free the same text.
    AudioState(const AudioState&) = delete;
    AudioState& operator=(const AudioState&) = delete;
    ~AudioState() {
        // The capture goes first: its delivery queue calls back into this state until then.
        QelSCKDestroyCapture(capture);
        g_free(targetText);
    }
};

}  // namespace

// The instance holds a pointer because GObject does not run C++ constructors; init allocates the
// state and finalize deletes it.
struct _GstQelSckAudioSrc {
    GstPushSrc parent;
    AudioState* st;
};

// Defines the type, with gst_qel_sck_audio_src_parent_class used by finalize.
G_DEFINE_TYPE(GstQelSckAudioSrc, gst_qel_sck_audio_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { F32LE }, layout = (string) { interleaved }, rate = (int) { 48000 "
                    "}, channels = (int) {2}"));

void gst_qel_sck_audio_src_debug_init(void) {
    qelsck::initDebugCategory(&gst_qel_sck_audio_src_debug, "qelsckaudiosrc", "QEL ScreenCaptureKit audio source");
}

// Rank NONE keeps the element out of automatic plugging; it must be asked for by name.
gboolean gst_element_register_qelsckaudiosrc(GstPlugin* plugin) {
    return gst_element_register(plugin, "qelsckaudiosrc", GST_RANK_NONE, GST_TYPE_QEL_SCK_AUDIO_SRC);
}

// The capture module's filter kind that each property selects.
static qelsck::FilterKind gst_qel_sck_audio_src_filter_kind(guint prop_id) {
    // Set_property checks the id range before calling, so the default branch is reached only by
    // captured-window-id.
    switch (prop_id) {
        case PROP_IGNORED_APP_NAME: return qelsck::kDisplayExceptAppNamed;
        case PROP_CAPTURED_APP_NAME: return qelsck::kAppNamed;
        case PROP_CAPTURED_APP_ID: return qelsck::kAppWithPid;
        case PROP_CAPTURED_WINDOW_NAME: return qelsck::kAppOfWindowNamed;
        default: return qelsck::kAppOfWindowWithId;
    }
}

// Runs on the capture's delivery queue with the element passed as destination at connect time. The
// copy is made before taking the lock, so the streaming thread is held only for the push. A failed
// copy drops that chunk.
void gst_qel_sck_audio_src_on_new_data(void* destination) {
    AudioState* st = static_cast<GstQelSckAudioSrc*>(destination)->st;
    cAudioSegment* copy = QelSCKCreateAudioSegmentCopy(st->current);
    if (!copy) return;
    std::lock_guard lock(st->lock);
    st->queue.push(copy);
}

static void gst_qel_sck_audio_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_QEL_SCK_AUDIO_SRC(object);
    AudioState* st = self->st;
    // Rejects ids outside the five target properties before anything is stored.
    if (prop_id < PROP_IGNORED_APP_NAME || prop_id > PROP_CAPTURED_WINDOW_ID) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    // Without a capture the value is not stored, so reading the property back gives the earlier
    // value.
    if (!st->capture) return;
    const gchar* text = g_value_get_string(value);
    // The object lock pairs with get_property, which may run on another thread.
    GST_OBJECT_LOCK(self);
    g_free(st->targetText);
    st->targetText = g_strdup(text);
    GST_OBJECT_UNLOCK(self);
    if (!text) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    // A rejected filter is only logged; the stored text stays as set.
    if (!QelSCKSetupFilterConfig(st->capture, gst_qel_sck_audio_src_filter_kind(prop_id), text)) {
        if (prop_id == PROP_IGNORED_APP_NAME)
            GST_DEBUG_OBJECT(self, "Could not set the ignored app");
        else
            GST_DEBUG_OBJECT(self, "Could not set the captured app");
    }
}

static void gst_qel_sck_audio_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_QEL_SCK_AUDIO_SRC(object);
    if (prop_id < PROP_IGNORED_APP_NAME || prop_id > PROP_CAPTURED_WINDOW_ID) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    // g_value_set_string copies the text, so the lock only needs to cover the read.
    g_value_set_string(value, self->st->targetText);
    GST_OBJECT_UNLOCK(self);
}

// Stores the parsed format for create, and only when parsing succeeds, then tells the capture the
// channel count, rate and whether samples are interleaved. A failed update is logged but
// negotiation still succeeds.
static gboolean gst_qel_sck_audio_src_setcaps(GstBaseSrc* bsrc, GstCaps* caps) {
    auto* self = GST_QEL_SCK_AUDIO_SRC(bsrc);
    AudioState* st = self->st;
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps)) {
        GST_DEBUG_OBJECT(self, "received invalid caps");
        return FALSE;
    }
    st->info = info;
    QelSCKAudioSettings settings{GST_AUDIO_INFO_CHANNELS(&info), GST_AUDIO_INFO_RATE(&info)};
    if (!QelSCKUpdateAudioSettings(st->capture, settings, GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_INTERLEAVED))
        GST_DEBUG_OBJECT(self, "Could not update Screen Capture Kit audio settings");
    return TRUE;
}

// Resumes the capture made at instance set-up; a failure makes the state change fail.
static gboolean gst_qel_sck_audio_src_start(GstBaseSrc* bsrc) {
    auto* self = GST_QEL_SCK_AUDIO_SRC(bsrc);
    if (!QelSCKStartCapture(self->st->capture)) {
        GST_DEBUG_OBJECT(self, "Could not start audio capture");
        return FALSE;
    }
    return TRUE;
}

// Pauses rather than destroys, so a later start reuses the same capture and connection.
static gboolean gst_qel_sck_audio_src_stop(GstBaseSrc* bsrc) {
    auto* self = GST_QEL_SCK_AUDIO_SRC(bsrc);
    if (!QelSCKPauseCapture(self->st->capture)) {
        GST_DEBUG_OBJECT(self, "Could not pause audio capture");
        return FALSE;
    }
    return TRUE;
}

// Never waits for sound. If nothing matching is queued it emits kSilenceDuration of silence, and
// the base source paces output by the clock through the buffer times.
static GstFlowReturn gst_qel_sck_audio_src_create(GstPushSrc* psrc, GstBuffer** outbuf) {
    AudioState* st = GST_QEL_SCK_AUDIO_SRC(psrc)->st;
    const guint rate = guint(GST_AUDIO_INFO_RATE(&st->info));
    const guint channels = guint(GST_AUDIO_INFO_CHANNELS(&st->info));
    cAudioSegment* segment = nullptr;
    {
        std::lock_guard lock(st->lock);
        while ((segment = st->queue.pop())) {
            // A zero rate is skipped as well, since it is the divisor of the duration below.
            if (segment->rate != 0 && segment->rate == rate && segment->channels == channels) break;
            // Sound in another layout than the negotiated one would play at the wrong speed or pitch.
            QelSCKFreeAudioSegment(segment);
        }
    }
    GstBuffer* buffer;
    GstClockTime duration;
    if (segment) {
        buffer = gst_buffer_new_memdup(segment->data, segment->size);
        // For example, 1024 frames at 48000 Hz give 21333333 ns.
        duration = gst_util_uint64_scale(segment->frames, GST_SECOND, segment->rate);
        QelSCKFreeAudioSegment(segment);
    } else {
        // For example, 48000 × 2 × 4 bytes per second over 5 ms gives 1920 bytes, zeroed, which is
        // silence in float samples.
        const gsize bytes = gsize(
            gst_util_uint64_scale(guint64(rate) * channels * kBytesPerSample, kSilenceDuration, GST_SECOND));
        buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        gst_buffer_memset(buffer, 0, 0, bytes);
        duration = kSilenceDuration;
    }
    // The stamp continues from the last buffer, whether it held sound or silence.
    qelsck::stampBuffer(buffer, duration, &st->runningTimestamp);
    *outbuf = buffer;
    return GST_FLOW_OK;
}

// Deleting the state destroys the capture first, so no callback reaches freed memory before the
// parent finalizes.
static void gst_qel_sck_audio_src_finalize(GObject* object) {
    delete GST_QEL_SCK_AUDIO_SRC(object)->st;
    G_OBJECT_CLASS(gst_qel_sck_audio_src_parent_class)->finalize(object);
}

static void gst_qel_sck_audio_src_class_init(GstQelSckAudioSrcClass* klass) {
    gst_qel_sck_audio_src_debug_init();
    auto* gobject_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    auto* base_class = GST_BASE_SRC_CLASS(klass);
    auto* push_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->set_property = gst_qel_sck_audio_src_set_property;
    gobject_class->get_property = gst_qel_sck_audio_src_get_property;
    gobject_class->finalize = gst_qel_sck_audio_src_finalize;

    // Without G_PARAM_CONSTRUCT, the defaults given below are not passed to set_property when an
    // instance is made.
    const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        gobject_class, PROP_IGNORED_APP_NAME,
        g_param_spec_string("ignored-app-name", "Ignored App",
                            "Name of app we don't want to capture the audio of, defaulted to 'mirel'", "mirel", rw));
    g_object_class_install_property(
        gobject_class, PROP_CAPTURED_APP_NAME,
        g_param_spec_string("captured-app-name", "Captured App",
                            "Name of single app we want to capture the audio of, empty by default", nullptr, rw));
    g_object_class_install_property(
        gobject_class, PROP_CAPTURED_APP_ID,
        g_param_spec_string("captured-app-id", "Captured App Id",
                            "ID of single app we want to capture the audio of, empty by default", nullptr, rw));
    g_object_class_install_property(
        gobject_class, PROP_CAPTURED_WINDOW_NAME,
        g_param_spec_string("captured-window-name", "Captured Window",
                            "Name of window we want to capture the parent application audio of, empty by default",
                            nullptr, rw));
    g_object_class_install_property(
        gobject_class, PROP_CAPTURED_WINDOW_ID,
        g_param_spec_string("captured-window-id", "Captured Window Id",
                            "ID of window we want to capture the parent application audio of, empty by default",
                            nullptr, rw));

    gst_element_class_set_static_metadata(element_class, "QEL ScreenCaptureKit Audio Source", "Source/Audio",
                                          "Gets audio from display and applications using Screen Capture Kit API on "
                                          "MacOs >=13",
                                          "ovra");
    gst_element_class_add_static_pad_template(element_class, &src_template);

    // Format is fixed by the template, so set_caps sees only one possible layout.
    base_class->set_caps = gst_qel_sck_audio_src_setcaps;
    base_class->is_seekable = gst_qel_sck_is_seekable;
    base_class->get_times = gst_qel_sck_buffer_times;
    base_class->start = gst_qel_sck_audio_src_start;
    base_class->stop = gst_qel_sck_audio_src_stop;
    push_class->create = gst_qel_sck_audio_src_create;
}

// The base source works in time and is live, so create is paced by the clock rather than run as
// fast as downstream accepts.
static void gst_qel_sck_audio_src_init(GstQelSckAudioSrc* self) {
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    AudioState* st = self->st = new AudioState;

    st->capture = QelSCKInitializeScreenCaptureKit();
    // When stream set-up fails, the capture stays in place without a connection; start and stop
    // then act on it as they are.
    if (!st->capture || !QelSCKInitializeAudioStream(st->capture)) {
        GST_DEBUG_OBJECT(self, "Could not initialize a basic ScreenCaptureKit stream");
        GST_DEBUG_OBJECT(self, "Could not connect to ScreenCaptureKit module");
        return;
    }
    // The first slot is the audio pointer and the second, unused here, is the video one; self
    // comes back as destination in the callback.
    QelSCKConnection connection{&st->current, nullptr, gst_qel_sck_audio_src_on_new_data, self};
    if (!QelSCKConnectToAPI(st->capture, connection)) {
        GST_DEBUG_OBJECT(self, "Could not Connect Gstreamer pipeline to ScreenCaptureKit module");
        GST_DEBUG_OBJECT(self, "Could not connect to ScreenCaptureKit module");
    }
}
