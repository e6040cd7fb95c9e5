// A small RTSP server that accepts RECORD sessions on 127.0.0.1 and writes what it receives to an MPEG-TS file.
//
//   qel_rtsp_record_server <port|0> <output.ts>
//
// The receiving pipeline is made from the SDP each client announces, so it takes H.264 or H.265 video and Opus or
// AAC audio in whatever order the client announces them. Port 0 picks a free port. Once the server listens it prints
// "PORT <n>" on a line of its own; the path is "/test". Each announced stream is reported as "STREAM <i> <encoding>".
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/sdp/sdp.h>
#include <glib-unix.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::string gLocation;
GMainLoop* gLoop = nullptr;
// Media that were prepared and have not finished unpreparing; once stopping, the last one ends the loop.
std::atomic<int> gOpenMedia{0};
std::atomic<bool> gStopping{false};

// Depayloader and parser for one announced encoding; empty when the server cannot take it.
std::string receiverFor(const std::string& encoding, int index) {
    const std::string name = " name=depay" + std::to_string(index);
    if (encoding == "H264")
        return "rtph264depay" + name + " ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au";
    if (encoding == "H265")
        return "rtph265depay" + name + " ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au";
    if (encoding == "OPUS") return "rtpopusdepay" + name + " ! opusparse";
    if (encoding == "MPEG4-GENERIC") return "rtpmp4gdepay" + name + " ! aacparse";
    if (encoding == "MP4A-LATM") return "rtpmp4adepay" + name + " ! aacparse";
    return {};
}

// The launch text that receives what the SDP of an ANNOUNCE describes; empty when the server cannot take it.
std::string launchForAnnounce(GstRTSPContext* ctx) {
    guint8* data = nullptr;
    guint size = 0;
    if (!ctx || !ctx->request || gst_rtsp_message_get_body(ctx->request, &data, &size) != GST_RTSP_OK || size == 0)
        return {};
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(data, size, sdp) != GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        return {};
    }
    std::string launch = "( ";
    bool ok = gst_sdp_message_medias_len(sdp) > 0;
    for (guint i = 0; ok && i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
        std::string encoding;
        if (const gchar* rtpmap = gst_sdp_media_get_attribute_val(media, "rtpmap")) {
            // "<pt> <encoding>/<clock>[/<channels>]"
            std::string value = rtpmap;
            size_t blank = value.find(' ');
            if (blank != std::string::npos) {
                size_t slash = value.find('/', blank);
                encoding = value.substr(blank + 1, slash == std::string::npos ? slash : slash - blank - 1);
            }
            for (auto& c : encoding) c = g_ascii_toupper(c);
        }
        std::string receiver = receiverFor(encoding, i);
        std::printf("STREAM %u %s\n", i, encoding.c_str());
        ok = !receiver.empty();
        launch += receiver + " ! queue ! mux. ";
    }
    gst_sdp_message_free(sdp);
    std::fflush(stdout);
    if (!ok) return {};
    gchar* location = g_strescape(gLocation.c_str(), nullptr);
    launch += std::string("mpegtsmux name=mux ! filesink location=\"") + location + "\" )";
    g_free(location);
    return launch;
}

// A media factory that builds each media from the SDP of the ANNOUNCE being handled.
struct RecordFactory {
    GstRTSPMediaFactory parent;
};
struct RecordFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};
GType record_factory_get_type();
G_DEFINE_TYPE(RecordFactory, record_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

GstElement* recordFactoryCreateElement(GstRTSPMediaFactory* factory, const GstRTSPUrl* url) {
    std::string launch = launchForAnnounce(gst_rtsp_context_get_current());
    if (launch.empty()) return nullptr;
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    return GST_RTSP_MEDIA_FACTORY_CLASS(record_factory_parent_class)->create_element(factory, url);
}

void record_factory_class_init(RecordFactoryClass* klass) {
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = recordFactoryCreateElement;
}

void record_factory_init(RecordFactory*) {}

void mediaUnprepared(GstRTSPMedia*, gpointer) {
    if (--gOpenMedia == 0 && gStopping) g_main_loop_quit(gLoop);
}

void mediaConstructed(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
    g_signal_connect(media, "prepared", G_CALLBACK(+[](GstRTSPMedia*, gpointer) { ++gOpenMedia; }), nullptr);
    g_signal_connect(media, "unprepared", G_CALLBACK(mediaUnprepared), nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    gst_init(&argc, &argv);
    if (argc != 3) {
        g_printerr("usage: %s <port|0> <output.ts>\n", argv[0]);
        return 2;
    }
    gLocation = argv[2];

    GMainLoop* loop = gLoop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, argv[1]);
    GstRTSPMediaFactory* gFactory = GST_RTSP_MEDIA_FACTORY(g_object_new(record_factory_get_type(), nullptr));
    gst_rtsp_media_factory_set_transport_mode(gFactory, GST_RTSP_TRANSPORT_MODE_RECORD);
    gst_rtsp_media_factory_set_shared(gFactory, FALSE);
    // A session that ends (TEARDOWN, or the server stopping) drains its media first: what a busy machine still holds
    // in the receiving pipeline reaches the file.
    gst_rtsp_media_factory_set_eos_shutdown(gFactory, TRUE);
    g_signal_connect(gFactory, "media-constructed", G_CALLBACK(mediaConstructed), nullptr);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/test", gFactory);
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        g_printerr("could not listen on 127.0.0.1:%s\n", argv[1]);
        return 1;
    }
    std::printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
    std::fflush(stdout);
    // A stop request ends the loop so that the open media are shut down and the file is complete.
    const GSourceFunc quit = [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    // Closing the sessions unprepares their media, which drains them into the file and closes it; the loop runs until
    // the last has finished, for a bounded time.
    gStopping = true;
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_session_pool_filter(
        pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    g_object_unref(pool);
    if (gOpenMedia > 0) {
        g_timeout_add_seconds(
            4,
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        g_main_loop_run(loop);
    }
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
