/*
 * Runs small parsed pipelines with test sources and checks what each metric reads from the element
 * it is bound to: defaults while unbound, identity rates, queue fill and caps size, videorate and
 * audiorate counts, capture caps, appsrc level and SRT statistics. Running owns each pipeline and
 * sets it to NULL at the end of the test. bind gives a metric its name and the element of that
 * name. refreshUntil polls refreshMetric every 250 ms until a condition holds or the time runs
 * out, so a slow machine gets several tries before a rate is judged.
 */
#include "Pipeline/Metrics.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace ovra::qel;

namespace {

// A parsed pipeline that is set to NULL and released at the end of the test.
class Running {
public:
    explicit Running(const std::string& description) {
        GError* error = nullptr;
        // gst_parse_launch can return a pipeline and also set an error. It returns null only when
        // parsing fails outright, and the destructor checks for that null.
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);
    }
    ~Running() {
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
    }
    bool play() {
        // A live pipeline answers the PLAYING request asynchronously. get_state waits up to 10 s
        // for the change to settle. A no-preroll result from a live source is not a failure.
        return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
               gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND) != GST_STATE_CHANGE_FAILURE;
    }
    GstElement* get(const char* name) {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
        // The pointer stays valid only as long as this Running object, which holds the pipeline.
        if (e) gst_object_unref(e);  // the pipeline keeps it alive
        return e;
    }
    GstElement* pipeline() { return pipeline_; }

private:
    GstElement* pipeline_ = nullptr;
};

// The name is set first so that getName reports it. The element is looked up by that same name, so
// every description must name the element a metric binds to.
void bind(cMetric& m, Running& p, const char* name) {
    m.setName(name);
    m.setElement(p.get(name));
}

// Refreshes until the condition holds, at most for the given time; the refresh pace is the pipeline's one second.
bool refreshUntil(cMetric& m, const std::function<bool()>& done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // done is checked only after a refresh that succeeds. A metric that never refreshes loops
        // until the deadline and gives false.
        if (m.refreshMetric() && done()) return true;
    }
    return false;
}

int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This resolves to the socket bind, because the three arguments do not match the local
    // bind(cMetric&, Running&, const char*). Port 0 lets the kernel choose a free port, and
    // getsockname reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Metrics, UnboundMetricsKeepTheirConstructionValues) {
    cMetricStreamingSrt srt;
    cMetricIdentity identity;
    cMetricQueue queue;
    EXPECT_EQ(srt.getName(), "undefined");
    EXPECT_FALSE(srt.refreshMetric());
    EXPECT_FALSE(identity.refreshMetric());
    EXPECT_FALSE(queue.refreshMetric());
    // The SRT metric passes -1 to its base, while RTMP and RTSP pass 0, so an unread SRT bitrate
    // shows as -1.
    EXPECT_EQ(srt.getBitrateKbps(), -1);
    EXPECT_EQ(srt.getTotalBytes(), 0);
    EXPECT_EQ(identity.getNbBuffers(), 0u);
    EXPECT_GE(srt.getSecondsSinceCreation(), 0.0);
}

TEST(Metrics, IdentityRatesFollowTheFlow) {
    Running p(
        "videotestsrc is-live=true ! video/x-raw,format=I420,width=64,height=48,framerate=30/1 ! identity name=id ! fakesink");
    cMetricIdentity m;
    bind(m, p, "id");
    // Before any buffer: bytes update, rates stay.
    ASSERT_TRUE(m.refreshMetric());
    EXPECT_EQ(m.getNbBuffers(), 0u);
    EXPECT_EQ(m.getBufferRate(), 0.0);
    ASSERT_TRUE(p.play());
    ASSERT_TRUE(refreshUntil(m, [&] { return m.getBufferRate() > 20 && m.getBufferRate() < 40; })) << m.getBufferRate();
    // Bytes per buffer is the frame size, so byte rate ÷ buffer rate ≈ 4608.
    EXPECT_NEAR(m.getByteRate() / m.getBufferRate(), 64 * 48 * 1.5, 1.0);
    EXPECT_GT(m.getAverageBufferRate(), 0.0);
}

TEST(Metrics, QueueLevelAndNegotiatedSize) {
    Running p(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 "
        "! queue name=q max-size-buffers=3 max-size-time=0 max-size-bytes=0 ! fakesink");
    cMetricQueue m;
    bind(m, p, "q");
    ASSERT_TRUE(p.play());
    // Block the queue's output: it fills up to its maximum.
    GstPad* src = gst_element_get_static_pad(p.get("q"), "src");
    // With no callback, the probe holds every buffer at the queue's output until it is removed.
    const gulong probe = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr, nullptr);
    ASSERT_TRUE(refreshUntil(m, [&] { return m.getCurrentLevelBuffers() == 3; }));
    EXPECT_EQ(m.getMaxSizeBuffers(), 3u);
    // Three frames at 30 fps span about 100 ms, and at least 60 ms is asked for.
    EXPECT_GE(m.getCurrentLevelTimeMs(), 60u);
    EXPECT_EQ(m.getWidth(), 320);
    EXPECT_EQ(m.getHeight(), 240);
    gst_pad_remove_probe(src, probe);
    gst_object_unref(src);
}

TEST(Metrics, VideoRateAudioRateAndSourceCaps) {
    Running p(
        "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30000/1001 "
        "! identity name=video-capture-element ! videorate name=vr ! video/x-raw,framerate=15/1 ! fakesink "
        "audiotestsrc is-live=true ! audiorate name=ar ! fakesink");
    cMetricVideoRate vr;
    cMetricAudioRate ar;
    cMetricVideoSrc src;
    bind(vr, p, "vr");
    bind(ar, p, "ar");
    bind(src, p, "video-capture-element");
    ASSERT_TRUE(p.play());
    // Rates over wall-clock periods are what a busy machine delivered; the counts follow the time stamps: about one
    // frame out for every two in.
    ASSERT_TRUE(refreshUntil(vr, [&] { return vr.getInRate() > 0 && vr.getOutRate() > 0 && vr.getIn() >= 20; }))
        << vr.getIn();
    EXPECT_GT(vr.getDropped(), 0u);
    // With in = 20, out must lie between 8 (20/2 − 2) and 12 (20/2 + 2).
    EXPECT_LE(vr.getOut(), vr.getIn() / 2 + 2) << vr.getIn();
    EXPECT_GE(vr.getOut() + 2, vr.getIn() / 2) << vr.getIn();
    // A single refresh suffices here: the audio branch has been flowing during the video wait
    // above.
    ASSERT_TRUE(ar.refreshMetric());
    EXPECT_GT(ar.getIn(), 0u);
    ASSERT_TRUE(src.refreshMetric());
    // The capture caps carry 30000/1001, which is 29.97 fps.
    EXPECT_NEAR(src.getFps(), 29.97, 0.01);
    EXPECT_EQ(src.getWidth(), 64);
}

TEST(Metrics, AppSrcLevel) {
    Running p("appsrc name=src ! fakesink");
    cMetricAppSrc m;
    bind(m, p, "src");
    GstElement* src = p.get("src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    // The pad is blocked before the pipeline leaves NULL, so pushed buffers stay in the appsrc's
    // own queue instead of reaching fakesink.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr, nullptr);
    gst_object_unref(pad);
    gst_element_set_state(p.pipeline(), GST_STATE_PAUSED);
    for (int i = 0; i < 4; ++i) {
        GstFlowReturn ret = GST_FLOW_ERROR;
        g_signal_emit_by_name(src, "push-buffer", gst_buffer_new_allocate(nullptr, 100, nullptr), &ret);
        ASSERT_EQ(ret, GST_FLOW_OK);
    }
    // One buffer may already be held by the blocked pad; the rest wait in the source's queue.
    ASSERT_TRUE(refreshUntil(m, [&] { return m.getCurrentLevelBuffers() >= 3; }))
        << m.getCurrentLevelBuffers() << " " << m.getCurrentLevelBytes();
    // Every buffer is 100 bytes, so 3 queued give 300 and 4 give 400.
    EXPECT_EQ(m.getCurrentLevelBytes(), 100 * m.getCurrentLevelBuffers());
}

// The SRT sink's statistics mix signed and unsigned widths; every field after the first must still be read.
TEST(Metrics, SrtStatisticsAreReadWithTheirRealTypes) {
    const int port = freeUdpPort();
    const std::string uri = "srt://127.0.0.1:" + std::to_string(port);
    Running listener("srtsrc uri=" + uri + "?mode=listener latency=100 ! fakesink sync=false");
    Running sender(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc "
        "tune=zerolatency speed-preset=ultrafast bitrate=800 ! mpegtsmux alignment=7 "
        "! srtsink name=streaming-out-element uri=" +
        uri + "?mode=caller latency=100");
    // The listener is not waited on; the sender's play blocks until its own state change settles.
    gst_element_set_state(listener.pipeline(), GST_STATE_PLAYING);
    cMetricStreamingSrt m;
    bind(m, sender, "streaming-out-element");
    ASSERT_TRUE(sender.play());
    ASSERT_TRUE(refreshUntil(
        m, [&] { return m.getBitrateKbps() > 100 && m.rttMs > 0 && m.bytesSent > 0; }, 15))
        << "bitrate " << m.getBitrateKbps() << " rtt " << m.rttMs;
    EXPECT_GT(m.packetsSent, 0);
    EXPECT_GT(m.sendDurationUs, 0);
    EXPECT_GT(m.negotiatedLatencyMs, 0);
    EXPECT_GT(m.getTotalBytes(), 0);
    // Between two samples the increase may be 0, so only a negative value fails.
    EXPECT_GE(m.packetsSentIncrease, 0);
}
