// The stand-ins run for real: encoders into files that ffprobe reads, sources in the platform model's formats,
// device providers that follow the model.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"
#include "testsupport/WaitFor.h"

namespace {

using ovra::qel::test::waitFor;

// Creates a fresh temporary directory and, on destruction, deletes the files directly in it and
// then the directory itself. Subdirectories are not walked.
class TempDir {
public:
    TempDir() {
        gchar* made = g_dir_make_tmp("qel-standins-XXXXXX", nullptr);
        path_ = made;
        g_free(made);
    }
    ~TempDir() {
        if (GDir* dir = g_dir_open(path_.c_str(), 0, nullptr)) {
            while (const char* name = g_dir_read_name(dir)) g_unlink(file(name).c_str());
            g_dir_close(dir);
        }
        g_rmdir(path_.c_str());
    }
    // Builds a path inside the directory. Nothing is created until a pipeline writes the file.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a finite pipeline to its end; returns the first error's text (empty on success).
std::string runToEnd(const std::string& text) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    // Parsing can report an error and still return a partial pipeline, which is released here.
    if (error) {
        std::string message = error->message;
        g_clear_error(&error);
        if (pipeline) gst_object_unref(pipeline);
        return "parse: " + message;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks up to 60 seconds for the first EOS or error. With neither, the result is "timeout".
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string result = msg ? "" : "timeout";
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(msg, &error, nullptr);
        // The error is prefixed by the name of the element that posted it, so a failure names its
        // element.
        result = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + error->message;
        g_clear_error(&error);
    }
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    // Set to NULL before the final unref so the elements release their resources, such as the open
    // output file.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

// Runs ffprobe on one stream and returns its JSON output. A failed spawn or unparsable output
// yields an empty JSON value, so the test's later size checks fail instead of throwing.
nlohmann::json ffprobe(const std::string& file, const char* stream, bool packets) {
    std::vector<const gchar*> argv = {"ffprobe",       "-v",  "error", "-select_streams", stream,
                                      "-show_streams", "-of", "json"};
    if (packets) argv.push_back("-show_packets");
    // Frames are requested only for a video stream when packets aren't, as decoding frames is what
    // gives pict_type and key_frame.
    if (!packets && stream[0] == 'v') argv.push_back("-show_frames");
    argv.push_back(file.c_str());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      nullptr, &status, nullptr))
        return {};
    // The third argument turns off exceptions, so bad output yields a discarded value that becomes
    // empty JSON on the next line.
    auto result = nlohmann::json::parse(out ? out : "{}", nullptr, false);
    g_free(out);
    return result.is_discarded() ? nlohmann::json{} : result;
}

// ---- Encoders ----------------------------------------------------------------------------------------------------

TEST(StandinEncoders, VideoToolboxTextsGiveTheCodecProfileAndGop) {
    // Keyframes every 30 frames and no frame reordering, so each case should show keyframes at
    // fixed spacing and no B frames.
    const std::string tail =
        " max-keyframe-interval=30 bitrate=2000 realtime=true allow-frame-reordering=false "
        "name=video-encoding-element";
    struct Case {
        std::string section;
        const char* codec;
        const char* profile;
        const char* pixFmt;
    } cases[] = {
        {"vtenc_h264" + tail + " ! h264parse config-interval=-1", "h264", "High", "yuv420p"},
        {"vtenc_h264_hw" + tail + " ! h264parse config-interval=-1", "h264", "High", "yuv420p"},
        {"vtenc_h265" + tail + " ! h265parse config-interval=-1", "hevc", "Main", "yuv420p"},
        {"vtenc_h265_hw" + tail + " ! video/x-h265,profile=main-10 ! h265parse config-interval=-1", "hevc", "Main 10",
         "yuv420p10le"},
        // The 4:2:2 10-bit range-extension profile, which this ffprobe calls "Rext".
        {"vtenc_h265" + tail + " ! video/x-h265,profile=main-422-10 ! h265parse config-interval=-1", "hevc", "Rext",
         "yuv422p10le"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        // Each case writes its own numbered file, so a failure leaves no stale output for the next
        // case.
        const std::string file = dir.file("v" + std::to_string(n++) + ".ts");
        // 75 frames at 30 fps is 2.5 seconds of video.
        ASSERT_EQ(runToEnd("videotestsrc num-buffers=75 pattern=ball ! video/x-raw,width=320,height=180,"
                           "framerate=30/1 ! " +
                           c.section + " ! mpegtsmux ! filesink location=" + file),
                  "")
            << c.section;
        const auto info = ffprobe(file, "v:0", false);
        ASSERT_EQ(info["streams"].size(), 1u) << c.section;
        const auto& stream = info["streams"][0];
        EXPECT_EQ(stream.value("codec_name", ""), c.codec) << c.section;
        EXPECT_EQ(stream.value("profile", ""), c.profile) << c.section;
        EXPECT_EQ(stream.value("pix_fmt", ""), c.pixFmt) << c.section;
        // -1 as the default makes a missing field fail the check instead of passing as 0.
        EXPECT_EQ(stream.value("has_b_frames", -1), 0) << c.section;
        std::vector<int> keyframes;
        int index = 0;
        for (const auto& frame : info["frames"]) {
            EXPECT_NE(frame.value("pict_type", ""), "B") << c.section << " frame " << index;
            if (frame.value("key_frame", 0) == 1) keyframes.push_back(index);
            ++index;
        }
        EXPECT_EQ(index, 75) << c.section;
        // With an interval of 30 over frames 0 to 74, keyframes fall at 0, 30 and 60. The next
        // would be 90, which is past the end.
        EXPECT_EQ(keyframes, (std::vector<int>{0, 30, 60})) << c.section;
    }
}

TEST(StandinEncoders, FrameReorderingAllowedGivesBFrames) {
    TempDir dir;
    const std::string file = dir.file("reorder.ts");
    // Without allow-frame-reordering=false, the encoder may emit B frames, which the count below
    // requires.
    ASSERT_EQ(runToEnd("videotestsrc num-buffers=40 pattern=ball ! video/x-raw,width=320,height=180,framerate=30/1 "
                       "! vtenc_h264 max-keyframe-interval=20 ! h264parse ! mpegtsmux ! filesink location=" +
                       file),
              "");
    const auto info = ffprobe(file, "v:0", false);
    int bFrames = 0;
    // The comparison is a bool, which adds 1 for each B frame.
    for (const auto& frame : info["frames"]) bFrames += frame.value("pict_type", "") == "B";
    EXPECT_GT(bFrames, 0);
}

TEST(StandinEncoders, AacAfterTheSectionCapsMeetsItsBitrate) {
    TempDir dir;
    // Two channels and six, the largest count the inner encoder takes without a mixdown.
    for (int channels : {2, 6}) {
        const std::string file = dir.file("aac" + std::to_string(channels) + ".flv");
        // About 3 s of noise (hard to compress, so the encoder spends its whole budget).
        ASSERT_EQ(runToEnd("audiotestsrc num-buffers=130 samplesperbuffer=1024 wave=white-noise ! audioresample ! "
                           "audioconvert ! audio/x-raw, format=S16LE, channels=" +
                           std::to_string(channels) +
                           " ! audiorate name=audio-rate-element ! fdkaacenc bitrate=128000 "
                           "name=audio-encoding-element ! identity name=audio-encoding-identity-out ! flvmux ! "
                           "filesink location=" +
                           file),
                  "")
            << channels;
        const auto info = ffprobe(file, "a:0", true);
        ASSERT_EQ(info["streams"].size(), 1u);
        EXPECT_EQ(info["streams"][0].value("codec_name", ""), "aac");
        EXPECT_EQ(info["streams"][0].value("profile", ""), "LC");
        EXPECT_EQ(info["streams"][0].value("channels", 0), channels);
        // A `first` of -1 marks that no packet has been seen yet.
        double bytes = 0, first = -1, last = 0, lastDuration = 0;
        for (const auto& packet : info["packets"]) {
            bytes += std::stod(packet.value("size", "0"));
            const double t = std::stod(packet.value("pts_time", "0"));
            if (first < 0) first = t;
            last = t;
            lastDuration = std::stod(packet.value("duration_time", "0"));
        }
        // The span runs from the first packet's start to the end of the last one, so the last
        // packet's duration is counted.
        const double seconds = last + lastDuration - first;
        ASSERT_GT(seconds, 2.5);
        // Bits over seconds. The check allows 10 percent either way, from 115200 to 140800 bit/s.
        const double bitrate = bytes * 8 / seconds;
        EXPECT_NEAR(bitrate, 128000, 128000 * 0.1) << channels << " channels";
    }
}

// ---- Sources -------------------------------------------------------------------------------------------------------

// The caps the element's source pad settles on when it runs into a fake sink.
GstCaps* runningCaps(const std::string& description) {
    GstElement* pipeline = gst_parse_launch((description + " name=src ! fakesink").c_str(), nullptr);
    if (!pipeline) return nullptr;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    GstCaps* caps = nullptr;
    // gst_pad_get_current_caps returns a new reference that the caller owns. If no caps appear
    // before waitFor gives up, the result stays null.
    waitFor([&] { return (caps = gst_pad_get_current_caps(pad)) != nullptr; });
    gst_object_unref(pad);
    gst_object_unref(src);
    // The caps are kept while the pipeline is torn down, because the reference was taken before.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return caps;
}

TEST(StandinSources, AudioInputsDeliverTheModelsChannelsAndRate) {
    // Adds device 70 to the model. The third case expects 6 channels at 44100 Hz from it.
    ovra::sim::update([](ovra::sim::Model& m) {
        m.audioDevices.push_back({70, "Studio Interface", "StudioUID", {2, 4}, {}, 44100, false, "builtin", {}, ""});
    });
    struct Case {
        const char* text;
        int channels, rate;
    } cases[] = {
        {"osxaudiosrc device=60", 2, 48000},
        {"osxaudiosrc", 1, 48000},  // the default input: the built-in microphone
        {"osxaudiosrc device=70", 6, 44100},
    };
    for (const auto& c : cases) {
        GstCaps* caps = runningCaps(c.text);
        ASSERT_NE(caps, nullptr) << c.text;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int channels = 0, rate = 0;
        gst_structure_get_int(s, "channels", &channels);
        gst_structure_get_int(s, "rate", &rate);
        EXPECT_EQ(channels, c.channels) << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
        EXPECT_STREQ(gst_structure_get_string(s, "format"), "F32LE");
        gst_caps_unref(caps);
    }
    // Restores the model so the added device does not leak into later tests.
    ovra::sim::reset();
}

TEST(StandinSources, CamerasAndScreensDeliverTheModelsSizeAndRate) {
    ovra::sim::update([](ovra::sim::Model& m) {
        // Appended after the existing camera, so it is index 1 in the third case.
        m.cameras.push_back({"Desk Camera", "desk-0001", 640, 480, 15, 1, 1});
    });
    struct Case {
        const char* text;
        int width, height, fpsN;
    } cases[] = {
        {"avfvideosrc do-stats=true device-index=0", 1280, 720, 30},
        {"avfvideosrc", 1280, 720, 30},  // the default camera
        {"avfvideosrc device-index=1", 640, 480, 15},
        // The main display at its 2x scale, then the external display.
        {"avfvideosrc do-stats=true device-index=0 capture-screen=true", 3024, 1964, 30},
        {"avfvideosrc device-index=1 capture-screen=true capture-screen-cursor=true", 2560, 1440, 30},
    };
    for (const auto& c : cases) {
        GstCaps* caps = runningCaps(c.text);
        ASSERT_NE(caps, nullptr) << c.text;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int width = 0, height = 0, n = 0, d = 0;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        gst_structure_get_fraction(s, "framerate", &n, &d);
        EXPECT_EQ(width, c.width) << c.text;
        EXPECT_EQ(height, c.height) << c.text;
        EXPECT_EQ(n, c.fpsN) << c.text;
        gst_caps_unref(caps);
    }
    ovra::sim::reset();
}

TEST(StandinSources, CameraReportsItsMeasuredRateWhenAskedForStatistics) {
    GstElement* pipeline = gst_parse_launch("avfvideosrc do-stats=true device-index=0 name=src ! fakesink sync=true",
                                            nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    auto fps = [&] {
        gint value = 0;
        g_object_get(src, "fps", &value, nullptr);
        return value;
    };
    // -1 before any frame has been counted.
    EXPECT_EQ(fps(), -1);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    EXPECT_TRUE(waitFor([&] { return fps() > 0; }));
    // Frames counted over at least a second of wall-clock time: what a busy machine delivered, so only its unit is
    // checked (a late source delivers its frames in a burst, never ten times the rate of 30).
    EXPECT_GT(fps(), 0);
    // A bound well above the nominal 30 fps, so a burst from a late source still passes.
    EXPECT_LE(fps(), 300);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// ---- Device providers ----------------------------------------------------------------------------------------------

struct Listed {
    std::string name, factory, uid;
    // -1 marks a device whose element could not be created or whose factory is neither of ours.
    int setting = -1;
};

Listed describe(GstDevice* device) {
    Listed l;
    gchar* name = gst_device_get_display_name(device);
    l.name = name;
    g_free(name);
    // Goes through the device's create_element, then reads the property back, which shows what the
    // device actually sets.
    GstElement* element = gst_device_create_element(device, nullptr);
    if (element) {
        l.factory = GST_OBJECT_NAME(gst_element_get_factory(element));
        l.setting = -1;
        if (l.factory == "avfvideosrc") g_object_get(element, "device-index", &l.setting, nullptr);
        if (l.factory == "osxaudiosrc") g_object_get(element, "device", &l.setting, nullptr);
        gst_object_unref(element);
    }
    // gst_device_get_properties returns a copy, freed here.
    if (GstStructure* props = gst_device_get_properties(device)) {
        if (const char* uid = gst_structure_get_string(props, "avf.unique_id")) l.uid = uid;
        gst_structure_free(props);
    }
    return l;
}

std::vector<Listed> ours(GstDeviceMonitor* monitor) {
    std::vector<Listed> out;
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* d = devices; d; d = d->next) {
        Listed l = describe(GST_DEVICE(d->data));
        if (l.factory == "avfvideosrc" || l.factory == "osxaudiosrc") out.push_back(l);
    }
    // Each list entry holds a reference, released with the list.
    g_list_free_full(devices, gst_object_unref);
    return out;
}

// A device counts as listed only when its name, factory and setting all match.
bool listed(const std::vector<Listed>& devices, const std::string& name, const std::string& factory, int setting) {
    for (const auto& d : devices)
        if (d.name == name && d.factory == factory && d.setting == setting) return true;
    return false;
}

TEST(StandinDeviceProviders, MonitorSeesTheModelsCamerasAndInputsAndFollowsChanges) {
    ovra::sim::reset();
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    // The "Source" class matches both Video/Source and Audio/Source, so both providers start.
    gst_device_monitor_add_filter(monitor, "Source", nullptr);
    ASSERT_TRUE(gst_device_monitor_start(monitor));

    auto devices = ours(monitor);
    EXPECT_TRUE(listed(devices, "FaceTime HD Camera", "avfvideosrc", 0));
    EXPECT_TRUE(listed(devices, "MacBook Pro Microphone", "osxaudiosrc", 50));
    EXPECT_TRUE(listed(devices, "StravikAudio", "osxaudiosrc", 60));
    EXPECT_FALSE(listed(devices, "MacBook Pro Speakers", "osxaudiosrc", 51));  // output only
    EXPECT_FALSE(listed(devices, "StravikAudio 2ch 2", "osxaudiosrc", 61));    // hidden
    // One camera and two inputs. The output-only and hidden devices are excluded by
    // audioInputSpecs.
    EXPECT_EQ(devices.size(), 3u);
    for (const auto& d : devices)
        if (d.factory == "avfvideosrc") EXPECT_EQ(d.uid, "0x1420000005ac8600");

    // Plugged in: a camera before the built-in one (which moves to index 1) and a new input.
    ovra::sim::update([](ovra::sim::Model& m) {
        // Inserting at the front moves the built-in camera from index 0 to 1. The provider
        // therefore replaces its device with one set to index 1.
        m.cameras.insert(m.cameras.begin(), {"USB Camera", "usb-cam-1", 1920, 1080, 30, 1, 0});
        m.audioDevices.push_back({80, "USB Microphone", "USBMicUID", {1}, {}, 48000, false, "builtin", {}, ""});
    });
    devices = ours(monitor);
    EXPECT_TRUE(listed(devices, "USB Camera", "avfvideosrc", 0));
    EXPECT_TRUE(listed(devices, "FaceTime HD Camera", "avfvideosrc", 1));
    EXPECT_TRUE(listed(devices, "USB Microphone", "osxaudiosrc", 80));
    // The 3 earlier devices plus the new camera and the new microphone.
    EXPECT_EQ(devices.size(), 5u);

    // Unplugged again.
    ovra::sim::reset();
    // After the reset, the built-in camera is back at index 0 and the two added devices are gone.
    devices = ours(monitor);
    EXPECT_TRUE(listed(devices, "FaceTime HD Camera", "avfvideosrc", 0));
    EXPECT_FALSE(listed(devices, "USB Camera", "avfvideosrc", 0));
    EXPECT_FALSE(listed(devices, "USB Microphone", "osxaudiosrc", 80));
    EXPECT_EQ(devices.size(), 3u);

    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    // The monitor is stopped, so this change must not reach any provider.
    ovra::sim::update([](ovra::sim::Model& m) { m.cameras.clear(); });  // no provider left to tell
    ovra::sim::reset();
}

TEST(StandinDeviceProviders, ChangesArePostedOnTheMonitorsBus) {
    ovra::sim::reset();
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    // Only the camera provider runs, so no audio messages reach the bus.
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    ASSERT_TRUE(gst_device_monitor_start(monitor));
    GstBus* bus = gst_device_monitor_get_bus(monitor);
    while (GstMessage* m = gst_bus_pop(bus)) gst_message_unref(m);

    ovra::sim::update([](ovra::sim::Model& m) { m.cameras.push_back({"Side Camera", "side-1", 640, 360, 30, 1, 0}); });
    // Waits up to five seconds for a message of the given type and returns its device's name. It
    // returns an empty string on timeout.
    auto next = [&](GstMessageType type) -> std::string {
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, type);
        if (!msg) return "";
        GstDevice* device = nullptr;
        if (type == GST_MESSAGE_DEVICE_ADDED)
            gst_message_parse_device_added(msg, &device);
        else
            gst_message_parse_device_removed(msg, &device);
        std::string name = describe(device).name;
        gst_object_unref(device);
        gst_message_unref(msg);
        return name;
    };
    EXPECT_EQ(next(GST_MESSAGE_DEVICE_ADDED), "Side Camera");
    // Resetting the model drops the added camera, which must show up as a removal message.
    ovra::sim::reset();
    EXPECT_EQ(next(GST_MESSAGE_DEVICE_REMOVED), "Side Camera");

    gst_object_unref(bus);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
}

}  // namespace
