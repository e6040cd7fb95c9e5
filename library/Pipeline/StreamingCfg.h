// The streaming target: the last section of a capture-and-streaming pipeline. It gives the end of the pipeline text
// (muxer and sink) for the video branch and the text that joins the audio branch to it.
#pragma once

#include <cstdint>
#include <string>

#include "Pipeline/SectionRecords.h"

namespace ovra::qel {

class cStreamingCfg {
public:
    // The muxer-and-sink text of the kind; empty when the kind cannot describe itself.
    virtual std::string buildStreamingPlugin() = 0;
    virtual ~cStreamingCfg() = default;

    // Stores the URL. A URL holding blanks, control characters, quotes or backslashes is refused (false) and
    // nothing changes: such bytes never occur in a valid URL and would change what the pipeline text does.
    virtual bool setDestinationUrl(std::string url);
    // The end of the audio branch when the pipeline also has video: a request pad of the muxer.
    virtual std::string buildAudio();
    // The end of the video branch (and of the audio branch of an audio-only pipeline).
    virtual std::string buildVideo();
    virtual std::string getStreamingProtocol();
    // Bits per second the RTMP and SRT sinks render at most; 0 means no limit.
    virtual bool setFakeLinkBitrate(uint32_t bitsPerSecond);
    virtual uint32_t getFakeLinkBitrate();

    std::string getDestinationUrl() const { return destinationUrl_; }
    bool isSnapshotStreaming() const { return snapshot_; }
    bool isAppSink() const;
    const cMetricConfig& getStreamingMetricConfig() const { return metricConfig_; }

protected:
    cStreamingCfg();
    cStreamingCfg(const cStreamingCfg&) = default;
    cStreamingCfg& operator=(const cStreamingCfg&) = default;

    // Set by each kind's constructor.
    void setKind(std::string protocol, eMetricType metric, bool snapshot);

    std::string destinationUrl_;
    cMetricConfig metricConfig_;
    uint32_t fakeLinkBitrate_ = 0;
    std::string protocol_;
    bool snapshot_ = false;
};

// Publishes to an RTMP server: FLV muxer and RTMP sink.
class cStreamingRtmpCfg : public cStreamingCfg {
public:
    cStreamingRtmpCfg();
    std::string buildStreamingPlugin() override;
};

// Records to an RTSP server: the client sink takes the video and the audio stream.
class cStreamingRtspCfg : public cStreamingCfg {
public:
    cStreamingRtspCfg();
    std::string buildStreamingPlugin() override;
    std::string buildAudio() override;
    // The sink's lower-transport list: "udp", "udp-mcast", "tcp", "http" or "tls", several joined by "+". Anything
    // else is refused (false) and the previous value stays.
    virtual bool setTransportProtocol(std::string protocol);
    std::string getTransportProtocol() const { return transportProtocol_; }

private:
    std::string transportProtocol_ = "tcp";
};

// Sends to an SRT listener: MPEG-TS muxer and SRT sink. The URL's "streamid" parameter becomes the sink's stream
// id; the other parameters (latency, passphrase, maxbw, ...) travel to the sink in its uri.
class cStreamingSrtCfg : public cStreamingCfg {
public:
    cStreamingSrtCfg();
    std::string buildStreamingPlugin() override;
    // True only for an srt URL with a stream id and, when given, a whole-number maxbw.
    bool setDestinationUrl(std::string url) override;
    int32_t getMaxBandwidth() const { return maxBandwidth_; }
    std::string getStreamId() const { return streamId_; }
    // The URL handed to the sink.
    std::string getUri() const { return uri_; }

private:
    std::string uri_;
    std::string streamId_;
    int32_t maxBandwidth_ = -1;
};

// Sends nowhere; the identity in front of the sink still counts what passes.
class cStreamingFakeCfg : public cStreamingCfg {
public:
    cStreamingFakeCfg();
    std::string buildStreamingPlugin() override;
    std::string buildAudio() override;
};

// Shows the video on the local screen and plays the sound.
class cStreamingPlayCfg : public cStreamingCfg {
public:
    cStreamingPlayCfg();
    std::string buildStreamingPlugin() override;
    std::string buildAudio() override;
};

// Writes the encoded video to one file (a snapshot).
class cStreamingFileCfg : public cStreamingCfg {
public:
    explicit cStreamingFileCfg(std::string path);
    std::string buildStreamingPlugin() override;
    std::string buildAudio() override;
    std::string getPath() const { return path_; }

private:
    std::string path_;
};

// Hands the encoded samples back to the application through an application sink.
class cStreamingAppCfg : public cStreamingCfg {
public:
    cStreamingAppCfg();
    std::string buildStreamingPlugin() override;
    std::string buildAudio() override;
    void setMaxBuffers(uint32_t maxBuffers) { maxBuffers_ = maxBuffers; }

private:
    uint32_t maxBuffers_ = 1;
};

}  // namespace ovra::qel
