// Frame copies against GStreamer's own layout, sound interleaving, colorimetry and the resize rule.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ScreenCaptureDelegate.h"
#include "TenBitRows.h"
#include "platform/sim/SimPlatform.h"

using namespace ovra::scksim;

namespace {

// Pairs each capture pixel-format code with the GStreamer format name whose layout the copy must
// reproduce.
struct Format {
    uint32_t code;
    const char* gst;
};
const Format kFormats[] = {{kPixelBGRA, "BGRA"},     {kPixel420f, "NV12"},      {kPixel422f, "NV16"},
                           {kPixel444f, "NV24"},     {kPixelxf20, "I420_10LE"}, {kPixelxf22, "I422_10LE"},
                           {kPixelxf44, "Y444_10LE"}};
// Odd widths and heights such as 1001x601 and 7x5 make subsampled chroma planes round up. The 1x1
// to 7x5 sizes are shorter than any vector width.
const size_t kSizes[][2] = {{1920, 1080}, {1001, 601}, {1002, 602}, {1, 1}, {3, 3}, {5, 2}, {7, 5}};

// Locks the buffer only around the copy. Planar buffers go through the YUV copy with the buffer's
// own format, and the rest go through the RGB copy. The caller frees the returned allocation.
uint8_t* copyFrame(PixelBuffer& pb, size_t* size) {
    pb.lockBaseAddress();
    uint8_t* out = pb.isPlanar() ? CopyYuvImage(pb, pb.pixelFormat(), size, nullptr) : CopyRgbImage(pb, size, nullptr);
    pb.unlockBaseAddress();
    return out;
}

// Reads one native-endian 16-bit sample at any byte offset, without assuming the address is
// aligned.
uint16_t word(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Fills every sample of the source with a value that depends on plane, row and column, so misplaced bytes show.
void fillDistinct(PixelBuffer& pb) {
    // Non-planar buffers report no planes, so plane 0 is always filled. Padding bytes get the
    // pattern too. For example, plane 1, row 2, byte 3 gets 101 + 14 + 39 = 154.
    for (size_t p = 0; p < std::max<size_t>(1, pb.planeCount()); ++p)
        for (size_t r = 0; r < pb.heightOfPlane(p); ++r)
            for (size_t b = 0; b < pb.bytesPerRowOfPlane(p); ++b)
                pb.mutablePlane(p)[r * pb.bytesPerRowOfPlane(p) + b] = uint8_t(p * 101 + r * 7 + b * 13);
}

}  // namespace

// For each format, size and row alignment, the computed layout must equal gst_video_info's plane
// count, strides, offsets and total size. The copy must then put every visible sample where
// GStreamer expects it. Alignment 1 gives unpadded source rows, and 64 gives padded ones.
TEST(FrameCopy, EveryFormatAndSizeMatchesGStreamerLayoutSampleForSample) {
    for (const auto& f : kFormats) {
        for (const auto& s : kSizes) {
            for (size_t alignment : {size_t(64), size_t(1)}) {
                SCOPED_TRACE(std::string(f.gst) + " " + std::to_string(s[0]) + "x" + std::to_string(s[1]) + " align " +
                             std::to_string(alignment));
                const size_t w = s[0], h = s[1];
                GstVideoInfo info;
                ASSERT_TRUE(gst_video_info_set_format(&info, gst_video_format_from_string(f.gst), guint(w), guint(h)));
                auto layout = GetFrameLayout(f.code, w, h);
                ASSERT_EQ(layout.planes, int(GST_VIDEO_INFO_N_PLANES(&info)));
                ASSERT_EQ(layout.size, info.size);
                for (int p = 0; p < layout.planes; ++p) {
                    EXPECT_EQ(layout.stride[p], size_t(info.stride[p])) << "plane " << p;
                    EXPECT_EQ(layout.offset[p], info.offset[p]) << "plane " << p;
                }

                auto pb = PixelBuffer::make(f.code, w, h, alignment);
                fillDistinct(*pb);
                size_t size = 0;
                uint8_t* out = copyFrame(*pb, &size);
                ASSERT_NE(out, nullptr);
                ASSERT_EQ(size, info.size);

                // Only visible bytes are compared: padding in the source rows and in the
                // destination strides is ignored.
                const uint8_t* src0 = pb->mutablePlane(0);
                const size_t sbpr0 = pb->bytesPerRowOfPlane(0);
                bool same = true;
                // BGRA compares 4 bytes per pixel, row by row.
                if (f.code == kPixelBGRA || !pb->isPlanar()) {
                    for (size_t r = 0; r < h && same; ++r)
                        same = !std::memcmp(out + r * info.stride[0], src0 + r * sbpr0, w * 4);
                } else if (GetPixelFormatBitDepth(f.code) == 8) {
                    const size_t cw = pb->widthOfPlane(1), ch = pb->heightOfPlane(1);
                    for (size_t r = 0; r < h && same; ++r)
                        same = !std::memcmp(out + info.offset[0] + r * info.stride[0], src0 + r * sbpr0, w);
                    for (size_t r = 0; r < ch && same; ++r)
                        same = !std::memcmp(out + info.offset[1] + r * info.stride[1],
                                            pb->mutablePlane(1) + r * pb->bytesPerRowOfPlane(1), 2 * cw);
                } else {
                    // For 10-bit formats, the source holds each sample in the top 10 bits of a
                    // 16-bit word. The output keeps it in the low bits, hence the shift by 6.
                    const size_t cw = pb->widthOfPlane(1), ch = pb->heightOfPlane(1);
                    // GStreamer's own chroma geometry: the source's must fit it exactly.
                    EXPECT_EQ(cw, size_t(GST_VIDEO_INFO_COMP_WIDTH(&info, 1)));
                    EXPECT_EQ(ch, size_t(GST_VIDEO_INFO_COMP_HEIGHT(&info, 1)));
                    for (size_t r = 0; r < h && same; ++r)
                        for (size_t k = 0; k < w && same; ++k)
                            same = word(out + info.offset[0] + r * info.stride[0] + 2 * k) ==
                                   (word(src0 + r * sbpr0 + 2 * k) >> 6);
                    // Source chroma is interleaved Cb/Cr words at 4*k and 4*k+2. They must land at
                    // position k of output planes 1 and 2 respectively.
                    for (size_t r = 0; r < ch && same; ++r)
                        for (size_t k = 0; k < cw && same; ++k) {
                            const uint8_t* sr = pb->mutablePlane(1) + r * pb->bytesPerRowOfPlane(1);
                            same = word(out + info.offset[1] + r * info.stride[1] + 2 * k) == (word(sr + 4 * k) >> 6) &&
                                   word(out + info.offset[2] + r * info.stride[2] + 2 * k) ==
                                       (word(sr + 4 * k + 2) >> 6);
                        }
                }
                EXPECT_TRUE(same);
                std::free(out);
            }
        }
    }
}

// At 2x2 in 4:2:0 there is a single chroma pair, so each written word has one known destination.
TEST(FrameCopy, TenBitSamplesMoveToTheLowBitsAndChromaSplits) {
    auto pb = PixelBuffer::make(kPixelxf20, 2, 2, 64);
    auto put = [&](size_t plane, size_t row, size_t k, uint16_t v) {
        std::memcpy(pb->mutablePlane(plane) + row * pb->bytesPerRowOfPlane(plane) + 2 * k, &v, 2);
    };
    put(0, 0, 0, 0xFFC0);
    put(0, 1, 1, 0x0040);
    put(1, 0, 0, 0x8000);  // Cb
    put(1, 0, 1, 0x4000);  // Cr
    size_t size = 0;
    uint8_t* out = copyFrame(*pb, &size);
    ASSERT_TRUE(out);
    auto l = GetFrameLayout(kPixelxf20, 2, 2);
    // 0xFFC0 >> 6 gives 0x03FF, the largest 10-bit value.
    EXPECT_EQ(word(out), 0x03FF);
    // Row 1, column 1 lies one output stride plus 2 bytes from the start. 0x0040 >> 6 gives 1, the
    // smallest nonzero sample.
    EXPECT_EQ(word(out + l.stride[0] + 2), 0x0001);
    // The Cb word lands in plane 1 as 0x8000 >> 6 = 0x0200, and the Cr word lands in plane 2 as
    // 0x4000 >> 6 = 0x0100.
    EXPECT_EQ(word(out + l.offset[1]), 0x0200);
    EXPECT_EQ(word(out + l.offset[2]), 0x0100);
    std::free(out);
}

TEST(FrameCopy, ShortOrMisshapenBuffersAreRefused) {
    // Each case: the buffer promises more than it holds, or has the wrong plane count.
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.gst);
        auto good = PixelBuffer::make(f.code, 33, 17, 64);
        // Copies the well-formed buffer's plane geometry as offsets into its data, so each broken
        // variant differs from it in one field only.
        std::vector<PlaneInfo> planes;
        for (size_t p = 0; p < std::max<size_t>(1, good->planeCount()); ++p)
            planes.push_back({size_t(good->mutablePlane(p) - good->mutableData()), good->bytesPerRowOfPlane(p),
                              good->widthOfPlane(p), good->heightOfPlane(p)});
        // The last plane loses a row, and the data size shrinks by that row's bytes. The nominal
        // height of 17 still needs the missing row.
        auto shortRows = planes;
        shortRows.back().height -= 1;
        PixelBuffer missingRow(f.code, 33, 17, shortRows, good->dataSize() - shortRows.back().bytesPerRow,
                               good->isPlanar());
        // Starting at 1 shows that a refused copy resets the size to 0.
        size_t size = 1;
        EXPECT_EQ(copyFrame(missingRow, &size), nullptr);
        EXPECT_EQ(size, 0u);
        auto narrow = planes;
        // 16 bytes per row is less than 33 pixels need in any of these formats: 33 for 8-bit luma,
        // 66 for 10-bit luma, 132 for BGRA.
        narrow[0].bytesPerRow = 16;
        PixelBuffer narrowRows(f.code, 33, 17, narrow, good->dataSize(), good->isPlanar());
        EXPECT_EQ(copyFrame(narrowRows, &size), nullptr);
        // A third plane is wrong only for planar sources, which here always come with two planes.
        if (good->isPlanar()) {
            auto three = planes;
            three.push_back({good->dataSize(), 0, 0, 0});
            PixelBuffer threePlanes(f.code, 33, 17, three, good->dataSize(), true);
            EXPECT_EQ(copyFrame(threePlanes, &size), nullptr);
        }
    }
}

// An absent text falls back to a default rather than to 0: matrix 3, transfer 5, primaries 1. An
// unrecognised text gives 0. sRGB and 709 transfer texts both map to 7.
TEST(FrameCopy, ColorimetryTextsBecomeGStreamerNumbers) {
    namespace c = colorimetry;
    using T = std::optional<std::string>;
    struct Row {
        int32_t (*map)(const T&);
        T text;
        int32_t expected;
    } rows[] = {
        {ColorMatrixFromText, std::nullopt, 3},
        {ColorMatrixFromText, c::kMatrix240M, 5},
        {ColorMatrixFromText, c::kMatrix601, 4},
        {ColorMatrixFromText, c::kMatrix709, 3},
        {ColorMatrixFromText, c::kMatrix2020, 6},
        {ColorMatrixFromText, "other", 0},
        {TransferFunctionFromText, std::nullopt, 5},
        {TransferFunctionFromText, c::kTransfer240M, 6},
        {TransferFunctionFromText, c::kTransfer709, 7},
        {TransferFunctionFromText, c::kTransfer2020, 13},
        {TransferFunctionFromText, c::kTransferPQ, 14},
        {TransferFunctionFromText, c::kTransferHLG, 15},
        {TransferFunctionFromText, c::kTransferSRGB, 7},
        {TransferFunctionFromText, "other", 0},
        {ColorPrimariesFromText, std::nullopt, 1},
        {ColorPrimariesFromText, c::kPrimaries709, 1},
        {ColorPrimariesFromText, c::kPrimaries2020, 7},
        {ColorPrimariesFromText, c::kPrimariesDCIP3, 10},
        {ColorPrimariesFromText, c::kPrimariesP3D65, 11},
        {ColorPrimariesFromText, c::kPrimariesEBU3213, 12},
        {ColorPrimariesFromText, "other", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(r.map(r.text), r.expected) << r.text.value_or("(absent)");
}

namespace {

// Counts callbacks and snapshots the segment at each one. The size field is in bytes, so size / 4
// gives the float count.
struct Sink {
    int calls = 0;
    std::vector<float> samples;
    uint32_t frames = 0, channels = 0;
    cAudioSegment* segment = nullptr;
    static void onData(void* self) {
        auto* s = static_cast<Sink*>(self);
        ++s->calls;
        auto* f = reinterpret_cast<const float*>(s->segment->data);
        s->samples.assign(f, f + s->segment->size / 4);
        s->frames = s->segment->frames;
        s->channels = s->segment->channels;
    }
};

// Builds planar float sound: channel c occupies a block of frames samples, each valued c*100000 +
// i. A misplaced sample therefore shows both its channel and its frame. Each frame is given as 4
// bytes.
SampleBuffer planarSound(uint32_t channels, size_t frames) {
    SampleBuffer s;
    s.audioFormat = AudioStreamDescription{48000, channels, 4, true, true};
    s.blockBuffer.resize(frames * channels * 4);
    auto* f = reinterpret_cast<float*>(s.blockBuffer.data());
    for (uint32_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i) f[c * frames + i] = float(c * 100000 + i);
    return s;
}

}  // namespace

// The cases are stereo, mono (where interleaving changes no order), stereo with interleaving off,
// and a sample large enough to exceed the interleave buffer's initial size.
TEST(SoundDelivery, PlanarChannelsAreInterleavedWhenAsked) {
    struct Case {
        uint32_t channels;
        size_t frames;
        bool interleave;
    } cases[] = {{2, 1024, true}, {1, 1024, true}, {2, 1024, false}, {2, 40000, true} /* 320 kB: past 192000 */};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.frames) + " frames");
        ScreenCaptureDelegate d;
        // calloc leaves the segment zeroed, so nothing appears delivered before the call.
        auto* seg = static_cast<cAudioSegment*>(std::calloc(1, sizeof(cAudioSegment)));
        Sink sink;
        sink.segment = seg;
        d.SetAudioBuffer(seg);
        // The interleave buffer is set up before any sound arrives.
        d.InitializeInterleavedAudioBuffer();
        d.SetIsInterleaved(c.interleave);
        d.SetNewDataCallback(&Sink::onData);
        d.SetDestObject(&sink);
        d.ProcessNewAudio(planarSound(c.channels, c.frames));
        ASSERT_EQ(sink.calls, 1);
        EXPECT_EQ(sink.frames, c.frames);
        EXPECT_EQ(sink.channels, c.channels);
        ASSERT_EQ(sink.samples.size(), c.frames * c.channels);
        bool ok = true;
        for (size_t i = 0; i < c.frames && ok; ++i)
            for (uint32_t ch = 0; ch < c.channels && ok; ++ch) {
                // When interleaved, frame i of channel ch sits at i*channels + ch; for example,
                // frame 3 of channel 1 in stereo is at 7. Otherwise, and for mono, it stays at
                // ch*frames + i.
                size_t at = (c.interleave && c.channels > 1) ? i * c.channels + ch : ch * c.frames + i;
                ok = sink.samples[at] == float(ch * 100000 + i);
            }
        EXPECT_TRUE(ok);
    }
}

// A format with zero channels or zero bytes per frame gives no usable frames. Neither sample may
// reach the callback.
TEST(SoundDelivery, UnusableSamplesAreIgnored) {
    ScreenCaptureDelegate d;
    auto* seg = static_cast<cAudioSegment*>(std::calloc(1, sizeof(cAudioSegment)));
    Sink sink;
    sink.segment = seg;
    d.SetAudioBuffer(seg);
    d.SetNewDataCallback(&Sink::onData);
    d.SetDestObject(&sink);
    auto none = planarSound(2, 16);
    none.audioFormat->channelsPerFrame = 0;
    d.ProcessNewAudio(none);
    auto noBytes = planarSound(2, 16);
    noBytes.audioFormat->bytesPerFrame = 0;
    d.ProcessNewAudio(noBytes);
    // A screen sample reaching an audio capture (no video segment) is dropped too.
    SampleBuffer picture;
    picture.imageBuffer = PixelBuffer::make(kPixelBGRA, 8, 8);
    d.ProcessNewVideo(picture, nullptr);
    EXPECT_EQ(sink.calls, 0);
}

namespace {

struct FrameSink {
    int calls = 0;
    static void onData(void* self) { ++static_cast<FrameSink*>(self)->calls; }
};

// The content rect has scale 1, so the content pixel size is w x h. The pixel buffer size is set
// separately, which lets a test make the two disagree. Only the transfer text is set, so matrix
// and primaries stay absent.
SampleBuffer pictureWithContent(double w, double h, size_t pw, size_t ph) {
    SampleBuffer s;
    s.imageBuffer = PixelBuffer::make(kPixel420f, pw, ph);
    FrameInfo info;
    info.hasContentRect = info.hasContentScale = true;
    info.contentRect = Rect{0, 0, w, h};
    info.contentScale = 1.0;
    s.attachments.push_back(info);
    s.extensions.transferFunction = colorimetry::kTransfer709;
    return s;
}

}  // namespace

TEST(PictureDelivery, AContentSizeChangeReconfiguresAndDropsThatFrame) {
    // Clears the simulated platform's state so streams from other tests do not carry over.
    ovra::sim::reset();
    auto display = std::make_shared<ShareableDisplay>(ShareableDisplay{2, 800, 600, Rect{0, 0, 800, 600}, 1.0});
    StreamConfiguration cfg;
    cfg.width = 800;
    cfg.height = 600;
    auto stream = Stream::create(ContentFilter::displayExcludingWindows(display, {}), cfg, nullptr);
    screen_capture capture;
    capture.configuration = std::make_shared<StreamConfiguration>(cfg);
    capture.stream = stream;
    FrameSink sink;
    ScreenCaptureDelegate d;
    auto* seg = static_cast<cVideoSegment*>(std::calloc(1, sizeof(cVideoSegment)));
    d.SetVideoBuffer(seg);
    d.sc = &capture;
    d.SetNewDataCallback(&FrameSink::onData);
    d.SetDestObject(&sink);

    // Content and buffer are both 800x600, so the frame is delivered. Transfer 7 comes from the
    // 709 text, while matrix 3 and primaries 1 are the defaults for absent texts.
    d.ProcessNewVideo(pictureWithContent(800, 600, 800, 600), stream.get());
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(seg->transfer, 7);
    EXPECT_EQ(seg->matrix, 3);
    EXPECT_EQ(seg->primaries, 1);

    // Content 801 pixels wide no longer matches the 800-wide buffer. Both the stored configuration
    // and the running stream are updated, with 801 becoming a width of 802.
    d.ProcessNewVideo(pictureWithContent(801, 600, 800, 600), stream.get());
    EXPECT_EQ(sink.calls, 1) << "the frame that shows the new size is not delivered";
    EXPECT_EQ(capture.configuration->width, 802);
    EXPECT_EQ(capture.configuration->height, 600);
    EXPECT_EQ(stream->configuration().width, 802);
    EXPECT_EQ(seg->width, 800u) << "it stays in the segment";

    // The buffer now matches the reconfigured 802 width while the content is still 801, so the
    // frame is delivered without another change.
    d.ProcessNewVideo(pictureWithContent(801, 600, 802, 600), stream.get());
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(seg->width, 802u);

    // Unreadable or zero scale counts as 1: no division by zero, no runaway size.
    auto zero = pictureWithContent(801, 600, 802, 600);
    // With scale treated as 1, 801 content pixels still give 802, which matches the buffer, so the
    // frame goes through.
    zero.attachments[0].contentScale = 0.0;
    d.ProcessNewVideo(zero, stream.get());
    EXPECT_EQ(sink.calls, 3);
    // Drops the stream and configuration while the delegate still points at this capture.
    capture.stream.reset();
    capture.configuration.reset();
}

// Every vector unit, written through or around the cache, gives what one sample at a time gives: at widths around the
// vector sizes (tails) and at every 2-byte offset of the destinations (heads before a 16-byte boundary, planes whose
// boundaries fall at different samples).
TEST(TenBitRows, VectorFormsEqualTheSampleBySampleConversion) {
    using namespace qelsck::tenbit;
    // SSE2 is always tested; AVX2 is tested only where it is reported as the best unit.
    std::vector<Isa> isas{Isa::Sse2};
    if (bestIsa() == Isa::Avx2) isas.push_back(Isa::Avx2);
    // The fixed seed makes a failing width and offset reproduce on every run.
    std::srand(7);
    // The widths are 0, values around the 8- and 16-sample vector sizes, and one long row that
    // mixes body and tail.
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 1001}) {
        // The split reads 2n source words, and the single-row shift reads the first n.
        std::vector<uint16_t> src(2 * n + 1);
        for (auto& v : src) v = uint16_t(std::rand());
        std::vector<uint16_t> wantY(n), wantCb(n), wantCr(n);
        for (size_t k = 0; k < n; ++k) {
            // Luma keeps the top 10 bits of each word; the split takes even words as Cb and odd
            // words as Cr.
            wantY[k] = uint16_t(src[k] >> 6);
            wantCb[k] = uint16_t(src[2 * k] >> 6);
            wantCr[k] = uint16_t(src[2 * k + 1] >> 6);
        }
        for (Isa isa : isas)
            for (bool bypass : {false, true})
                for (size_t offY : {0, 1, 3, 7})
                    for (size_t offCr : {0, 2, 5}) {
                        SCOPED_TRACE("isa " + std::to_string(int(isa)) + " bypass " + std::to_string(bypass) +
                                     " width " + std::to_string(n) + " offsets " + std::to_string(offY) + "/" +
                                     std::to_string(offCr));
                        // Aligned storage; the offsets move the row starts off the 16-byte boundaries.
                        alignas(16) static uint16_t y[1100], cb[1100], cr[1100];
                        // The 0xABCD sentinel makes any write outside a row visible.
                        std::fill(std::begin(y), std::end(y), 0xABCD);
                        std::fill(std::begin(cb), std::end(cb), 0xABCD);
                        std::fill(std::begin(cr), std::end(cr), 0xABCD);
                        shiftRow(isa, y + offY, src.data(), n, bypass);
                        // Cb shares Y's offset while Cr has its own, so the two chroma
                        // destinations reach 16-byte boundaries at different samples.
                        splitShiftRow(isa, cb + offY, cr + offCr, src.data(), n, bypass);
                        // Called once both rows are written and before they are read back,
                        // including after writes that bypass the cache.
                        finishRows();
                        EXPECT_TRUE(std::equal(wantY.begin(), wantY.end(), y + offY));
                        EXPECT_TRUE(std::equal(wantCb.begin(), wantCb.end(), cb + offY));
                        EXPECT_TRUE(std::equal(wantCr.begin(), wantCr.end(), cr + offCr));
                        // Nothing written before or past the rows.
                        EXPECT_EQ(y[offY + n], 0xABCD);
                        EXPECT_EQ(cb[offY + n], 0xABCD);
                        EXPECT_EQ(cr[offCr + n], 0xABCD);
                        // The sample just before a row exists only when the offset is nonzero.
                        if (offY) {
                            EXPECT_EQ(y[offY - 1], 0xABCD);
                        }
                        if (offCr) {
                            EXPECT_EQ(cr[offCr - 1], 0xABCD);
                        }
                    }
    }
}
