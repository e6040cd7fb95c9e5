/*
 * Tests the capture section base classes and the app sources. Small subclasses fix the capture
 * piece, the pixel format list and the HDR answer, so build texts and setter results can be
 * compared exactly. A temporary log sink collects log lines so that warnings can be checked.
 * Further tests cover channel masks, colorimetry caps text, app-source defaults, framerate
 * normalisation, the channel limit, and that an app section parses into a live appsrc.
 */
#include "Pipeline/CaptureSrc.h"

#include <gtest/gtest.h>

#include <vector>

#include "Pipeline/CaptureAppSrc.h"
#include "utils/Log.h"

using namespace ovra::qel;

namespace {

// A section whose capture piece is given by the test.
class FixedVideoSrc : public cCaptureVideoSrc {
public:
    // The defaults of an empty format list and no HDR make the fixture refuse exactly what the
    // base video source refuses.
    explicit FixedVideoSrc(std::string plugin, std::vector<std::string> formats = {}, bool hdr = false)
        : plugin_(std::move(plugin)), formats_(std::move(formats)), hdr_(hdr) {}
    std::string buildCapturePlugin() override { return plugin_; }
    std::vector<std::string> PixelFormatsSupported() override { return formats_; }
    bool HdrSupported() override { return hdr_; }

private:
    std::string plugin_;
    std::vector<std::string> formats_;
    bool hdr_;
};

class FixedAudioSrc : public cCaptureAudioSrc {
public:
    explicit FixedAudioSrc(std::string plugin) : plugin_(std::move(plugin)) {}
    std::string buildCapturePlugin() override { return plugin_; }

private:
    std::string plugin_;
};

// Installs a log sink that stores each line for the lifetime of the object.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        // The lambda captures this, so the sink must not outlive the object. The destructor
        // removes the sink to keep later logging away from the freed vector.
        ovra::qel::utils::setLogSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { ovra::qel::utils::setLogSink(nullptr); }
    // Substring match, so a line that carries a prefix still counts.
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// Covers every combination of flip and queue. `tail` holds the fixed names that every video
// section carries after its capture piece.
TEST(CaptureSrc, VideoSectionTexts) {
    const std::string tail = " name=video-capture-element ! identity name=video-capture-identity ! videoconvert";
    const std::string flip = " ! queue max-size-buffers=1 ! videoflip video-direction=GST_VIDEO_ORIENTATION_VERT";
    struct Case {
        bool flip;
        uint32_t queue;
        bool haveQueue;
        std::string expected;
    } cases[] = {
        {false, 3, true,
         "p" + tail + " ! queue max-size-buffers=3 max-size-bytes=0 leaky=downstream name=video-capture-queue-out"},
        {true, 5, true,
         "p" + tail + flip +
             " ! queue max-size-buffers=5 max-size-bytes=0 leaky=downstream name=video-capture-queue-out"},
        {false, 3, false, "p" + tail},
        {true, 3, false, "p" + tail + flip},
    };
    // A fresh source per case keeps settings from one case out of the next.
    for (const auto& c : cases) {
        FixedVideoSrc src("p");
        src.setVerticalFlip(c.flip);
        src.setQueueSize(c.queue);
        src.setHaveQueue(c.haveQueue);
        // The streamed flags identify the failing row.
        EXPECT_EQ(src.build(), c.expected) << c.flip << c.queue << c.haveQueue;
    }
}

// Both video and audio must return an empty text on an empty piece and log the same message.
TEST(CaptureSrc, EmptyCapturePieceGivesEmptySection) {
    LogCapture log;
    FixedVideoSrc video("");
    FixedAudioSrc audio("");
    EXPECT_EQ(video.build(), "");
    EXPECT_EQ(audio.build(), "");
    EXPECT_TRUE(log.contains("Impossible to create the capture source: plugin build failed"));
}

// Even with the queue switched off, the audio text still ends in a queue sized 7, the value set
// just before build.
TEST(CaptureSrc, AudioSectionAlwaysEndsWithItsQueue) {
    FixedAudioSrc src("audiotestsrc");
    src.setHaveQueue(false);
    src.setQueueSize(7);
    EXPECT_EQ(src.build(),
              "audiotestsrc name=audio-capture-element ! identity name=audio-capture-identity ! queue "
              "max-size-buffers=7 max-size-bytes=0 leaky=downstream name=audio-capture-queue-out");
}

// Checks that the derived constructors rename the queue and metrics and switch the leak to
// downstream. It also checks that a plain video source is neither an app capture nor an auto app
// capture.
TEST(CaptureSrc, DefaultsAndMetricBindings) {
    FixedVideoSrc video("p");
    EXPECT_EQ(video.getQueueSize(), 3u);
    EXPECT_EQ(video.getQueueLeaky(), "downstream");
    EXPECT_TRUE(video.getCanLimitScale());
    EXPECT_TRUE(video.isSupported());
    EXPECT_EQ(video.getQueueMetric().getElementName(), "video-capture-queue-out");
    EXPECT_EQ(video.getQueueMetric().getMetricType(), METRIC_QUEUE);
    EXPECT_EQ(video.getIdentityMetric().getElementName(), "video-capture-identity");
    EXPECT_EQ(video.getIdentityMetric().getMetricType(), METRIC_IDENTITY);
    EXPECT_EQ(video.getVideoSrcMetricConfig().getElementName(), "video-capture-element");
    EXPECT_EQ(video.getVideoSrcMetricConfig().getMetricType(), METRIC_VIDEO_SOURCE);
    EXPECT_FALSE(video.isAppCapture());
    EXPECT_FALSE(video.isAutoAppCapture());

    FixedAudioSrc audio("p");
    EXPECT_EQ(audio.getNbChannels(), 2u);
    EXPECT_EQ(audio.getSampleRate(), 44100u);
    EXPECT_EQ(audio.getFormat(), "S16LE");
    EXPECT_EQ(audio.getLayout(), "interleaved");
    EXPECT_EQ(audio.getMaxBuffers(), 0u);
    EXPECT_EQ(audio.getMaxBytes(), 200000u);
    EXPECT_FALSE(audio.getForceSampleRate());
    EXPECT_EQ(audio.getQueueMetric().getElementName(), "audio-capture-queue-out");
    EXPECT_EQ(audio.getIdentityMetric().getElementName(), "audio-capture-identity");
    EXPECT_EQ(audio.getIdentityMetric().getMetricType(), METRIC_IDENTITY);
}

// `none` has an empty format list and no HDR, so only the empty format and switching HDR off are
// accepted.
TEST(CaptureSrc, PixelFormatAndHdrAcceptance) {
    FixedVideoSrc none("p");
    EXPECT_TRUE(none.setPixelFormat(""));
    EXPECT_FALSE(none.setPixelFormat("420"));
    EXPECT_EQ(none.getPixelFormat(), "");
    EXPECT_TRUE(none.setHighDynamicRange(false));
    EXPECT_FALSE(none.setHighDynamicRange(true));
    EXPECT_FALSE(none.getHighDynamicRange());

    // `some` lists two formats and supports HDR, so membership decides.
    FixedVideoSrc some("p", {"420", "422-10"}, true);
    EXPECT_TRUE(some.setPixelFormat("422-10"));
    EXPECT_FALSE(some.setPixelFormat("422-1"));  // exact entries only
    EXPECT_FALSE(some.setPixelFormat("420 "));
    EXPECT_EQ(some.getPixelFormat(), "422-10");  // a refusal keeps the old value
    EXPECT_TRUE(some.setPixelFormat(""));
    EXPECT_EQ(some.getPixelFormat(), "");
    EXPECT_TRUE(some.setHighDynamicRange(true));
    EXPECT_TRUE(some.getHighDynamicRange());
    EXPECT_TRUE(some.setHighDynamicRange(false));
    EXPECT_FALSE(some.getHighDynamicRange());
}

// The base framerate setter refuses and writes its warning.
TEST(CaptureSrc, BaseFramerateIsRefused) {
    LogCapture log;
    FixedVideoSrc src("p");
    EXPECT_FALSE(src.setFramerate(30, 1));
    EXPECT_TRUE(log.contains("Warning: please change framerate from inherited capture source and not base class"));
}

// Counts below 3 give no mask, counts from 3 to 28 give the n lowest bits, and 29 or 64 lie beyond
// the last named position and give 0.
TEST(CaptureSrc, ChannelMask) {
    struct Case {
        uint32_t channels;
        uint64_t mask;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 7}, {6, 63}, {8, 255}, {28, (1ull << 28) - 1}, {29, 0}, {64, 0}};
    for (const auto& c : cases) {
        FixedAudioSrc src("p");
        src.setNbChannels(c.channels);
        EXPECT_EQ(src.generateChannelMask(), c.mask) << c.channels;
    }
}

// getAsCap joins four codes with colons. An unknown value gives 0 in its field.
TEST(CaptureSrc, Colorimetry) {
    EXPECT_EQ(sColorimetry(COLOR_PRIMARY_UNKNOWN, TRANSFER_UNKNOWN, MATRIX_UNKNOWN, COLOR_RANGE_UNKNOWN).getAsCap(),
              "0:0:0:0");
    // range:matrix:transfer:primaries
    EXPECT_EQ(sColorimetry(COLOR_PRIMARY_BT709, TRANSFER_BT709, MATRIX_BT709, COLOR_RANGE_0_255).getAsCap(), "1:3:5:1");
    EXPECT_EQ(sColorimetry(COLOR_PRIMARY_BT2020, TRANSFER_SMPTE2084, MATRIX_BT2020, COLOR_RANGE_UNKNOWN).getAsCap(),
              "0:6:14:7");
    // Values the framework has no number for read as unknown.
    sColorimetry odd(static_cast<eColorPrimary>(9), static_cast<eTransferFunction>(17),
                     static_cast<eMatrixEquation>(-1), static_cast<eColorRange>(2));
    // Enum values cast from numbers that have no named meaning read as 0 in every field.
    EXPECT_EQ(odd.getPrimaryCode(), 0u);
    EXPECT_EQ(odd.getAsCap(), "0:0:0:0");
    EXPECT_EQ(sColorimetry(COLOR_PRIMARY_EBU3213, TRANSFER_BT601, MATRIX_RGB, COLOR_RANGE_0_255).getAsCap(),
              "1:1:16:12");
}

// A default video app source is 1920x1080 RGB at 30/1 with square pixels. It is an app capture but
// not an auto app capture, and it refuses formats and HDR like the base video source.
TEST(CaptureAppSrc, Defaults) {
    cCaptureVideoAppSrc video;
    EXPECT_EQ(video.getVideoWidth(), 1920u);
    EXPECT_EQ(video.getVideoHeight(), 1080u);
    EXPECT_EQ(video.getVideoFramerateNum(), 30u);
    EXPECT_EQ(video.getFramerateDenom(), 1u);
    EXPECT_EQ(video.getVideoFormat(), "RGB");
    EXPECT_EQ(video.getPixelAspectRatioNum(), 1u);
    EXPECT_EQ(video.getPixelAspectRatioDenom(), 1u);
    EXPECT_EQ(video.getColorimetry().getAsCap(), "0:0:0:0");
    EXPECT_EQ(video.getAppSrcMetricConfig().getElementName(), "video-capture-element");
    EXPECT_EQ(video.getAppSrcMetricConfig().getMetricType(), METRIC_APP_SOURCE);
    EXPECT_TRUE(video.isAppCapture());
    EXPECT_FALSE(video.isAutoAppCapture());
    EXPECT_FALSE(video.setPixelFormat("420"));
    EXPECT_FALSE(video.setHighDynamicRange(true));
    // The default limits 0 and 200000 appear in the appsrc text.
    EXPECT_EQ(video.buildCapturePlugin(),
              "appsrc format=GST_FORMAT_TIME stream-type=GST_APP_STREAM_TYPE_STREAM is-live=true leaky-type=0 "
              "max-buffers=0 max-bytes=200000");

    cCaptureAudioAppSrc audio;
    EXPECT_EQ(audio.getNbChannels(), 2u);
    EXPECT_EQ(audio.getSampleRate(), 44100u);
    EXPECT_EQ(audio.getFormat(), "S16LE");
    EXPECT_EQ(audio.getLayout(), "interleaved");
    // Unlike the plain audio source, the audio app source forces its sample rate by default.
    EXPECT_TRUE(audio.getForceSampleRate());
    EXPECT_TRUE(audio.isAppCapture());
    EXPECT_EQ(audio.getAppSrcMetricConfig().getElementName(), "audio-capture-element");
    // The leaky type and the max-buffers and max-bytes setters feed straight into the audio appsrc
    // text.
    audio.setLeakyType(2);
    audio.setMaxBuffers(4);
    audio.setMaxBytes(0);
    EXPECT_EQ(audio.buildCapturePlugin(),
              "appsrc format=GST_FORMAT_TIME stream-type=GST_APP_STREAM_TYPE_STREAM is-live=true leaky-type=2 "
              "max-buffers=4 max-bytes=0");
}

// The setter always returns true. A zero numerator or denominator stores 0/0, and 2^32/4 is
// reduced to 2^30/1. Both terms stay within 31 bits: a tiny rate such as 60/2^31 becomes 0/1, and
// a huge one is clamped to 2147483647/1.
TEST(CaptureAppSrc, VideoFramerate) {
    struct Case {
        uint64_t n, d;
        uint32_t num, den;
    } cases[] = {
        {0, 1, 0, 0},
        {30, 0, 0, 0},
        {30000, 1001, 30000, 1001},
        {4294967296ull, 4, 1073741824u, 1},
        {(1ull << 31) - 1, 1, (1u << 31) - 1, 1},
        {60, 1ull << 31, 0, 1},
        {~0ull, 1, 2147483647u, 1},  // a quotient beyond 31 bits is clamped
    };
    for (const auto& c : cases) {
        cCaptureVideoAppSrc src;
        EXPECT_TRUE(src.setFramerate(c.n, c.d));
        EXPECT_EQ(src.getVideoFramerateNum(), c.num) << c.n << "/" << c.d;
        EXPECT_EQ(src.getFramerateDenom(), c.den) << c.n << "/" << c.d;
    }
}

// 28 channels are accepted, matching the mask limit above. 29 is refused with a log line, and the
// earlier count is kept.
TEST(CaptureAppSrc, AudioChannelLimit) {
    LogCapture log;
    cCaptureAudioAppSrc src;
    EXPECT_TRUE(src.setNbChannels(28));
    EXPECT_EQ(src.getNbChannels(), 28u);
    EXPECT_FALSE(src.setNbChannels(29));
    EXPECT_EQ(src.getNbChannels(), 28u);
    EXPECT_TRUE(log.contains("Unsupported amount of channels, value ignored"));
}

// Parses the whole video app section followed by fakesink through GStreamer. It then reads the
// properties back from the element found by its fixed name.
TEST(CaptureAppSrc, AppSourcesParseAsAppsrc) {
    cCaptureVideoAppSrc video;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch((video.build() + " ! fakesink").c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "video-capture-element");
    ASSERT_NE(appsrc, nullptr);
    guint64 maxBytes = 0;
    gboolean live = FALSE;
    g_object_get(appsrc, "max-bytes", &maxBytes, "is-live", &live, nullptr);
    EXPECT_EQ(maxBytes, 200000u);
    EXPECT_TRUE(live);
    // gst_bin_get_by_name returns a new reference, so the element and the pipeline are each
    // released.
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
}
