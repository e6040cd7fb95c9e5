// The fixed element names by which sections, metrics and error reports find each other inside a parsed pipeline.
#pragma once

namespace ovra::qel::names {

// A bin lookup by name finds one element, so each name must be unique within one parsed pipeline.
// The metrics test names its capture element with this same literal.
inline constexpr const char* kVideoCaptureElement = "video-capture-element";
inline constexpr const char* kVideoCaptureIdentity = "video-capture-identity";
inline constexpr const char* kVideoCaptureQueueOut = "video-capture-queue-out";
// This is the videorate element whose in, out, dropped and duplicated counts a cMetricVideoRate
// can read.
inline constexpr const char* kVideoRateElement = "video-rate-element";
inline constexpr const char* kVideoEncodingElement = "video-encoding-element";
inline constexpr const char* kVideoEncodingIdentityOut = "video-encoding-identity-out";
inline constexpr const char* kVideoEncodingQueueOut = "video-encoding-queue-out";
inline constexpr const char* kAudioCaptureElement = "audio-capture-element";
inline constexpr const char* kAudioCaptureIdentity = "audio-capture-identity";
inline constexpr const char* kAudioCaptureQueueOut = "audio-capture-queue-out";
inline constexpr const char* kAudioRateElement = "audio-rate-element";
inline constexpr const char* kAudioEncodingElement = "audio-encoding-element";
inline constexpr const char* kAudioEncodingIdentityOut = "audio-encoding-identity-out";
inline constexpr const char* kAudioEncodingQueueOut = "audio-encoding-queue-out";
// The SRT statistics test gives its srtsink this literal name, so a cMetricStreamingSrt binds to
// it as in the engine.
inline constexpr const char* kStreamingOutElement = "streaming-out-element";
inline constexpr const char* kMuxer = "muxer";

}  // namespace ovra::qel::names
