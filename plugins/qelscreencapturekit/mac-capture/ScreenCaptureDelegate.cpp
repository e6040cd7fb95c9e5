/*
 * Turns each sample the stream delivers into the segment the element reads. Video samples are
 * copied out of the locked pixel buffer into one malloc'd block laid out by GetFrameLayout: BGRA
 * as one plane, 8-bit YUV kept bi-planar, 10-bit YUV split into three planes. The block is tagged
 * with GStreamer colorimetry codes, and its content size is compared with the stream
 * configuration: a change updates the configuration and drops the frame, otherwise the element's
 * callback runs. Audio samples point the audio segment at the sample's bytes, or at a reusable
 * buffer once interleaved. The delegate owns the current segments and the interleave buffer and
 * frees them in FreeDelegate, which its destructor calls.
 */
#include "ScreenCaptureDelegate.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ModuleDebug.h"
#include "TenBitRows.h"

using namespace ovra::scksim;

// Sends GST_ERROR, GST_WARNING and GST_DEBUG in this file to the module's own category.
#define GST_CAT_DEFAULT qelsck::debugCategory()

namespace {

// Round up to a multiple of 2 or 4: ru2(5) is 6, ru4(5) is 8, and ru4(8) stays 8.
size_t ru2(size_t v) { return (v + 1) & ~size_t(1); }
size_t ru4(size_t v) { return (v + 3) & ~size_t(3); }

// Output frames from this size on are written around the cache (a 10-bit 4:2:0 frame of 1920x1080 is 6 MB).
constexpr size_t kBypassCacheBytes = size_t(4) << 20;

// Only these three codes count as 10-bit; every other code is treated as 8-bit.
bool isTenBit(uint32_t f) { return f == kPixelxf20 || f == kPixelxf22 || f == kPixelxf44; }

// Chroma samples per row and rows of a bi-planar source, by subsampling.
void chromaSize(uint32_t f, size_t w, size_t h, size_t* cw, size_t* ch) {
    // Odd sizes round up so the last pixel still gets a chroma sample. 4:2:0 at 5x3 gives 3
    // samples by 2 rows, 4:2:2 halves only the width, and 4:4:4 or any other code keeps the full
    // size.
    switch (f) {
        case kPixel420f:
        case kPixelxf20:
            *cw = (w + 1) / 2;
            *ch = (h + 1) / 2;
            break;
        case kPixel422f:
        case kPixelxf22:
            *cw = (w + 1) / 2;
            *ch = h;
            break;
        default:
            *cw = w;
            *ch = h;
            break;
    }
}

// Copies rows of rowBytes into a plane of the output, zeroing each row's padding and rows the source lacks.
void copyRows(uint8_t* dst, size_t dstStride, size_t dstRows, const uint8_t* src, size_t srcStride, size_t srcRows,
              size_t rowBytes) {
    // Only as many rows as both sides have are copied. When both strides equal the row length the
    // rows are contiguous and one memcpy suffices; otherwise each row is copied and the rest of
    // its output stride zeroed, so 5 bytes in a stride of 8 leave 3 zero bytes. rowBytes must fit
    // both strides, which the callers' checks ensure.
    const size_t rows = std::min(dstRows, srcRows);
    if (srcStride == dstStride && rowBytes == dstStride) {
        std::memcpy(dst, src, rows * dstStride);
    } else {
        for (size_t r = 0; r < rows; ++r) {
            std::memcpy(dst + r * dstStride, src + r * srcStride, rowBytes);
            std::memset(dst + r * dstStride + rowBytes, 0, dstStride - rowBytes);
        }
    }
    // Output rows the source lacks, such as the extra even row of a 3-row 4:2:0 luma plane, are
    // zeroed whole.
    if (dstRows > rows) std::memset(dst + rows * dstStride, 0, (dstRows - rows) * dstStride);
}

// Always writes to the system log. The detailed GStreamer error, which reports planes 0 and 1
// only, is emitted only when dest is set.
void logCopyFailure(const char* bits, const PixelBuffer& pb, size_t outSize, const QelSCKFrameLayout& l,
                    const void* dest) {
    systemLog(std::string("QelScreenCaptureKit - Failed to copy ") + bits + " YUV buffer. Invalid dimensions.");
    if (dest)
        GST_ERROR(
            "Received a %s YUV buffer smaller than the expected size. Dimensions are %zux%zu. Input buffer size: "
            "%zu. Output buffer size: %zu. Stride x Height: Input Plane 0: %zux%zu. Input Plane 1: %zux%zu. "
            "Output Plane 0: %zux%zu. Output Plane 1: %zux%zu",
            bits, pb.width(), pb.height(), pb.dataSize(), outSize, pb.bytesPerRowOfPlane(0), pb.heightOfPlane(0),
            pb.bytesPerRowOfPlane(1), pb.heightOfPlane(1), l.stride[0], l.rows[0], l.stride[1], l.rows[1]);
}

// The source holds what the output needs: each plane's rows of meaningful bytes, within the buffer.
bool sourceHolds(const PixelBuffer& pb, size_t plane, size_t rowBytes, size_t rows) {
    // The plane needs a stride of at least rowBytes and enough rows, and the last row's used bytes
    // must end inside the buffer. A plane at offset 0 with stride 400 and 3 rows of 320 bytes
    // needs 0 + 2*400 + 320 = 1120 bytes, so a cut-short final row still passes.
    if (pb.bytesPerRowOfPlane(plane) < rowBytes || pb.heightOfPlane(plane) < rows) return false;
    const uint8_t* base = pb.baseAddress();
    const uint8_t* p = pb.baseAddressOfPlane(plane);
    if (!base || !p) return false;
    size_t offset = size_t(p - base);
    // The rows == 0 check keeps rows - 1 from wrapping around.
    return rows == 0 || offset + (rows - 1) * pb.bytesPerRowOfPlane(plane) + rowBytes <= pb.dataSize();
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------------------------------------

QelSCKFrameLayout GetFrameLayout(uint32_t f, size_t w, size_t h) {
    // Every stride is a multiple of 4 bytes; the plane offsets are running sums of stride times
    // rows, and size is their total. For 420f at 5x3, luma has stride 8 and 4 rows, chroma has
    // stride ru4(6) = 8 and 2 rows, giving offsets 0 and 32 and size 48. The test suite compares
    // this size with GStreamer's for every format.
    QelSCKFrameLayout l;
    switch (f) {
        case kPixel420f:
            l.planes = 2;
            l.stride[0] = ru4(w);
            l.rows[0] = ru2(h);
            l.stride[1] = ru4(ru2(w));
            l.rows[1] = (h + 1) / 2;
            break;
        case kPixel422f:
            l.planes = 2;
            l.stride[0] = ru4(w);
            l.rows[0] = h;
            l.stride[1] = ru4(ru2(w));
            l.rows[1] = h;
            break;
        case kPixel444f:
            l.planes = 2;
            l.stride[0] = ru4(w);
            l.rows[0] = h;
            l.stride[1] = ru4(2 * w);
            l.rows[1] = h;
            break;
        // The 10-bit formats use two bytes per sample and separate chroma planes. Their 4:2:2
        // chroma rows are rounded to even, unlike 8-bit 4:2:2.
        case kPixelxf20:
            l.planes = 3;
            l.stride[0] = ru4(2 * w);
            l.rows[0] = ru2(h);
            l.stride[1] = l.stride[2] = ru4(ru2(w));
            l.rows[1] = l.rows[2] = (h + 1) / 2;
            break;
        case kPixelxf22:
            l.planes = 3;
            l.stride[0] = ru4(2 * w);
            l.rows[0] = ru2(h);
            l.stride[1] = l.stride[2] = ru4(ru2(w));
            l.rows[1] = l.rows[2] = ru2(h);
            break;
        case kPixelxf44:
            l.planes = 3;
            l.stride[0] = l.stride[1] = l.stride[2] = ru4(2 * w);
            l.rows[0] = l.rows[1] = l.rows[2] = h;
            break;
        // BGRA and any unrecognised code get one plane of four bytes per pixel, already a multiple
        // of 4.
        default:
            l.planes = 1;
            l.stride[0] = 4 * w;
            l.rows[0] = h;
            break;
    }
    for (int p = 0; p < l.planes; ++p) {
        l.offset[p] = l.size;
        l.size += l.stride[p] * l.rows[p];
    }
    return l;
}

int GetPixelFormatBitDepth(uint32_t f) { return isTenBit(f) ? 10 : 8; }

size_t GetPlaneBytesPerRow(uint32_t f, size_t w, size_t plane) {
    // Strides do not depend on height, so a height of 2 serves. A plane index of 3 or more gives
    // 0.
    auto l = GetFrameLayout(f, w, 2);
    return plane < 3 ? l.stride[plane] : 0;
}

size_t GetPlaneRowCount(uint32_t f, size_t h, size_t plane) {
    // Row counts do not depend on width, so a width of 2 serves.
    auto l = GetFrameLayout(f, 2, h);
    return plane < 3 ? l.rows[plane] : 0;
}

// ---- Colorimetry -------------------------------------------------------------------------------------------------

int32_t ColorMatrixFromText(const std::optional<std::string>& t) {
    namespace c = colorimetry;
    // Each of these mappings gives the BT.709 value when the sample carries no tag, and UNKNOWN
    // for a tag it does not list.
    if (!t) return GST_VIDEO_COLOR_MATRIX_BT709;
    if (*t == c::kMatrix240M) return GST_VIDEO_COLOR_MATRIX_SMPTE240M;
    if (*t == c::kMatrix601) return GST_VIDEO_COLOR_MATRIX_BT601;
    if (*t == c::kMatrix709) return GST_VIDEO_COLOR_MATRIX_BT709;
    if (*t == c::kMatrix2020) return GST_VIDEO_COLOR_MATRIX_BT2020;
    return GST_VIDEO_COLOR_MATRIX_UNKNOWN;
}

int32_t TransferFunctionFromText(const std::optional<std::string>& t) {
    namespace c = colorimetry;
    if (!t) return GST_VIDEO_TRANSFER_BT709;
    if (*t == c::kTransfer240M) return GST_VIDEO_TRANSFER_SMPTE240M;
    if (*t == c::kTransfer709) return GST_VIDEO_TRANSFER_SRGB;  // what the platform's BT.709 pictures really carry
    if (*t == c::kTransfer2020) return GST_VIDEO_TRANSFER_BT2020_10;
    if (*t == c::kTransferPQ) return GST_VIDEO_TRANSFER_SMPTE2084;
    if (*t == c::kTransferHLG) return GST_VIDEO_TRANSFER_ARIB_STD_B67;
    if (*t == c::kTransferSRGB) return GST_VIDEO_TRANSFER_SRGB;
    return GST_VIDEO_TRANSFER_UNKNOWN;
}

int32_t ColorPrimariesFromText(const std::optional<std::string>& t) {
    namespace c = colorimetry;
    if (!t) return GST_VIDEO_COLOR_PRIMARIES_BT709;
    if (*t == c::kPrimaries709) return GST_VIDEO_COLOR_PRIMARIES_BT709;
    if (*t == c::kPrimaries2020) return GST_VIDEO_COLOR_PRIMARIES_BT2020;
    if (*t == c::kPrimariesDCIP3) return GST_VIDEO_COLOR_PRIMARIES_SMPTERP431;
    if (*t == c::kPrimariesP3D65) return GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432;
    if (*t == c::kPrimariesEBU3213) return GST_VIDEO_COLOR_PRIMARIES_EBU3213;
    return GST_VIDEO_COLOR_PRIMARIES_UNKNOWN;
}

// ---- Frame copies ------------------------------------------------------------------------------------------------

uint8_t* CopyRgbImage(const PixelBuffer& pb, size_t* size, const void* dest) {
    // Output rows are exactly 4*width bytes, so any source row padding is dropped. The source must
    // hold height rows of its full stride as well as every pixel.
    const size_t w = pb.width(), h = pb.height(), bpr = pb.bytesPerRow();
    const auto l = GetFrameLayout(kPixelBGRA, w, h);
    *size = 0;
    if (pb.dataSize() < h * bpr || !sourceHolds(pb, 0, w * 4, h)) {
        systemLog("QelScreenCaptureKit - Failed to copy RGB buffer. Invalid dimensions.");
        if (dest)
            GST_ERROR(
                "Received a RGB buffer smaller than the expected size. Dimensions are %zux%zu. Buffer size: %zu. "
                "Expected size: %zu.",
                w, h, pb.dataSize(), h * bpr);
        return nullptr;
    }
    // malloc(0) may return null, so a zero size asks for one byte instead.
    auto* out = static_cast<uint8_t*>(std::malloc(l.size ? l.size : 1));
    if (!out) return nullptr;
    copyRows(out, l.stride[0], l.rows[0], pb.baseAddress(), bpr, h, w * 4);
    *size = l.size;
    return out;
}

uint8_t* CopyYuvImage(const PixelBuffer& pb, uint32_t f, size_t* size, const void* dest) {
    *size = 0;
    // Only bi-planar sources are accepted; the format code, not the buffer, decides between the
    // 8-bit and 10-bit copy.
    if (pb.planeCount() != 2) {
        if (dest)
            GST_ERROR("Invalid image format. Only 2 planes are supported but the image has %zu.", pb.planeCount());
        return nullptr;
    }
    return GetPixelFormatBitDepth(f) == 10 ? Copy10BitYuvImage(pb, f, size, dest) : Copy8BitYuvImage(pb, f, size, dest);
}

// Source plane 1 holds Cb and Cr interleaved, so each chroma row carries 2*cw bytes, and the
// output keeps them interleaved in its second plane.
uint8_t* Copy8BitYuvImage(const PixelBuffer& pb, uint32_t f, size_t* size, const void* dest) {
    const size_t w = pb.width(), h = pb.height();
    size_t cw, ch;
    chromaSize(f, w, h, &cw, &ch);
    const auto l = GetFrameLayout(f, w, h);
    *size = 0;
    // The planes check rejects any code whose layout is not bi-planar, such as a 10-bit code or
    // BGRA.
    if (l.planes != 2 || !sourceHolds(pb, 0, w, h) || !sourceHolds(pb, 1, 2 * cw, ch)) {
        logCopyFailure("8bits", pb, l.size, l, dest);
        return nullptr;
    }
    auto* out = static_cast<uint8_t*>(std::malloc(l.size));
    if (!out) return nullptr;
    copyRows(out + l.offset[0], l.stride[0], l.rows[0], pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), h, w);
    copyRows(out + l.offset[1], l.stride[1], l.rows[1], pb.baseAddressOfPlane(1), pb.bytesPerRowOfPlane(1), ch, 2 * cw);
    *size = l.size;
    return out;
}

// Each source chroma row interleaves two-byte Cb and Cr samples (4*cw bytes), while the output has
// three planes with 2*cw bytes per chroma row.
uint8_t* Copy10BitYuvImage(const PixelBuffer& pb, uint32_t f, size_t* size, const void* dest) {
    const size_t w = pb.width(), h = pb.height();
    size_t cw, ch;
    chromaSize(f, w, h, &cw, &ch);
    const auto l = GetFrameLayout(f, w, h);
    *size = 0;
    if (l.planes != 3 || !sourceHolds(pb, 0, 2 * w, h) || !sourceHolds(pb, 1, 4 * cw, ch)) {
        logCopyFailure("10bits", pb, l.size, l, dest);
        return nullptr;
    }
    auto* out = static_cast<uint8_t*>(std::malloc(l.size));
    if (!out) return nullptr;
    // Row padding and rows the source lacks are zero.
    for (int p = 0; p < 3; ++p) {
        // For 4:2:0 at 5x3: luma rows carry 10 bytes in a stride of 12 and chroma rows 6 bytes in
        // a stride of 8, and the fourth luma row is zeroed whole.
        const size_t rowBytes = p == 0 ? 2 * w : 2 * cw, rows = p == 0 ? h : ch;
        for (size_t r = 0; r < std::min(rows, l.rows[p]); ++r)
            std::memset(out + l.offset[p] + r * l.stride[p] + rowBytes, 0, l.stride[p] - rowBytes);
        if (l.rows[p] > rows) std::memset(out + l.offset[p] + rows * l.stride[p], 0, (l.rows[p] - rows) * l.stride[p]);
    }
    // A frame this large leaves the cache before its reader comes to it, so it is written around the cache.
    const bool bypassCache = l.size >= kBypassCacheBytes;
    // The row routines are chosen for this CPU once per frame and used for every row.
    const auto isa = qelsck::tenbit::bestIsa();
    const uint8_t* y = pb.baseAddressOfPlane(0);
    // Rows are written after the padding has been zeroed, so each row's used bytes come from the
    // source and the rest stays zero.
    for (size_t r = 0; r < h && r < l.rows[0]; ++r) {
        qelsck::tenbit::shiftRow(isa, reinterpret_cast<uint16_t*>(out + l.offset[0] + r * l.stride[0]),
                                 reinterpret_cast<const uint16_t*>(y + r * pb.bytesPerRowOfPlane(0)), w, bypassCache);
    }
    const uint8_t* c = pb.baseAddressOfPlane(1);
    for (size_t r = 0; r < ch && r < l.rows[1]; ++r) {
        // One source chroma row feeds the same row of both output chroma planes.
        qelsck::tenbit::splitShiftRow(isa, reinterpret_cast<uint16_t*>(out + l.offset[1] + r * l.stride[1]),
                                      reinterpret_cast<uint16_t*>(out + l.offset[2] + r * l.stride[2]),
                                      reinterpret_cast<const uint16_t*>(c + r * pb.bytesPerRowOfPlane(1)), cw,
                                      bypassCache);
    }
    // Runs only when rows were written with bypassCache, once every row is done.
    if (bypassCache) qelsck::tenbit::finishRows();
    *size = l.size;
    return out;
}

// ---- Delegate ----------------------------------------------------------------------------------------------------

ScreenCaptureDelegate::~ScreenCaptureDelegate() { FreeDelegate(); }

void ScreenCaptureDelegate::didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample, OutputType type) {
    // Every output type other than Screen is handled as audio.
    if (type == OutputType::Screen)
        ProcessNewVideo(sample, &stream);
    else
        ProcessNewAudio(sample);
}

void ScreenCaptureDelegate::ProcessNewAudio(const SampleBuffer& sample) {
    // Samples with no format, zero channels or zero bytes per frame are ignored, as are samples
    // arriving with no segment to fill; the zero checks also guard the divisions below.
    if (!sample.audioFormat || sample.audioFormat->channelsPerFrame == 0) return;
    if (sample.audioFormat->bytesPerFrame == 0 || !aCurrentAudioSegment) return;
    cAudioSegment* seg = aCurrentAudioSegment;
    size_t size = sample.dataLength();
    const uint8_t* data = sample.dataPointer(0, &size);
    if (!data) return;
    // The segment borrows the sample's bytes instead of copying them; the callback below runs
    // before this returns, and the test harness copies the segment there.
    seg->data = const_cast<uint8_t*>(data);
    seg->size = size;
    // Frames per channel: 8192 bytes at 4 bytes per frame and 2 channels give 1024.
    seg->frames = uint32_t(size / sample.audioFormat->bytesPerFrame / sample.audioFormat->channelsPerFrame);
    seg->channels = sample.audioFormat->channelsPerFrame;
    seg->rate = uint32_t(sample.audioFormat->sampleRate);
    // Interleaving needs the buffer, the flag and more than one channel; a mono sample is already
    // in order.
    if (aHasInterleavedAudioBuffer && aIsInterleaved.load(std::memory_order_relaxed) && seg->channels > 1)
        InterleaveCurrentAudioSegment();
    if (aNewDataCallback && aCbDestObject) aNewDataCallback(aCbDestObject);
}

void ScreenCaptureDelegate::InterleaveCurrentAudioSegment() {
    cAudioSegment* seg = aCurrentAudioSegment;
    if (!seg || !seg->data || seg->channels == 0) return;
    const size_t channels = seg->channels;
    // The source is read as planar 4-byte samples, with channel c starting at c*p. With 2 channels
    // and 8192 bytes, p is 4096 and there are 1024 samples, written as L0 R0 L1 R1 and so on.
    const size_t p = seg->size / channels;  // bytes of one channel
    const size_t samples = p / 4;
    // The buffer grows to the largest segment seen and never shrinks here.
    if (aInterleavedAudioBuffer.size() < seg->size) aInterleavedAudioBuffer.resize(seg->size);
    auto* out = reinterpret_cast<float*>(aInterleavedAudioBuffer.data());
    for (size_t i = 0; i < samples; ++i)
        for (size_t c = 0; c < channels; ++c) std::memcpy(&out[i * channels + c], seg->data + c * p + i * 4, 4);
    // The segment now points into the delegate's buffer, which the next interleave overwrites; its
    // size is unchanged.
    seg->data = aInterleavedAudioBuffer.data();
}

// Gives the content size in pixels: the attached rect times the capture's point-to-pixel scale,
// divided by the frame's content scale. A 301-point-wide window at pointPixelScale 2 and content
// scale 1 gives 602. An empty rect makes the caller fall back to the pixel buffer's size.
Rect ScreenCaptureDelegate::ProcessNewVideoGetWindowRect(const SampleBuffer& sample) {
    if (sample.attachments.empty()) return Rect{};
    const FrameInfo& info = sample.attachments.front();
    // Both flags must be set. When a flag is set but its value is missing, the error is logged and
    // the rect counts as zero or the scale as 1.
    if (!info.hasContentRect || !info.hasContentScale) return Rect{};
    Rect r = info.contentRect.value_or(Rect{});
    // A scale that cannot be read, or that would divide by zero, counts as 1.
    float c = info.contentScale ? float(*info.contentScale) : 1.0f;
    if (!info.contentRect || !info.contentScale) {
        if (aCbDestObject)
            GST_ERROR("Unable to retrieve frame details");
        else
            systemLog("Unable to retrieve frame details");
    }
    // !(c > 0) also catches NaN.
    if (!(c > 0)) c = 1.0f;
    // From major version 14 on, a non-empty screen rect that differs from the stored one replaces
    // it, and a filter built from fresh shareable content refreshes pointPixelScale before it is
    // used below. A failed content list or filter leaves the old scale.
    if (sc && osMajorVersion() >= 14 && info.hasScreenRect && info.screenRect && !info.screenRect->isEmpty() &&
        !(*info.screenRect == sc->contentRect)) {
        sc->contentRect = *info.screenRect;
        auto content = GenerateShareableContentList();
        if (content) {
            auto filter = GenerateContentFilter(sc, content);
            if (filter) sc->pointPixelScale = filter->pointPixelScale();
        }
    }
    const double scale = sc ? sc->pointPixelScale : 1.0;
    r.width = r.width * scale / c;
    r.height = r.height * scale / c;
    return r;
}

void ScreenCaptureDelegate::ProcessNewVideo(const SampleBuffer& sample, Stream* stream) {
    if (!aCurrentVideoSegment) return;
    if (!sample.isValid || !sample.dataIsReady) {
        if (aCbDestObject)
            GST_WARNING("Received an invalid video sample buffer");
        else
            systemLog("Received an invalid video sample buffer");
        return;
    }
    if (!sample.imageBuffer) return;
    PixelBuffer& pb = *sample.imageBuffer;
    // Zero-sized buffers are dropped before locking, so the copy routines never see a width or
    // height of 0.
    if (pb.width() == 0 || pb.height() == 0) {
        GST_DEBUG("Received an invalid video sample buffer (dimensions are %zux%zu)", pb.width(), pb.height());
        return;
    }
    const uint32_t code = pb.pixelFormat();
    size_t size = 0;
    // The base address is locked only around the copy and unlocked whether or not the copy
    // succeeded.
    pb.lockBaseAddress();
    uint8_t* block = pb.isPlanar() ? CopyYuvImage(pb, code, &size, aCbDestObject)
                                   : CopyRgbImage(pb, &size, aCbDestObject);
    pb.unlockBaseAddress();
    if (!block) return;

    cVideoSegment* seg = aCurrentVideoSegment;
    // The previous frame's block is freed only once a new block exists; when a copy fails, the
    // segment keeps the old frame.
    std::free(seg->data);
    seg->data = block;
    seg->width = pb.width();
    seg->height = pb.height();
    seg->size = size;
    seg->pixelFormat = code;
    seg->matrix = ColorMatrixFromText(sample.extensions.yCbCrMatrix);
    seg->transfer = TransferFunctionFromText(sample.extensions.transferFunction);
    seg->primaries = ColorPrimariesFromText(sample.extensions.colorPrimaries);

    Rect r = ProcessNewVideoGetWindowRect(sample);
    if (r.width == 0 || r.height == 0) {
        r.width = double(pb.width());
        r.height = double(pb.height());
    }
    // Rounds up to even, like the configuration: 1001 becomes 1002, and 601.5 truncates to 601 and
    // becomes 602.
    const int64_t w = (int64_t(r.width) + 1) & ~int64_t(1);
    const int64_t h = (int64_t(r.height) + 1) & ~int64_t(1);
    auto config = sc ? sc->configuration : nullptr;
    // A matching size means the frame is delivered, which needs both the callback and its context.
    if (config && w == config->width && h == config->height) {
        if (aNewDataCallback && aCbDestObject) aNewDataCallback(aCbDestObject);
        return;
    }
    // Without a capture or a configuration, no frame is ever delivered.
    if (!config) return;
    // The content changed size: follow it and drop this frame (it stays in the segment until the next one).
    config->width = int(w);
    config->height = int(h);
    // The stream that sent the sample is preferred over the capture's own stream.
    Stream* target = stream ? stream : sc->stream.get();
    if (!target) return;
    StreamConfiguration updated = *config;
    auto outcome = qelsck::awaitCompletion([&](Completion done) { target->updateConfiguration(updated, done); });
    // Only an outcome that holds a truthy value is reported as an error; an empty outcome is not
    // reported.
    if (outcome && *outcome) {
        systemLog("QelScreenCaptureKit - Error during video settings update (resize)");
        if (aCbDestObject) GST_ERROR("Error during video settings update (resize)");
    }
}

void ScreenCaptureDelegate::InitializeInterleavedAudioBuffer() {
    // Preallocates kInterleaveBufferSize zeroed bytes; interleaving grows the buffer if a segment
    // is larger.
    aInterleavedAudioBuffer.assign(kInterleaveBufferSize, 0);
    aHasInterleavedAudioBuffer = true;
}

void ScreenCaptureDelegate::DestroyInterleavedAudioBuffer() { FreeInterleavedAudioBuffer(); }

void ScreenCaptureDelegate::FreeInterleavedAudioBuffer() {
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint8_t>().swap(aInterleavedAudioBuffer);
    aHasInterleavedAudioBuffer = false;
}

void ScreenCaptureDelegate::FreeAudioBuffer() {
    // Only the segment struct is freed, because its data points at sample bytes or into the
    // interleave buffer.
    std::free(aCurrentAudioSegment);
    aCurrentAudioSegment = nullptr;
}

void ScreenCaptureDelegate::FreeVideoBuffer() {
    // The video segment owns its data block from the copy routines, so the block is freed first,
    // then the struct.
    if (aCurrentVideoSegment) std::free(aCurrentVideoSegment->data);
    std::free(aCurrentVideoSegment);
    aCurrentVideoSegment = nullptr;
}

// Each free nulls its pointer, so a later call, such as the destructor's after an explicit one,
// frees nothing twice. With the segments gone, later samples return early.
void ScreenCaptureDelegate::FreeDelegate() {
    FreeAudioBuffer();
    FreeVideoBuffer();
    FreeInterleavedAudioBuffer();
    aCbDestObject = nullptr;
}
