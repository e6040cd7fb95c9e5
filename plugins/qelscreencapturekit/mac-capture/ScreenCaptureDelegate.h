// Stream output of every capture: routes each sample by type, fills the capture's current segment (sound pointed at,
// interleaved when asked; pictures copied into GStreamer's layout) and calls the element back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QelScreenCaptureKit.h"

// Output layout of one frame: GStreamer's layout of the raw format matching the pixel-format code (BGRA, NV12,
// NV16, NV24, I420_10LE, I422_10LE, Y444_10LE; any other code is packed 4 bytes a pixel).
struct QelSCKFrameLayout {
    int planes = 0;
    size_t stride[3] = {0, 0, 0};
    size_t rows[3] = {0, 0, 0};
    size_t offset[3] = {0, 0, 0};
    size_t size = 0;
};
QelSCKFrameLayout GetFrameLayout(uint32_t pixelFormat, size_t width, size_t height);
int GetPixelFormatBitDepth(uint32_t pixelFormat);
size_t GetPlaneBytesPerRow(uint32_t pixelFormat, size_t width, size_t plane);
size_t GetPlaneRowCount(uint32_t pixelFormat, size_t height, size_t plane);

// Colorimetry texts of a picture as GStreamer's enumeration numbers.
int32_t ColorMatrixFromText(const std::optional<std::string>& text);
int32_t TransferFunctionFromText(const std::optional<std::string>& text);
int32_t ColorPrimariesFromText(const std::optional<std::string>& text);

// Frame copies: a new malloc'ed block in the output layout, its size in *size; null (size 0) when the source is
// smaller than its dimensions promise. dest is the element, for diagnostics (may be null). The pixel buffer must be
// locked.
uint8_t* CopyRgbImage(const ovra::scksim::PixelBuffer& pixels, size_t* size, const void* dest);
uint8_t* CopyYuvImage(const ovra::scksim::PixelBuffer& pixels, uint32_t pixelFormat, size_t* size, const void* dest);
uint8_t* Copy8BitYuvImage(const ovra::scksim::PixelBuffer& pixels, uint32_t pixelFormat, size_t* size,
                          const void* dest);
uint8_t* Copy10BitYuvImage(const ovra::scksim::PixelBuffer& pixels, uint32_t pixelFormat, size_t* size,
                           const void* dest);

class ScreenCaptureDelegate : public ovra::scksim::StreamOutput, public ovra::scksim::StreamDelegate {
public:
    static constexpr size_t kInterleaveBufferSize = 192000;

    ~ScreenCaptureDelegate() override;

    void didOutputSampleBuffer(ovra::scksim::Stream& stream, const ovra::scksim::SampleBuffer& sample,
                               ovra::scksim::OutputType type) override;

    void ProcessNewAudio(const ovra::scksim::SampleBuffer& sample);
    ovra::scksim::Rect ProcessNewVideoGetWindowRect(const ovra::scksim::SampleBuffer& sample);
    // stream: the stream that delivered the sample (null: the capture's).
    void ProcessNewVideo(const ovra::scksim::SampleBuffer& sample, ovra::scksim::Stream* stream);

    void InitializeInterleavedAudioBuffer();
    void DestroyInterleavedAudioBuffer();
    void InterleaveCurrentAudioSegment();

    void SetNewDataCallback(QelSCKNewDataCallback callback) { aNewDataCallback = callback; }
    void SetAudioBuffer(cAudioSegment* segment) { aCurrentAudioSegment = segment; }
    void SetVideoBuffer(cVideoSegment* segment) { aCurrentVideoSegment = segment; }
    void SetDestObject(void* dest) { aCbDestObject = dest; }
    void SetIsInterleaved(bool interleaved) { aIsInterleaved.store(interleaved, std::memory_order_relaxed); }

    void FreeVideoBuffer();
    void FreeAudioBuffer();
    void FreeInterleavedAudioBuffer();
    void FreeDelegate();

    cAudioSegment* aCurrentAudioSegment = nullptr;
    cVideoSegment* aCurrentVideoSegment = nullptr;
    QelSCKNewDataCallback aNewDataCallback = nullptr;
    // Set from the element's streaming thread (caps) while the delivery queue reads it.
    std::atomic<bool> aIsInterleaved{false};
    // Grows past its first 192000 bytes for a larger segment rather than being written past.
    std::vector<uint8_t> aInterleavedAudioBuffer;
    bool aHasInterleavedAudioBuffer = false;
    void* aCbDestObject = nullptr;
    screen_capture* sc = nullptr;
};
