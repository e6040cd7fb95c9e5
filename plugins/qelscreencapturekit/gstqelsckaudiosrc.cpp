#include "gstqelsckaudiosrc.h"

#include <gst/audio/audio.h>

#include <deque>
#include <mutex>

#include "gstqelsckcommon.h"
#include "mac-capture/QelScreenCaptureKit.h"

GST_DEBUG_CATEGORY_STATIC(gst_qel_sck_audio_src_debug);
#define GST_CAT_DEFAULT gst_qel_sck_audio_src_debug

namespace {

// About 200 ms of 1024-frame chunks at 48 kHz; older sound is dropped when the pipeline falls behind the capture.
constexpr size_t kSegmentQueueBound = 10;
constexpr GstClockTime kSilenceDuration = 5 * GST_MSECOND;

enum {
    PROP_0,
    PROP_IGNORED_APP_NAME,
    PROP_CAPTURED_APP_NAME,
    PROP_CAPTURED_APP_ID,
    PROP_CAPTURED_WINDOW_NAME,
    PROP_CAPTURED_WINDOW_ID,
};

// Filter kind of the capture module selected by each property.
int filterKindOf(guint prop_id) {
    switch (prop_id) {
        case PROP_IGNORED_APP_NAME: return 0;
        case PROP_CAPTURED_APP_NAME: return 1;
        case PROP_CAPTURED_APP_ID: return 2;
        case PROP_CAPTURED_WINDOW_NAME: return 6;
        default: return 7;
    }
}

}  // namespace

struct _GstQelSckAudioSrc {
    GstPushSrc parent;
    GstAudioInfo info;
    screen_capture* capture;
    gchar* targetText;
    cAudioSegment* current;
    std::deque<cAudioSegment*>* queue;
    std::mutex* lock;
    guint64 runningTimestamp;
};

struct _GstQelSckAudioSrcClass {
    GstPushSrcClass parent_class;
};

G_DEFINE_TYPE(GstQelSckAudioSrc, gst_qel_sck_audio_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { F32LE }, layout = (string) { interleaved }, rate = (int) { 48000 "
                    "}, channels = (int) {2}"));

void gst_qel_sck_audio_src_debug_init(void) {
    static gsize done = 0;
    if (g_once_init_enter(&done)) {
        GST_DEBUG_CATEGORY_INIT(gst_qel_sck_audio_src_debug, "qelsckaudiosrc", 0, "QEL ScreenCaptureKit audio source");
        g_once_init_leave(&done, 1);
    }
}

gboolean gst_element_register_qelsckaudiosrc(GstPlugin* plugin) {
    return gst_element_register(plugin, "qelsckaudiosrc", GST_RANK_NONE, GST_TYPE_QEL_SCK_AUDIO_SRC);
}

void gst_qel_sck_audio_src_on_new_data(void* destination) {
    auto* src = static_cast<GstQelSckAudioSrc*>(destination);
    cAudioSegment* copy = QelSCKCreateAudioSegmentCopy(src->current);
    if (!copy) return;
    std::lock_guard lock(*src->lock);
    src->queue->push_back(copy);
    while (src->queue->size() > kSegmentQueueBound) {
        QelSCKFreeAudioSegment(src->queue->front());
        src->queue->pop_front();
    }
}

static void gst_qel_sck_audio_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(object);
    if (prop_id < PROP_IGNORED_APP_NAME || prop_id > PROP_CAPTURED_WINDOW_ID) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    if (!src->capture) return;
    const gchar* text = g_value_get_string(value);
    GST_OBJECT_LOCK(src);
    g_free(src->targetText);
    src->targetText = g_strdup(text);
    GST_OBJECT_UNLOCK(src);
    if (!text) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    if (!QelSCKSetupFilterConfig(src->capture, filterKindOf(prop_id), text)) {
        if (prop_id == PROP_IGNORED_APP_NAME)
            GST_DEBUG_OBJECT(src, "Could not set the ignored app");
        else
            GST_DEBUG_OBJECT(src, "Could not set the captured app");
    }
}

static void gst_qel_sck_audio_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(object);
    if (prop_id < PROP_IGNORED_APP_NAME || prop_id > PROP_CAPTURED_WINDOW_ID) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    GST_OBJECT_LOCK(src);
    g_value_set_string(value, src->targetText);
    GST_OBJECT_UNLOCK(src);
}

static gboolean gst_qel_sck_audio_src_setcaps(GstBaseSrc* bsrc, GstCaps* caps) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(bsrc);
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps)) {
        GST_DEBUG_OBJECT(src, "received invalid caps");
        return FALSE;
    }
    src->info = info;
    QelSCKAudioSettings settings{GST_AUDIO_INFO_CHANNELS(&info), GST_AUDIO_INFO_RATE(&info)};
    if (!QelSCKUpdateAudioSettings(src->capture, settings,
                                   GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_INTERLEAVED))
        GST_DEBUG_OBJECT(src, "Could not update Screen Capture Kit audio settings");
    return TRUE;
}

static gboolean gst_qel_sck_audio_src_is_seekable(GstBaseSrc*) { return FALSE; }

static gboolean gst_qel_sck_audio_src_start(GstBaseSrc* bsrc) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(bsrc);
    if (!QelSCKStartCapture(src->capture)) {
        GST_DEBUG_OBJECT(src, "Could not start audio capture");
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_qel_sck_audio_src_stop(GstBaseSrc* bsrc) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(bsrc);
    if (!QelSCKPauseCapture(src->capture)) {
        GST_DEBUG_OBJECT(src, "Could not pause audio capture");
        return FALSE;
    }
    return TRUE;
}

static GstFlowReturn gst_qel_sck_audio_src_create(GstPushSrc* psrc, GstBuffer** outbuf) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(psrc);
    const guint rate = guint(GST_AUDIO_INFO_RATE(&src->info));
    const guint channels = guint(GST_AUDIO_INFO_CHANNELS(&src->info));
    cAudioSegment* segment = nullptr;
    {
        std::lock_guard lock(*src->lock);
        while (!segment && !src->queue->empty()) {
            segment = src->queue->front();
            src->queue->pop_front();
            // Sound in another layout than the negotiated one would play at the wrong speed or pitch.
            if (segment->rate == 0 || segment->rate != rate || segment->channels != channels) {
                QelSCKFreeAudioSegment(segment);
                segment = nullptr;
            }
        }
    }
    GstBuffer* buffer;
    GstClockTime duration;
    if (segment) {
        buffer = gst_buffer_new_memdup(segment->data, segment->size);
        duration = gst_util_uint64_scale(segment->frames, GST_SECOND, segment->rate);
        QelSCKFreeAudioSegment(segment);
    } else {
        const gsize bytes = gsize(gst_util_uint64_scale(guint64(rate) * channels * 4, kSilenceDuration, GST_SECOND));
        buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        gst_buffer_memset(buffer, 0, 0, bytes);
        duration = kSilenceDuration;
    }
    GST_BUFFER_PTS(buffer) = src->runningTimestamp;
    GST_BUFFER_DURATION(buffer) = duration;
    src->runningTimestamp += duration;
    *outbuf = buffer;
    return GST_FLOW_OK;
}

static void gst_qel_sck_audio_src_finalize(GObject* object) {
    auto* src = GST_QEL_SCK_AUDIO_SRC(object);
    QelSCKDestroyCapture(src->capture);
    src->capture = nullptr;
    for (cAudioSegment* s : *src->queue) QelSCKFreeAudioSegment(s);
    delete src->queue;
    delete src->lock;
    g_free(src->targetText);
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

    const auto rw = GParamFlags(G_PARAM_READWRITE);
    g_object_class_install_property(gobject_class, PROP_IGNORED_APP_NAME,
        g_param_spec_string("ignored-app-name", "Ignored App",
                            "Name of app we don't want to capture the audio of, defaulted to 'mirel'", "mirel", rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_APP_NAME,
        g_param_spec_string("captured-app-name", "Captured App",
                            "Name of single app we want to capture the audio of, empty by default", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_APP_ID,
        g_param_spec_string("captured-app-id", "Captured App Id",
                            "ID of single app we want to capture the audio of, empty by default", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_WINDOW_NAME,
        g_param_spec_string("captured-window-name", "Captured Window",
                            "Name of window we want to capture the parent application audio of, empty by default",
                            nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_CAPTURED_WINDOW_ID,
        g_param_spec_string("captured-window-id", "Captured Window Id",
                            "ID of window we want to capture the parent application audio of, empty by default",
                            nullptr, rw));

    gst_element_class_set_static_metadata(element_class, "QEL ScreenCaptureKit Audio Source", "Source/Audio",
                                          "Gets audio from display and applications using Screen Capture Kit API on "
                                          "MacOs >=13",
                                          "ovra");
    gst_element_class_add_static_pad_template(element_class, &src_template);

    base_class->set_caps = gst_qel_sck_audio_src_setcaps;
    base_class->is_seekable = gst_qel_sck_audio_src_is_seekable;
    base_class->get_times = gst_qel_sck_buffer_times;
    base_class->start = gst_qel_sck_audio_src_start;
    base_class->stop = gst_qel_sck_audio_src_stop;
    push_class->create = gst_qel_sck_audio_src_create;
}

static void gst_qel_sck_audio_src_init(GstQelSckAudioSrc* src) {
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    gst_audio_info_init(&src->info);
    gst_audio_info_set_format(&src->info, GST_AUDIO_FORMAT_F32LE, 48000, 2, nullptr);
    src->capture = nullptr;
    src->targetText = nullptr;
    src->current = nullptr;
    src->queue = new std::deque<cAudioSegment*>();
    src->lock = new std::mutex();
    src->runningTimestamp = 0;

    src->capture = QelSCKInitializeScreenCaptureKit();
    if (!src->capture || !QelSCKInitializeAudioStream(src->capture)) {
        GST_DEBUG_OBJECT(src, "Could not initialize a basic ScreenCaptureKit stream");
        GST_DEBUG_OBJECT(src, "Could not connect to ScreenCaptureKit module");
        return;
    }
    QelSCKConnection connection{&src->current, nullptr, gst_qel_sck_audio_src_on_new_data, src};
    if (!QelSCKConnectToAPI(src->capture, connection)) {
        GST_DEBUG_OBJECT(src, "Could not Connect Gstreamer pipeline to ScreenCaptureKit module");
        GST_DEBUG_OBJECT(src, "Could not connect to ScreenCaptureKit module");
    }
}
