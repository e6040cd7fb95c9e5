/*
 * Exercises the NDI source elements end to end against the simulated platform and a runtime
 * double. Tests add senders to the simulated model through update() and build pipelines from the
 * same launch texts the engine writes. They then pull buffers through appsinks or run to end of
 * stream, and read the double's counters through functions looked up with dlsym. The fixture
 * resets the model before and after each test, so added senders never leak into the next one.
 * Tests that set environment variables, redirect standard output or make the runtime fail run in a
 * child process under EXPECT_EXIT; the last test runs the framework's command-line tools in
 * processes of their own.
 */
#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/utils/LaunchQuote.h"
#include "platform/ndi-interface/ndiloader.h"
#include "platform/ndi-runtime/NdiRuntimeDouble.h"
#include "platform/sim/SimPlatform.h"
#include "plugins/qel-ndi/doxndiutil.h"
#include "testsupport/Sanitized.h"

// Descriptors of the statically linked plug-ins. They are compared below with the running
// GStreamer version and with the registry's entries.
extern "C" const GstPluginDesc* gst_plugin_doxndivideosrc_get_desc(void);
extern "C" const GstPluginDesc* gst_plugin_doxndiaudiosrc_get_desc(void);

namespace {

using ovra::qel::utils::quoteLaunchValue;
using Clock = std::chrono::steady_clock;

// The capture texts the engine writes for an NDI sender.
std::string videoText(const std::string& name) {
    // quoteLaunchValue keeps a name with blanks, parentheses or a '!' as one ndi-name value, so
    // gst_parse_launch cannot split it into further elements.
    return "doxndivideosrc timeout=10000 ndi-name=" + quoteLaunchValue(name);
}
std::string audioText(const std::string& name) {
    return "doxndiaudiosrc timeout=100 ndi-name=" + quoteLaunchValue(name);
}

// Walks the bin and every nested bin and returns the first element made by the named factory, or
// null. g_value_reset drops the reference the iterator held, so the pointer is borrowed from the
// pipeline and stays valid only while the pipeline holds the element.
GstElement* byFactory(GstElement* pipeline, const char* factory) {
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory)) found = e;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

struct Pipeline {
    explicit Pipeline(const std::string& text) {
        GError* error = nullptr;
        element = gst_parse_launch(text.c_str(), &error);
        // gst_parse_launch can return an element and still set a recoverable error, so the error
        // is checked on its own.
        EXPECT_EQ(error, nullptr) << text << ": " << (error ? error->message : "");
        g_clear_error(&error);
    }
    ~Pipeline() {
        if (!element) return;
        // The pipeline is brought to NULL before the last unref, so its streaming threads stop
        // before it is freed.
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
    }
    // Runs until end of stream or an error; returns the error text (empty at a clean end).
    std::string runToEnd(std::chrono::seconds limit) {
        gst_element_set_state(element, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(element);
        // Waits at most the limit for end of stream or an error; the filtered pop discards other
        // message types along the way.
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, GstClockTime(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()),
            GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        // No message within the limit reads as "timed out"; end of stream leaves the empty string.
        std::string result = msg ? "" : "timed out";
        if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            result = err->message;
            g_clear_error(&err);
        }
        if (msg) gst_message_unref(msg);
        gst_object_unref(bus);
        // The pipeline is stopped before returning, so a later run or the destructor starts from
        // NULL.
        gst_element_set_state(element, GST_STATE_NULL);
        return result;
    }
    GstElement* element = nullptr;
};

class NdiRuntimeProbe {
public:
    // Opens the runtime library at the path the loader resolves and looks up the double's state
    // function. If either step fails, state() returns a value-initialised record.
    NdiRuntimeProbe() {
        std::string error;
        handle_ = ovra::qel::ndi::openRuntimeLibrary(ovra::qel::ndi::runtimeLibraryPath(), &error);
        EXPECT_NE(handle_, nullptr) << error;
        if (handle_) state_ = reinterpret_cast<qelndi_double_state_fn>(dlsym(handle_, "qelndi_double_state"));
    }
    ~NdiRuntimeProbe() {
        // Balances this probe's own open of the library.
        if (handle_) dlclose(handle_);
    }
    QelNdiDoubleState state() const {
        QelNdiDoubleState s{};
        if (state_) state_(&s);
        return s;
    }
    // Audio frames reach receivers this many frames before they fall due (0: when they fall due).
    void audioAhead(int frames) const {
        // Looked up on every call; the ASSERT stops the calling test when the double lacks the
        // function.
        auto ahead = reinterpret_cast<qelndi_double_audio_ahead_fn>(dlsym(handle_, "qelndi_double_audio_ahead"));
        ASSERT_NE(ahead, nullptr);
        ahead(frames);
    }

private:
    void* handle_ = nullptr;
    qelndi_double_state_fn state_ = nullptr;
};

// While it lives, the senders' audio reaches receivers a few frames early, as from a network that delivered it
// ahead: frames are already waiting whenever the element asks, so that its blocks are sound, not silence.
class AudioDeliveredAhead {
public:
    // Frames arrive eight frames early while the object lives. The destructor sets this back to
    // zero, so later tests get frames when they fall due.
    AudioDeliveredAhead() { rt_.audioAhead(8); }
    ~AudioDeliveredAhead() { rt_.audioAhead(0); }
    // Not copyable, so the reset to zero runs exactly once.
    AudioDeliveredAhead(const AudioDeliveredAhead&) = delete;
    AudioDeliveredAhead& operator=(const AudioDeliveredAhead&) = delete;
    const NdiRuntimeProbe& runtime() const { return rt_; }

private:
    NdiRuntimeProbe rt_;
};

nlohmann::json ffprobe(const std::string& path) {
    // The path is put between single quotes so the shell keeps it as one word; paths here come
    // from mkdtemp.
    const std::string cmd = "ffprobe -v error -show_streams -of json '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    // Parsing without exceptions: missing or unreadable output gives a discarded value, on which
    // contains("streams") is false, so the test fails and shows the dump.
    return nlohmann::json::parse(out, nullptr, false);
}

// What `run` prints on standard output (for a child process: the stream is not given back).
std::string printedBy(const std::function<void()>& run) {
    char path[] = "/tmp/ndistdoutXXXXXX";
    const int fd = mkstemp(path);
    // Buffered output is flushed before the redirect so it does not land in the file. It is
    // flushed again after run so all of run's output is in the file before it is read. Standard
    // output is never restored.
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    run();
    fflush(stdout);
    std::ifstream in(path);
    std::stringstream printed;
    printed << in.rdbuf();
    unlink(path);
    return printed.str();
}

class NdiElements : public ::testing::Test {
protected:
    // Each test starts and ends with the built-in model, so senders added by one test are gone for
    // the next.
    void SetUp() override { ovra::sim::reset(); }
    void TearDown() override { ovra::sim::reset(); }
    static void addSender(const ovra::sim::NdiSender& s) {
        // Appends the sender to a copy of the model and publishes the copy as the model in force.
        ovra::sim::update([&](ovra::sim::Model& m) { m.ndiSenders.push_back(s); });
    }
};

TEST_F(NdiElements, RegisteredStaticallyWithTheRunningVersion) {
    guint major, minor, micro, nano;
    // The descriptors must carry the major and minor version of the GStreamer library the test
    // runs with.
    gst_version(&major, &minor, &micro, &nano);
    for (const GstPluginDesc* d : {gst_plugin_doxndivideosrc_get_desc(), gst_plugin_doxndiaudiosrc_get_desc()}) {
        EXPECT_EQ(d->major_version, gint(major));
        EXPECT_EQ(d->minor_version, gint(minor));
        EXPECT_STREQ(d->version, "24.02.02");
        GstElementFactory* f = gst_element_factory_find(d->name);
        ASSERT_NE(f, nullptr) << d->name;
        EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS), "src/NDI");
        GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(f));
        ASSERT_NE(plugin, nullptr);
        // A plug-in registered from a linked-in descriptor has no file name; one loaded from a
        // module would report its path.
        EXPECT_EQ(gst_plugin_get_filename(plugin), nullptr) << "the linked-in plug-in, not the module beside it";
        gst_object_unref(plugin);
        gst_object_unref(f);
    }
}

TEST_F(NdiElements, SenderWithBlanksAndParenthesesIsRecordedWithItsFormat) {
    ovra::sim::NdiSender s;
    // Blanks, parentheses, a '!' and quotes together: if quoting failed, the text would build an
    // extra fakesink.
    s.name = "OB VAN (Cam 2) ! fakesink name=\"x\"";  // stays one value in the text
    s.url = "10.1.1.5:5961";
    s.xres = 640;
    s.yres = 360;
    s.frameRateN = 25;
    s.frameRateD = 1;
    s.sampleRate = 44100;
    s.channels = 1;
    s.samplesPerFrame = 1024;
    addSender(s);
    char dir[] = "/tmp/ndirecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/out.mkv";
    // Video is encoded to H.264 and muxed with the audio into Matroska; the audio branch reaches
    // the muxer through its name "mux".
    Pipeline p(videoText(s.name) +
               " ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! h264parse ! "
               "queue ! matroskamux name=mux ! filesink location=" +
               quoteLaunchValue(file) + " " + audioText(s.name) + " ! audioconvert ! queue ! mux.");
    ASSERT_NE(p.element, nullptr);
    // num-buffers makes each source end its stream, and the muxer finishes the file once both
    // streams have ended; 25 video frames at 25 fps is one second.
    g_object_set(byFactory(p.element, "doxndivideosrc"), "num-buffers", 25, nullptr);
    g_object_set(byFactory(p.element, "doxndiaudiosrc"), "num-buffers", 22, nullptr);
    EXPECT_EQ(p.runToEnd(std::chrono::seconds(20)), "");

    // The recorded file must keep the sender's size, frame rate, sample rate and channel count.
    const auto probe = ffprobe(file);
    ASSERT_TRUE(probe.contains("streams")) << probe.dump();
    bool video = false, audio = false;
    for (const auto& st : probe["streams"]) {
        if (st["codec_type"] == "video") {
            video = true;
            EXPECT_EQ(st["codec_name"], "h264");
            EXPECT_EQ(st["width"], 640);
            EXPECT_EQ(st["height"], 360);
            EXPECT_EQ(st["r_frame_rate"], "25/1");
        } else if (st["codec_type"] == "audio") {
            audio = true;
            EXPECT_EQ(st["sample_rate"], "44100");
            EXPECT_EQ(st["channels"], 1);
        }
    }
    EXPECT_TRUE(video && audio) << probe.dump();
    std::remove(file.c_str());
    rmdir(dir);
}

// Buffer creation takes the frames that have arrived and never waits for one: with the sender's frames there before
// the element asks, every block is the sender's sound.
TEST_F(NdiElements, AudioIsTheSendersSoundInTwoThousandSampleBlocks) {
    // Frames arrive eight frames ahead for the whole test, so each block can be filled from frames
    // already waiting.
    const AudioDeliveredAhead delivered;
    Pipeline p(audioText("STUDIO-PC (Camera 1)") + " ! appsink name=out sync=true");
    ASSERT_NE(p.element, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element), "out");
    gst_element_set_state(p.element, GST_STATE_PLAYING);
    int loud = 0;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    for (int i = 0; i < 15; ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        ASSERT_NE(sample, nullptr);
        GstBuffer* b = gst_sample_get_buffer(sample);
        // 8000 bytes of 16-bit stereo is 8000 / 4 = 2000 samples, and 2000 / 48000 s is 41666666
        // ns. The same value is the step between timestamps.
        EXPECT_EQ(gst_buffer_get_size(b), 8000u);
        EXPECT_EQ(GST_BUFFER_DURATION(b), 41666666u);
        if (GST_CLOCK_TIME_IS_VALID(lastPts)) {
            EXPECT_EQ(GST_BUFFER_PTS(b) - lastPts, 41666666u);
        }
        lastPts = GST_BUFFER_PTS(b);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_READ);
        int16_t peak = 0;
        // Takes the peak absolute value of the 16-bit samples; a block whose peak is above 4000
        // counts as the sender's tone rather than silence.
        for (size_t k = 0; k + 1 < map.size; k += 2)
            peak = std::max<int16_t>(peak, int16_t(std::abs(*reinterpret_cast<int16_t*>(map.data + k))));
        gst_buffer_unmap(b, &map);
        if (peak > 4000) ++loud;
        gst_sample_unref(sample);
    }
    EXPECT_EQ(loud, 15) << "the sender's tones, not silent blocks";
    EXPECT_EQ(delivered.runtime().state().lastLongestAudioWaitMs, 0)
        << "captured with time-out 0 after the first frame";
    gst_object_unref(sink);
}

TEST_F(NdiElements, SenderChangingItsSizeIsFollowed) {
    ovra::sim::NdiSender s;
    s.name = "SWITCHER (Program)";
    s.url = "10.1.1.6:5961";
    s.xres = 320;
    s.yres = 240;
    // After eight frames the sender switches from 320x240 to 160x120; with zero channels it sends
    // no audio.
    s.switchAfterFrames = 8;
    s.switchXres = 160;
    s.switchYres = 120;
    s.channels = 0;
    addSender(s);
    Pipeline p(videoText(s.name) + " ! appsink name=out sync=false");
    ASSERT_NE(p.element, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element), "out");
    gst_element_set_state(p.element, GST_STATE_PLAYING);
    std::vector<int> widths;
    for (int i = 0; i < 20; ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        ASSERT_NE(sample, nullptr);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), GST_VIDEO_INFO_SIZE(&info))
            << "every buffer matches the caps it travels under";
        widths.push_back(GST_VIDEO_INFO_WIDTH(&info));
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    ASSERT_EQ(widths.front(), 320);
    ASSERT_EQ(widths.back(), 160);
    // The width must switch exactly once: every frame is 320 up to the first 160, and every frame
    // is 160 from there on.
    const auto firstSmall = std::find(widths.begin(), widths.end(), 160);
    EXPECT_TRUE(std::all_of(widths.begin(), firstSmall, [](int w) { return w == 320; }));
    EXPECT_TRUE(std::all_of(firstSmall, widths.end(), [](int w) { return w == 160; }));
}

TEST_F(NdiElements, MissingSenderEndsAfterTheConnectTimeout) {
    for (const std::string& text : {videoText("NOBODY (Here)"), audioText("NOBODY (Here)")}) {
        SCOPED_TRACE(text);
        // connect-timeout=300 bounds the search in milliseconds. The run must fail with the
        // not-found error, and not before 300 ms have passed.
        Pipeline p(text + " connect-timeout=300 ! fakesink");
        ASSERT_NE(p.element, nullptr);
        const auto start = Clock::now();
        EXPECT_EQ(p.runToEnd(std::chrono::seconds(10)), "Requested NDI source [NOBODY (Here)] not found");
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    }
    NdiRuntimeProbe rt;
    // Once both pipelines are gone, the double must count no finder and no receiver still open.
    EXPECT_EQ(rt.state().finders, 0);
    EXPECT_EQ(rt.state().receivers, 0);
}

TEST_F(NdiElements, ZeroFrameRateIsRefused) {
    ovra::sim::NdiSender s;
    s.name = "BROKEN (Rate)";
    s.url = "10.1.1.7:5961";
    s.xres = 64;
    s.yres = 64;
    // A zero frame-rate numerator and a zero sample rate, which each element must refuse with its
    // own error.
    s.frameRateN = 0;
    s.sampleRate = 0;
    addSender(s);
    Pipeline video(videoText(s.name) + " ! fakesink");
    EXPECT_EQ(video.runToEnd(std::chrono::seconds(10)), "Video format not supported");
    Pipeline audio(audioText(s.name) + " ! fakesink");
    EXPECT_EQ(audio.runToEnd(std::chrono::seconds(10)), "NDI audio format not supported");
    NdiRuntimeProbe rt;
    EXPECT_EQ(rt.state().receivers, 0) << "a failed start leaves no receiver";
}

TEST_F(NdiElements, MissingRuntimeGivesTheHintAndAnError) {
    EXPECT_EXIT(
        {
            setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi", 1);
            bool ok = true;
            const std::string printed = printedBy([&] {
                for (const std::string& text : {videoText("STUDIO-PC (Camera 1)"), audioText("STUDIO-PC (Camera 1)")}) {
                    Pipeline p(text + " ! fakesink");
                    ok = ok && p.runToEnd(std::chrono::seconds(5)) == "Impossible to load NDI library";
                }
            });
            const bool hinted = printed.find("Please re-install the NewTek NDI Runtimes from ") != std::string::npos;
            std::exit(ok && hinted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NdiElements, StoppingWhileFramesArriveNeverHangs) {
    ovra::sim::NdiSender s;
    s.name = "BUSY (Switching)";
    s.url = "10.1.1.8:5961";
    s.xres = 192;
    s.yres = 108;
    s.frameRateN = 60;
    s.switchAfterFrames = 3;  // the stop meets a renegotiation in some rounds
    s.switchXres = 96;
    s.switchYres = 54;
    addSender(s);
    // A fixed seed gives the same sequence of delays in every run.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Pipeline p(videoText(s.name) + " ! queue ! fakesink sync=true " + audioText(s.name) +
                   " ! queue ! fakesink sync=true");
        ASSERT_NE(p.element, nullptr);
        ASSERT_NE(gst_element_set_state(p.element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        // Stops after 0 to 119 ms, so the stop falls at different points of start-up, capture and
        // the size switch.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        // The change to NULL must finish at once, returning neither ASYNC nor FAILURE.
        EXPECT_EQ(gst_element_set_state(p.element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    NdiRuntimeProbe rt;
    const auto st = rt.state();
    // After the fifty rounds, the double must count no open receiver and zero on both frames-out
    // counters.
    EXPECT_EQ(st.receivers, 0);
    EXPECT_EQ(st.videoFramesOut, 0);
    EXPECT_EQ(st.audioFramesOut, 0);
}

// Pulls `count` samples from the appsink named "out".
std::vector<GstSample*> pull(GstElement* pipeline, int count) {
    // Stops early when a pull times out after five seconds, so callers check the count. The caller
    // owns the samples and gives them back with release.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    std::vector<GstSample*> samples;
    for (int i = 0; i < count; ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        if (!sample) break;
        samples.push_back(sample);
    }
    gst_object_unref(sink);
    return samples;
}

void release(std::vector<GstSample*>& samples) {
    for (auto* s : samples) gst_sample_unref(s);
    samples.clear();
}

// True when every byte of the mapped buffer is zero.
bool allZero(GstBuffer* b) {
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    const bool zero = std::all_of(map.data, map.data + map.size, [](guint8 v) { return v == 0; });
    gst_buffer_unmap(b, &map);
    return zero;
}

// Pops every queued message of the given type, so a later call counts only messages posted after
// this one. Only warnings and errors are parsed, and only exact text matches are counted.
int countMessages(GstElement* pipeline, GstMessageType type, const std::string& text) {
    GstBus* bus = gst_element_get_bus(pipeline);
    int n = 0;
    while (GstMessage* m = gst_bus_pop_filtered(bus, type)) {
        GError* err = nullptr;
        if (type == GST_MESSAGE_WARNING) gst_message_parse_warning(m, &err, nullptr);
        if (type == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, nullptr);
        if (err && text == err->message) ++n;
        g_clear_error(&err);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    return n;
}

TEST_F(NdiElements, AudioSwitchingToSixChannelsIsFollowedAfterOneSilentBlock) {
    ovra::sim::NdiSender s;
    s.name = "MIXER (Main)";
    s.url = "10.1.1.9:5961";
    // xres 0 makes the sender audio-only. After eight frames it switches to six channels; sample
    // rate and frame size stay as they are because those switch fields are 0.
    s.xres = 0;
    s.switchAfterFrames = 8;
    s.switchChannels = 6;
    addSender(s);
    const AudioDeliveredAhead delivered;
    Pipeline p(audioText(s.name) + " ! appsink name=out sync=true");
    ASSERT_NE(p.element, nullptr);
    gst_element_set_state(p.element, GST_STATE_PLAYING);
    auto samples = pull(p.element, 20);
    ASSERT_EQ(samples.size(), 20u);
    int firstSix = -1;
    for (size_t i = 0; i < samples.size(); ++i) {
        GstAudioInfo info;
        ASSERT_TRUE(gst_audio_info_from_caps(&info, gst_sample_get_caps(samples[i])));
        GstBuffer* b = gst_sample_get_buffer(samples[i]);
        // Each block holds 2000 16-bit samples per channel, so 4000 bytes per channel: 8000 for
        // stereo and 24000 for six channels.
        EXPECT_EQ(gst_buffer_get_size(b), 4000u * GST_AUDIO_INFO_CHANNELS(&info)) << i;
        if (GST_AUDIO_INFO_CHANNELS(&info) == 6 && firstSix < 0) firstSix = int(i);
        if (firstSix >= 0) {
            EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 6) << i;
        }
    }
    // The first block is stereo, so the first six-channel block must come later.
    ASSERT_GT(firstSix, 0);
    for (int i = 0; i < int(samples.size()); ++i) {
        const bool silent = allZero(gst_sample_get_buffer(samples[i]));
        EXPECT_EQ(silent, i == firstSix - 1) << "block " << i << ": only the one that met the new format is silent";
    }
    release(samples);
    // The store grows for the larger frames (at the switch and for the first six-channel block) and then keeps
    // its size.
    const int grown = countMessages(p.element, GST_MESSAGE_WARNING, "Cumulative audio buffer overflow");
    EXPECT_GE(grown, 1);
    EXPECT_LE(grown, 2);
    // Ten more blocks in the new format must post no further growth warning; the earlier call has
    // already drained the older warnings.
    samples = pull(p.element, 10);
    EXPECT_EQ(samples.size(), 10u);
    release(samples);
    EXPECT_EQ(countMessages(p.element, GST_MESSAGE_WARNING, "Cumulative audio buffer overflow"), 0);
}

TEST_F(NdiElements, NoAudioAtStartGivesStereoSilence) {
    Pipeline p(audioText("STUDIO-PC (Slides)") + " ! appsink name=out sync=true");  // a video-only sender
    ASSERT_NE(p.element, nullptr);
    gst_element_set_state(p.element, GST_STATE_PLAYING);
    auto samples = pull(p.element, 4);
    ASSERT_EQ(samples.size(), 4u);
    for (auto* sample : samples) {
        GstAudioInfo info;
        ASSERT_TRUE(gst_audio_info_from_caps(&info, gst_sample_get_caps(sample)));
        // Even without audio, the element produces 48 kHz stereo blocks of 2000 samples: 8000
        // bytes and 41666666 ns each, every byte zero.
        EXPECT_EQ(GST_AUDIO_INFO_RATE(&info), 48000);
        EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 2);
        GstBuffer* b = gst_sample_get_buffer(sample);
        EXPECT_EQ(gst_buffer_get_size(b), 8000u);
        EXPECT_EQ(GST_BUFFER_DURATION(b), 41666666u);
        EXPECT_TRUE(allZero(b));
    }
    release(samples);
}

TEST_F(NdiElements, BestColourFormatCarriesTheSendersColorimetry) {
    ovra::sim::NdiSender s;
    s.name = "HDR CAM (1)";
    s.url = "10.1.1.10:5961";
    // A 16-bit P216 sender whose frames carry BT.2020 primaries and matrix with a PQ transfer in
    // their metadata; it sends no audio.
    s.fourcc = "P216";
    s.xres = 320;
    s.yres = 180;
    s.channels = 0;
    s.metadata = "<ndi_color_info primaries=\"bt_2020\" transfer=\"bt_2100_pq\" matrix=\"bt_2020\" />";
    addSender(s);
    struct Case {
        const char* colorFormat;
        GstVideoFormat format;
    } cases[] = {{"best", GST_VIDEO_FORMAT_v216}, {"fastest", GST_VIDEO_FORMAT_UYVY}};
    // "best" must give the 16-bit v216 format and "fastest" must give UYVY, and both must keep the
    // colorimetry from the metadata.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colorFormat);
        Pipeline p(videoText(s.name) + " color-format=" + c.colorFormat + " ! appsink name=out");
        ASSERT_NE(p.element, nullptr);
        gst_element_set_state(p.element, GST_STATE_PLAYING);
        auto samples = pull(p.element, 2);
        ASSERT_EQ(samples.size(), 2u);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(samples[1])));
        EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), c.format);
        EXPECT_EQ(info.colorimetry.primaries, GST_VIDEO_COLOR_PRIMARIES_BT2020);
        EXPECT_EQ(info.colorimetry.transfer, GST_VIDEO_TRANSFER_SMPTE2084);
        EXPECT_EQ(info.colorimetry.matrix, GST_VIDEO_COLOR_MATRIX_BT2020);
        // The buffer size must also match the caps it travels under.
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(samples[1])), GST_VIDEO_INFO_SIZE(&info));
        release(samples);
    }
}

TEST_F(NdiElements, ReceiverSettingsAndTheLastOfTwoSameNamedSenders) {
    ovra::sim::NdiSender twin;
    twin.name = "STUDIO-PC (Camera 1)";
    twin.url = "192.168.1.99:5961";
    addSender(twin);  // listed after the built-in sender of the same name
    NdiRuntimeProbe rt;
    {
        // Explicit bandwidth and receiver name; the receiver settings that are checked come from
        // what the double recorded.
        Pipeline p(videoText(twin.name) + " bandwidth-mode=lowest receiver-ndi-name=mine ! appsink name=out");
        gst_element_set_state(p.element, GST_STATE_PLAYING);
        auto samples = pull(p.element, 1);
        ASSERT_EQ(samples.size(), 1u);
        release(samples);
        const auto st = rt.state();
        EXPECT_EQ(st.lastBandwidth, NDIlib_recv_bandwidth_lowest);
        EXPECT_EQ(st.lastColorFormat, NDIlib_recv_color_format_fastest);
        // The receiver is created as "video_receiver", even though the property reads back "mine"
        // below.
        EXPECT_STREQ(st.lastReceiverName, "video_receiver");
        EXPECT_EQ(st.lastAllowVideoFields, 0);
        // The URL is the twin's, so of two senders with the same name, the one listed last is
        // used.
        EXPECT_STREQ(st.lastSourceUrl, "192.168.1.99:5961");
        gchar* mode = nullptr;
        GstElement* src = byFactory(p.element, "doxndivideosrc");
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_object_get_property(G_OBJECT(src), "receiver-ndi-name", &v);
        EXPECT_STREQ(g_value_get_string(&v), "mine");
        g_value_unset(&v);
        gint bandwidth = -1;
        g_object_get(src, "bandwidth-mode", &bandwidth, nullptr);
        // The enum property reads back as its integer value, 0 for "lowest".
        EXPECT_EQ(bandwidth, 0);
        g_free(mode);
    }
    {
        Pipeline p(audioText(twin.name) + " ! appsink name=out");
        gst_element_set_state(p.element, GST_STATE_PLAYING);
        auto samples = pull(p.element, 1);
        ASSERT_EQ(samples.size(), 1u);
        release(samples);
        const auto st = rt.state();
        // The audio source opens an audio-only receiver named "audio_receiver" and leaves the
        // colour format at 0.
        EXPECT_EQ(st.lastBandwidth, NDIlib_recv_bandwidth_audio_only);
        EXPECT_EQ(st.lastColorFormat, 0);
        EXPECT_STREQ(st.lastReceiverName, "audio_receiver");
    }
}

TEST_F(NdiElements, LatencyFollowsTheTimestampMode) {
    struct Case {
        std::string text;
        GstClockTime frame;
        bool zeroMin;
    } cases[] = {
        {videoText("STUDIO-PC (Camera 1)"), GST_SECOND / 30, false},
        {videoText("STUDIO-PC (Camera 1)") + " timestamp-mode=timecode", GST_SECOND / 30, true},
        {audioText("STUDIO-PC (Camera 1)"), GST_SECOND * 1600 / 48000, true},  // timecode by default
        {audioText("STUDIO-PC (Camera 1)") + " timestamp-mode=receive-time", GST_SECOND * 1600 / 48000, false},
    };
    // One frame is 1/30 s for video and 1600 / 48000 s for audio, both about 33.3 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Pipeline p(c.text + " ! appsink name=out");
        gst_element_set_state(p.element, GST_STATE_PLAYING);
        auto samples = pull(p.element, 2);
        ASSERT_EQ(samples.size(), 2u);
        release(samples);
        GstElement* src = byFactory(p.element,
                                    c.text.rfind("doxndivideosrc", 0) == 0 ? "doxndivideosrc" : "doxndiaudiosrc");
        GstQuery* q = gst_query_new_latency();
        ASSERT_TRUE(gst_element_query(src, q));
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(q, &live, &min, &max);
        gst_query_unref(q);
        EXPECT_TRUE(live);
        // The minimum latency is 0 in timecode mode and one frame otherwise; the maximum is five
        // frames in every case.
        EXPECT_EQ(min, c.zeroMin ? 0 : c.frame);
        EXPECT_EQ(max, 5 * c.frame);
    }
}

TEST_F(NdiElements, StalledSenderRepeatsTheLastPicture) {
    ovra::sim::NdiSender s;
    s.name = "FLAKY (Cam)";
    s.url = "10.1.1.11:5961";
    s.xres = 64;
    s.yres = 64;
    s.channels = 0;
    // The sender goes away after 400 ms; at 30 fps that is about 12 frames.
    s.disappearAfterMs = 400;
    addSender(s);
    Pipeline p(videoText(s.name) + " ! appsink name=out");
    gst_element_set_state(p.element, GST_STATE_PLAYING);
    // Twice as many buffers as the sender sends before it goes: the rest repeat its last picture.
    auto samples = pull(p.element, 24);
    ASSERT_EQ(samples.size(), 24u);
    // Timestamps must rise strictly, so each repeated picture gets a new timestamp rather than the
    // last one again.
    for (size_t i = 1; i < samples.size(); ++i)
        EXPECT_GT(GST_BUFFER_PTS(gst_sample_get_buffer(samples[i])),
                  GST_BUFFER_PTS(gst_sample_get_buffer(samples[i - 1])));
    release(samples);
}

TEST_F(NdiElements, RuntimeThatCannotRunIsReported) {
    EXPECT_EXIT(
        {
            NdiRuntimeProbe rt;
            std::string error;
            void* h = ovra::qel::ndi::openRuntimeLibrary(ovra::qel::ndi::runtimeLibraryPath(), &error);
            auto fail = reinterpret_cast<qelndi_double_fail_initialize_fn>(dlsym(h, "qelndi_double_fail_initialize"));
            fail(1);
            bool failed = false;
            const std::string printed = printedBy([&] {
                Pipeline p(videoText("STUDIO-PC (Camera 1)") + " ! fakesink");
                failed = p.runToEnd(std::chrono::seconds(5)) == "Impossible to load NDI library";
            });
            const bool said = printed.find("Cannot run NDI.") != std::string::npos;
            std::exit(failed && said && rt.state().initializeCount == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- shared helpers ---------------------------------------------------------------------------------------

TEST(NdiHelpers, AutoTimestampModeFromTheSourceName) {
    struct Case {
        const char* name;
        int mode;
        int expected;
    } cases[] = {
        {"STUDIO (NDI HX Camera 3)", DOX_NDI_TIMESTAMP_AUTO, DOX_NDI_TIMESTAMP_TIMESTAMP},
        {"x (ndi hX cAmera)", DOX_NDI_TIMESTAMP_AUTO, DOX_NDI_TIMESTAMP_TIMESTAMP},
        {"PHONE (MEVO Start)", DOX_NDI_TIMESTAMP_AUTO, DOX_NDI_TIMESTAMP_TIMECODE},
        {"STUDIO-PC (Camera 1)", DOX_NDI_TIMESTAMP_AUTO, DOX_NDI_TIMESTAMP_RECEIVED_TIME},
        {"PHONE (mevo)", DOX_NDI_TIMESTAMP_TIMESTAMP, DOX_NDI_TIMESTAMP_TIMESTAMP},  // only auto is resolved
    };
    // HX camera names give timestamp mode in any letter case and the MEVO name gives timecode; any
    // other name gives receive time. A mode other than auto is left as it is.
    for (const auto& c : cases) {
        int mode = c.mode;
        ndiutil_auto_detect_timestamp_mode(c.name, &mode);
        EXPECT_EQ(mode, c.expected) << c.name;
    }
}

TEST(NdiHelpers, FrameDescriptionTable) {
    struct Case {
        uint32_t fourcc;
        int w, h, n, d;
        const char* metadata;
        bool ok;
        GstVideoFormat format;
        GstVideoColorPrimaries primaries;
        GstVideoTransferFunction transfer;
        GstVideoColorMatrix matrix;
    } cases[] = {
        {NDIlib_FourCC_video_type_UYVA, 1920, 1080, 30000, 1001, nullptr, true, GST_VIDEO_FORMAT_UYVY,
         GST_VIDEO_COLOR_PRIMARIES_BT709, GST_VIDEO_TRANSFER_BT709, GST_VIDEO_COLOR_MATRIX_BT709},
        {NDIlib_FourCC_video_type_RGBA, 640, 360, 25, 1, nullptr, true, GST_VIDEO_FORMAT_RGBx,
         GST_VIDEO_COLOR_PRIMARIES_BT709, GST_VIDEO_TRANSFER_SRGB, GST_VIDEO_COLOR_MATRIX_RGB},
        {NDIlib_FourCC_video_type_UYVY, 3840, 2160, 60, 1, nullptr, true, GST_VIDEO_FORMAT_UYVY,
         GST_VIDEO_COLOR_PRIMARIES_BT2020, GST_VIDEO_TRANSFER_BT2020_12, GST_VIDEO_COLOR_MATRIX_BT2020},
        {NDIlib_FourCC_video_type_P216, 1920, 1080, 50, 1,
         "<ndi_color_info primaries=\"bt_2020\" transfer=\"bt_2100_pq\" matrix=\"bt_2020\" />", true,
         GST_VIDEO_FORMAT_v216, GST_VIDEO_COLOR_PRIMARIES_BT2020, GST_VIDEO_TRANSFER_SMPTE2084,
         GST_VIDEO_COLOR_MATRIX_BT2020},
        // No attribute (a warning) and dotted values (no element at all) leave the defaults.
        {NDIlib_FourCC_video_type_UYVY, 1920, 1080, 30, 1, "<ndi_color_info_qel other=\"x\" />", true,
         GST_VIDEO_FORMAT_UYVY, GST_VIDEO_COLOR_PRIMARIES_BT709, GST_VIDEO_TRANSFER_BT709,
         GST_VIDEO_COLOR_MATRIX_BT709},
        {NDIlib_FourCC_video_type_UYVY, 1920, 1080, 30, 1, "<ndi_color_info primaries=\"bt.2020\" />", true,
         GST_VIDEO_FORMAT_UYVY, GST_VIDEO_COLOR_PRIMARIES_BT709, GST_VIDEO_TRANSFER_BT709,
         GST_VIDEO_COLOR_MATRIX_BT709},
        {QEL_NDI_FOURCC('N', 'V', '1', '2'), 640, 360, 30, 1, nullptr, false, GST_VIDEO_FORMAT_UNKNOWN, {}, {}, {}},
        {NDIlib_FourCC_video_type_UYVY, 640, 360, 0, 1, nullptr, false, GST_VIDEO_FORMAT_UNKNOWN, {}, {}, {}},
        {NDIlib_FourCC_video_type_UYVY, 640, 360, 30, 0, nullptr, false, GST_VIDEO_FORMAT_UNKNOWN, {}, {}, {}},
    };
    // Each frame description must give the expected format and colorimetry, or be refused for an
    // unknown fourcc or a zero rate numerator or denominator. Without metadata the defaults follow
    // the frame: BT.709 for HD, sRGB for RGBA (shown as RGBx), and BT.2020 for 3840x2160.
    for (const auto& c : cases) {
        NDIlib_video_frame_v2_t frame;
        frame.FourCC = c.fourcc;
        frame.xres = c.w;
        frame.yres = c.h;
        frame.frame_rate_N = c.n;
        frame.frame_rate_D = c.d;
        frame.p_metadata = c.metadata;
        GstVideoInfo info;
        gst_video_info_init(&info);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + (c.metadata ? c.metadata : ""));
        // The helper is called with a null element and only the frame and the info.
        ASSERT_EQ(bool(gst_ndivideosrc_update_video_info_with_metadata(nullptr, &frame, &info)), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), c.format);
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), c.w);
        EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), c.n);
        EXPECT_EQ(info.colorimetry.primaries, c.primaries);
        EXPECT_EQ(info.colorimetry.transfer, c.transfer);
        EXPECT_EQ(info.colorimetry.matrix, c.matrix);
        if (GST_VIDEO_INFO_IS_YUV(&info)) {
            // Every YUV result must use the limited 16-235 range.
            EXPECT_EQ(info.colorimetry.range, GST_VIDEO_COLOR_RANGE_16_235);
        }
    }
}

TEST(NdiHelpers, P216RowsBecomePackedV216) {
    // A P216 row holds 1920 16-bit luma values in a stride of 3840 bytes. The source holds two
    // luma rows followed by two rows of interleaved Cb and Cr.
    const int w = 1920, h = 2, stride = 3840;
    std::vector<uint16_t> src(size_t(stride / 2) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // y * w gives the row start in 16-bit units because w equals stride / 2.
            src[size_t(y) * w + x] = uint16_t(0x1000 + x);      // luma
            src[size_t(h + y) * w + x] = uint16_t(0x8000 + x);  // Cb, Cr interleaved
        }
    NDIlib_video_frame_v2_t frame;
    frame.FourCC = NDIlib_FourCC_video_type_P216;
    frame.xres = w;
    frame.yres = h;
    frame.line_stride_in_bytes = stride;
    frame.p_data = reinterpret_cast<uint8_t*>(src.data());
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_v216, w, h);
    // v216 stores chroma and luma for each pixel, so a row is 1920 × 2 values × 2 bytes = 7680
    // bytes.
    ASSERT_EQ(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), 7680);
    // Filled with a marker so any value the copy did not write stands out.
    std::vector<uint16_t> dst(GST_VIDEO_INFO_SIZE(&info) / 2, 0xdead);
    ASSERT_TRUE(ndiutil_copy_video_frame(&frame, &info, reinterpret_cast<guint8*>(dst.data())));
    for (int y = 0; y < h; ++y)
        for (int i : {0, 1, 2, 3, 1919}) {
            // Output pixel i holds chroma value i and then luma value i; the first four columns
            // and the last column, 1919, are checked on both rows.
            EXPECT_EQ(dst[size_t(y) * 3840 + 2 * i], 0x8000 + i) << "chroma first";
            EXPECT_EQ(dst[size_t(y) * 3840 + 2 * i + 1], 0x1000 + i);
        }
    // A null destination, and then null source data, must each be refused.
    EXPECT_FALSE(ndiutil_copy_video_frame(&frame, &info, nullptr));
    frame.p_data = nullptr;
    EXPECT_FALSE(ndiutil_copy_video_frame(&frame, &info, reinterpret_cast<guint8*>(dst.data())));
}

}  // namespace

namespace {

// The loadable modules, run by the framework's own tools in a process of their own (this one holds the linked-in
// types): gst-launch-1.0 receives from a simulated sender through them.
TEST(NdiModules, FrameworkToolsRunTheLoadableModules) {
    QEL_SKIP_WHERE_TOOLS_CANNOT_LOAD_OUR_MODULES();
    // QEL_BINARY_DIR in the environment takes precedence over the build directory compiled in.
    const char* binaryDir = std::getenv("QEL_BINARY_DIR");
    if (!binaryDir) binaryDir = QEL_BINARY_DIR_BUILD;
    gchar* tmp = g_dir_make_tmp("ndimodules-XXXXXX", nullptr);
    ASSERT_NE(tmp, nullptr);
    const std::string registry = std::string(tmp) + "/registry.bin";
    gchar** env = g_get_environ();
    // The child finds the modules in the build's gst-plugins directory and the runtime in its
    // ndi-runtime directory. A registry file in a temporary directory keeps the child away from
    // the user's registry cache.
    env = g_environ_setenv(env, "GST_PLUGIN_PATH", (std::string(binaryDir) + "/gst-plugins").c_str(), TRUE);
    env = g_environ_setenv(env, "NDI_RUNTIME_DIR_V6", (std::string(binaryDir) + "/ndi-runtime").c_str(), TRUE);
    env = g_environ_setenv(env, "GST_REGISTRY", registry.c_str(), TRUE);
    // Each argv entry reaches gst-launch as one word, so the name with blanks needs no quoting
    // here.
    const gchar* launch[] = {"gst-launch-1.0",
                             "-q",
                             "doxndivideosrc",
                             "ndi-name=STUDIO-PC (Camera 1)",
                             "num-buffers=3",
                             "!",
                             "fakesink",
                             "doxndiaudiosrc",
                             "ndi-name=STUDIO-PC (Camera 1)",
                             "timeout=100",
                             "num-buffers=3",
                             "!",
                             "fakesink",
                             nullptr};
    gint status = -1;
    gchar* err = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(launch), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                             &err, &status, nullptr));
    // The child must exit normally with status 0; otherwise its standard error is shown.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << (err ? err : "");
    g_free(err);
    const gchar* inspect[] = {"gst-inspect-1.0", "doxndiaudiosrc", nullptr};
    gchar* out = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(inspect), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    const std::string inspected = out ? out : "";
    // The inspected element must come from the loadable module file and carry its long name.
    EXPECT_NE(inspected.find("libgstdoxndiaudiosrc.so"), std::string::npos) << inspected;
    EXPECT_NE(inspected.find("Dox ndi audio src"), std::string::npos) << inspected;
    g_free(out);
    g_strfreev(env);
    // Removes the private registry and the temporary directory that held it.
    g_remove(registry.c_str());
    g_rmdir(tmp);
    g_free(tmp);
}

}  // namespace
