// Capture sections: the piece of a pipeline text that captures video or sound, together with the identity and
// queue behind the capture element and the metric bindings of those named elements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pipeline/SectionRecords.h"

namespace ovra::qel {

class cCaptureSrc {
public:
    cCaptureSrc();
    explicit cCaptureSrc(std::string queueName);
    virtual ~cCaptureSrc() = default;

    // The capture element's own piece, without its name; empty when the source cannot describe itself.
    virtual std::string buildCapturePlugin() = 0;
    // The whole capture section; empty when the capture element's piece is empty.
    virtual std::string build() = 0;
    virtual bool setQueueSize(uint32_t size);
    // Whether this source can run on this machine.
    virtual bool isSupported();

    uint32_t getQueueSize() const { return queueSize_; }
    bool setQueueLeaky(const std::string& leaky);
    std::string getQueueLeaky() const { return queueLeaky_; }
    void setHaveQueue(bool haveQueue) { haveQueue_ = haveQueue; }
    bool getHaveQueue() const { return haveQueue_; }
    std::string getQueueName() const { return queueName_; }

    // The source is application-fed (its media are pushed through an appsrc by the engine).
    bool isAppCapture() const;
    // The source hands out ready buffers on request.
    bool isAutoAppCapture() const;

    cMetricConfig& getQueueMetric() { return queueMetric_; }
    cMetricConfig& getIdentityMetric() { return identityMetric_; }

protected:
    // The queue written behind the section.
    std::string buildQueue() const;

    uint32_t queueSize_ = 3;
    std::string queueName_;
    bool haveQueue_ = true;
    std::string queueLeaky_ = "no";
    cMetricConfig queueMetric_;
    cMetricConfig identityMetric_;
};

class cCaptureVideoSrc : public cCaptureSrc {
public:
    cCaptureVideoSrc();

    bool setVerticalFlip(bool flip) {
        verticalFlip_ = flip;
        return true;
    }
    bool getVerticalFlip() const { return verticalFlip_; }

    virtual bool HdrSupported();
    // Refused (false, flag unchanged) when HDR is asked for and the source has none; switching off always succeeds.
    bool setHighDynamicRange(bool hdr);
    bool getHighDynamicRange() const { return highDynamicRange_; }

    // The pixel formats the capture element can give (its own names); empty when it takes none.
    virtual std::vector<std::string> PixelFormatsSupported();
    // The empty text (the element's default) is always taken; any other text only when it is in the list.
    bool setPixelFormat(const std::string& format);
    std::string getPixelFormat() const { return pixelFormat_; }

    void setCanLimitScale(bool canLimitScale) { canLimitScale_ = canLimitScale; }
    bool getCanLimitScale() const { return canLimitScale_; }

    // Sources without a frame rate of their own refuse it.
    virtual bool setFramerate(uint64_t numerator, uint64_t denominator);
    virtual std::string buildVideoConversion();

    std::string build() override;

    cMetricConfig& getVideoSrcMetricConfig() { return videoSrcMetric_; }

protected:
    bool verticalFlip_ = false;
    bool canLimitScale_ = true;
    bool highDynamicRange_ = false;
    std::string pixelFormat_;
    cMetricConfig videoSrcMetric_;
};

class cCaptureAudioSrc : public cCaptureSrc {
public:
    cCaptureAudioSrc();

    bool setForceSampleRate(bool force) {
        forceSampleRate_ = force;
        return true;
    }
    bool getForceSampleRate() const { return forceSampleRate_; }

    virtual bool setNbChannels(uint32_t channels);
    virtual uint32_t getNbChannels();
    virtual bool setSampleRate(uint32_t rate);
    virtual uint32_t getSampleRate();
    virtual bool setFormat(const std::string& format);
    virtual std::string getFormat();
    virtual bool setLayout(const std::string& layout);
    virtual std::string getLayout();
    virtual bool setMaxBuffers(uint64_t maxBuffers);
    virtual bool setMaxBytes(uint64_t maxBytes);
    virtual uint64_t getMaxBuffers();
    virtual uint64_t getMaxBytes();

    std::string build() override;

    // The caps' channel mask for the channel count: 0 below 3 channels (no mask), else the n lowest positions.
    uint64_t generateChannelMask();

protected:
    bool forceSampleRate_ = false;
    uint32_t nbChannels_ = 2;
    uint32_t sampleRate_ = 44100;
    std::string format_ = "S16LE";
    std::string layout_ = "interleaved";
    uint64_t maxBuffers_ = 0;
    uint64_t maxBytes_ = 200000;
};

}  // namespace ovra::qel
