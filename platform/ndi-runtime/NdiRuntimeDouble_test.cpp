/*
 * Exercises the NDI runtime double through openRuntimeLibrary and loadRuntimeTable, then reaches
 * its test controls by name with dlsym on the same handle. The fixture resets the simulated model,
 * opens the runtime and takes one initialize reference before each test; afterwards it releases
 * that reference, closes the library and resets the model again. Senders added to the simulated
 * model are what finders discover and receivers capture from. The state record read back from the
 * runtime lets tests check live finders and receivers, frames not yet freed, and the settings of
 * the last receiver.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ndi-interface/ndiloader.h"
#include "platform/ndi-interface/ndiruntime.h"
#include "platform/ndi-runtime/NdiRuntimeDouble.h"
#include "platform/sim/SimPlatform.h"

namespace {

using namespace ovra::qel::ndi;
using Clock = std::chrono::steady_clock;

class NdiRuntimeDouble : public ::testing::Test {
protected:
    // Resetting first means every fixture test sees the model's default senders, which
    // FinderReportsChangesOnce expects to be exactly two.
    void SetUp() override {
        ovra::sim::reset();
        std::string error;
        handle_ = openRuntimeLibrary(runtimeLibraryPath(), &error);
        ASSERT_NE(handle_, nullptr) << error;
        rt_ = loadRuntimeTable(handle_, &error);
        ASSERT_NE(rt_, nullptr) << error;
        stateFn_ = reinterpret_cast<qelndi_double_state_fn>(dlsym(handle_, "qelndi_double_state"));
        ASSERT_NE(stateFn_, nullptr);
        // This reference is the one TearDown's single destroy releases; tests that call initialize
        // again must balance it themselves.
        ASSERT_TRUE(rt_->initialize());
    }
    void TearDown() override {
        if (rt_) rt_->destroy();
        if (handle_) dlclose(handle_);
        ovra::sim::reset();
    }
    // The record is zero-initialised before the runtime fills it, so any field the runtime leaves
    // alone reads as 0.
    QelNdiDoubleState state() const {
        QelNdiDoubleState s{};
        stateFn_(&s);
        return s;
    }
    // Defaults ask for the fastest colour format at highest bandwidth; the receiver name set here
    // is what VideoFramesComeAtTheSendersRate reads back from lastReceiverName.
    NDIlib_recv_instance_t receiver(const char* name, const char* url,
                                    int colorFormat = NDIlib_recv_color_format_fastest,
                                    int bandwidth = NDIlib_recv_bandwidth_highest) {
        NDIlib_recv_create_v3_t settings;
        settings.source_to_connect_to = {name, url};
        settings.color_format = NDIlib_recv_color_format_e(colorFormat);
        settings.bandwidth = NDIlib_recv_bandwidth_e(bandwidth);
        settings.allow_video_fields = false;
        settings.p_ndi_recv_name = "test_receiver";
        return rt_->recv_create_v3(&settings);
    }
    // Senders added this way show up to finders and can be connected to by receivers, as
    // FinderReportsChangesOnce shows with a late sender.
    void addSender(const ovra::sim::NdiSender& s) {
        ovra::sim::update([&](ovra::sim::Model& m) { m.ndiSenders.push_back(s); });
    }

    void* handle_ = nullptr;
    const NDIlib_v4* rt_ = nullptr;
    qelndi_double_state_fn stateFn_ = nullptr;
};

// Unset and empty both give the bare file name; a folder gets exactly one slash before the file
// name whether or not it already ends in one.
TEST(NdiRuntimeLoader, PathJoinsFolderAndFileName) {
    struct Case {
        const char* env;
        std::string path;
    } cases[] = {
        {nullptr, QEL_NDI_RUNTIME_LIBRARY},
        {"", QEL_NDI_RUNTIME_LIBRARY},
        {"/opt/ndi", std::string("/opt/ndi/") + QEL_NDI_RUNTIME_LIBRARY},
        {"/opt/ndi/", std::string("/opt/ndi/") + QEL_NDI_RUNTIME_LIBRARY},
        {"/tmp/x", std::string("/tmp/x/") + QEL_NDI_RUNTIME_LIBRARY},  // never "/tmp/xlibndi.so"
    };
    // The variable is saved so it can be put back for later tests when it was set before this
    // test.
    const char* saved = std::getenv("NDI_RUNTIME_DIR_V6");
    const std::string keep = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.env)
            setenv("NDI_RUNTIME_DIR_V6", c.env, 1);
        else
            unsetenv("NDI_RUNTIME_DIR_V6");
        EXPECT_EQ(runtimeLibraryPath(), c.path) << (c.env ? c.env : "(unset)");
    }
    if (saved) setenv("NDI_RUNTIME_DIR_V6", keep.c_str(), 1);
}

// The first open fails at load and names the path; libm loads but is refused, and the error names
// the marker symbol it lacks.
TEST(NdiRuntimeLoader, RefusesMissingAndForeignLibraries) {
    std::string error;
    EXPECT_EQ(openRuntimeLibrary("/nonexistent/dir/" QEL_NDI_RUNTIME_LIBRARY, &error), nullptr);
    EXPECT_NE(error.find("nonexistent"), std::string::npos) << error;
    // A library that loads but does not carry our interface marker.
    error.clear();
    EXPECT_EQ(openRuntimeLibrary("libm.so.6", &error), nullptr);
    EXPECT_NE(error.find(QEL_NDI_ABI_SYMBOL), std::string::npos) << error;
}

TEST_F(NdiRuntimeDouble, InitializeIsReferenceCountedAndCanBeRefused) {
    EXPECT_EQ(state().initializeCount, 1);
    ASSERT_TRUE(rt_->initialize());
    EXPECT_EQ(state().initializeCount, 2);
    rt_->destroy();
    rt_->destroy();
    EXPECT_EQ(state().initializeCount, 0);
    // Three destroys against two initializes: the count stays at 0 rather than going to -1.
    rt_->destroy();  // one too many does not go below zero
    EXPECT_EQ(state().initializeCount, 0);
    // With the count at 0 the runtime is uninitialised, so creating a finder yields null.
    EXPECT_EQ(rt_->find_create_v2(nullptr), nullptr) << "a finder needs an initialised runtime";

    auto fail = reinterpret_cast<qelndi_double_fail_initialize_fn>(dlsym(handle_, "qelndi_double_fail_initialize"));
    ASSERT_NE(fail, nullptr);
    fail(1);
    EXPECT_FALSE(rt_->initialize());
    fail(0);
    EXPECT_TRUE(rt_->initialize());  // balanced by TearDown
    EXPECT_STREQ(rt_->version(), "QEL NDI runtime double 6.0.0");
}

// A wait returns true only when the source list changed since the last report; a sender that
// appears 200 ms after being added is absent at time-out 0 and found within 5000 ms.
TEST_F(NdiRuntimeDouble, FinderReportsChangesOnce) {
    auto finder = rt_->find_create_v2(nullptr);
    ASSERT_NE(finder, nullptr);
    EXPECT_TRUE(rt_->find_wait_for_sources(finder, 1000));
    uint32_t n = 0;
    const NDIlib_source_t* sources = rt_->find_get_current_sources(finder, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(sources[0].p_ndi_name, "STUDIO-PC (Camera 1)");
    EXPECT_STREQ(sources[0].p_url_address, "192.168.1.20:5961");
    EXPECT_STREQ(sources[1].p_ndi_name, "STUDIO-PC (Slides)");
    EXPECT_FALSE(rt_->find_wait_for_sources(finder, 50)) << "nothing changed";

    ovra::sim::NdiSender late;
    late.name = "LAPTOP (Late)";
    late.url = "10.0.0.9:5961";
    late.appearAfterMs = 200;
    addSender(late);
    EXPECT_FALSE(rt_->find_wait_for_sources(finder, 0)) << "not on the network before its time";
    EXPECT_TRUE(rt_->find_wait_for_sources(finder, 5000));
    sources = rt_->find_get_current_sources(finder, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(sources[2].p_ndi_name, "LAPTOP (Late)");
    EXPECT_EQ(state().finders, 1);
    rt_->find_destroy(finder);
    EXPECT_EQ(state().finders, 0);
}

TEST_F(NdiRuntimeDouble, VideoFramesComeAtTheSendersRate) {
    auto recv = receiver("STUDIO-PC (Slides)", "192.168.1.20:5962");
    ASSERT_NE(recv, nullptr);
    EXPECT_EQ(state().receivers, 1);
    EXPECT_STREQ(state().lastReceiverName, "test_receiver");
    EXPECT_EQ(state().lastAllowVideoFields, 0);
    NDIlib_audio_frame_v2_t audio;
    // The slides sender carries no audio, so a 100 ms audio capture returns none.
    EXPECT_EQ(rt_->recv_capture_v2(recv, nullptr, &audio, nullptr, 100), NDIlib_frame_type_none) << "video-only sender";

    std::vector<int64_t> timecodes;
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        NDIlib_video_frame_v2_t frame;
        ASSERT_EQ(rt_->recv_capture_v2(recv, &frame, nullptr, nullptr, 1000), NDIlib_frame_type_video);
        EXPECT_EQ(frame.xres, 1920);
        EXPECT_EQ(frame.yres, 1080);
        EXPECT_EQ(frame.FourCC, uint32_t(NDIlib_FourCC_video_type_UYVY));
        EXPECT_EQ(frame.frame_rate_N, 30000);
        EXPECT_EQ(frame.frame_rate_D, 1001);
        EXPECT_EQ(frame.line_stride_in_bytes, 3840);
        EXPECT_EQ(frame.p_data[1], 235) << "first bar is white (Y of UYVY)";
        timecodes.push_back(frame.timecode);
        // Exactly one frame is outstanding between capture and free.
        EXPECT_EQ(state().videoFramesOut, 1);
        rt_->recv_free_video_v2(recv, &frame);
    }
    // Frames never come early: the first is the one due at connection, the nine after it span more than eight
    // periods.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(8 * 33366));
    // Timecodes step by whole periods; a step of more than one is a frame dropped while this thread was held up.
    NDIlib_recv_performance_t total, dropped;
    rt_->recv_get_performance(recv, &total, &dropped);
    int64_t skipped = 0;
    for (size_t i = 1; i < timecodes.size(); ++i) {
        // Timecodes are in 100 ns units, so one period of 1001/30000 s is 333666.67 units; a gap
        // of 667333 reads as 2 periods, one frame skipped.
        const double periods = double(timecodes[i] - timecodes[i - 1]) / 333666.67;
        EXPECT_NEAR(periods, std::round(periods), 1e-5);
        EXPECT_GE(std::lround(periods), 1);
        skipped += std::lround(periods) - 1;
    }
    // Every skipped period must be counted as a dropped video frame, and no other drops.
    EXPECT_EQ(skipped, dropped.video_frames);
    EXPECT_EQ(total.video_frames, 10);
    EXPECT_EQ(state().videoFramesOut, 0);
    rt_->recv_destroy(recv);
    EXPECT_EQ(state().receivers, 0);
}

TEST_F(NdiRuntimeDouble, ColourFormatChoosesTheDeliveredFourcc) {
    struct Case {
        const char* sent;
        int colorFormat;
        uint32_t expected;
        int bytesPerPixel;
    } cases[] = {
        {"UYVY", NDIlib_recv_color_format_fastest, NDIlib_FourCC_video_type_UYVY, 2},
        {"UYVA", NDIlib_recv_color_format_fastest, NDIlib_FourCC_video_type_UYVA, 2},
        {"P216", NDIlib_recv_color_format_best, NDIlib_FourCC_video_type_P216, 2},
        {"PA16", NDIlib_recv_color_format_best, NDIlib_FourCC_video_type_PA16, 2},
        {"P216", NDIlib_recv_color_format_fastest, NDIlib_FourCC_video_type_UYVY, 2},
        {"UYVY", NDIlib_recv_color_format_BGRX_BGRA, NDIlib_FourCC_video_type_BGRX, 4},
        {"UYVA", NDIlib_recv_color_format_UYVY_BGRA, NDIlib_FourCC_video_type_BGRA, 4},
        {"UYVY", NDIlib_recv_color_format_RGBX_RGBA, NDIlib_FourCC_video_type_RGBX, 4},
        {"BGRA", NDIlib_recv_color_format_UYVY_RGBA, NDIlib_FourCC_video_type_RGBA, 4},
        {"NV12", NDIlib_recv_color_format_fastest, QEL_NDI_FOURCC('N', 'V', '1', '2'), 2},
    };
    // n is bumped while naming, so "FMT (0)" gets port 6001; each case has its own sender so each
    // receiver connects to the right format.
    int n = 0;
    for (const auto& c : cases) {
        ovra::sim::NdiSender s;
        s.name = "FMT (" + std::to_string(n++) + ")";
        s.url = "10.0.0.1:" + std::to_string(6000 + n);
        s.fourcc = c.sent;
        s.xres = 64;
        s.yres = 36;
        s.channels = 0;
        addSender(s);
        auto recv = receiver(s.name.c_str(), s.url.c_str(), c.colorFormat);
        NDIlib_video_frame_v2_t frame;
        ASSERT_EQ(rt_->recv_capture_v2(recv, &frame, nullptr, nullptr, 1000), NDIlib_frame_type_video) << s.name;
        EXPECT_EQ(frame.FourCC, c.expected) << c.sent << " as " << c.colorFormat;
        // 64-pixel rows: 2 bytes a pixel for the YUV and 16-bit layouts here, 4 for the RGB ones,
        // giving strides of 128 and 256.
        EXPECT_EQ(frame.line_stride_in_bytes, 64 * c.bytesPerPixel) << c.sent << " as " << c.colorFormat;
        rt_->recv_free_video_v2(recv, &frame);
        rt_->recv_destroy(recv);
    }
    // The last case asked for fastest, and the record keeps only the last receiver's settings.
    EXPECT_EQ(state().lastColorFormat, NDIlib_recv_color_format_fastest);
}

// A frame rate of 0/1 is passed through unchanged, and after two frames the sender switches from
// 320×240 to 160×120.
TEST_F(NdiRuntimeDouble, SenderSwitchesFormatAndZeroRatesAreSentAsTheyAre) {
    ovra::sim::NdiSender s;
    s.name = "SWITCH (Cam)";
    s.url = "10.0.0.2:5961";
    s.xres = 320;
    s.yres = 240;
    s.frameRateN = 0;
    s.frameRateD = 1;
    s.switchAfterFrames = 2;
    s.switchXres = 160;
    s.switchYres = 120;
    s.channels = 0;
    addSender(s);
    auto recv = receiver(s.name.c_str(), s.url.c_str());
    std::vector<int> widths;
    for (int i = 0; i < 4; ++i) {
        NDIlib_video_frame_v2_t frame;
        ASSERT_EQ(rt_->recv_capture_v2(recv, &frame, nullptr, nullptr, 1000), NDIlib_frame_type_video);
        EXPECT_EQ(frame.frame_rate_N, 0);
        widths.push_back(frame.xres);
        rt_->recv_free_video_v2(recv, &frame);
    }
    EXPECT_EQ(widths, (std::vector<int>{320, 320, 160, 160}));
    rt_->recv_destroy(recv);
}

// Audio-only bandwidth withholds video even from a sender that has it; audio arrives as planar
// float, 1600 samples a channel at 48 kHz, 4 bytes a sample.
TEST_F(NdiRuntimeDouble, AudioFramesConvertToInterleaved16Bit) {
    auto recv = receiver("STUDIO-PC (Camera 1)", "192.168.1.20:5961", 0, NDIlib_recv_bandwidth_audio_only);
    NDIlib_video_frame_v2_t video;
    EXPECT_EQ(rt_->recv_capture_v2(recv, &video, nullptr, nullptr, 100), NDIlib_frame_type_none)
        << "audio-only bandwidth carries no video";
    NDIlib_audio_frame_v2_t frame;
    ASSERT_EQ(rt_->recv_capture_v2(recv, nullptr, &frame, nullptr, 1000), NDIlib_frame_type_audio);
    EXPECT_EQ(frame.sample_rate, 48000);
    EXPECT_EQ(frame.no_channels, 2);
    EXPECT_EQ(frame.no_samples, 1600);
    EXPECT_EQ(frame.channel_stride_in_bytes, 1600 * 4);
    std::vector<int16_t> out(size_t(frame.no_samples) * frame.no_channels);
    NDIlib_audio_frame_interleaved_16s_t dst;
    dst.reference_level = 0;
    dst.p_data = out.data();
    rt_->util_audio_to_interleaved_16s_v2(&frame, &dst);
    EXPECT_EQ(dst.no_samples, 1600);
    EXPECT_EQ(dst.no_channels, 2);
    for (int i : {0, 7, 1599})
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(out[size_t(i) * 2 + c], int16_t(std::lrint(frame.p_data[c * 1600 + i] * 32767.0)))
                << "sample " << i << " channel " << c;
    int16_t peak = 0;
    for (auto v : out) peak = std::max<int16_t>(peak, int16_t(std::abs(v)));
    // A quarter of full scale is about 32768 / 4 = 8192, allowing 64 for rounding and the tone's
    // phase.
    EXPECT_NEAR(peak, 8192, 64) << "tones at a quarter of full scale";
    rt_->recv_free_audio_v2(recv, &frame);
    EXPECT_EQ(state().audioFramesOut, 0);
    rt_->recv_destroy(recv);
}

// Audio delivered ahead: after its first frame a receiver finds that many more waiting, in order, at time-out 0. The
// record keeps the longest time-out the receiver was given for audio after its first frame.
TEST_F(NdiRuntimeDouble, AudioDeliveredAheadIsWaitingAndWaitsAreRecorded) {
    auto ahead = reinterpret_cast<qelndi_double_audio_ahead_fn>(dlsym(handle_, "qelndi_double_audio_ahead"));
    ASSERT_NE(ahead, nullptr);
    ahead(3);
    // The destructor runs on every exit, including an ASSERT that returns early, so no later test
    // starts with audio delivered ahead.
    struct Reset {
        qelndi_double_audio_ahead_fn ahead;
        ~Reset() { ahead(0); }
    } reset{ahead};
    auto recv = receiver("STUDIO-PC (Camera 1)", "192.168.1.20:5961", 0, NDIlib_recv_bandwidth_audio_only);
    NDIlib_audio_frame_v2_t frame;
    ASSERT_EQ(rt_->recv_capture_v2(recv, nullptr, &frame, nullptr, 1000), NDIlib_frame_type_audio);
    int64_t timecode = frame.timecode;
    rt_->recv_free_audio_v2(recv, &frame);
    // With three delivered ahead, each of the next three captures succeeds at time-out 0 and
    // carries a later timecode than the one before.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rt_->recv_capture_v2(recv, nullptr, &frame, nullptr, 0), NDIlib_frame_type_audio) << i;
        EXPECT_GT(frame.timecode, timecode) << i;
        timecode = frame.timecode;
        rt_->recv_free_audio_v2(recv, &frame);
    }
    EXPECT_EQ(state().lastLongestAudioWaitMs, 0) << "the wait for the first frame does not count";
    // Whether a frame arrives or not, the 5 ms time-out is the longest wait given since the first
    // frame, so the record must read 5.
    if (rt_->recv_capture_v2(recv, nullptr, &frame, nullptr, 5) == NDIlib_frame_type_audio)
        rt_->recv_free_audio_v2(recv, &frame);
    EXPECT_EQ(state().lastLongestAudioWaitMs, 5);
    rt_->recv_destroy(recv);
}

}  // namespace
