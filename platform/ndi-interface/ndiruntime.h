// The NDI runtime as the engine and its NDI elements use it: record types, constants and the runtime's function
// table, declared here from what we call and rely on. The runtime is a separate shared library, opened at run time
// (ndiloader.h); nothing links against it directly.
//
// These declarations are our own layout. A library is only driven through them when it exports the ABI marker
// below with the same value, so a foreign runtime with another layout is refused instead of misread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define QEL_NDI_DEFAULT(value) = value
extern "C" {
#else
#define QEL_NDI_DEFAULT(value)
#endif

// File name of the runtime library, and the symbols looked up in it.
#ifdef __APPLE__
#define QEL_NDI_RUNTIME_LIBRARY "libndi.dylib"
#else
#define QEL_NDI_RUNTIME_LIBRARY "libndi.so"
#endif
#define QEL_NDI_LOAD_SYMBOL "NDIlib_v4_load"
#define QEL_NDI_VERSION_SYMBOL "NDIlib_version"
#define QEL_NDI_ABI_SYMBOL "qel_ndi_runtime_abi"
#define QEL_NDI_ABI_VERSION 1

// Times count 100 ns units; this value means "not given" (and, for a timecode, "synthesize one").
#define NDIlib_send_timecode_synthesize INT64_MAX
#define NDIlib_recv_timestamp_undefined INT64_MAX

typedef void* NDIlib_find_instance_t;
typedef void* NDIlib_recv_instance_t;

typedef enum NDIlib_frame_type_e {
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
} NDIlib_frame_type_e;

typedef enum NDIlib_recv_color_format_e {
    NDIlib_recv_color_format_BGRX_BGRA = 0,
    NDIlib_recv_color_format_UYVY_BGRA = 1,
    NDIlib_recv_color_format_RGBX_RGBA = 2,
    NDIlib_recv_color_format_UYVY_RGBA = 3,
    NDIlib_recv_color_format_fastest = 100,
    NDIlib_recv_color_format_best = 101,
} NDIlib_recv_color_format_e;

typedef enum NDIlib_recv_bandwidth_e {
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_audio_only = 10,
    NDIlib_recv_bandwidth_highest = 100,
} NDIlib_recv_bandwidth_e;

typedef enum NDIlib_frame_format_type_e {
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
} NDIlib_frame_format_type_e;

// A FourCC is the four characters in memory order read as a little-endian 32-bit number.
#define QEL_NDI_FOURCC(a, b, c, d)                                                             \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

typedef enum NDIlib_FourCC_video_type_e {
    NDIlib_FourCC_video_type_UYVY = QEL_NDI_FOURCC('U', 'Y', 'V', 'Y'),
    NDIlib_FourCC_video_type_UYVA = QEL_NDI_FOURCC('U', 'Y', 'V', 'A'),
    NDIlib_FourCC_video_type_P216 = QEL_NDI_FOURCC('P', '2', '1', '6'),
    NDIlib_FourCC_video_type_PA16 = QEL_NDI_FOURCC('P', 'A', '1', '6'),
    NDIlib_FourCC_video_type_BGRA = QEL_NDI_FOURCC('B', 'G', 'R', 'A'),
    NDIlib_FourCC_video_type_BGRX = QEL_NDI_FOURCC('B', 'G', 'R', 'X'),
    NDIlib_FourCC_video_type_RGBA = QEL_NDI_FOURCC('R', 'G', 'B', 'A'),
    NDIlib_FourCC_video_type_RGBX = QEL_NDI_FOURCC('R', 'G', 'B', 'X'),
} NDIlib_FourCC_video_type_e;

// One sender on the network: its name ("MACHINE (Source)") and address.
typedef struct NDIlib_source_t {
    const char* p_ndi_name QEL_NDI_DEFAULT(nullptr);
    const char* p_url_address QEL_NDI_DEFAULT(nullptr);
} NDIlib_source_t;

typedef struct NDIlib_find_create_t {
    bool show_local_sources QEL_NDI_DEFAULT(true);
    const char* p_groups QEL_NDI_DEFAULT(nullptr);
    const char* p_extra_ips QEL_NDI_DEFAULT(nullptr);
} NDIlib_find_create_t;

typedef struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    NDIlib_recv_color_format_e color_format QEL_NDI_DEFAULT(NDIlib_recv_color_format_UYVY_BGRA);
    NDIlib_recv_bandwidth_e bandwidth QEL_NDI_DEFAULT(NDIlib_recv_bandwidth_highest);
    bool allow_video_fields QEL_NDI_DEFAULT(true);
    const char* p_ndi_recv_name QEL_NDI_DEFAULT(nullptr);
} NDIlib_recv_create_v3_t;

// Planes of the received formats, each row line_stride_in_bytes long:
//   UYVY: one packed 4:2:2 plane; UYVA: that plane, then an alpha plane of xres bytes per row;
//   P216: a plane of 16-bit luma, then a plane of interleaved 16-bit Cb/Cr; PA16: those, then 16-bit alpha;
//   BGRA, BGRX, RGBA, RGBX: one plane of four bytes per pixel.
typedef struct NDIlib_video_frame_v2_t {
    int xres QEL_NDI_DEFAULT(0);
    int yres QEL_NDI_DEFAULT(0);
    uint32_t FourCC QEL_NDI_DEFAULT(NDIlib_FourCC_video_type_UYVY);
    int frame_rate_N QEL_NDI_DEFAULT(30000);
    int frame_rate_D QEL_NDI_DEFAULT(1001);
    float picture_aspect_ratio QEL_NDI_DEFAULT(0.0f);
    NDIlib_frame_format_type_e frame_format_type QEL_NDI_DEFAULT(NDIlib_frame_format_type_progressive);
    int64_t timecode QEL_NDI_DEFAULT(NDIlib_send_timecode_synthesize);
    uint8_t* p_data QEL_NDI_DEFAULT(nullptr);
    int line_stride_in_bytes QEL_NDI_DEFAULT(0);
    const char* p_metadata QEL_NDI_DEFAULT(nullptr);
    int64_t timestamp QEL_NDI_DEFAULT(0);
} NDIlib_video_frame_v2_t;

// Planar 32-bit float samples, one plane per channel, channel_stride_in_bytes apart.
typedef struct NDIlib_audio_frame_v2_t {
    int sample_rate QEL_NDI_DEFAULT(48000);
    int no_channels QEL_NDI_DEFAULT(2);
    int no_samples QEL_NDI_DEFAULT(0);
    int64_t timecode QEL_NDI_DEFAULT(NDIlib_send_timecode_synthesize);
    float* p_data QEL_NDI_DEFAULT(nullptr);
    int channel_stride_in_bytes QEL_NDI_DEFAULT(0);
    const char* p_metadata QEL_NDI_DEFAULT(nullptr);
    int64_t timestamp QEL_NDI_DEFAULT(0);
} NDIlib_audio_frame_v2_t;

// Interleaved signed 16-bit samples; p_data is the caller's, no_channels * no_samples values long.
typedef struct NDIlib_audio_frame_interleaved_16s_t {
    int sample_rate QEL_NDI_DEFAULT(48000);
    int no_channels QEL_NDI_DEFAULT(2);
    int no_samples QEL_NDI_DEFAULT(0);
    int64_t timecode QEL_NDI_DEFAULT(NDIlib_send_timecode_synthesize);
    int reference_level QEL_NDI_DEFAULT(0);  // dB of headroom: 0 maps full-scale float to full-scale 16-bit
    int16_t* p_data QEL_NDI_DEFAULT(nullptr);
} NDIlib_audio_frame_interleaved_16s_t;

typedef struct NDIlib_metadata_frame_t {
    int length QEL_NDI_DEFAULT(0);
    int64_t timecode QEL_NDI_DEFAULT(NDIlib_send_timecode_synthesize);
    char* p_data QEL_NDI_DEFAULT(nullptr);
} NDIlib_metadata_frame_t;

typedef struct NDIlib_recv_performance_t {
    int64_t video_frames QEL_NDI_DEFAULT(0);
    int64_t audio_frames QEL_NDI_DEFAULT(0);
    int64_t metadata_frames QEL_NDI_DEFAULT(0);
} NDIlib_recv_performance_t;

typedef struct NDIlib_recv_queue_t {
    int video_frames QEL_NDI_DEFAULT(0);
    int audio_frames QEL_NDI_DEFAULT(0);
    int metadata_frames QEL_NDI_DEFAULT(0);
} NDIlib_recv_queue_t;

// The runtime's published function table (NDIlib_v4_load).
typedef struct NDIlib_v4 {
    bool (*initialize)(void);
    void (*destroy)(void);
    const char* (*version)(void);

    NDIlib_find_instance_t (*find_create_v2)(const NDIlib_find_create_t* p_create_settings);
    void (*find_destroy)(NDIlib_find_instance_t p_instance);
    // Valid until the next call on the finder or its destruction.
    const NDIlib_source_t* (*find_get_current_sources)(NDIlib_find_instance_t p_instance, uint32_t* p_no_sources);
    // True when the list of senders changed within the wait.
    bool (*find_wait_for_sources)(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);

    // A receiver already connected to the given sender, or null.
    NDIlib_recv_instance_t (*recv_create_v3)(const NDIlib_recv_create_v3_t* p_create_settings);
    void (*recv_destroy)(NDIlib_recv_instance_t p_instance);
    void (*recv_connect)(NDIlib_recv_instance_t p_instance, const NDIlib_source_t* p_src);
    // Waits up to the time-out for a frame of one of the kinds asked for (a non-null record).
    NDIlib_frame_type_e (*recv_capture_v2)(NDIlib_recv_instance_t p_instance, NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v2_t* p_audio_data, NDIlib_metadata_frame_t* p_metadata,
                                           uint32_t timeout_in_ms);
    void (*recv_free_video_v2)(NDIlib_recv_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data);
    void (*recv_free_audio_v2)(NDIlib_recv_instance_t p_instance, const NDIlib_audio_frame_v2_t* p_audio_data);
    void (*recv_get_performance)(NDIlib_recv_instance_t p_instance, NDIlib_recv_performance_t* p_total,
                                 NDIlib_recv_performance_t* p_dropped);
    void (*recv_get_queue)(NDIlib_recv_instance_t p_instance, NDIlib_recv_queue_t* p_total);

    void (*util_audio_to_interleaved_16s_v2)(const NDIlib_audio_frame_v2_t* p_src,
                                             NDIlib_audio_frame_interleaved_16s_t* p_dst);
} NDIlib_v4;

typedef const NDIlib_v4* (*NDIlib_v4_load_fn)(void);
typedef const char* (*NDIlib_version_fn)(void);
typedef int (*qel_ndi_runtime_abi_fn)(void);

// The runtime's direct calls, as the engine makes them (ndidirectcalls.cpp): forwarded to the runtime opened once
// per process by path, or, where it cannot be opened, answered with "no NDI" (false, null, no senders).
bool NDIlib_initialize(void);
void NDIlib_destroy(void);
NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings);
void NDIlib_find_destroy(NDIlib_find_instance_t p_instance);
const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance, uint32_t* p_no_sources);
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);

#ifdef __cplusplus
}
#endif
