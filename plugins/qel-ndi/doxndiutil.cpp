/*
 * Shared helpers for the NDI receivers, all built on the runtime's function table. They load and
 * initialise that table, search the network for a sender by name and connect to it, convert NDI
 * times, wait in slices for one kind of frame, and pick a time-stamp mode from the sender's name.
 * They also turn received video frames into GStreamer video descriptions and buffer contents.
 * findAndConnect and captureWithin only call through the table they are handed, so
 * ndiutil_load_ndi_library must have succeeded first. Frame description parses an optional colour
 * element in the frame's metadata with GLib regular expressions and maps its names through a small
 * table.
 */
#include "plugins/qel-ndi/doxndiutil.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/ndi-interface/ndiloader.h"

namespace ovra::qel::ndi {

// Printed by ndiutil_load_ndi_library when the runtime library cannot be opened or its function
// table cannot be read.
const char* const kReinstallHint =
    "Please re-install the NewTek NDI Runtimes from https://ndi.video/tools/ to use this application.";

// NDI counts in 100 ns units, so 10,000,000 becomes 1,000,000,000 ns, one second. The undefined
// marker and any negative value have no framework time and map to GST_CLOCK_TIME_NONE.
GstClockTime ndiTimeToGst(int64_t t) {
    if (t == NDIlib_recv_timestamp_undefined || t < 0) return GST_CLOCK_TIME_NONE;
    return GstClockTime(t) * 100;
}

// Running time is the clock's absolute time minus the element's base time, and the clock reference
// taken here is dropped before returning. A reading earlier than the base time is clamped to 0 so
// the unsigned subtraction cannot wrap.
GstClockTime runningTimeNow(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    return now >= base ? now - base : 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// One search pass waits this long for the list of senders to change.
constexpr uint32_t kFindWaitMs = 1000;

// Measured on the monotonic clock, so wall-clock adjustments cannot stretch or cut a search or a
// capture wait.
guint64 elapsedMs(Clock::time_point since) {
    return guint64(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

// The search repeats passes of up to kFindWaitMs each and scans the current list after every pass
// whose wait succeeded. It keeps the last sender whose name equals ndiName exactly. The deadline
// is only checked after a pass, so with connectTimeoutMs 0 one pass still runs, and the total can
// overrun the timeout by up to one pass. Returns nullptr, with an element error posted, when the
// finder or receiver cannot be created or nothing matches; a null ndiName is only logged.
NDIlib_recv_instance_t findAndConnect(GstElement* element, GstDebugCategory* cat, const NDIlib_v4* rt,
                                      const char* ndiName, guint connectTimeoutMs, NDIlib_recv_create_v3_t& settings,
                                      std::string& sourceName, std::string& sourceUrl, int* timestampMode,
                                      bool resolveBeforeConnect) {
    if (!ndiName) {
        GST_CAT_DEBUG_OBJECT(cat, element, "No NDI name given");
        return nullptr;
    }
    NDIlib_find_instance_t finder = rt->find_create_v2(nullptr);
    if (!finder) {
        GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to create the NDI finder"),
                          ("Impossible to create the NDI finder"));
        return nullptr;
    }
    const auto start = Clock::now();
    GST_CAT_DEBUG_OBJECT(cat, element, "Looking for the NDI source %s on the network", ndiName);
    const NDIlib_source_t* chosen = nullptr;
    do {
        // A continue in a do-while jumps to the loop condition, so the timeout is still checked
        // after a pass whose wait returned false.
        if (!rt->find_wait_for_sources(finder, kFindWaitMs)) continue;
        uint32_t count = 0;
        const NDIlib_source_t* sources = rt->find_get_current_sources(finder, &count);
        for (uint32_t i = 0; sources && i < count; ++i) {
            GST_CAT_DEBUG_OBJECT(cat, element, "NDI source [%u]: name [%s] URL [%s] ", i + 1,
                                 GST_STR_NULL(sources[i].p_ndi_name), GST_STR_NULL(sources[i].p_url_address));
            if (sources[i].p_ndi_name && std::strcmp(sources[i].p_ndi_name, ndiName) == 0) chosen = &sources[i];
        }
    } while (!chosen && elapsedMs(start) < connectTimeoutMs);

    if (!chosen) {
        rt->find_destroy(finder);
        GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("Requested NDI source [%s] not found", ndiName),
                          ("Requested NDI source [%s] not found", ndiName));
        return nullptr;
    }
    GST_CAT_DEBUG_OBJECT(cat, element, "Requested NDI source [%s] found", ndiName);
    // The finder owns the source list, so the name and address are copied into the caller's
    // strings before the finder is destroyed. settings then points at those copies, which must
    // outlive its use. A missing address becomes an empty string.
    sourceName = chosen->p_ndi_name;
    sourceUrl = chosen->p_url_address ? chosen->p_url_address : "";
    settings.source_to_connect_to.p_ndi_name = sourceName.c_str();
    settings.source_to_connect_to.p_url_address = sourceUrl.c_str();
    settings.allow_video_fields = false;
    NDIlib_recv_instance_t recv = rt->recv_create_v3(&settings);
    if (!recv) {
        GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to create the NDI receiver"),
                          ("Impossible to create the NDI receiver"));
        rt->find_destroy(finder);
        return nullptr;
    }
    // The earlier mode is kept so the debug line below is written only when auto resolution
    // changed it. The result depends only on sourceName, so resolveBeforeConnect changes only
    // whether the choice is made before or after recv_connect.
    const int before = *timestampMode;
    if (resolveBeforeConnect) ndiutil_auto_detect_timestamp_mode(sourceName.c_str(), timestampMode);
    rt->recv_connect(recv, &settings.source_to_connect_to);
    rt->find_destroy(finder);
    if (!resolveBeforeConnect) ndiutil_auto_detect_timestamp_mode(sourceName.c_str(), timestampMode);
    if (before != *timestampMode)
        GST_CAT_DEBUG_OBJECT(cat, element, "timestamp mode automatically set to [%i]", *timestampMode);
    return recv;
}

// Each recv_capture_v2 call waits at most the smaller of sliceMs and the time left. With totalMs
// 1000 and sliceMs 200 there are about five waits, and once the time left is at most one slice,
// that wait is the last. A set flushing flag is noticed between slices, so flushing ends the wait
// within one slice. Other frame types returned, such as status changes, do not end it.
NDIlib_frame_type_e captureWithin(const NDIlib_v4* rt, NDIlib_recv_instance_t recv, NDIlib_video_frame_v2_t* video,
                                  NDIlib_audio_frame_v2_t* audio, guint totalMs, guint sliceMs,
                                  const std::atomic<bool>* flushing) {
    // The wanted kind follows from which pointer is non-null: video when given, else audio.
    const NDIlib_frame_type_e wanted = video ? NDIlib_frame_type_video : NDIlib_frame_type_audio;
    const auto start = Clock::now();
    for (;;) {
        const guint64 spent = elapsedMs(start);
        // Clamped so an overrun never wraps the unsigned subtraction; a zero left turns the
        // capture into a non-blocking poll.
        const guint left = spent >= totalMs ? 0 : guint(totalMs - spent);
        const NDIlib_frame_type_e type = rt->recv_capture_v2(recv, video, audio, nullptr, std::min(left, sliceMs));
        if (type == wanted) return type;
        if (left <= sliceMs || (flushing && flushing->load())) return NDIlib_frame_type_none;
    }
}

}  // namespace ovra::qel::ndi

using namespace ovra::qel::ndi;

// Both outputs are cleared first so every failure leaves them null. The library handle is closed
// on each failure path, and the table is handed out only after initialize() succeeded.
gboolean ndiutil_load_ndi_library(void** library, const NDIlib_v4** table) {
    *library = nullptr;
    *table = nullptr;
    std::string error;
    void* handle = openRuntimeLibrary(runtimeLibraryPath(), &error);
    const NDIlib_v4* t = handle ? loadRuntimeTable(handle, &error) : nullptr;
    if (!t) {
        if (handle) dlclose(handle);
        // The hint ends its line, so it cannot merge with what the host reads next on standard output.
        std::printf("%s\n", kReinstallHint);
        std::fflush(stdout);
        return FALSE;
    }
    if (!t->initialize()) {
        // Nothing is held: finalisation must not give back a reference that was never taken.
        dlclose(handle);
        std::printf("Cannot run NDI.\n");
        std::fflush(stdout);
        return FALSE;
    }
    *library = handle;
    *table = t;
    return TRUE;
}

// Only an AUTO mode is changed, and it always resolves to a concrete mode. The name is lowercased
// with ASCII rules and searched for substrings, with the camera check first. A name containing
// "NDI HX Camera" therefore becomes TIMESTAMP even if it also contains "mevo". A null name is
// treated as empty and gives RECEIVED_TIME.
void ndiutil_auto_detect_timestamp_mode(const char* source_name, int* mode) {
    if (!mode || *mode != DOX_NDI_TIMESTAMP_AUTO) return;
    std::string lower = source_name ? source_name : "";
    for (char& c : lower) c = char(g_ascii_tolower(c));
    if (lower.find("ndi hx camera") != std::string::npos)
        *mode = DOX_NDI_TIMESTAMP_TIMESTAMP;
    else if (lower.find("mevo") != std::string::npos)
        *mode = DOX_NDI_TIMESTAMP_TIMECODE;
    else
        *mode = DOX_NDI_TIMESTAMP_RECEIVED_TIME;
}

// Rows copied are the smaller of the frame's and the description's height, so a taller frame is
// cut and a shorter one leaves the rest of dest untouched. For P216 and PA16 the source holds yres
// rows of 16-bit luma followed by a plane of interleaved 16-bit chroma at the same stride. Each
// output row alternates chroma[i] and luma[i], and only those two planes are read.
gboolean ndiutil_copy_video_frame(const NDIlib_video_frame_v2_t* frame, const GstVideoInfo* info, guint8* dest) {
    if (!frame || !info || !dest || !frame->p_data || frame->line_stride_in_bytes <= 0 || frame->yres <= 0)
        return FALSE;
    const size_t srcStride = size_t(frame->line_stride_in_bytes);
    const size_t dstStride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(info, 0));
    const int rows = std::min(frame->yres, int(GST_VIDEO_INFO_HEIGHT(info)));
    if (frame->FourCC == NDIlib_FourCC_video_type_P216 || frame->FourCC == NDIlib_FourCC_video_type_PA16) {
        // pairs bounds both sides: srcStride/2 samples per source row, and four destination bytes
        // per pair. A 1920-wide frame with source stride 3840 and v216 stride 7680 gives 1920
        // pairs.
        const size_t pairs = std::min(srcStride / 2, dstStride / 4);
        for (int y = 0; y < rows; ++y) {
            const auto* luma = reinterpret_cast<const uint16_t*>(frame->p_data + size_t(y) * srcStride);
            const auto* chroma = reinterpret_cast<const uint16_t*>(frame->p_data + size_t(frame->yres + y) * srcStride);
            auto* out = reinterpret_cast<uint16_t*>(dest + size_t(y) * dstStride);
            for (size_t i = 0; i < pairs; ++i) {
                out[2 * i] = chroma[i];
                out[2 * i + 1] = luma[i];
            }
        }
        return TRUE;
    }
    // Single-plane formats copy each row up to the narrower stride, so neither buffer is read or
    // written past its own row.
    const size_t bytes = std::min(srcStride, dstStride);
    for (int y = 0; y < rows; ++y)
        std::memcpy(dest + size_t(y) * dstStride, frame->p_data + size_t(y) * srcStride, bytes);
    return TRUE;
}

// The returned string belongs to the caller and is freed with g_free. It is NULL when text is
// null, nothing matches or the match has no group 1. A pattern that does not compile warns and
// returns NULL.
gchar* gst_ndivideosrc_get_metadata_colorimetry_prop(const gchar* pattern, const gchar* text) {
    if (!pattern) {
        g_warning("No pattern given for the colorimetry attribute");
        return nullptr;
    }
    GError* error = nullptr;
    GRegex* regex = g_regex_new(pattern, GRegexCompileFlags(0), GRegexMatchFlags(0), &error);
    if (!regex) {
        g_warning("Colorimetry pattern does not compile: %s", error ? error->message : "");
        g_clear_error(&error);
        return nullptr;
    }
    gchar* value = nullptr;
    GMatchInfo* match = nullptr;
    if (text && g_regex_match(regex, text, GRegexMatchFlags(0), &match)) value = g_match_info_fetch(match, 1);
    g_match_info_free(match);
    g_regex_unref(regex);
    return value;
}

namespace {

// A character class of word characters, whitespace, = and the double quote. Both patterns
// therefore only match an element made of simple attributes; a dot or hyphen anywhere inside stops
// the match.
#define QEL_NDI_C "[\\w\\s=\"]"
// Matches a self-closing ndi_color_info or ndi_color_info_qel element with at least one allowed
// character after the space.
constexpr const char* kColorElement = "\\<ndi_color_info(?:_qel)? " QEL_NDI_C "+\\/>";
// Captures the word value of one named attribute anywhere inside such an element;
// primaries="bt_709" gives bt_709.
#define QEL_NDI_ATTRIBUTE(name) "\\<ndi_color_info(?:_qel)? " QEL_NDI_C "*" name "=\"(\\w+)\"" QEL_NDI_C "*\\/>"

// One known colour name with the GStreamer value it sets for each colorimetry field; -1 leaves
// that field unchanged.
struct ColorNames {
    const char* value;
    int primaries;  // -1: not mapped
    int transfer;
    int matrix;
};
// bt_2100 sets primaries and matrix but no transfer, while bt_2100_hlg and bt_2100_pq set only the
// transfer, so a sender can combine them across attributes.
const ColorNames kColorNames[] = {
    {"bt_601", GST_VIDEO_COLOR_PRIMARIES_SMPTE170M, GST_VIDEO_TRANSFER_BT601, GST_VIDEO_COLOR_MATRIX_BT601},
    {"bt_709", GST_VIDEO_COLOR_PRIMARIES_BT709, GST_VIDEO_TRANSFER_BT709, GST_VIDEO_COLOR_MATRIX_BT709},
    {"bt_2020", GST_VIDEO_COLOR_PRIMARIES_BT2020, GST_VIDEO_TRANSFER_BT2020_10, GST_VIDEO_COLOR_MATRIX_BT2020},
    {"bt_2100", GST_VIDEO_COLOR_PRIMARIES_BT2020, -1, GST_VIDEO_COLOR_MATRIX_BT2020},
    {"bt_2100_hlg", -1, GST_VIDEO_TRANSFER_ARIB_STD_B67, -1},
    {"bt_2100_pq", -1, GST_VIDEO_TRANSFER_SMPTE2084, -1},
};

// field selects the column through a pointer to member, so one search serves all three attributes.
// Returns -1 for a null value, an unknown name, or a name whose column is -1; transfer "bt_2100"
// gives -1.
int lookupColor(const gchar* value, int ColorNames::*field) {
    if (!value) return -1;
    for (const auto& n : kColorNames)
        if (std::strcmp(n.value, value) == 0) return n.*field;
    return -1;
}

// Created on first use; the function-local static is initialised once even with concurrent
// callers.
GstDebugCategory* describeCategory() {
    static GstDebugCategory* cat = [] {
        GstDebugCategory* c = nullptr;
        GST_DEBUG_CATEGORY_INIT(c, "doxndiutil", 0, "NDI frame description");
        return c;
    }();
    return cat;
}

// The element is found first and each attribute is then searched only inside it, so attributes
// elsewhere in the metadata are ignored. A field of c is overwritten only when its value maps. An
// unknown value is logged, and a missing attribute silently leaves the field. primaries="bt_709"
// with transfer="bt_2100_pq" sets BT.709 primaries and the PQ transfer and leaves the matrix.
void applyColorMetadata(GstElement* element, const char* metadata, GstVideoColorimetry* c) {
    GstDebugCategory* cat = describeCategory();
    gchar* found = nullptr;
    {
        GRegex* regex = g_regex_new(kColorElement, GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr);
        GMatchInfo* match = nullptr;
        if (regex && g_regex_match(regex, metadata, GRegexMatchFlags(0), &match)) found = g_match_info_fetch(match, 0);
        g_match_info_free(match);
        if (regex) g_regex_unref(regex);
    }
    if (!found) {
        GST_CAT_DEBUG_OBJECT(cat, element, "No colorimetry element in the video metadata");
        return;
    }
    GST_CAT_DEBUG_OBJECT(cat, element, "Found colorimetry metadata: %s", found);
    bool any = false;
    gchar* primaries = gst_ndivideosrc_get_metadata_colorimetry_prop(QEL_NDI_ATTRIBUTE("primaries"), found);
    if (const int v = lookupColor(primaries, &ColorNames::primaries); v >= 0) {
        c->primaries = GstVideoColorPrimaries(v);
        any = true;
    } else if (primaries) {
        GST_CAT_DEBUG_OBJECT(cat, element, "No valid color primaries in colorimetry metadata: %s", found);
    }
    gchar* transfer = gst_ndivideosrc_get_metadata_colorimetry_prop(QEL_NDI_ATTRIBUTE("transfer"), found);
    if (const int v = lookupColor(transfer, &ColorNames::transfer); v >= 0) {
        c->transfer = GstVideoTransferFunction(v);
        any = true;
    } else if (transfer) {
        GST_CAT_DEBUG_OBJECT(cat, element, "No valid color transfer in colorimetry metadata: %s", found);
    }
    gchar* matrix = gst_ndivideosrc_get_metadata_colorimetry_prop(QEL_NDI_ATTRIBUTE("matrix"), found);
    if (const int v = lookupColor(matrix, &ColorNames::matrix); v >= 0) {
        c->matrix = GstVideoColorMatrix(v);
        any = true;
    } else if (matrix) {
        GST_CAT_DEBUG_OBJECT(cat, element, "No valid color matrix in colorimetry metadata: %s", found);
    }
    // Warns only when the element was found yet none of the three fields changed.
    if (!any)
        GST_CAT_WARNING_OBJECT(cat, element,
                               "Found a colorimetry element in the video metadata but failed to extract any "
                               "information from it: %s",
                               found);
    g_free(primaries);
    g_free(transfer);
    g_free(matrix);
    g_free(found);
}

}  // namespace

// The FourCC picks the format, and alpha variants share the opaque variant's format, so alpha is
// not described. Colorimetry is built in layers: the format's default, then limited range for YUV,
// then BT.2020 when either dimension exceeds 1920x1080, and finally the metadata's fields, which
// win. A 3840x2160 UYVY frame without metadata gets bt2020.
gboolean gst_ndivideosrc_update_video_info_with_metadata(GstElement* element, const NDIlib_video_frame_v2_t* frame,
                                                         GstVideoInfo* info) {
    if (!frame || !info) return FALSE;
    GstVideoFormat format;
    switch (frame->FourCC) {
        case NDIlib_FourCC_video_type_P216:
        case NDIlib_FourCC_video_type_PA16: format = GST_VIDEO_FORMAT_v216; break;
        case NDIlib_FourCC_video_type_RGBA:
        case NDIlib_FourCC_video_type_RGBX: format = GST_VIDEO_FORMAT_RGBx; break;
        case NDIlib_FourCC_video_type_BGRA:
        case NDIlib_FourCC_video_type_BGRX: format = GST_VIDEO_FORMAT_BGRx; break;
        case NDIlib_FourCC_video_type_UYVA:
        case NDIlib_FourCC_video_type_UYVY: format = GST_VIDEO_FORMAT_UYVY; break;
        default: return FALSE;
    }
    // A sender's zero frame rate or size would reach a division further on: such a frame cannot be described.
    if (frame->xres <= 0 || frame->yres <= 0 || frame->frame_rate_N <= 0 || frame->frame_rate_D <= 0) {
        GST_CAT_WARNING_OBJECT(describeCategory(), element, "NDI frame %dx%d at %d/%d cannot be described", frame->xres,
                               frame->yres, frame->frame_rate_N, frame->frame_rate_D);
        return FALSE;
    }
    // gst_video_info_set_format resets the whole description, colorimetry and frame rate included,
    // so every other field is set after it.
    if (!gst_video_info_set_format(info, format, guint(frame->xres), guint(frame->yres))) return FALSE;
    if (GST_VIDEO_INFO_IS_YUV(info)) info->colorimetry.range = GST_VIDEO_COLOR_RANGE_16_235;
    if (frame->xres > 1920 || frame->yres > 1080) gst_video_colorimetry_from_string(&info->colorimetry, "bt2020");
    if (frame->p_metadata) applyColorMetadata(element, frame->p_metadata, &info->colorimetry);
    GST_VIDEO_INFO_FPS_N(info) = frame->frame_rate_N;
    GST_VIDEO_INFO_FPS_D(info) = frame->frame_rate_D;
    return TRUE;
}
