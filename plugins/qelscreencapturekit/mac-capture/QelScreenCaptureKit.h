// Screen-capture module: plain functions over the capture backend shared by the display/window video source, the
// audio source and the display device provider. Functions return 1 or 0 (or an absent pointer) and never throw; each
// asynchronous backend request is awaited for at most 5 seconds.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "platform/sck-sim/SckSim.h"

class ScreenCaptureDelegate;

namespace qelsck {

// Filter kinds of a capture (QelSCKSetupFilterConfig): what it takes, and how its filter text names that.
enum FilterKind : int32_t {
    kDisplayExceptAppNamed = 0,  // the display without the application whose name contains the text
    kAppNamed = 1,               // one application, by part of its name
    kAppWithPid = 2,             // one application, by process id
    kWindowNamed = 3,            // one window, by part of its title
    kWindowWithId = 4,           // one window, by window id
    kDisplayWithId = 5,          // a whole display, by display id
    kAppOfWindowNamed = 6,       // the application owning the window found by part of its title
    kAppOfWindowWithId = 7,      // the application owning the window with that id
};

// Colour spaces of a video capture (QelSCKVideoSettings).
enum ColorSpace : int32_t {
    kSrgb = 0,
    kP3Pq = 1,   // Display P3 with the PQ transfer function
    kP3Hlg = 2,  // Display P3 with the HLG transfer function
};

}  // namespace qelsck

// One chunk of sound as delivered: 32-bit float samples. In a capture's current segment, data is valid only while
// the new-data callback runs.
struct cAudioSegment {
    uint8_t* data;
    uint32_t frames;  // samples per channel
    uint32_t channels;
    uint32_t rate;
    uint64_t size;  // bytes at data
};

// One frame as delivered, laid out as GStreamer lays out the matching raw format.
struct cVideoSegment {
    uint8_t* data;
    uint64_t width;
    uint64_t height;
    uint64_t size;
    uint32_t pixelFormat;  // four-character pixel-format code, such as '420f'
    int32_t matrix;        // GstVideoColorMatrix
    int32_t transfer;      // GstVideoTransferFunction
    int32_t primaries;     // GstVideoColorPrimaries
};

// One listed screen. The receiver frees name and record with g_free.
struct cScreenDetails {
    int32_t index;
    uint32_t displayId;
    char* name;
    int32_t width;
    int32_t height;
    bool hdr;
};

// One capture: one backend stream with what it captures, how, and the delegate that receives its samples.
struct screen_capture {
    std::shared_ptr<ovra::scksim::Stream> stream;
    std::shared_ptr<const ovra::scksim::ContentFilter> contentFilter;
    std::shared_ptr<ovra::scksim::StreamConfiguration> configuration;
    std::shared_ptr<ScreenCaptureDelegate> delegate;
    int32_t filterType = qelsck::kDisplayExceptAppNamed;  // a qelsck::FilterKind, or any other for the display
    std::optional<std::string> filterText;
    uint32_t displayId = 0;
    std::shared_ptr<const ovra::scksim::ShareableDisplay> display;
    std::shared_ptr<const ovra::scksim::ShareableWindow> window;
    ovra::scksim::Rect contentRect;
    double pointPixelScale = 1.0;
    bool capturing = false;
    cAudioSegment* audioSegment = nullptr;
    cVideoSegment* videoSegment = nullptr;
    unsigned removedOutputs = 0;  // outputs a pause took away (bit 0 screen, bit 1 audio), added back at start
};

struct QelSCKVideoSettings {
    int32_t frameRateNumerator;
    int32_t frameRateDenominator;
    bool showCursor;
    int32_t colorSpace;  // a qelsck::ColorSpace
    uint32_t pixelFormat;
};

struct QelSCKAudioSettings {
    int32_t channels;
    int32_t sampleRate;
};

typedef void (*QelSCKNewDataCallback)(void* destination);

struct QelSCKConnection {
    cAudioSegment** audioSegment;  // where to store the current audio segment (may be null)
    cVideoSegment** videoSegment;  // where to store the current video segment (may be null)
    QelSCKNewDataCallback callback;
    void* destination;
};

extern "C" {

screen_capture* QelSCKInitializeScreenCaptureKit(void);
int QelSCKInitializeAudioStream(screen_capture* capture);
int QelSCKInitializeVideoStream(screen_capture* capture, QelSCKVideoSettings settings);
int QelSCKConnectToAPI(screen_capture* capture, QelSCKConnection connection);
int QelSCKSetupFilterConfig(screen_capture* capture, int32_t filterType, const char* text);
int QelSCKUpdateAudioSettings(screen_capture* capture, QelSCKAudioSettings settings, bool interleaved);
int QelSCKStartCapture(screen_capture* capture);
int QelSCKPauseCapture(screen_capture* capture);
int QelSCKDestroyCapture(screen_capture* capture);

// Deep copies owned by the caller; free them with QelSCKFreeAudioSegment / QelSCKFreeVideoSegment.
cAudioSegment* QelSCKCreateAudioSegmentCopy(const cAudioSegment* segment);
cVideoSegment* QelSCKCreateVideoSegmentCopy(const cVideoSegment* segment);
void QelSCKFreeAudioSegment(cAudioSegment* segment);
void QelSCKFreeVideoSegment(cVideoSegment* segment);

uint32_t GetDisplayIdFromDeviceIndex(int32_t index);
// Prepends one cScreenDetails per screen to *list; returns the screen count.
int GetScreenDetails(GSList** list);

}  // extern "C"

// The module's building blocks (C++ callers and tests).
std::shared_ptr<const ovra::scksim::ShareableContent> GenerateShareableContentList();
std::shared_ptr<const ovra::scksim::ContentFilter> GenerateContentFilter(
    screen_capture* capture, const std::shared_ptr<const ovra::scksim::ShareableContent>& content);
std::shared_ptr<ovra::scksim::StreamConfiguration> GenerateDefaultAudioSettings();
void SetStreamDimensions(ovra::scksim::StreamConfiguration& configuration, int64_t width, int64_t height);

using QelSCKAppArray = std::vector<std::shared_ptr<const ovra::scksim::ShareableApplication>>;
QelSCKAppArray GetApplicationArrayFromName(const ovra::scksim::ShareableContent* content, const char* text);
QelSCKAppArray GetApplicationArrayFromWindowName(const ovra::scksim::ShareableContent* content, const char* text);
QelSCKAppArray GetApplicationArrayFromId(const ovra::scksim::ShareableContent* content, int32_t id);
QelSCKAppArray GetApplicationArrayFromWindowId(const ovra::scksim::ShareableContent* content, int32_t id);
std::shared_ptr<const ovra::scksim::ShareableWindow> GetWindowFromWindowName(
    const ovra::scksim::ShareableContent* content, const char* text);
std::shared_ptr<const ovra::scksim::ShareableWindow> GetWindowFromWindowId(
    const ovra::scksim::ShareableContent* content, int32_t id);

// Awaits one asynchronous request for at most the bound. The request gets a completion to call with its outcome;
// the result is absent when it did not arrive in time. A late completion writes into storage that stays alive.
namespace qelsck {
constexpr int kRequestTimeoutMs = 5000;
std::optional<std::optional<ovra::scksim::Error>> awaitCompletion(
    const std::function<void(ovra::scksim::Completion)>& request, int timeoutMs = kRequestTimeoutMs);
// Leading decimal integer of a text (optional sign; 0 when there is none), saturated to 64 bits.
int64_t leadingInteger(const char* text);
}  // namespace qelsck
