/*
 * Builds the sink end of the pipeline text for each streaming kind. Each kind's constructor fixes
 * its protocol name, metric type and snapshot flag through setKind. The setters validate and store
 * the destination, and buildVideo and buildAudio later turn the stored fields into launch text.
 * The video text ends in an element named names::kStreamingOutElement, which the metric config is
 * bound to. The audio text is a pad reference or a sink of its own. Kinds that need a URL log and
 * return empty text while none is set.
 */
#include "StreamingCfg.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Pipeline/NamedElements.h"
#include "utils/LaunchQuote.h"
#include "utils/Log.h"
#include "utils/UrlParser.h"

namespace ovra::qel {

using utils::quoteLaunchValue;

namespace {

// Appended to the sink so that the last element carries the name the metric config points at.
const std::string kOut = std::string(" name=") + names::kStreamingOutElement;

// Logs the missing URL and returns the empty text that buildStreamingPlugin uses to mean the kind
// cannot describe itself.
std::string emptyUrlText(const cStreamingCfg* cfg, const std::string& protocol) {
    utils::LogLine(cfg, "StreamingCfg") << protocol << " URL is empty. You should provide a " << protocol << " URL";
    return {};
}

}  // namespace

// Every kind binds its metric to the same output element name; setKind changes only the type.
cStreamingCfg::cStreamingCfg() { metricConfig_.setElementName(names::kStreamingOutElement); }

void cStreamingCfg::setKind(std::string protocol, eMetricType metric, bool snapshot) {
    protocol_ = std::move(protocol);
    metricConfig_.setMetricType(metric);
    snapshot_ = snapshot;
}

// On refusal destinationUrl_ keeps its old value, and the URL is logged with its secrets masked.
bool cStreamingCfg::setDestinationUrl(std::string url) {
    if (!utils::cQelUrlParser::IsSafeUrl(url)) {
        utils::LogLine(this, "StreamingCfg") << "Invalid streaming URL: it holds blanks, control characters, quotes "
                                                "or backslashes: "
                                             << utils::maskSecretsInText(url);
        return false;
    }
    destinationUrl_ = std::move(url);
    return true;
}

// The trailing dot makes a pad reference to the element named kMuxer, so the audio branch links
// into the muxer.
std::string cStreamingCfg::buildAudio() { return std::string(names::kMuxer) + "."; }

std::string cStreamingCfg::buildVideo() { return buildStreamingPlugin(); }

std::string cStreamingCfg::getStreamingProtocol() { return protocol_; }

bool cStreamingCfg::setFakeLinkBitrate(uint32_t bitsPerSecond) {
    fakeLinkBitrate_ = bitsPerSecond;
    return true;
}

uint32_t cStreamingCfg::getFakeLinkBitrate() { return fakeLinkBitrate_; }

// Decided by the object's dynamic type, not by the protocol string.
bool cStreamingCfg::isAppSink() const { return dynamic_cast<const cStreamingAppCfg*>(this) != nullptr; }

// RTMP

cStreamingRtmpCfg::cStreamingRtmpCfg() { setKind("rtmp", METRIC_RTMP_STREAMING, false); }

std::string cStreamingRtmpCfg::buildStreamingPlugin() {
    if (destinationUrl_.empty()) return emptyUrlText(this, "RTMP");
    std::string text = std::string("flvmux streamable=true name=") + names::kMuxer +
                       " ! rtmp2sink location=" + quoteLaunchValue(destinationUrl_);
    // max-bitrate is added only for a non-zero fake link bitrate; 2000000 gives "
    // max-bitrate=2000000" just before the name.
    if (fakeLinkBitrate_ != 0) text += " max-bitrate=" + std::to_string(fakeLinkBitrate_);
    return text + kOut;
}

// RTSP

cStreamingRtspCfg::cStreamingRtspCfg() { setKind("rtsp", METRIC_RTSP_STREAMING, false); }

std::string cStreamingRtspCfg::buildStreamingPlugin() {
    if (destinationUrl_.empty()) return emptyUrlText(this, "RTSP");
    // tcp-timeout is fixed; the transport list comes from setTransportProtocol and is "tcp" by
    // default.
    return "rtspclientsink location=" + quoteLaunchValue(destinationUrl_) + " protocols=" + transportProtocol_ +
           " tcp-timeout=5000000" + kOut;
}

// The RTSP sink has no muxer in front of it, so audio links to the sink's own named element.
std::string cStreamingRtspCfg::buildAudio() { return std::string(names::kStreamingOutElement) + "."; }

bool cStreamingRtspCfg::setTransportProtocol(std::string protocol) {
    // Flag names of the sink's lower-transport list, several joined by "+".
    static const char* const known[] = {"udp", "udp-mcast", "tcp", "http", "tls"};
    // Splits on '+' and checks each piece. "udp+tcp" gives "udp" and then "tcp", both known.
    // "udp+" leaves an empty last piece and is refused, as is an empty string.
    size_t start = 0;
    while (true) {
        size_t end = protocol.find('+', start);
        std::string flag = protocol.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool ok = false;
        for (const char* k : known) ok = ok || flag == k;
        if (!ok) {
            utils::LogLine(this, "StreamingCfg") << "Unknown RTSP transport protocol, keeping " << transportProtocol_;
            return false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Stored only after every piece has passed, so a refused value leaves the previous list in
    // place.
    transportProtocol_ = std::move(protocol);
    return true;
}

// SRT

cStreamingSrtCfg::cStreamingSrtCfg() { setKind("srt", METRIC_SRT_STREAMING, false); }

std::string cStreamingSrtCfg::buildStreamingPlugin() {
    // destinationUrl_ is set only together with uri_ and streamId_, so a non-empty URL means both
    // are filled.
    if (destinationUrl_.empty()) return emptyUrlText(this, "SRT");
    // The sink gets uri_, the URL without its streamid, and the stream id as a separate property.
    std::string text = std::string("mpegtsmux alignment=7 name=") + names::kMuxer +
                       " ! srtsink uri=" + quoteLaunchValue(uri_) + " streamid=" + quoteLaunchValue(streamId_);
    if (fakeLinkBitrate_ != 0) text += " max-bitrate=" + std::to_string(fakeLinkBitrate_);
    return text + kOut;
}

namespace {

// The SRT sink reads the values of the query parameters it knows as numbers and crashes on one given without a value
// ("?latency"); a '#' ends the query early, with the same effect on what follows it. Such a uri never reaches it.
bool isUsableSinkUri(const std::string& uri) {
    // Refuses any '#', then checks each '&'-separated query item. Empty items pass, but an item
    // without '=' or starting with '=' refuses the uri. "?latency=200&&x=1" passes; "?latency" and
    // "?=5" fail.
    if (uri.find('#') != std::string::npos) return false;
    const size_t question = uri.find('?');
    if (question == std::string::npos) return true;
    size_t start = question + 1;
    // After a trailing '&', start equals uri.size() and yields one empty item; end + 1 then passes
    // the size and ends the loop.
    while (start <= uri.size()) {
        const size_t end = std::min(uri.find('&', start), uri.size());
        const std::string item = uri.substr(start, end - start);
        if (!item.empty() && (item.find('=') == std::string::npos || item.front() == '=')) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool cStreamingSrtCfg::setDestinationUrl(std::string url) {
    using utils::cQelUrlParser;
    // An unsafe URL is passed to the base setter only to be refused and logged; nothing is stored.
    if (!cQelUrlParser::IsSafeUrl(url)) return cStreamingCfg::setDestinationUrl(url);  // refuses and logs
    const size_t separator = url.find("://");
    if (separator == std::string::npos || cQelUrlParser::GetProtocol(url) != utils::URL_PROTOCOL_SRT) {
        utils::LogLine(this, "StreamingCfg")
            << "Invalid protocol in URL: " << utils::maskUrlSecrets(url) << " Expected srt.";
        return false;
    }
    const auto query = cQelUrlParser::GetQueryMap(url);
    auto streamId = query.find("streamid");
    std::string uri = cQelUrlParser::RemoveQueryParameter(url, "streamid");
    // The sink takes only a lower-case scheme; any other it ignores silently and streams to its default address.
    for (size_t i = 0; i < separator; ++i) uri[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i])));
    int32_t maxBandwidth = -1;
    bool ok = true;
    // A leading whole number is taken: "500" gives 500, while "abc" or a value beyond the int32
    // range is refused. The parameter stays in the uri as written.
    if (auto maxbw = query.find("maxbw"); maxbw != query.end()) {
        const char* text = maxbw->second.c_str();
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(text, &end, 10);
        if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            utils::LogLine(this, "StreamingCfg")
                << "Invalid maxbw value in SRT URL. Expected int, got " << maxbw->second;
            ok = false;
        } else {
            maxBandwidth = static_cast<int32_t>(value);
        }
    } else {
        // Without maxbw the uri gets maxbw=-1 added, and maxBandwidth stays -1.
        uri = cQelUrlParser::AddQueryParameter(uri, "maxbw", "-1");
    }
    if (!isUsableSinkUri(uri)) {
        utils::LogLine(this, "StreamingCfg")
            << "Invalid SRT URL: every parameter needs a value: " << utils::maskUrlSecrets(url);
        ok = false;
    }
    // The earlier failures only set ok to false. When a stream id is present the fields are still
    // stored here, and the call returns false.
    if (streamId != query.end() && !streamId->second.empty()) {
        uri_ = std::move(uri);
        streamId_ = streamId->second;
        maxBandwidth_ = maxBandwidth;
        destinationUrl_ = std::move(url);
        return ok;
    }
    utils::LogLine(this, "StreamingCfg")
        << "Error: No streamid specified in SRT uri. Supported syntax for SRT uri is: "
           "srt://<hostname>:<port>?(<param1>&<param2>&...)streamid=#!::r=<streamid>,m=publish "
           "(srt://127.0.0.1:9000?latency=200&streamid=#!::r=live/stream,m=publish)";
    // Without a stream id every SRT field is cleared, so any previous destination is lost and
    // buildStreamingPlugin returns empty text.
    uri_.clear();
    streamId_.clear();
    destinationUrl_.clear();
    maxBandwidth_ = -1;
    return false;
}

// Fake

cStreamingFakeCfg::cStreamingFakeCfg() { setKind("fake", METRIC_IDENTITY, false); }

std::string cStreamingFakeCfg::buildStreamingPlugin() {
    // Needs no URL; the identity carries the output name, so the metric still has an element to
    // bind to.
    return std::string("identity name=") + names::kStreamingOutElement + " ! fakesink";
}

// Audio ends in a fakesink of its own rather than a muxer pad.
std::string cStreamingFakeCfg::buildAudio() { return "fakesink"; }

// Playback

cStreamingPlayCfg::cStreamingPlayCfg() { setKind("play", METRIC_NONE, false); }

// The output name sits on the video sink; with no muxer, audio goes to its own sink through
// buildAudio.
std::string cStreamingPlayCfg::buildStreamingPlugin() { return "osxvideosink sync=false" + kOut; }

std::string cStreamingPlayCfg::buildAudio() { return "autoaudiosink sync=false"; }

// File

cStreamingFileCfg::cStreamingFileCfg(std::string path) : path_(std::move(path)) { setKind("file", METRIC_NONE, true); }

// The path is not checked here, so an empty path still gives text, unlike the URL kinds.
std::string cStreamingFileCfg::buildStreamingPlugin() { return "filesink location=" + quoteLaunchValue(path_) + kOut; }

std::string cStreamingFileCfg::buildAudio() {
    utils::LogLine(this, "StreamingCfg") << "File streamer cannot process audio.";
    return {};
}

// Application sink

cStreamingAppCfg::cStreamingAppCfg() { setKind("app", METRIC_NONE, true); }

std::string cStreamingAppCfg::buildStreamingPlugin() {
    // The default gives "appsink max-buffers=1 emit-signals=true wait-on-eos=false sync=false"
    // followed by the output name.
    return "appsink max-buffers=" + std::to_string(maxBuffers_) + " emit-signals=true wait-on-eos=false sync=false" +
           kOut;
}

// The application sink takes one stream; an audio branch has nowhere to go.
std::string cStreamingAppCfg::buildAudio() {
    utils::LogLine(this, "StreamingCfg") << "Application sink cannot process audio.";
    return {};
}

}  // namespace ovra::qel
