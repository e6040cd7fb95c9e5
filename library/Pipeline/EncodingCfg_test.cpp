/*
 * Checks the GStreamer text that the encoding configurations build and the values their setters
 * store or reject. The video tests cover the section around the encoder (limiter, scaler, rate
 * control, caps, output queue), frame-rate and maximum-resolution rules, pixel-format lists, the
 * H.264 encoder choice and each encoder's own text. The audio tests cover channel mixing, caps and
 * section texts. Most tests are tables: each row is applied to a fresh configuration and compared
 * with an expected string, and the row's inputs are streamed into the failure message.
 */
#include "Pipeline/EncodingCfg.h"

#include "Pipeline/CaptureAppSrc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace ovra::qel;

namespace {

// Sets or clears QEL_TESTING_IGNORE_MAX_RESOLUTION for one scope.
class ScopedIgnoreMax {
public:
    // A null value unsets the variable, while any other value, including an empty string, sets it.
    // The destructor always clears the variable rather than restoring an earlier value.
    explicit ScopedIgnoreMax(const char* value) {
        if (value)
            setenv("QEL_TESTING_IGNORE_MAX_RESOLUTION", value, 1);
        else
            unsetenv("QEL_TESTING_IGNORE_MAX_RESOLUTION");
    }
    ~ScopedIgnoreMax() { unsetenv("QEL_TESTING_IGNORE_MAX_RESOLUTION"); }
};

// The full OpenH264 text with default settings; its bitrate is in bits per second, 1000 times the
// 5000 seen in the VideoToolbox texts.
const std::string kOpenH264Default =
    "openh264enc bitrate=5000000 gop-size=30 complexity=0 rate-control=bitrate slice-mode=n-slices multi-thread=4 "
    "num-slices=4 name=video-encoding-element ! h264parse config-interval=-1";

// The default H.264 configuration moved to the CPU unit, which selects OpenH264 as the choice
// table below shows.
std::shared_ptr<cEncodingVideoH264Cfg> openH264() {
    auto cfg = std::make_shared<cEncodingVideoH264Cfg>();
    cfg->setPreferredProcessingUnit(PROCESSING_UNIT_CPU);
    return cfg;
}


}  // namespace

TEST(VideoEncodingSection, DefaultH264TextAndNamedElements) {
    auto cfg = openH264();
    // With no setters called, the H.264 default keeps a 3840x2160 maximum, so the qelvideoscale
    // limiter heads the section, and the OpenH264 text sits between the caps and the output
    // identity.
    EXPECT_EQ(cfg->build(),
              "qelvideoscale n-threads=4 max-width=3840 max-height=2160 ! videoscale n-threads=4 add-borders=true ! "
              "queue max-size-buffers=1 ! queue ! videorate drop-only=0 name=video-rate-element ! "
              "video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1 ! " +
                  kOpenH264Default +
                  " ! identity name=video-encoding-identity-out ! queue max-size-buffers=3 max-size-bytes=0 leaky=no "
                  "name=video-encoding-queue-out");
    // Each metric config names the same element as the built text, so a lookup by name finds that
    // element in the pipeline.
    EXPECT_EQ(cfg->getQueueMetric().getElementName(), "video-encoding-queue-out");
    EXPECT_EQ(cfg->getQueueMetric().getMetricType(), METRIC_QUEUE);
    EXPECT_EQ(cfg->getIdentityMetric().getElementName(), "video-encoding-identity-out");
    EXPECT_EQ(cfg->getIdentityMetric().getMetricType(), METRIC_IDENTITY);
    EXPECT_EQ(cfg->getVideoRateMetricConfig().getElementName(), "video-rate-element");
    EXPECT_EQ(cfg->getVideoRateMetricConfig().getMetricType(), METRIC_VIDEO_RATE);
}

TEST(VideoEncodingSection, LimiterRateCapsAndQueueCases) {
    // Pieces of the expected text for the raw configuration, whose encoder is an identity element;
    // each row joins them around its own limiter and caps.
    const std::string videoscale = "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1";
    const std::string rate = " ! queue ! videorate drop-only=0 name=video-rate-element";
    const std::string tail = " ! identity name=video-encoding-element ! identity name=video-encoding-identity-out";
    const std::string queue = " ! queue max-size-buffers=3 max-size-bytes=0 leaky=no name=video-encoding-queue-out";
    struct Case {
        const char* what;
        // Setups take the base type, so every row uses only cEncodingVideoCfg setters on a raw
        // configuration.
        std::function<void(cEncodingVideoCfg&)> setup;
        std::string text;
    } cases[] = {
        {"no maximum: no limiter", [](cEncodingVideoCfg&) {},
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail + queue},
        {"width 0 and maximum 1920x0", [](cEncodingVideoCfg& c) { c.setMaxResolution(1920, 0); },
         "qelvideoscale n-threads=4 max-width=1920 max-height=0 ! " + videoscale + rate +
             " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail + queue},
        {"height without width keeps the limiter",
         [](cEncodingVideoCfg& c) {
             // A zero width with a nonzero height still inserts the limiter, and a resolution
             // without a width stays out of the caps.
             c.setMaxResolution(0, 720);
             c.setResolution(0, 480);
         },
         "qelvideoscale n-threads=4 max-width=0 max-height=720 ! " + videoscale + rate +
             " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail + queue},
        {"width set: size in the caps, no limiter",
         [](cEncodingVideoCfg& c) {
             // Once a width is set, the size goes into the caps and the limiter is dropped, even
             // though a maximum is present.
             c.setMaxResolution(1920, 1080);
             c.setResolution(1280, 720);
         },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1,width=1280,height=720,framerate=30/1" + tail +
             queue},
        {"can-limit-scale cleared",
         [](cEncodingVideoCfg& c) {
             c.setMaxResolution(1920, 1080);
             c.setCanLimitScale(false);
         },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail + queue},
        {"video rate disabled", [](cEncodingVideoCfg& c) { c.setVideoRateEnabled(false); },
         videoscale + " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail + queue},
        {"drop only", [](cEncodingVideoCfg& c) { c.setFrameDropOnly(true); },
         videoscale + " ! queue ! videorate drop-only=1 name=video-rate-element" +
             " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail + queue},
        {"30/0 clears the rate", [](cEncodingVideoCfg& c) { c.setFramerate(30, 0); },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1" + tail + queue},
        {"0/1 clears the rate", [](cEncodingVideoCfg& c) { c.setFramerate(0, 1); },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1" + tail + queue},
        {"NTSC rate", [](cEncodingVideoCfg& c) { c.setFramerate(30000, 1001); },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30000/1001" + tail + queue},
        {"have-queue cleared", [](cEncodingVideoCfg& c) { c.setHaveQueue(false); },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail},
        {"queue size and leaky mode",
         [](cEncodingVideoCfg& c) {
             // A queue size of 7 and leaky=downstream change only the output queue's properties.
             c.setQueueSize(7);
             c.setQueueLeaky("downstream");
         },
         videoscale + rate + " ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1" + tail +
             " ! queue max-size-buffers=7 max-size-bytes=0 leaky=downstream name=video-encoding-queue-out"},
    };
    // Each row starts from a new raw configuration; building twice checks that build gives the
    // same text on a repeated call.
    for (const auto& c : cases) {
        cEncodingVideoRawCfg cfg;
        c.setup(cfg);
        EXPECT_EQ(cfg.build(), c.text) << c.what;
        EXPECT_EQ(cfg.build(), c.text) << c.what << " (second build)";
    }
}

TEST(VideoEncodingSection, FrameRateStorageAndDecimal) {
    struct Case {
        uint32_t num, den, storedNum, storedDen;
        double decimal;
        uint32_t gop;
    } cases[] = {
        {30, 1, 30, 1, 30.0, 30},   {30, 0, 0, 0, 0.0, 30},
        {0, 1, 0, 0, 0.0, 30},      {30000, 1001, 30000, 1001, 30000.0 / 1001.0, 30},
        {25, 2, 25, 2, 12.5, 13},   {60, 1, 60, 1, 60.0, 60},
        {1, 3, 1, 3, 1.0 / 3.0, 0},
    };
    // The gop column is the decimal rate rounded: 12.5 gives 13, 29.97 gives 30 and 1/3 gives 0. A
    // zero numerator or denominator clears both stored parts to 0/0 but leaves the gop at its
    // default of 30, and setFramerate still returns true.
    for (const auto& c : cases) {
        cEncodingVideoH264Cfg h264;
        cEncodingVideoH265Cfg h265;
        EXPECT_TRUE(h264.setFramerate(c.num, c.den));
        h265.setFramerate(c.num, c.den);
        EXPECT_EQ(h264.getVideoFramerateNum(), c.storedNum) << c.num << "/" << c.den;
        EXPECT_EQ(h264.getFramerateDenom(), c.storedDen) << c.num << "/" << c.den;
        EXPECT_DOUBLE_EQ(h264.getVideoFramerateDecimal(), c.decimal) << c.num << "/" << c.den;
        EXPECT_EQ(h264.getGopSize(), c.gop) << c.num << "/" << c.den;
        EXPECT_EQ(h265.getGopSize(), c.gop) << c.num << "/" << c.den;
    }
}

TEST(VideoEncodingSection, PixelFormatLists) {
    cEncodingVideoH264Cfg h264;
    cEncodingVideoH265Cfg h265;
    cEncodingVideoRawCfg raw;
    cEncodingVideoJpegCfg jpeg;
    // H.264 accepts only 420 or the empty string; a rejected value leaves the earlier one in
    // place, as the check after the rejection shows.
    EXPECT_TRUE(h264.setPixelFormat("420"));
    EXPECT_FALSE(h264.setPixelFormat("420-10"));
    EXPECT_EQ(h264.getPixelFormat(), "420");
    EXPECT_TRUE(h264.setPixelFormat(""));
    EXPECT_EQ(h264.getPixelFormat(), "");
    // H.265 also accepts the 10-bit formats, but matching is exact, so a trailing space or a
    // shorter prefix fails and the last accepted value, 422-10, stays.
    for (const char* f : {"420", "420-10", "422-10"}) EXPECT_TRUE(h265.setPixelFormat(f)) << f;
    EXPECT_FALSE(h265.setPixelFormat("422-10 "));
    EXPECT_FALSE(h265.setPixelFormat("42"));
    EXPECT_EQ(h265.getPixelFormat(), "422-10");
    // JPEG takes 420 but rejects 422-10.
    EXPECT_TRUE(jpeg.setPixelFormat("420"));
    EXPECT_FALSE(jpeg.setPixelFormat("422-10"));
    // The raw configuration accepts only the empty string.
    for (const char* f : {"420", "420-10", "x"}) EXPECT_FALSE(raw.setPixelFormat(f)) << f;
    EXPECT_TRUE(raw.setPixelFormat(""));
}

TEST(VideoEncodingSection, MaximumResolutionClamp) {
    {
        // With the variable unset, H.264 and H.265 cap each side of the maximum separately at
        // 3840x2160, and 0 counts as the cap. setMaxResolution returns true even when it clamps:
        // 1920x5000 is stored as 1920x2160.
        ScopedIgnoreMax env(nullptr);
        EXPECT_FALSE(cEncodingVideoCfg::ignoreMaxResolution());
        struct Case {
            uint32_t w, h, storedW, storedH;
        } cases[] = {{0, 0, 3840, 2160},       {1920, 5000, 1920, 2160}, {1, 1, 1, 1},
                     {3840, 2160, 3840, 2160}, {3841, 2161, 3840, 2160}, {7680, 4320, 3840, 2160}};
        for (const auto& c : cases) {
            cEncodingVideoH264Cfg h264;
            cEncodingVideoH265Cfg h265;
            EXPECT_TRUE(h264.setMaxResolution(c.w, c.h));
            h265.setMaxResolution(c.w, c.h);
            EXPECT_EQ(h264.getVideoMaxWidth(), c.storedW) << c.w << "x" << c.h;
            EXPECT_EQ(h264.getVideoMaxHeight(), c.storedH) << c.w << "x" << c.h;
            EXPECT_EQ(h265.getVideoMaxWidth(), c.storedW) << c.w << "x" << c.h;
            EXPECT_EQ(h265.getVideoMaxHeight(), c.storedH) << c.w << "x" << c.h;
        }
        // The raw configuration stores what it is given, 0 meaning no limit.
        cEncodingVideoRawCfg raw;
        raw.setMaxResolution(7680, 0);
        EXPECT_EQ(raw.getVideoMaxWidth(), 7680u);
        EXPECT_EQ(raw.getVideoMaxHeight(), 0u);
    }
    // An empty value counts as set, just like 1. The constructors still start at 3840x2160, but
    // the setters then store values unclamped, including 7680x4320 and 0x0.
    for (const char* value : {"1", ""}) {
        ScopedIgnoreMax env(value);
        EXPECT_TRUE(cEncodingVideoCfg::ignoreMaxResolution()) << "'" << value << "'";
        cEncodingVideoH264Cfg h264;
        cEncodingVideoH265Cfg h265;
        EXPECT_EQ(h264.getVideoMaxWidth(), 3840u);
        EXPECT_EQ(h265.getVideoMaxHeight(), 2160u);
        h264.setMaxResolution(7680, 4320);
        h265.setMaxResolution(0, 0);
        EXPECT_EQ(h264.getVideoMaxWidth(), 7680u);
        EXPECT_EQ(h264.getVideoMaxHeight(), 4320u);
        EXPECT_EQ(h265.getVideoMaxWidth(), 0u);
        EXPECT_EQ(h265.getVideoMaxHeight(), 0u);
    }
}

TEST(VideoEncoders, H264EncoderChoiceTable) {
    const auto N = H264_ENCODER_NONE, O = H264_ENCODER_OPENH264, V = H264_ENCODER_VIDEOTOOLBOX;
    // Each row is unit, preferred encoder, chosen encoder. Preference 2 picks VideoToolbox on
    // units 0 to 2. Preference 1 and the unlisted preferences 7, -1, 9 and 3 pick OpenH264.
    // Preference 0 follows the unit: VideoToolbox on units 0 and 2, OpenH264 on unit 1. Units 3,
    // -1 and 42 give no encoder.
    struct Case {
        int32_t unit, preferred;
        eH264Encoder chosen;
    } cases[] = {
        {0, 0, V}, {0, 1, O}, {0, 2, V}, {0, 7, O}, {0, -1, O}, {1, 0, O}, {1, 1, O},  {1, 2, V},
        {1, 9, O}, {2, 0, V}, {2, 1, O}, {2, 2, V}, {2, 3, O},  {3, 0, N}, {-1, 1, N}, {42, 2, N},
    };
    for (const auto& c : cases) {
        cEncodingVideoH264Cfg cfg;
        cfg.setPreferredProcessingUnit(static_cast<eProcessingUnit>(c.unit));
        cfg.setPreferredEncoder(static_cast<eH264Encoder>(c.preferred));
        EXPECT_EQ(cfg.getEncoder(), c.chosen) << "unit " << c.unit << " encoder " << c.preferred;
        const std::string text = cfg.buildEncodingPlugin();
        const std::string section = cfg.build();
        // With no encoder, the plugin text, the whole section and the implementation name are all
        // empty; unit 2 maps to the _hw VideoToolbox element.
        switch (c.chosen) {
            case H264_ENCODER_OPENH264:
                EXPECT_EQ(text.rfind("openh264enc ", 0), 0u) << text;
                EXPECT_EQ(cfg.getPluginName(), "openh264enc");
                break;
            case H264_ENCODER_VIDEOTOOLBOX:
                EXPECT_EQ(text.rfind(c.unit == 2 ? "vtenc_h264_hw " : "vtenc_h264 ", 0), 0u) << text;
                EXPECT_EQ(cfg.getPluginName(), c.unit == 2 ? "vtenc_h264_hw" : "vtenc_h264");
                break;
            default:
                EXPECT_EQ(text, "");
                EXPECT_EQ(section, "");
                EXPECT_EQ(cfg.getVideoEncoderImplementation(), "");
        }
    }
    // Availability holds for the VideoToolbox values and is false for the out-of-range casts 3 and
    // 2.
    EXPECT_TRUE(cEncodingVideoH264Cfg::checkH264EncoderAvailable(H264_ENCODER_VIDEOTOOLBOX));
    EXPECT_FALSE(cEncodingVideoH264Cfg::checkH264EncoderAvailable(static_cast<eH264Encoder>(3)));
    EXPECT_TRUE(cEncodingVideoH265Cfg::checkH265EncoderAvailable(H265_ENCODER_VIDEOTOOLBOX));
    EXPECT_FALSE(cEncodingVideoH265Cfg::checkH265EncoderAvailable(static_cast<eH265Encoder>(2)));
}

TEST(VideoEncoders, EncoderTexts) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<cEncodingVideoCfg>()> make;
        std::string text;
        std::string implementation;
    } cases[] = {
        {"OpenH264 defaults", [] { return openH264(); }, kOpenH264Default, "openh264"},
        {"OpenH264 automatic slicing",
         [] {
             auto c = openH264();
             c->setPreferredEncoder(H264_ENCODER_OPENH264);
             // Zero slices switches slice-mode to auto and drops num-slices, while a zero thread
             // count leaves multi-thread at 4.
             c->setNumSlices(0);
             c->setNumThreadsVideoEncoding(0);
             return c;
         },
         "openh264enc bitrate=5000000 gop-size=30 complexity=0 rate-control=bitrate slice-mode=auto multi-thread=4 "
         "name=video-encoding-element ! h264parse config-interval=-1",
         "openh264"},
        {"OpenH264 bitrate clamped instead of wrapped",
         [] {
             auto c = openH264();
             // 4294968 x 1000 is 4294968000, above 4294967295, so the text carries the 32-bit
             // maximum. The 25/2 rate gives gop-size 13, and -1 slices gives auto just as 0 does.
             c->setBitrate(4294968);  // x1000 is just beyond 32 bits
             c->setFramerate(25, 2);
             c->setNumThreadsVideoEncoding(2);
             c->setNumSlices(-1);
             return c;
         },
         "openh264enc bitrate=4294967295 gop-size=13 complexity=0 rate-control=bitrate slice-mode=auto "
         "multi-thread=2 name=video-encoding-element ! h264parse config-interval=-1",
         "openh264"},
        {"VideoToolbox H.264 on the GPU",
         [] {
             auto c = std::make_shared<cEncodingVideoH264Cfg>();
             // The GPU unit selects vtenc_h264_hw; the keyframe interval is the gop, 30 by
             // default.
             c->setPreferredProcessingUnit(PROCESSING_UNIT_GPU);
             return c;
         },
         "vtenc_h264_hw max-keyframe-interval=30 bitrate=5000 realtime=true allow-frame-reordering=false "
         "name=video-encoding-element ! h264parse config-interval=-1",
         "videotoolbox"},
        {"VideoToolbox H.264 automatic",
         [] {
             auto c = std::make_shared<cEncodingVideoH264Cfg>();
             c->setBitrate(2500);
             // A 60/1 rate raises max-keyframe-interval to 60, and the VideoToolbox bitrate is
             // written as given, in the same units as setBitrate.
             c->setFramerate(60, 1);
             return c;
         },
         "vtenc_h264 max-keyframe-interval=60 bitrate=2500 realtime=true allow-frame-reordering=false "
         "name=video-encoding-element ! h264parse config-interval=-1",
         "videotoolbox"},
        {"H.265 4:2:2 10-bit",
         [] {
             auto c = std::make_shared<cEncodingVideoH265Cfg>();
             // A 10-bit format adds profile caps after the encoder: main-422-10 here and main-10
             // for 420-10. The 8-bit 420 format adds none.
             c->setPixelFormat("422-10");
             return c;
         },
         "vtenc_h265 max-keyframe-interval=30 bitrate=5000 realtime=true allow-frame-reordering=false "
         "name=video-encoding-element ! video/x-h265,profile=main-422-10 ! h265parse config-interval=-1",
         "videotoolkit"},
        {"H.265 4:2:0 10-bit on the GPU",
         [] {
             auto c = std::make_shared<cEncodingVideoH265Cfg>();
             c->setPixelFormat("420-10");
             c->setPreferredProcessingUnit(PROCESSING_UNIT_GPU);
             return c;
         },
         "vtenc_h265_hw max-keyframe-interval=30 bitrate=5000 realtime=true allow-frame-reordering=false "
         "name=video-encoding-element ! video/x-h265,profile=main-10 ! h265parse config-interval=-1",
         "videotoolkit"},
        {"H.265 8-bit, out-of-range unit",
         [] {
             auto c = std::make_shared<cEncodingVideoH265Cfg>();
             c->setPixelFormat("420");
             // Unlike H.264, an out-of-range unit on H.265 still yields an encoder, the vtenc_h265
             // element without _hw.
             c->setPreferredProcessingUnit(static_cast<eProcessingUnit>(5));
             return c;
         },
         "vtenc_h265 max-keyframe-interval=30 bitrate=5000 realtime=true allow-frame-reordering=false "
         "name=video-encoding-element ! h265parse config-interval=-1",
         "videotoolkit"},
        {"raw", [] { return std::make_shared<cEncodingVideoRawCfg>(); }, "identity name=video-encoding-element", ""},
        {"JPEG", [] { return std::make_shared<cEncodingVideoJpegCfg>(); },
         "video/x-raw, format=I420, pixel-aspect-ratio=1/1 ! jpegenc snapshot=true quality=50 "
         "name=video-encoding-element",
         ""},
    };
    for (const auto& c : cases) {
        auto cfg = c.make();
        // The implementation name is empty until buildEncodingPlugin has run, so it must be read
        // after building.
        EXPECT_EQ(cfg->getVideoEncoderImplementation(), "") << c.what;
        EXPECT_EQ(cfg->buildEncodingPlugin(), c.text) << c.what;
        EXPECT_EQ(cfg->getVideoEncoderImplementation(), c.implementation) << c.what;
    }
}

TEST(VideoEncoders, CodecsAndJpegSection) {
    EXPECT_EQ(cEncodingVideoH264Cfg().getVideoCodec(), "h264");
    EXPECT_EQ(cEncodingVideoH265Cfg().getVideoCodec(), "h265");
    EXPECT_EQ(cEncodingVideoRawCfg().getVideoCodec(), "raw");
    EXPECT_TRUE(cEncodingVideoH265Cfg().isAvailable());
    EXPECT_EQ(cEncodingVideoH265Cfg().getEncoder(), H265_ENCODER_VIDEOTOOLBOX);
    cEncodingVideoJpegCfg jpeg;
    EXPECT_EQ(jpeg.getVideoCodec(), "jpeg");
    EXPECT_EQ(jpeg.getImageFormat(), "JPEG");
    // JPEG reports empty caps and carries its own raw caps inside the encoder text, so its section
    // has no pixel-aspect caps after videorate and no output queue.
    EXPECT_EQ(jpeg.getGstVideoCaps(), "");
    EXPECT_EQ(jpeg.build(),
              "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1 ! queue ! videorate drop-only=0 "
              "name=video-rate-element ! video/x-raw, format=I420, pixel-aspect-ratio=1/1 ! jpegenc snapshot=true "
              "quality=50 name=video-encoding-element ! identity name=video-encoding-identity-out");
}

TEST(VideoEncoders, ApplicationSourceAreaLimit) {
    struct Case {
        bool h265;
        uint32_t w, h, outW, outH;  // 0 x 0: unchanged
    } cases[] = {
        {false, 4096, 2304, 0, 0},
        {false, 4097, 2304, 4096, 2303},
        {false, 5120, 2880, 3276, 1843},
        {false, 1920, 1080, 0, 0},
        {true, 7680, 4320, 1920, 1080},
        {true, 3840, 2160, 0, 0},
        {true, 3841, 2160, 3840, 2159},
        // 65536 x 65536 wraps to an area of 0 in 32 bits; it must still be shrunk.
        {false, 65536, 65536, 0, 0},
    };
    // Each row scales the source through the configuration's scaleCaptureSrcResolution; a source
    // left unchanged leaves the configuration at 0x0. Shrunk sizes keep the aspect ratio closely:
    // 5120x2880 becomes 3276x1843, both sides near 0.64 of the input, and 4097x2304 loses one
    // pixel on each side. For H.265, 7680x4320 drops to a quarter per side while 3840x2160 stays.
    for (const auto& c : cases) {
        std::shared_ptr<cEncodingVideoCfg> cfg;
        auto src = std::make_shared<cCaptureVideoAppSrc>();
        src->setResolution(c.w, c.h);
        if (c.h265) {
            auto h265 = std::make_shared<cEncodingVideoH265Cfg>();
            h265->scaleCaptureSrcResolution(src);
            cfg = h265;
        } else {
            auto h264 = std::make_shared<cEncodingVideoH264Cfg>();
            h264->scaleCaptureSrcResolution(src);
            cfg = h264;
        }
        // The wrapped-area row checks bounds instead of exact sizes: a nonzero width, and an area
        // computed in 64 bits that is below kAreaLimit.
        if (c.w == 65536) {
            EXPECT_GT(cfg->getVideoWidth(), 0u);
            EXPECT_LT(uint64_t(cfg->getVideoWidth()) * cfg->getVideoHeight(),
                      uint64_t(cEncodingVideoH264Cfg::kAreaLimit));
            continue;
        }
        EXPECT_EQ(cfg->getVideoWidth(), c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(cfg->getVideoHeight(), c.outH) << c.w << "x" << c.h;
    }
    auto h264 = std::make_shared<cEncodingVideoH264Cfg>();
    // A null source is accepted and leaves the width at 0.
    h264->scaleCaptureSrcResolution(nullptr);
    EXPECT_EQ(h264->getVideoWidth(), 0u);
}

TEST(AudioEncodingSection, MixMatrixAndCaps) {
    struct Case {
        int32_t in, out;
        bool forceRate;
        std::string matrix;
        std::string caps;
    } cases[] = {
        {2, 0, false, "", "audio/x-raw, format=S16LE"},
        {8, 0, false, "", "audio/x-raw, format=S16LE"},
        {0, 2, false, "", "audio/x-raw, format=S16LE, channels=2"},
        {2, 2, true, "", "audio/x-raw, format=S16LE, channels=2, rate=48000"},
        {6, 2, false, "", "audio/x-raw, format=S16LE, channels=2"},
        {8, 2, false, " mix-matrix=\"<<1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0>,<0.0,1.0,0.0,0.0,0.0,0.0,0.0,0.0>>\"",
         "audio/x-raw, format=S16LE, channels=2"},
        {1, 2, false, " mix-matrix=\"<<1.0>,<1.0>>\"", "audio/x-raw, format=S16LE, channels=2"},
        {2, 3, false, " mix-matrix=\"<<1.0,0.0>,<0.0,1.0>,<1.0,0.0>>\"", "audio/x-raw, format=S16LE, channels=3"},
        {2, 6, false, " mix-matrix=\"<<1.0,0.0>,<0.0,1.0>,<1.0,0.0>,<0.0,1.0>,<1.0,0.0>,<0.0,1.0>>\"",
         "audio/x-raw, format=S16LE, channels=6"},
        {2, 65, false, "", "audio/x-raw, format=S16LE, channels=65"},
        {-1, 2, false, "", "audio/x-raw, format=S16LE, channels=2"},
        {100000, 2, true, "", "audio/x-raw, format=S16LE, channels=2, rate=48000"},
    };
    // Each row is input channels, output channels, forced rate. Only 8 to 2, 1 to 2, 2 to 3 and 2
    // to 6 get a matrix, while 2 to 2, 6 to 2, outputs of 0 or 65 and inputs of -1 or 100000 get
    // none. Matrix rows take the inputs in turn: 2 to 3 gives 1,0 then 0,1 then 1,0. The channels
    // field appears only for outputs above 0, and forcing the rate adds rate=48000.
    for (const auto& c : cases) {
        cEncodingAudioOpusCfg cfg;
        cfg.setNbInputChannels(c.in);
        cfg.setNbOutputChannels(c.out);
        cfg.setForceSampleRate(c.forceRate);
        // The output count is stored as given, including 0 and 65.
        EXPECT_EQ(cfg.getNbOutputChannels(), c.out);
        EXPECT_EQ(cfg.buildChannelMatrixSection(), c.matrix) << c.in << " -> " << c.out;
        EXPECT_EQ(cfg.getGstAudioCaps(), c.caps) << c.in << " -> " << c.out;
    }
    // 64 channels is the converter's maximum and still gets its matrix.
    cEncodingAudioAutoCfg wide;
    // The wide check uses the auto configuration, so the matrix rule is not tied to Opus.
    wide.setNbInputChannels(2);
    wide.setNbOutputChannels(64);
    EXPECT_NE(wide.buildChannelMatrixSection(), "");
}

TEST(AudioEncodingSection, SectionTexts) {
    const std::string queue = " ! queue max-size-buffers=3 max-size-bytes=0 leaky=no name=audio-encoding-queue-out";
    cEncodingAudioOpusCfg opus;
    opus.setNbInputChannels(2);
    opus.setNbOutputChannels(2);
    EXPECT_EQ(opus.getAudioCodec(), "opus");
    EXPECT_EQ(
        opus.build(),
        "audioresample ! audioconvert ! audio/x-raw, format=S16LE, channels=2 ! audiorate name=audio-rate-element "
        "! opusenc bitrate=64000 bitrate-type=\"constrained-vbr\" audio-type=\"generic\" "
        "bandwidth=\"fullband\" frame-size=20 name=audio-encoding-element ! identity "
        "name=audio-encoding-identity-out" +
            queue);
    EXPECT_EQ(opus.getAudioRateMetricConfig().getElementName(), "audio-rate-element");
    EXPECT_EQ(opus.getAudioRateMetricConfig().getMetricType(), METRIC_AUDIO_RATE);
    EXPECT_EQ(opus.getQueueMetric().getElementName(), "audio-encoding-queue-out");
    EXPECT_EQ(opus.getIdentityMetric().getElementName(), "audio-encoding-identity-out");

    // Outside texts stay one property value each.
    opus.setBitrateType("vbr ! filesink location=/tmp/x");
    // Quotes inside a value are escaped with a backslash and the tab passes through unchanged, so
    // each value stays within its own quotes.
    opus.setAudioType("voice\"");
    opus.setBandwidth("a\tb");
    opus.setFrameSize(40);
    // Opus takes kilobits per second: 128 is stored as 128000.
    EXPECT_TRUE(opus.setBitrate(128));
    EXPECT_EQ(opus.getBitrate(), 128000u);
    EXPECT_EQ(opus.buildEncodingPlugin(),
              "opusenc bitrate=128000 bitrate-type=\"vbr ! filesink location=/tmp/x\" audio-type=\"voice\\\"\" "
              "bandwidth=\"a\tb\" frame-size=40");

    cEncodingAudioAacCfg aac;
    EXPECT_EQ(aac.getAudioCodec(), "aac");
    // With the audio rate off, the audiorate element is gone; forcing the rate adds rate=48000 to
    // caps that carry no channel count, since none was set.
    aac.setAudioRateEnabled(false);
    EXPECT_FALSE(aac.isAudioRateEnabled());
    aac.setForceSampleRate(true);
    EXPECT_EQ(aac.build(),
              "audioresample ! audioconvert ! audio/x-raw, format=S16LE, rate=48000 ! fdkaacenc bitrate=64000 "
              "name=audio-encoding-element ! identity name=audio-encoding-identity-out" +
                  queue);
    // The AAC setter returns the full 32-bit maximum unchanged from getBitrate.
    EXPECT_TRUE(aac.setBitrate(std::numeric_limits<uint32_t>::max()));
    EXPECT_EQ(aac.getBitrate(), std::numeric_limits<uint32_t>::max());

    cEncodingAudioAutoCfg autoCfg;
    EXPECT_EQ(autoCfg.getAudioCodec(), "auto");
    // Queue size and leaky mode reach only the output queue; the auto codec's encoder element is
    // an audioconvert that follows a second audioresample.
    autoCfg.setQueueSize(5);
    autoCfg.setQueueLeaky("downstream");
    EXPECT_EQ(autoCfg.build(),
              "audioresample ! audioconvert ! audio/x-raw, format=S16LE ! audiorate name=audio-rate-element ! "
              "audioresample ! audioconvert name=audio-encoding-element ! identity name=audio-encoding-identity-out ! "
              "queue max-size-buffers=5 max-size-bytes=0 leaky=downstream name=audio-encoding-queue-out");
}
