// The encoding sections run for real: each text encodes a few frames into a file that ffprobe then reads.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pipeline/EncodingCfg.h"

using namespace ovra::qel;

namespace {

// Creates a unique directory under the system temporary directory and remembers every path handed
// out by file(), so the destructor can delete those files first and then the directory, which
// g_rmdir only removes once it is empty.
class TempDir {
public:
    // g_dir_make_tmp replaces the XXXXXX with random characters and returns null on failure; the
    // error detail is discarded, and a null path makes the destructor do nothing.
    TempDir() : path_(g_dir_make_tmp("qel-encoding-XXXXXX", nullptr)) {}
    ~TempDir() {
        if (!path_) return;
        // A path whose file the pipeline never wrote just fails to be removed, and that result is
        // ignored.
        for (const auto& f : files_) g_remove(f.c_str());
        g_rmdir(path_);
        g_free(path_);
    }
    // Only records the path for cleanup and returns it; no file is created here. Asking for the
    // same name twice records it twice, and the second removal simply fails.
    std::string file(const std::string& name) {
        files_.push_back(std::string(path_) + "/" + name);
        return files_.back();
    }

private:
    gchar* path_;
    std::vector<std::string> files_;
};

// Runs the description to its end of stream; returns the first error text, or empty on success.
std::string runToEnd(const std::string& description) {
    GError* error = nullptr;
    // gst_parse_launch can return a pipeline together with an error, so that pipeline is released
    // before the parse error text is returned.
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        std::string text = std::string("parse: ") + error->message;
        g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return text;
    }
    std::string result;
    // A failed state change is recorded but the bus is still read, because an ERROR message posted
    // during the change replaces "state change" with the element's own text.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) result = "state change";
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks for up to 60 s until the first EOS or ERROR; messages of other types are popped and
    // dropped by the filter.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) {
        // A timeout keeps an earlier "state change" text rather than hiding it.
        if (result.empty()) result = "no end of stream within 60 s";
    } else {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            // The text is the posting element's name, then ": ", then the error message, or "?"
            // when the message carries no GError.
            result = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err ? err->message : "?");
            if (err) g_error_free(err);
        }
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
    // Going to NULL before the last unref stops the streaming threads and lets filesink close the
    // file before ffprobe reads it.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

// ffprobe's view of one stream; empty strings and zeros remain whenever ffprobe could not be run,
// its output was not JSON, or the stream was missing.
struct Probe {
    std::string codec, profile, pixelFormat;
    int width = 0, height = 0, channels = 0;
    std::vector<int> keyframes;  // frame indices
    int frames = 0;
};

// ffprobe's view of the first stream of the given kind ("v" or "a").
Probe probe(const std::string& file, const char* kind) {
    // Any kind other than "v" selects the first audio stream. Only errors are logged, and the
    // output is JSON holding the listed stream fields plus one key_frame flag per frame of the
    // selected stream.
    const gchar* argv[] = {"ffprobe",
                           "-v",
                           "error",
                           "-select_streams",
                           kind == std::string("v") ? "v:0" : "a:0",
                           "-show_entries",
                           "stream=codec_name,profile,pix_fmt,width,height,channels:frame=key_frame",
                           "-of",
                           "json",
                           file.c_str(),
                           nullptr};
    gchar* out = nullptr;
    gint status = -1;
    Probe p;
    // G_SPAWN_SEARCH_PATH finds ffprobe on PATH. A spawn failure returns the empty Probe, so each
    // expectation fails instead of the test crashing; the exit status is not checked.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                      &status, nullptr))
        return p;
    // Parsing without exceptions turns invalid JSON into a discarded value. Null output is parsed
    // as "{}", which has no streams.
    const auto json = nlohmann::json::parse(out ? out : "{}", nullptr, false);
    g_free(out);
    if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) return p;
    const auto& s = json["streams"][0];
    // value() supplies the default when a key is absent, as width and pix_fmt are for audio
    // streams.
    p.codec = s.value("codec_name", "");
    p.profile = s.value("profile", "");
    p.pixelFormat = s.value("pix_fmt", "");
    p.width = s.value("width", 0);
    p.height = s.value("height", 0);
    p.channels = s.value("channels", 0);
    if (json.contains("frames")) {
        // Frames are numbered in output order. For example, flags 1,0,0,1 give keyframes {0,3} and
        // frames 4.
        for (const auto& f : json["frames"]) {
            if (f.value("key_frame", 0) == 1) p.keyframes.push_back(p.frames);
            ++p.frames;
        }
    }
    return p;
}

// The returned text ends in " ! " so that an encoding section can be appended. For example,
// (640,360,30,61) gives "videotestsrc num-buffers=61 !
// video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! ".
std::string videoSource(int width, int height, int fps, int frames) {
    return "videotestsrc num-buffers=" + std::to_string(frames) +
           " ! video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=" + std::to_string(fps) + "/1 ! ";
}

// Returns 0, step, 2·step, … below frames; for example, every(30,61) is {0,30,60}. The step must
// be positive, because 0 never advances the loop.
std::vector<int> every(int step, int frames) {
    std::vector<int> v;
    for (int i = 0; i < frames; i += step) v.push_back(i);
    return v;
}


}  // namespace

// For each case, a CPU-preferred H.264 config is adjusted, built into a section, encoded into
// MPEG-TS and checked by ffprobe for profile, size, frame count and keyframe spacing.
TEST(EncodingRun, OpenH264SectionsEncodeWithTheirSizeAndGop) {
    // The source is srcW×srcH at fps for frames buffers, and outW×outH is the expected encoded
    // size. In the third case, width is capped at 1920 and the aspect ratio kept: 2160·1920/4096 =
    // 1012.5, truncated to 1012. gop equals fps in every case, so keyframes come once per second:
    // every(15,46) is {0,15,30,45}.
    struct Case {
        const char* what;
        int srcW, srcH, fps, frames;
        std::function<void(cEncodingVideoH264Cfg&)> setup;
        int outW, outH;
        int gop;
    } cases[] = {
        {"defaults at 30 fps", 640, 360, 30, 61, [](cEncodingVideoH264Cfg&) {}, 640, 360, 30},
        {"15 fps, explicit size, automatic slicing", 640, 360, 15, 46,
         [](cEncodingVideoH264Cfg& c) {
             c.setFramerate(15, 1);
             c.setResolution(320, 180);
             c.setNumSlices(0);
             c.setNumThreadsVideoEncoding(0);
         },
         320, 180, 15},
        {"4096x2160 limited to 1920x1080", 4096, 2160, 30, 8,
         [](cEncodingVideoH264Cfg& c) { c.setMaxResolution(1920, 1080); }, 1920, 1012, 30},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        cEncodingVideoH264Cfg cfg;
        // With this preference the test expects the implementation reported after encoding to be
        // "openh264".
        cfg.setPreferredProcessingUnit(PROCESSING_UNIT_CPU);
        c.setup(cfg);
        const std::string section = cfg.build();
        // ASSERT ends the whole test here, because an empty section would leave the pipeline
        // string without an encoder.
        ASSERT_FALSE(section.empty()) << c.what;
        // The counter gives each case its own file, so no case overwrites another and TempDir
        // removes all of them.
        const std::string file = dir.file("h264-" + std::to_string(n++) + ".ts");
        const std::string error = runToEnd(videoSource(c.srcW, c.srcH, c.fps, c.frames) + section +
                                           " ! mpegtsmux ! filesink location=" + file);
        ASSERT_EQ(error, "") << c.what;
        const Probe p = probe(file, "v");
        EXPECT_EQ(p.codec, "h264") << c.what;
        EXPECT_EQ(p.profile, "Constrained Baseline") << c.what;
        EXPECT_EQ(p.width, c.outW) << c.what;
        EXPECT_EQ(p.height, c.outH) << c.what;
        // Equal to the source's num-buffers, so the encoder must neither drop nor add frames.
        EXPECT_EQ(p.frames, c.frames) << c.what;
        EXPECT_EQ(p.keyframes, every(c.gop, c.frames)) << c.what;
        EXPECT_EQ(cfg.getVideoEncoderImplementation(), "openh264");
    }
}

// Each factory returns a config through the base pointer, so H.264 and H.265 share one loop. Every
// case encodes 31 frames of 640×360 at 15 fps and expects that size, keyframes at {0,15,30}, and
// the element name the config chose.
TEST(EncodingRun, VideoToolboxSectionsEncode) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<cEncodingVideoCfg>()> make;
        const char* codec;
        const char* profile;
        const char* pixelFormat;
        const char* element;
    } cases[] = {
        {"H.264 automatic", [] { return std::make_shared<cEncodingVideoH264Cfg>(); }, "h264", nullptr, "yuv420p",
         "vtenc_h264"},
        {"H.264 GPU",
         [] {
             auto c = std::make_shared<cEncodingVideoH264Cfg>();
             c->setPreferredProcessingUnit(PROCESSING_UNIT_GPU);
             return c;
         },
         "h264", nullptr, "yuv420p", "vtenc_h264_hw"},
        {"H.265 8-bit", [] { return std::make_shared<cEncodingVideoH265Cfg>(); }, "hevc", "Main", "yuv420p",
         "vtenc_h265"},
        {"H.265 10-bit",
         [] {
             auto c = std::make_shared<cEncodingVideoH265Cfg>();
             // "420-10" is expected to yield yuv420p10le and the Main 10 profile.
             c->setPixelFormat("420-10");
             return c;
         },
         "hevc", "Main 10", "yuv420p10le", "vtenc_h265"},
        {"H.265 4:2:2 10-bit on the GPU",
         [] {
             auto c = std::make_shared<cEncodingVideoH265Cfg>();
             c->setPixelFormat("422-10");
             c->setPreferredProcessingUnit(PROCESSING_UNIT_GPU);
             return c;
         },
         // this ffprobe names the 4:2:2 10-bit range-extension profile "Rext"; the pixel format tells it apart
         "hevc", "Rext", "yuv422p10le", "vtenc_h265_hw"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        auto cfg = c.make();
        // Matches the source's 15 fps, which the keyframe expectation every(15, 31) relies on.
        cfg->setFramerate(15, 1);
        const std::string file = dir.file("vt-" + std::to_string(n++) + ".ts");
        const std::string error = runToEnd(videoSource(640, 360, 15, 31) + cfg->build() +
                                           " ! mpegtsmux ! filesink location=" + file);
        ASSERT_EQ(error, "") << c.what;
        const Probe p = probe(file, "v");
        EXPECT_EQ(p.codec, c.codec) << c.what;
        // A null profile, as in both H.264 cases, skips the profile check.
        if (c.profile) {
            EXPECT_EQ(p.profile, c.profile) << c.what;
        }
        EXPECT_EQ(p.pixelFormat, c.pixelFormat) << c.what;
        EXPECT_EQ(p.width, 640) << c.what;
        EXPECT_EQ(p.height, 360) << c.what;
        EXPECT_EQ(p.keyframes, every(15, 31)) << c.what;
        // GPU preference is expected to give the _hw element variants, and the other cases the
        // plain ones.
        EXPECT_EQ(cfg->getPluginName(), c.element) << c.what;
    }
}

// The raw section must scale 640×480 to 320×240 and resample 30 fps to 10 fps; y4menc wraps it so
// ffprobe sees rawvideo. The JPEG section must keep 800×600 and yield exactly one frame from five
// input frames.
TEST(EncodingRun, RawAndJpegSections) {
    TempDir dir;
    cEncodingVideoRawCfg raw;
    raw.setResolution(320, 240);
    raw.setFramerate(10, 1);
    const std::string rawFile = dir.file("raw.y4m");
    ASSERT_EQ(runToEnd(videoSource(640, 480, 30, 30) + raw.build() + " ! y4menc ! filesink location=" + rawFile), "");
    const Probe r = probe(rawFile, "v");
    EXPECT_EQ(r.codec, "rawvideo");
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    // One second of 30 fps input at 10 fps; videorate may close the last interval with one more frame.
    EXPECT_GE(r.frames, 10);
    EXPECT_LE(r.frames, 11);

    cEncodingVideoJpegCfg jpeg;
    const std::string jpegFile = dir.file("snapshot.jpg");
    ASSERT_EQ(runToEnd(videoSource(800, 600, 30, 5) + jpeg.build() + " ! filesink location=" + jpegFile), "");
    const Probe j = probe(jpegFile, "v");
    EXPECT_EQ(j.codec, "mjpeg");
    EXPECT_EQ(j.width, 800);
    EXPECT_EQ(j.height, 600);
    EXPECT_EQ(j.frames, 1);
}

// Cases cover raising, lowering and keeping the channel count. Only the 6-channel input carries an
// explicit channel-mask in its caps. The Ogg file name encodes both counts, which are unique
// across cases, so each case gets its own file.
TEST(EncodingRun, OpusSectionsCarryTheirChannelCount) {
    struct Case {
        int in, out;
    } cases[] = {{2, 3}, {1, 2}, {2, 2}, {6, 2}, {8, 2}, {2, 6}};
    TempDir dir;
    for (const auto& c : cases) {
        cEncodingAudioOpusCfg opus;
        opus.setNbInputChannels(c.in);
        opus.setNbOutputChannels(c.out);
        opus.setBitrate(96);
        opus.setFrameSize(10);
        opus.setAudioType("voice");
        const std::string file = dir.file("opus-" + std::to_string(c.in) + "-" + std::to_string(c.out) + ".ogg");
        const std::string src = "audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=" +
                                std::to_string(c.in) + (c.in == 6 ? ",channel-mask=(bitmask)0x3f" : "") + " ! ";
        ASSERT_EQ(runToEnd(src + opus.build() + " ! oggmux ! filesink location=" + file), "") << c.in << "->" << c.out;
        const Probe p = probe(file, "a");
        EXPECT_EQ(p.codec, "opus");
        EXPECT_EQ(p.channels, c.out) << c.in << "->" << c.out;
    }
}

// Mono input at 44100 Hz is expected to come out of the MP4 as AAC with 2 channels.
TEST(EncodingRun, AacSectionEncodes) {
    TempDir dir;
    cEncodingAudioAacCfg aac;
    aac.setBitrate(128);
    aac.setNbInputChannels(1);
    aac.setNbOutputChannels(2);
    aac.setForceSampleRate(true);
    const std::string file = dir.file("aac.m4a");
    ASSERT_EQ(runToEnd("audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=1 ! " + aac.build() +
                       " ! mp4mux ! filesink location=" + file),
              "");
    const Probe p = probe(file, "a");
    EXPECT_EQ(p.codec, "aac");
    EXPECT_EQ(p.channels, 2);
}

// The auto section is expected to leave the audio uncompressed, which wavenc stores as pcm_s16le,
// while raising 2 channels to 6.
TEST(EncodingRun, AutoSectionPassesRawAudio) {
    TempDir dir;
    cEncodingAudioAutoCfg autoCfg;
    autoCfg.setNbInputChannels(2);
    autoCfg.setNbOutputChannels(6);
    const std::string file = dir.file("auto.wav");
    ASSERT_EQ(runToEnd("audiotestsrc num-buffers=10 ! audio/x-raw,channels=2 ! " + autoCfg.build() +
                       " ! wavenc ! filesink location=" + file),
              "");
    const Probe p = probe(file, "a");
    EXPECT_EQ(p.codec, "pcm_s16le");
    EXPECT_EQ(p.channels, 6);
}
