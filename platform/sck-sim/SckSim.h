// Simulated screen-capture backend: shareable content read from the platform model, content filters, stream
// configurations and streams that deliver synthetic pictures and sound on a delivery thread.
//
// Threads: every asynchronous request completes on one process-wide completion thread, never on a delivery thread,
// so a sample handler may issue a request and wait for it. Each started stream has its own delivery thread; samples of
// one stream are delivered one at a time. Once a stop has completed, the stream calls none of its outputs again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::scksim {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool operator==(const Rect&) const = default;
};

struct Error {
    long code = 0;
    std::string description;
    std::string recoverySuggestion;
    std::string failureReason;
};

// ---- Shareable content -------------------------------------------------------------------------------------------

struct ShareableDisplay {
    uint32_t displayId = 0;
    int width = 0;   // points
    int height = 0;  // points
    Rect frame;      // points, global desktop space
    double scale = 1.0;
};

struct ShareableApplication {
    std::string applicationName;
    std::string bundleIdentifier;
    int32_t processId = 0;
};

struct ShareableWindow {
    uint32_t windowId = 0;
    std::optional<std::string> title;
    Rect frame;  // points
    std::shared_ptr<const ShareableApplication> owningApplication;
    bool onScreen = true;
    uint32_t displayId = 0;  // display it stands on (0: the main one)
};

struct ShareableContent {
    std::vector<std::shared_ptr<const ShareableDisplay>> displays;
    std::vector<std::shared_ptr<const ShareableApplication>> applications;
    std::vector<std::shared_ptr<const ShareableWindow>> windows;
};

using ContentHandler = std::function<void(std::shared_ptr<const ShareableContent>, std::optional<Error>)>;
// Snapshot of the platform model. Desktop windows are those on a layer below 0.
void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentHandler handler);

// ---- Content filters ---------------------------------------------------------------------------------------------

class ContentFilter {
public:
    enum class Kind { DisplayExcludingApplications, DisplayIncludingApplications, DisplayExcludingWindows, Window };

    using DisplayRef = std::shared_ptr<const ShareableDisplay>;
    using AppList = std::vector<std::shared_ptr<const ShareableApplication>>;
    using WindowList = std::vector<std::shared_ptr<const ShareableWindow>>;

    // Each gives no filter without a display (or window).
    static std::shared_ptr<const ContentFilter> displayExcludingApplications(DisplayRef display, AppList apps,
                                                                             WindowList exceptingWindows);
    static std::shared_ptr<const ContentFilter> displayIncludingApplications(DisplayRef display, AppList apps,
                                                                             WindowList exceptingWindows);
    static std::shared_ptr<const ContentFilter> displayExcludingWindows(DisplayRef display, WindowList windows);
    static std::shared_ptr<const ContentFilter> desktopIndependentWindow(std::shared_ptr<const ShareableWindow> window);

    Kind kind() const { return kind_; }
    const DisplayRef& display() const { return display_; }
    const AppList& applications() const { return apps_; }
    const WindowList& windows() const { return windows_; }
    const std::shared_ptr<const ShareableWindow>& window() const { return window_; }
    // Pixels per point of the content: the display's scale, or that of the display the window stands on.
    double pointPixelScale() const { return pointPixelScale_; }

    ContentFilter(Kind kind, DisplayRef display, AppList apps, WindowList windows,
                  std::shared_ptr<const ShareableWindow> window);

private:
    Kind kind_;
    DisplayRef display_;
    AppList apps_;
    WindowList windows_;
    std::shared_ptr<const ShareableWindow> window_;
    double pointPixelScale_ = 1.0;
};

// ---- Stream configuration ----------------------------------------------------------------------------------------

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
constexpr uint32_t kPixelBGRA = fourcc('B', 'G', 'R', 'A');
constexpr uint32_t kPixel420f = fourcc('4', '2', '0', 'f');
constexpr uint32_t kPixel422f = fourcc('4', '2', '2', 'f');
constexpr uint32_t kPixel444f = fourcc('4', '4', '4', 'f');
constexpr uint32_t kPixelxf20 = fourcc('x', 'f', '2', '0');
constexpr uint32_t kPixelxf22 = fourcc('x', 'f', '2', '2');
constexpr uint32_t kPixelxf44 = fourcc('x', 'f', '4', '4');

// Colour-space names, and the colorimetry texts that pictures carry in their format extensions.
inline constexpr const char* kColorSpaceSRGB = "sRGB";
inline constexpr const char* kColorSpaceP3PQ = "Display P3 PQ";
inline constexpr const char* kColorSpaceP3HLG = "Display P3 HLG";
namespace colorimetry {
inline constexpr const char* kMatrix709 = "BT.709";
inline constexpr const char* kMatrix601 = "BT.601";
inline constexpr const char* kMatrix240M = "SMPTE-240M";
inline constexpr const char* kMatrix2020 = "BT.2020";
inline constexpr const char* kTransfer709 = "BT.709";
inline constexpr const char* kTransfer240M = "SMPTE-240M";
inline constexpr const char* kTransfer2020 = "BT.2020";
inline constexpr const char* kTransferPQ = "SMPTE-ST-2084-PQ";
inline constexpr const char* kTransferHLG = "BT.2100-HLG";
inline constexpr const char* kTransferSRGB = "sRGB";
inline constexpr const char* kPrimaries709 = "BT.709";
inline constexpr const char* kPrimaries2020 = "BT.2020";
inline constexpr const char* kPrimariesDCIP3 = "DCI-P3";
inline constexpr const char* kPrimariesP3D65 = "P3-D65";
inline constexpr const char* kPrimariesEBU3213 = "EBU-3213";
}  // namespace colorimetry

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
};

struct StreamConfiguration {
    int width = 0;   // pixels; 0: 1920
    int height = 0;  // pixels; 0: 1080
    uint32_t pixelFormat = kPixelBGRA;
    MediaTime minimumFrameInterval;  // 0: 1/60 s
    int queueDepth = 3;
    bool showsCursor = true;
    bool scalesToFit = true;
    std::string colorSpaceName = kColorSpaceSRGB;
    std::string colorMatrix = colorimetry::kMatrix709;
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int channelCount = 2;
    int sampleRate = 48000;
    int captureResolution = 0;
    bool preservesAspectRatio = true;
    bool shouldBeOpaque = false;
    bool capturesShadowsOnly = false;
    bool ignoreShadowsDisplay = false;
    bool ignoreShadowsSingleWindow = false;
    bool ignoreGlobalClipDisplay = false;
    bool ignoreGlobalClipSingleWindow = false;
    int captureDynamicRange = 0;
};

// ---- Samples -----------------------------------------------------------------------------------------------------

struct PlaneInfo {
    size_t offset = 0;  // from the buffer's base
    size_t bytesPerRow = 0;
    size_t width = 0;  // samples (pairs for an interleaved chroma plane)
    size_t height = 0;
};

class PixelBuffer {
public:
    // A picture with the platform's layout for the format: rows padded to rowAlignment bytes; bi-planar YUV formats
    // keep luma and interleaved CbCr; 10-bit samples sit in the upper bits of little-endian 16-bit words.
    static std::shared_ptr<PixelBuffer> make(uint32_t pixelFormat, size_t width, size_t height,
                                             size_t rowAlignment = 64);
    // A buffer of any geometry (tests).
    PixelBuffer(uint32_t pixelFormat, size_t width, size_t height, std::vector<PlaneInfo> planes, size_t dataSize,
                bool planar);

    uint32_t pixelFormat() const { return pixelFormat_; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    bool isPlanar() const { return planar_; }
    size_t dataSize() const { return dataSize_; }
    size_t planeCount() const { return planar_ ? planes_.size() : 0; }
    size_t bytesPerRow() const { return planes_.empty() ? 0 : planes_[0].bytesPerRow; }
    size_t bytesPerRowOfPlane(size_t p) const { return p < planes_.size() ? planes_[p].bytesPerRow : 0; }
    size_t heightOfPlane(size_t p) const { return p < planes_.size() ? planes_[p].height : 0; }
    size_t widthOfPlane(size_t p) const { return p < planes_.size() ? planes_[p].width : 0; }

    // Reading needs the base address locked; unlocked reads give null.
    bool lockBaseAddress();
    void unlockBaseAddress();
    const uint8_t* baseAddress() const;
    const uint8_t* baseAddressOfPlane(size_t p) const;
    uint8_t* mutableData() { return data_.get(); }
    uint8_t* mutablePlane(size_t p) { return p < planes_.size() ? data_.get() + planes_[p].offset : nullptr; }

private:
    uint32_t pixelFormat_;
    size_t width_, height_;
    std::vector<PlaneInfo> planes_;
    size_t dataSize_;
    bool planar_;
    std::unique_ptr<uint8_t[]> data_;
    int locks_ = 0;
};

struct AudioStreamDescription {
    double sampleRate = 48000;
    uint32_t channelsPerFrame = 2;
    uint32_t bytesPerFrame = 4;
    bool nonInterleaved = true;
    bool isFloat = true;
};

// The first attachment of a picture. An entry may be present but unreadable (nullopt value with has* set).
struct FrameInfo {
    bool hasContentRect = false;
    std::optional<Rect> contentRect;
    bool hasContentScale = false;
    std::optional<double> contentScale;
    bool hasScreenRect = false;
    std::optional<Rect> screenRect;
};

struct FormatExtensions {
    std::optional<std::string> yCbCrMatrix;
    std::optional<std::string> transferFunction;
    std::optional<std::string> colorPrimaries;
};

class SampleBuffer {
public:
    bool isValid = true;
    bool dataIsReady = true;
    std::shared_ptr<PixelBuffer> imageBuffer;           // screen samples
    std::optional<AudioStreamDescription> audioFormat;  // audio samples
    std::vector<uint8_t> blockBuffer;                   // audio samples
    FormatExtensions extensions;
    std::vector<FrameInfo> attachments;

    size_t dataLength() const { return blockBuffer.size(); }
    // Pointer at offset with the length available in one piece there; null past the end.
    const uint8_t* dataPointer(size_t offset, size_t* lengthAtOffset) const;
};

// ---- Streams -----------------------------------------------------------------------------------------------------

enum class OutputType { Screen = 0, Audio = 1 };

class Stream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // On the stream's delivery thread; the sample is valid during the call only.
    virtual void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample, OutputType type) = 0;
};

// Receives the stream's life events; it may ignore them all.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void didStopWithError(Stream& stream, const Error& error) {}
};

using Completion = std::function<void(std::optional<Error>)>;

class Stream {
public:
    // No stream without a filter (or when the start-up fault is set).
    static std::shared_ptr<Stream> create(std::shared_ptr<const ContentFilter> filter,
                                          const StreamConfiguration& config, std::shared_ptr<StreamDelegate> delegate);
    // Stops delivery and waits for the delivery thread (unless called on it).
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool addStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type, Error* error);
    bool removeStreamOutput(OutputType type, Error* error);

    void startCapture(Completion completion);
    void stopCapture(Completion completion);
    void updateConfiguration(const StreamConfiguration& config, Completion completion);
    void updateContentFilter(std::shared_ptr<const ContentFilter> filter, Completion completion);

    // Introspection for tests.
    StreamConfiguration configuration() const;
    std::shared_ptr<const ContentFilter> contentFilter() const;
    bool isRunning() const;

    struct Core;

private:
    Stream() = default;
    std::shared_ptr<Core> core_;
};

// ---- Platform services -------------------------------------------------------------------------------------------

uint32_t mainDisplayId();
// Major number of the simulated OS version (15 for "15.0.0").
int osMajorVersion();
int32_t currentProcessId();

struct Screen {
    uint32_t displayId = 0;
    std::string localizedName;
    double width = 0;   // device size (points)
    double height = 0;  // points
    double maximumPotentialExtendedDynamicRange = 1.0;
};
std::vector<Screen> screens();

// The system log: stderr, and the hook when one is set (tests).
void systemLog(const std::string& line);
void setSystemLogHook(std::function<void(const std::string&)> hook);

// ---- Synthetic pictures and sound --------------------------------------------------------------------------------

// Writes the frame's moving pattern, the source id drawn in digits, and a stamp: the first 8 samples of row 0 of
// plane 0 hold the source id then the frame number (little-endian bytes, one byte per sample; a BGRA pixel's blue).
void paintPicture(PixelBuffer& buffer, uint32_t sourceId, uint32_t frameNumber);
// Level of the sound a filter captures: the sum of the levels of the applications it lets through.
float capturedLevel(const ContentFilter& filter, bool excludeCurrentProcess);

// ---- Faults and counters (tests) ---------------------------------------------------------------------------------

struct Faults {
    bool contentError = false;
    int contentDelayMs = 0;     // delay before the content request completes
    int completionDelayMs = 0;  // delay before start, stop and updates complete
    bool startError = false;
    bool stopError = false;
    bool configurationUpdateError = false;
    bool filterUpdateError = false;
    bool streamCreateFails = false;
    unsigned refuseOutputMask = 0;  // bit (1 << type): addStreamOutput refuses that type
    size_t rowAlignment = 64;
    bool shortPixelBuffer = false;  // the last row of the last plane is missing
    size_t extraPlanes = 0;         // planes added to bi-planar pictures
    bool noFrameInfo = false;       // pictures without attachments
    bool zeroContentScale = false;  // content scale reads 0
    int stallAfterFrames = -1;      // pictures stop after this many (audio goes on)
    bool invalidSamples = false;
};
Faults faults();
void setFaults(const Faults& f);
void resetFaults();

struct Counters {
    int contentRequests = 0;
    int streamsAlive = 0;
    int deliveryThreadsAlive = 0;
    int startRequests = 0;
    int stopRequests = 0;
    int configurationUpdates = 0;
    int filterUpdates = 0;
    int completionsRun = 0;
    // Samples an output has received and returned from.
    int picturesDelivered = 0;
    int soundDelivered = 0;
};
Counters counters();

}  // namespace ovra::scksim
