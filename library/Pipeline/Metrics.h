// Metrics: each samples one named element of a running pipeline (its properties or its statistics structure) and
// keeps the last values plus rates derived from two samples. Refreshed on the pipeline's control thread only.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace ovra::qel {

// Every metric derives from this base. It binds to one element by name and keeps the seconds since
// the last update and since creation beside the subclass's figures. Copying is deleted because a
// bound metric holds a reference to its element, and two copies would release that one reference
// twice.
class cMetric {
public:
    cMetric();
    virtual ~cMetric();
    cMetric(const cMetric&) = delete;
    cMetric& operator=(const cMetric&) = delete;

    bool setName(const std::string& name);
    std::string getName() const { return name_; }
    // Holds a reference to the element while bound (null unbinds).
    bool setElement(GstElement* element);
    GstElement* getElement() const { return element_; }

    bool prepareUpdate();
    virtual bool update() = 0;
    // update is the per-subclass read of the element; the tests drive metrics only through
    // refreshMetric. refreshMetric gives false while no element is bound and true once one is,
    // even before any data flows.
    bool refreshMetric();

    double getSecondsSinceLastUpdate() const { return secondsSinceLastUpdate_; }
    double getSecondsSinceCreation() const { return secondsSinceCreation_; }

protected:
    // A null element means the metric is unbound.
    GstElement* element_ = nullptr;
    // The name reads "undefined" until setName, as the unbound test expects.
    std::string name_ = "undefined";
    uint64_t lastUpdateTime_;
    uint64_t creationTime_;
    uint64_t currentUpdateTime_ = 0;
    double secondsSinceLastUpdate_ = 0;
    // Right after construction this is already at least 0.
    double secondsSinceCreation_ = 0;
};

// This metric counts buffers and bytes passing an identity element, with current and average
// rates. Before the first buffer a refresh succeeds and every figure stays 0. For 64x48 I420 at 30
// fps the byte rate is about 4608 times the buffer rate.
class cMetricIdentity : public cMetric {
public:
    bool update() override;
    uint64_t getNbBuffers() const { return nbBuffers_; }
    uint64_t getNbBytes() const { return nbBytes_; }
    double getBufferRate() const { return bufferRate_; }
    double getByteRate() const { return byteRate_; }
    double getAverageBufferRate() const { return averageBufferRate_; }
    double getAverageByteRate() const { return averageByteRate_; }

private:
    uint64_t nbBuffers_ = 0;
    uint64_t nbBytes_ = 0;
    double bufferRate_ = 0;
    double byteRate_ = 0;
    double averageBufferRate_ = 0;
    double averageByteRate_ = 0;
};

class cMetricQueue : public cMetric {
public:
    bool update() override;
    uint32_t getCurrentLevelBuffers() const { return currentLevelBuffers_; }
    uint64_t getCurrentLevelTimeMs() const { return currentLevelTimeMs_; }
    // The count is stored as int64 but handed out as uint32 through the cast. A queue limited to 3
    // buffers reports 3.
    uint32_t getMaxSizeBuffers() const { return static_cast<uint32_t>(maxSizeBuffers_); }
    uint32_t getMaxSizeTimeMs() const { return maxSizeTimeMs_; }
    // Width and height come from the negotiated caps; 320x240 caps read as 320 and 240.
    int64_t getWidth() const { return width_; }
    int64_t getHeight() const { return height_; }

private:
    uint32_t currentLevelBuffers_ = 0;
    uint64_t currentLevelTimeMs_ = 0;
    int64_t maxSizeBuffers_ = 0;
    uint32_t maxSizeTimeMs_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
};

// Total bytes sent and the bitrate of the streaming sink.
class cMetricStreamingBase : public cMetric {
public:
    virtual int64_t getTotalBytes() const { return totalBytes_; }
    virtual int64_t getBitrateKbps() const { return bitrateKbps_; }

protected:
    // Each streaming subclass passes its own starting bitrate: 0 for RTMP and RTSP, -1 for SRT. An
    // SRT metric therefore reports -1 until a reading replaces it.
    explicit cMetricStreamingBase(int64_t initialBitrate) : bitrateKbps_(initialBitrate) {}
    int64_t totalBytes_ = 0;
    int64_t bitrateKbps_;
};

// Kilobits sent since the previous successful refresh (kbit/s at the one-second refresh).
class cMetricStreamingRtmp : public cMetricStreamingBase {
public:
    cMetricStreamingRtmp() : cMetricStreamingBase(0) {}
    bool update() override;
};

class cMetricStreamingRtsp : public cMetricStreamingBase {
public:
    cMetricStreamingRtsp() : cMetricStreamingBase(0) {}
    bool update() override;
};

class cMetricStreamingSrt : public cMetricStreamingBase {
public:
    cMetricStreamingSrt() : cMetricStreamingBase(-1) {}
    bool update() override;

    // These fields are public and read directly by callers. Their widths differ from field to
    // field (int64, int32, uint64, double), and the SRT test checks that fields after the first
    // are filled.
    int64_t packetsSent = 0;
    int32_t packetsLost = 0;
    int32_t packetsRetransmitted = 0;
    int32_t packetsDropped = 0;
    int64_t packetsSentIncrease = 0;
    int32_t packetsLostIncrease = 0;
    int32_t packetsRetransmittedIncrease = 0;
    int32_t packetsDroppedIncrease = 0;
    int32_t ackReceived = 0;
    int32_t nackReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesRetransmitted = 0;
    uint64_t bytesDropped = 0;
    int64_t sendDurationUs = 0;
    double sendRateMbps = 0;
    int32_t negotiatedLatencyMs = 0;
    double bandwidthMbps = 0;
    double rttMs = 0;
};

// videorate counts frames in, out, dropped and duplicated, with rates in and out. Converting
// 30000/1001 to 15/1 gives about one frame out for every two in.
class cMetricVideoRate : public cMetric {
public:
    bool update() override;
    uint64_t getIn() const { return in_; }
    uint64_t getOut() const { return out_; }
    uint64_t getDropped() const { return dropped_; }
    uint64_t getDuplicated() const { return duplicated_; }
    double getInRate() const { return inRate_; }
    double getOutRate() const { return outRate_; }

private:
    uint64_t in_ = 0;
    uint64_t out_ = 0;
    uint64_t dropped_ = 0;
    uint64_t duplicated_ = 0;
    double inRate_ = 0;
    double outRate_ = 0;
};

class cMetricAudioRate : public cMetric {
public:
    bool update() override;
    uint64_t getIn() const { return in_; }
    uint64_t getOut() const { return out_; }
    uint64_t getDropped() const { return dropped_; }

private:
    uint64_t in_ = 0;
    uint64_t out_ = 0;
    uint64_t dropped_ = 0;
};

class cMetricVideoSrc : public cMetric {
public:
    bool update() override;
    float getFps() const { return fps_; }
    int64_t getWidth() const { return width_; }
    int64_t getHeight() const { return height_; }

protected:
    // The rate is kept as a fraction and as a float; 30000/1001 reads as about 29.97.
    float fps_ = 0;
    int64_t fpsNumerator_ = 0;
    int64_t fpsDenominator_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
};

// A capture device that reports its own frame rate ("fps"); the caps' rate wins when they carry one.
class cMetricVideoDeviceSrc : public cMetricVideoSrc {
public:
    bool update() override;
};

class cMetricAppSrc : public cMetric {
public:
    bool update() override;
    uint64_t getCurrentLevelBuffers() const { return currentLevelBuffers_; }
    uint64_t getCurrentLevelBytes() const { return currentLevelBytes_; }

private:
    // These hold the bytes and buffers waiting in an appsrc. Four queued 100-byte buffers read as
    // 400 bytes, or 300 bytes when one is already held downstream.
    uint64_t currentLevelBytes_ = 0;
    uint64_t currentLevelBuffers_ = 0;
};

}  // namespace ovra::qel
