/*
 * Checks the pipeline text that each streaming configuration kind builds, and how its setters
 * treat bad values. The table tests cover the defaults and the exact video and audio end texts for
 * every kind. Other tests feed the built text to gst_parse_launch and look up the elements named
 * "streaming-out-element" and "muxer", so the text is checked the way GStreamer reads it. Most of
 * the weight falls on SRT URLs: a URL is split into a sink uri without the stream id, a separate
 * stream id and a max bandwidth. A seeded, one-second mutation loop then checks that every
 * accepted URL still parses into exactly two elements.
 */
#include "Pipeline/StreamingCfg.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "utils/Log.h"

using namespace ovra::qel;

namespace {

// Collects what the configurations log while the object lives.
struct LogCapture {
    // Every line the global log sink receives while this capture is installed, in arrival order.
    std::vector<std::string> lines;
    // The sink lambda captures this, so the destructor must clear the sink before the object goes
    // away.
    LogCapture() {
        utils::setLogSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { utils::setLogSink(nullptr); }
    // Matches substrings, so a test can look for one fragment of a longer log line.
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// Checks each kind just after construction: no destination URL and a zero fake link bitrate
// everywhere. Only the file and app kinds are snapshot kinds, and only the app kind is an app
// sink.
TEST(StreamingCfg, KindsSetProtocolMetricAndSnapshotFlag) {
    struct Row {
        std::shared_ptr<cStreamingCfg> cfg;
        std::string protocol;
        eMetricType metric;
        bool snapshot;
        bool appSink;
    };
    // Rows hold base-class pointers, so every check below goes through the cStreamingCfg
    // interface.
    const Row rows[] = {
        {std::make_shared<cStreamingRtmpCfg>(), "rtmp", METRIC_RTMP_STREAMING, false, false},
        {std::make_shared<cStreamingRtspCfg>(), "rtsp", METRIC_RTSP_STREAMING, false, false},
        {std::make_shared<cStreamingSrtCfg>(), "srt", METRIC_SRT_STREAMING, false, false},
        {std::make_shared<cStreamingFakeCfg>(), "fake", METRIC_IDENTITY, false, false},
        {std::make_shared<cStreamingPlayCfg>(), "play", METRIC_NONE, false, false},
        {std::make_shared<cStreamingFileCfg>("/tmp/x.jpg"), "file", METRIC_NONE, true, false},
        {std::make_shared<cStreamingAppCfg>(), "app", METRIC_NONE, true, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.cfg->getStreamingProtocol(), r.protocol);
        EXPECT_EQ(r.cfg->getStreamingMetricConfig().getMetricType(), r.metric) << r.protocol;
        // The metric element name matches the name= that every buildVideo text gives its last
        // element.
        EXPECT_EQ(r.cfg->getStreamingMetricConfig().getElementName(), "streaming-out-element") << r.protocol;
        EXPECT_EQ(r.cfg->isSnapshotStreaming(), r.snapshot) << r.protocol;
        EXPECT_EQ(r.cfg->isAppSink(), r.appSink) << r.protocol;
        EXPECT_EQ(r.cfg->getFakeLinkBitrate(), 0u);
        EXPECT_EQ(r.cfg->getDestinationUrl(), "");
    }
}

TEST(StreamingCfg, TextsOfEveryKind) {
    cStreamingRtmpCfg rtmp;
    // RTMP ends in a muxer named muxer, and buildAudio returns "muxer." so the audio branch links
    // to a request pad of that muxer by name.
    ASSERT_TRUE(rtmp.setDestinationUrl("rtmp://127.0.0.1:1935/live/key"));
    EXPECT_EQ(rtmp.buildVideo(),
              "flvmux streamable=true name=muxer ! rtmp2sink location=\"rtmp://127.0.0.1:1935/live/key\" "
              "name=streaming-out-element");
    EXPECT_EQ(rtmp.buildAudio(), "muxer.");
    // max-bitrate appears only once a nonzero fake link bitrate is set, and it goes before the
    // name.
    ASSERT_TRUE(rtmp.setFakeLinkBitrate(2500000));
    EXPECT_EQ(rtmp.buildVideo(),
              "flvmux streamable=true name=muxer ! rtmp2sink location=\"rtmp://127.0.0.1:1935/live/key\" "
              "max-bitrate=2500000 name=streaming-out-element");

    cStreamingRtspCfg rtsp;
    ASSERT_TRUE(rtsp.setDestinationUrl("rtsp://127.0.0.1:8554/test"));
    EXPECT_EQ(rtsp.buildVideo(),
              "rtspclientsink location=\"rtsp://127.0.0.1:8554/test\" protocols=tcp tcp-timeout=5000000 "
              "name=streaming-out-element");
    // RTSP has no muxer, so audio links straight into the client sink.
    EXPECT_EQ(rtsp.buildAudio(), "streaming-out-element.");
    // The RTSP text below is unchanged apart from protocols, which shows the bitrate has no
    // effect.
    rtsp.setFakeLinkBitrate(1000);  // ignored by RTSP
    ASSERT_TRUE(rtsp.setTransportProtocol("udp"));
    EXPECT_EQ(rtsp.buildVideo(),
              "rtspclientsink location=\"rtsp://127.0.0.1:8554/test\" protocols=udp tcp-timeout=5000000 "
              "name=streaming-out-element");

    cStreamingSrtCfg srt;
    // The stream id leaves the uri and becomes its own streamid property; with no maxbw in the
    // URL, the uri gains maxbw=-1.
    ASSERT_TRUE(srt.setDestinationUrl("srt://127.0.0.1:9000?streamid=#!::r=live/x,m=publish"));
    EXPECT_EQ(srt.buildVideo(),
              "mpegtsmux alignment=7 name=muxer ! srtsink uri=\"srt://127.0.0.1:9000?maxbw=-1\" "
              "streamid=\"#!::r=live/x,m=publish\" name=streaming-out-element");
    EXPECT_EQ(srt.buildAudio(), "muxer.");
    srt.setFakeLinkBitrate(3000000);
    EXPECT_EQ(srt.buildVideo(),
              "mpegtsmux alignment=7 name=muxer ! srtsink uri=\"srt://127.0.0.1:9000?maxbw=-1\" "
              "streamid=\"#!::r=live/x,m=publish\" max-bitrate=3000000 name=streaming-out-element");

    cStreamingFakeCfg fake;
    EXPECT_EQ(fake.buildVideo(), "identity name=streaming-out-element ! fakesink");
    EXPECT_EQ(fake.buildAudio(), "fakesink");

    cStreamingPlayCfg play;
    EXPECT_EQ(play.buildVideo(), "osxvideosink sync=false name=streaming-out-element");
    EXPECT_EQ(play.buildAudio(), "autoaudiosink sync=false");

    // The blank stays inside the quoted location. A file target keeps its path apart from the
    // destination URL, which stays empty.
    cStreamingFileCfg file("/tmp/snap shot.jpg");
    EXPECT_EQ(file.buildVideo(), "filesink location=\"/tmp/snap shot.jpg\" name=streaming-out-element");
    EXPECT_EQ(file.getDestinationUrl(), "");
    EXPECT_EQ(file.getPath(), "/tmp/snap shot.jpg");

    cStreamingAppCfg app;
    EXPECT_EQ(app.buildVideo(),
              "appsink max-buffers=1 emit-signals=true wait-on-eos=false sync=false name=streaming-out-element");
    // The default of one buffer becomes five, and the rest of the appsink text is unchanged.
    app.setMaxBuffers(5);
    EXPECT_EQ(app.buildVideo(),
              "appsink max-buffers=5 emit-signals=true wait-on-eos=false sync=false name=streaming-out-element");
}

// Network kinds without a URL build an empty text and log one line that names the protocol. The
// file and app kinds have no audio end; only the file kind's log line is checked.
TEST(StreamingCfg, EmptyUrlOrAudioOnSingleStreamTargetsGiveEmptyTextAndALogLine) {
    LogCapture log;
    cStreamingRtmpCfg rtmp;
    cStreamingRtspCfg rtsp;
    cStreamingSrtCfg srt;
    EXPECT_EQ(rtmp.buildVideo(), "");
    EXPECT_EQ(rtsp.buildVideo(), "");
    EXPECT_EQ(srt.buildVideo(), "");
    EXPECT_TRUE(log.contains("SRT URL is empty. You should provide a SRT URL"));
    EXPECT_TRUE(log.contains("RTMP URL is empty. You should provide a RTMP URL"));
    EXPECT_TRUE(log.contains("RTSP URL is empty. You should provide a RTSP URL"));

    cStreamingFileCfg file("/tmp/a.jpg");
    EXPECT_EQ(file.buildAudio(), "");
    EXPECT_TRUE(log.contains("File streamer cannot process audio."));
    cStreamingAppCfg app;
    EXPECT_EQ(app.buildAudio(), "");
}

// A URL or transport that could change the pipeline text is refused and the previous value stays.
TEST(StreamingCfg, HostileValuesAreRefusedOrStayOneValue) {
    cStreamingRtmpCfg rtmp;
    ASSERT_TRUE(rtmp.setDestinationUrl("rtmp://127.0.0.1/live/a"));
    // Each value carries one of these: a blank, tab, double quote, apostrophe, backslash, newline
    // or DEL. Any of them could end the quoted location or add elements to the text.
    const std::string bads[] = {"rtmp://h/app/key name=x filesink location=/tmp/injected",
                                "rtmp://h/a\tb",
                                "rtmp://h/a\"b",
                                "rtmp://h/a'b",
                                "rtmp://h/a\\b",
                                "rtmp://h/a\nb",
                                "rtmp://h/a\x7f"};
    for (const auto& bad : bads) {
        // A refused URL leaves the earlier accepted one in place.
        EXPECT_FALSE(rtmp.setDestinationUrl(bad)) << bad;
        EXPECT_EQ(rtmp.getDestinationUrl(), "rtmp://127.0.0.1/live/a");
    }
    cStreamingRtspCfg rtsp;
    // Only exact lower-case names and their plus-joined forms pass; a leading or trailing plus,
    // empty text or a blank is refused.
    for (const char* bad : {"foo", "tcp name=x", "", "tcp+", "+tcp", "TCP"}) {
        EXPECT_FALSE(rtsp.setTransportProtocol(bad)) << bad;
    }
    // tcp is the default and survives every refused call.
    EXPECT_EQ(rtsp.getTransportProtocol(), "tcp");
    EXPECT_TRUE(rtsp.setTransportProtocol("udp+tcp"));
    EXPECT_TRUE(rtsp.setTransportProtocol("udp-mcast"));

    // A hostile file path stays one value of the file sink.
    cStreamingFileCfg file("/tmp/x name=y ! filesink location=/tmp/evil\"\\");
    GError* error = nullptr;
    // The pipeline is only parsed, never set playing, so nothing is written.
    GstElement* pipeline = gst_parse_launch(("fakesrc num-buffers=0 ! " + file.buildVideo()).c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pipeline)), 2);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
    ASSERT_NE(sink, nullptr);
    gchar* location = nullptr;
    // The string property comes back as a copy, which is freed with g_free below.
    g_object_get(sink, "location", &location, nullptr);
    // The location read back equals the raw path, so the quoting lost nothing.
    EXPECT_STREQ(location, file.getPath().c_str());
    g_free(location);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Every text parses after an encoder and names its last element as the others expect.
TEST(StreamingCfg, TextsParseWithTheNamedElements) {
    auto rtmp = std::make_shared<cStreamingRtmpCfg>();
    rtmp->setDestinationUrl("rtmp://127.0.0.1:1935/live/k");
    auto rtsp = std::make_shared<cStreamingRtspCfg>();
    rtsp->setDestinationUrl("rtsp://127.0.0.1:8554/test");
    auto srt = std::make_shared<cStreamingSrtCfg>();
    // latency must stay in the sink uri while streamid moves out.
    srt->setDestinationUrl("srt://127.0.0.1:9000?latency=200&streamid=#!::r=live/x,m=publish");
    struct Row {
        std::shared_ptr<cStreamingCfg> cfg;
        const char* sinkFactory;
        bool hasMuxer;
    };
    // Only RTMP and SRT build a muxer; the others end in the sink itself.
    const Row rows[] = {
        {rtmp, "rtmp2sink", true},
        {rtsp, "rtspclientsink", false},
        {srt, "srtsink", true},
        {std::make_shared<cStreamingFakeCfg>(), "identity", false},
        {std::make_shared<cStreamingFileCfg>("/tmp/never-written.h264"), "filesink", false},
        {std::make_shared<cStreamingAppCfg>(), "appsink", false},
    };
    for (const auto& r : rows) {
        std::string text = "videotestsrc num-buffers=1 ! x264enc ! h264parse ! " + r.cfg->buildVideo();
        GError* error = nullptr;
        // With GST_PARSE_FLAG_FATAL_ERRORS, an unknown element or a failed link fails the parse
        // instead of returning a partial pipeline.
        GstElement* pipeline = gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
        ASSERT_EQ(error, nullptr) << text << ": " << error->message;
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
        ASSERT_NE(out, nullptr) << text;
        // The factory name shows which sink the text created, whatever it is named.
        EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(out)), r.sinkFactory);
        GstElement* muxer = gst_bin_get_by_name(GST_BIN(pipeline), "muxer");
        EXPECT_EQ(muxer != nullptr, r.hasMuxer) << text;
        if (muxer) gst_object_unref(muxer);
        gst_object_unref(out);
        gst_object_unref(pipeline);
    }
}

// Each row starts from an accepted URL, so the row shows what the new URL leaves behind, whether
// it is accepted or refused.
TEST(StreamingSrtCfg, DestinationUrls) {
    struct Row {
        std::string url;
        bool result;
        std::string uri, streamId;
        // -1 when the URL has no maxbw or its value cannot be used.
        int32_t maxBandwidth;
        std::string destination;  // what is stored afterwards
    };
    const std::string sid = "#!::r=live/x,m=publish";
    // A trace: "latency=200&streamid=abc&maxbw=5000" gives the uri "latency=200&maxbw=5000", the
    // stream id "abc" and a bandwidth of 5000. ';' separates parameters like '&', and the uri
    // rewrites it as '&'. "12kb" yields 12 from its leading digits. Some refused URLs still
    // replace the uri and the stored URL, but a URL without a stream id clears everything.
    const Row rows[] = {
        {"srt://h:9000?streamid=" + sid, true, "srt://h:9000?maxbw=-1", sid, -1, "srt://h:9000?streamid=" + sid},
        {"srt://h:9000?latency=200&streamid=abc&maxbw=5000", true, "srt://h:9000?latency=200&maxbw=5000", "abc", 5000,
         "srt://h:9000?latency=200&streamid=abc&maxbw=5000"},
        {"srt://h:9000?streamid=abc;latency=200", true, "srt://h:9000?latency=200&maxbw=-1", "abc", -1,
         "srt://h:9000?streamid=abc;latency=200"},
        // Stored, but refused: maxbw is no number (or no 32-bit one).
        {"srt://h:9000?streamid=abc&maxbw=fast", false, "srt://h:9000?maxbw=fast", "abc", -1,
         "srt://h:9000?streamid=abc&maxbw=fast"},
        {"srt://h:9000?streamid=abc&maxbw=99999999999", false, "srt://h:9000?maxbw=99999999999", "abc", -1,
         "srt://h:9000?streamid=abc&maxbw=99999999999"},
        {"srt://h:9000?streamid=abc&maxbw=12kb", true, "srt://h:9000?maxbw=12kb", "abc", 12,
         "srt://h:9000?streamid=abc&maxbw=12kb"},
        // A parameter without a value would crash the sink, and a '#' would cut its query short: refused.
        {"srt://h:9000?streamid=abc&latency", false, "srt://h:9000?latency&maxbw=-1", "abc", -1,
         "srt://h:9000?streamid=abc&latency"},
        {"srt://h:1?streamid=a;maxbw#;=", false, "srt://h:1?maxbw#&=&maxbw=-1", "a", -1,
         "srt://h:1?streamid=a;maxbw#;="},
        // The sink takes only a lower-case scheme.
        {"SRT://h:9000?streamid=abc", true, "srt://h:9000?maxbw=-1", "abc", -1, "SRT://h:9000?streamid=abc"},
        // No stream id: refused and cleared.
        {"srt://h:9000?latency=200", false, "", "", -1, ""},
        {"srt://h:9000?streamid=", false, "", "", -1, ""},
    };
    for (const auto& r : rows) {
        cStreamingSrtCfg srt;
        // Each row gets a fresh configuration, so rows do not affect one another.
        ASSERT_TRUE(srt.setDestinationUrl("srt://old:1?streamid=old"));
        EXPECT_EQ(srt.setDestinationUrl(r.url), r.result) << r.url;
        EXPECT_EQ(srt.getUri(), r.uri) << r.url;
        EXPECT_EQ(srt.getStreamId(), r.streamId) << r.url;
        EXPECT_EQ(srt.getMaxBandwidth(), r.maxBandwidth) << r.url;
        EXPECT_EQ(srt.getDestinationUrl(), r.destination) << r.url;
    }
}

// Unlike some rows above, these refusals change nothing: a wrong or missing scheme, or a stream id
// with a blank, quote or backslash, keeps all the earlier fields.
TEST(StreamingSrtCfg, OtherSchemesAndUnsafeUrlsChangeNothing) {
    LogCapture log;
    cStreamingSrtCfg srt;
    ASSERT_TRUE(srt.setDestinationUrl("srt://h:1?streamid=keep&maxbw=7"));
    for (const char* url : {"rtmp://h/live/secretkey", "no scheme", "srt+x?streamid=a", "srt?streamid=a",
                            "srt://h:1?streamid=a b", "srt://h:1?streamid=\"x", "srt://h:1?streamid=a\\b"}) {
        EXPECT_FALSE(srt.setDestinationUrl(url)) << url;
        EXPECT_EQ(srt.getDestinationUrl(), "srt://h:1?streamid=keep&maxbw=7");
        EXPECT_EQ(srt.getStreamId(), "keep");
        EXPECT_EQ(srt.getMaxBandwidth(), 7);
    }
    // The refused URL is logged with its last path segment replaced by ***.
    EXPECT_TRUE(log.contains("Invalid protocol in URL: rtmp://h/live/*** Expected srt."));
    // No captured line may hold the key, not even in another message.
    for (const auto& line : log.lines) EXPECT_EQ(line.find("secretkey"), std::string::npos) << line;
}

// A hostile stream id stays one property value.
TEST(StreamingSrtCfg, StreamIdStaysOneValue) {
    cStreamingSrtCfg srt;
    // The '!' and the '&latency' suffix must not split the text, and latency goes to the uri.
    ASSERT_TRUE(srt.setDestinationUrl("srt://127.0.0.1:9000?streamid=x!fakesink&latency=20"));
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch_full(("videotestsrc ! x264enc ! " + srt.buildVideo()).c_str(), nullptr,
                                                 GST_PARSE_FLAG_FATAL_ERRORS, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    // The four children are the source, the encoder, the muxer and the sink; a fifth would mean
    // the stream id had added an element.
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pipeline)), 4);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "streaming-out-element");
    gchar* streamId = nullptr;
    g_object_get(sink, "streamid", &streamId, nullptr);
    EXPECT_STREQ(streamId, "x!fakesink");
    g_free(streamId);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Random and mutated SRT URLs: whatever is accepted gives a text that parses into the muxer and the sink alone.
TEST(StreamingSrtCfg, MutatedUrlsNeverBreakTheText) {
    const std::string seeds[] = {"srt://127.0.0.1:9000?streamid=#!::r=live/x,m=publish&latency=20",
                                 "srt://h:1?streamid=a;maxbw=5", "SRT://[::1]:9?streamid=x&passphrase=abcdefghij"};
    // Separators, quotes, backslash, blank, tab and scheme letters, which are the characters the
    // SRT URL checks care about.
    const std::string alphabet = "?&;=:/@[]#!\"'\\ \tSRTsrt0129x";
    // The fixed seed makes the sequence of mutations repeatable, though how many rounds run
    // depends on the machine within the one-second deadline.
    std::mt19937 rng(777);
    // Uniform in 0 to n-1, so n must be at least 1: insert passes size+1, and erase is only
    // reached when the URL is not empty.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int accepted = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string url = seeds[pick(std::size(seeds))];
        // Zero to three edits per round, each one inserting or erasing a single character.
        for (size_t m = pick(4); m-- > 0;) {
            if (pick(2) == 0)
                url.insert(pick(url.size() + 1), 1, alphabet[pick(alphabet.size())]);
            else if (!url.empty())
                url.erase(pick(url.size()), 1);
        }
        cStreamingSrtCfg srt;
        if (!srt.setDestinationUrl(url)) continue;
        ++accepted;
        GError* error = nullptr;
        // GST_PARSE_FLAG_NONE lets the parse return the bin even when the sink rejects its uri, so
        // the element count can still be checked.
        GstElement* bin = gst_parse_launch_full(srt.buildVideo().c_str(), nullptr, GST_PARSE_FLAG_NONE, &error);
        ASSERT_NE(bin, nullptr) << url;
        if (error) g_error_free(error);  // a uri the sink cannot use is its own failure
        // Two children means the muxer and the sink alone, with no element added by the URL.
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(bin)), 2) << url;
        gst_object_unref(bin);
    }
    // At least eleven acceptances, so the loop tested the parse path and not only refusals.
    EXPECT_GT(accepted, 10);
}
