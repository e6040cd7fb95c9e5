// Each streaming target's text, joined after a test source and an encoder the way the pipeline joins the sections,
// delivers a stream that a real peer receives and ffprobe reads.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Pipeline/StreamingCfg.h"
#include "testsupport/MediaChecks.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/TempFiles.h"
#include "testsupport/WaitFor.h"

using namespace ovra::qel;
using namespace ovra::qel::test;

namespace {

constexpr int kFrames = 60;  // two seconds at 30 frames per second
constexpr int kKeyInterval = 30;

std::string videoBranch(const std::string& profile = "main") {
    return "videotestsrc is-live=true num-buffers=" + std::to_string(kFrames) +
           " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
           " ! x264enc speed-preset=veryfast tune=zerolatency key-int-max=" +
           std::to_string(kKeyInterval) +
           " option-string=scenecut=0 ! video/x-h264,stream-format=byte-stream,profile=" + profile +
           " ! h264parse config-interval=-1";
}

std::string aacBranch() {
    return "audiotestsrc is-live=true num-buffers=94 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse";
}

std::string opusBranch() {
    return "audiotestsrc is-live=true num-buffers=94 ! audio/x-raw,rate=48000,channels=2 ! opusenc";
}

// video ! target [ audio ! audio end ], as the pipeline joins its sections.
std::string joined(cStreamingCfg& cfg, const std::string& audio) {
    std::string text = videoBranch() + " ! " + cfg.buildVideo();
    if (!audio.empty()) text += " " + audio + " ! " + cfg.buildAudio();
    return text;
}

void expectH264(const sProbeResult& probe, const std::string& profile) {
    ASSERT_TRUE(probe.ok) << probe.error;
    const sProbeStream* video = probe.video();
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(video->profile, profile);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
}

void expectAudio(const sProbeResult& probe, const std::string& codec) {
    const sProbeStream* audio = probe.audio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->codecName, codec);
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
}

int srtPackets(GstBuffer* buffer) { return static_cast<int>((gst_buffer_get_size(buffer) + 1315) / 1316); }

// Adds up the packets the SRT sink sends: the stream headers of the caps it has when its first buffer comes, then
// each buffer in packets of at most 1316 bytes (seven TS packets).
void countSrtPackets(GstElement* pipeline, std::atomic<int>* sent) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
            auto& count = *static_cast<std::atomic<int>*>(data);
            int n = 0;
            if (count == 0) {
                GstCaps* caps = gst_pad_get_current_caps(pad);
                const GValue* headers = caps ? gst_structure_get_value(gst_caps_get_structure(caps, 0), "streamheader")
                                             : nullptr;
                for (guint i = 0; headers && i < gst_value_array_get_size(headers); ++i)
                    n += srtPackets(gst_value_get_buffer(gst_value_array_get_value(headers, i)));
                if (caps) gst_caps_unref(caps);
            }
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                for (guint i = 0; i < gst_buffer_list_length(list); ++i) n += srtPackets(gst_buffer_list_get(list, i));
            } else {
                n += srtPackets(GST_PAD_PROBE_INFO_BUFFER(info));
            }
            count += n;
            return GST_PAD_PROBE_OK;
        },
        sent, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
}

// The packets the SRT sink dropped as too late to send.
int srtPacketsDroppedBySender(GstElement* pipeline) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
    GstStructure* stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    int dropped = 0;
    if (stats) {
        gst_structure_get_int(stats, "packets-sent-dropped", &dropped);
        gst_structure_free(stats);
    }
    gst_object_unref(sink);
    return dropped;
}

}  // namespace

TEST(StreamingPeers, RtmpDeliversVideoAndAudioToNginx) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    cStreamingRtmpCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(server.url("stream-key")));
    sRunResult run = runPipeline(joined(cfg, aacBranch()));
    ASSERT_TRUE(run.eos) << run.error;
    ASSERT_TRUE(server.stop());
    sProbeResult probe = ffprobe(server.recordingPath("stream-key"), true);
    expectH264(probe, "Main");
    expectAudio(probe, "aac");
    EXPECT_GE(probe.video()->frames, kFrames - 5);
    EXPECT_EQ(decodeErrors(server.recordingPath("stream-key")), "");
}

TEST(StreamingPeers, RtmpWithALinkBitrateStillDelivers) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    cStreamingRtmpCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(server.url()));
    cfg.setFakeLinkBitrate(8'000'000);
    sRunResult run = runPipeline(videoBranch() + " ! " + cfg.buildVideo());
    ASSERT_TRUE(run.eos) << run.error;
    ASSERT_TRUE(server.stop());
    sProbeResult probe = ffprobe(server.recordingPath(), true);
    expectH264(probe, "Main");
    EXPECT_EQ(probe.audio(), nullptr);
    EXPECT_GE(probe.video()->frames, kFrames - 5);
}

TEST(StreamingPeers, RtspRecordsVideoAndAudio) {
    cRtspRecordServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    cStreamingRtspCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(server.url()));
    // The client sink may hang at the end of stream; what was recorded by then is what counts.
    runPipeline(joined(cfg, opusBranch()), 8s);
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(server.announcedStreams().size(), 2u);
    sProbeResult probe = ffprobe(server.outputPath(), true);
    expectH264(probe, "Main");
    expectAudio(probe, "opus");
    EXPECT_GE(probe.video()->frames, kFrames - 5);
}

TEST(StreamingPeers, FileTargetWritesAFileFfprobeReads) {
    cTempDir dir;
    // A blank and a quote in the path stay part of the one file name.
    const std::string path = dir.file("snap shot \"1\".h264");
    cStreamingFileCfg cfg(path);
    sRunResult run = runPipeline(videoBranch("high") + " ! " + cfg.buildVideo());
    ASSERT_TRUE(run.eos) << run.error;
    sProbeResult probe = ffprobe(path, true);
    expectH264(probe, "High");
    EXPECT_EQ(probe.video()->frames, kFrames);
}

TEST(StreamingPeers, SnapshotJpegToFile) {
    cTempDir dir;
    const std::string path = dir.file("window.jpg");
    cStreamingFileCfg cfg(path);
    ASSERT_TRUE(cfg.isSnapshotStreaming());
    sRunResult run = runPipeline("videotestsrc num-buffers=1 ! video/x-raw,width=160,height=90 ! jpegenc ! " +
                                 cfg.buildVideo());
    ASSERT_TRUE(run.eos) << run.error;
    std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    sProbeResult probe = ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_EQ(probe.video()->codecName, "mjpeg");
    EXPECT_EQ(probe.video()->width, 160);
    EXPECT_EQ(probe.video()->height, 90);
}

// A peer that dies mid-stream stops the sender with an error from the sink.
TEST(StreamingPeers, RtmpServerKilledMidStreamFailsTheSink) {
    cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    cStreamingRtmpCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(server.url()));
    std::string text =
        "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
        " ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=30 ! h264parse ! " +
        cfg.buildVideo();
    ASSERT_TRUE(waitForFileSize(server.recordingPath(), 0, 0ms) == false);
    std::thread killer([&] {
        // Once the server is recording, it dies.
        waitForFileSize(server.recordingPath(), 20000, 10s);
        server.kill();
    });
    sRunResult run = runPipeline(text, 15s);
    killer.join();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(run.eos);
    EXPECT_NE(run.error.find("streaming-out-element"), std::string::npos) << run.error;
}

// The latency of the URL reaches the sink: the two ends agree on the larger of the two. Every frame arrives but those
// in packets the listener reports dropped as too late to play, which a busy machine may cause.
TEST(StreamingPeers, SrtDeliversVideoAndAudioWithTheUrlsLatency) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start({.latencyMs = 150})) << listener.lastError();
    cStreamingSrtCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(listener.url() + "?latency=250&streamid=#!::r=live/cam,m=publish"));
    std::atomic<int> sent = 0;
    int senderDropped = 0;
    sRunSteps steps;
    steps.beforePlaying = [&](GstElement* pipeline) { countSrtPackets(pipeline, &sent); };
    // The listener throws away what it still holds for its latency when the sender hangs up, so the sender stays
    // until every packet has been passed on or dropped.
    bool drained = false;
    steps.afterEos = [&](GstElement* pipeline) {
        drained = waitFor(
            [&] {
                senderDropped = srtPacketsDroppedBySender(pipeline);
                return listener.deliveredPackets() + listener.droppedPackets() + senderDropped >= sent;
            },
            20s);
    };
    sRunResult run = runPipeline(joined(cfg, opusBranch()), 20s, steps);
    ASSERT_TRUE(run.eos) << run.error;
    EXPECT_TRUE(drained) << listener.deliveredPackets() << " of " << sent << " packets passed on";
    EXPECT_EQ(listener.negotiatedLatencyMs(), 250);
    const int dropped = listener.droppedPackets() + senderDropped;
    ASSERT_TRUE(listener.stop());
    sProbeResult probe = ffprobe(listener.outputPath(), true);
    expectH264(probe, "Main");
    expectAudio(probe, "opus");
    // A lost packet costs at most the two frames it holds parts of and the rest of the group of pictures after a
    // lost key frame.
    EXPECT_LE(probe.video()->frames, kFrames);
    EXPECT_GE(probe.video()->frames, kFrames - dropped * (kKeyInterval + 1)) << dropped << " packets dropped";
}

TEST(StreamingPeers, SrtPassphraseInTheUrlEncryptsForTheListener) {
    cSrtListener listener;
    ASSERT_TRUE(listener.start({.latencyMs = 120, .passphrase = "correcthorse1"})) << listener.lastError();
    cStreamingSrtCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(listener.url() + "?passphrase=correcthorse1&streamid=cam1"));
    sRunResult run = runPipeline(videoBranch() + " ! " + cfg.buildVideo());
    ASSERT_TRUE(run.eos) << run.error;
    ASSERT_TRUE(listener.stop());
    sProbeResult probe = ffprobe(listener.outputPath(), true);
    expectH264(probe, "Main");
}

// The stream id arrives at the listener exactly as written in the URL, and never inside the sink's uri.
TEST(StreamingPeers, SrtStreamIdReachesTheListener) {
    const std::string streamId = "#!::r=live/cam,m=publish";
    cSrtStreamIdListener listener;
    ASSERT_TRUE(listener.start(120, streamId)) << listener.lastError();
    cStreamingSrtCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(listener.url() + "?streamid=" + streamId + "&latency=100"));
    EXPECT_EQ(cfg.getUri().find("streamid"), std::string::npos);
    sRunResult run = runPipeline(videoBranch() + " ! " + cfg.buildVideo());
    ASSERT_TRUE(run.eos) << run.error;
    EXPECT_EQ(listener.streamIds(), std::vector<std::string>{streamId});
    listener.stop();
    sProbeResult probe = ffprobe(listener.outputPath(), true);
    expectH264(probe, "Main");
}

// A listener that refuses the stream id makes the sink fail rather than stream nowhere.
TEST(StreamingPeers, SrtRefusedStreamIdFailsTheSink) {
    cSrtStreamIdListener listener;
    ASSERT_TRUE(listener.start(120, "only-this-one")) << listener.lastError();
    cStreamingSrtCfg cfg;
    ASSERT_TRUE(cfg.setDestinationUrl(listener.url() + "?streamid=another"));
    sRunResult run = runPipeline(videoBranch() + " ! " + cfg.buildVideo(), 10s);
    EXPECT_FALSE(run.eos);
    EXPECT_NE(run.error.find("streaming-out-element"), std::string::npos) << run.error;
    EXPECT_EQ(listener.streamIds(), std::vector<std::string>{"another"});
}

namespace {

// Parses the text and brings it to playing; the test drives it from there.
GstElement* playing(const std::string& text) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    EXPECT_EQ(error, nullptr) << text << ": " << (error ? error->message : "");
    if (error) {
        g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return nullptr;
    }
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    return pipeline;
}

bool waitEos(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool eos = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    return eos;
}

}  // namespace

// The fake target swallows both streams; its identity counts every encoded video frame.
TEST(StreamingPeers, FakeTargetCountsWhatPasses) {
    cStreamingFakeCfg cfg;
    GstElement* pipeline = playing(joined(cfg, aacBranch()));
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(waitEos(pipeline));
    GstElement* identity = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
    GstStructure* stats = nullptr;
    g_object_get(identity, "stats", &stats, nullptr);
    guint64 buffers = 0;
    ASSERT_TRUE(gst_structure_get_uint64(stats, "num-buffers", &buffers));
    EXPECT_EQ(buffers, static_cast<guint64>(kFrames));
    gst_structure_free(stats);
    gst_object_unref(identity);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// Playback shows the video and plays the sound; both run to their end.
TEST(StreamingPeers, PlaybackTargetRunsBothStreams) {
    cStreamingPlayCfg cfg;
    sRunResult run = runPipeline(joined(cfg, aacBranch()));
    EXPECT_TRUE(run.eos) << run.error;
}

// The application sink hands every encoded frame back to the application.
TEST(StreamingPeers, AppSinkHandsBackEveryFrame) {
    cStreamingAppCfg cfg;
    cfg.setMaxBuffers(4);
    GstElement* pipeline = playing(videoBranch() + " ! " + cfg.buildVideo());
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
    int samples = 0;
    std::string caps;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        if (samples++ == 0) {
            gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
            caps = text;
            g_free(text);
        }
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
    EXPECT_EQ(samples, kFrames);
    EXPECT_EQ(caps.rfind("video/x-h264", 0), 0u) << caps;
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}
