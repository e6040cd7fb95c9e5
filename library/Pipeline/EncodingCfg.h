// Encoding sections of an engine pipeline: each configuration holds the owner's encoding settings and writes its
// piece of the gst-launch description (scaling, rate control, caps, the encoder, an identity and the output queue).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Pipeline/SectionRecords.h"

namespace ovra::qel {

class cCaptureVideoAppSrc;

// Which kind of encoder the owner prefers. Values outside the list are kept as given.
enum eProcessingUnit : int32_t {
    PROCESSING_UNIT_AUTO = 0,
    PROCESSING_UNIT_CPU = 1,
    PROCESSING_UNIT_GPU = 2,
};

enum eH264Encoder : int32_t {
    H264_ENCODER_NONE = -1,  // no encoder could be chosen
    H264_ENCODER_AUTO = 0,
    H264_ENCODER_OPENH264 = 1,
    H264_ENCODER_VIDEOTOOLBOX = 2,
};

enum eH265Encoder : int32_t {
    H265_ENCODER_AUTO = 0,
    H265_ENCODER_VIDEOTOOLBOX = 1,
};

class cEncodingCfg {
public:
    cEncodingCfg();
    virtual std::string buildEncodingPlugin() = 0;
    virtual ~cEncodingCfg();
    virtual std::string build() = 0;
    virtual bool setQueueSize(uint32_t size);
    virtual bool isAvailable();

    bool setQueueLeaky(const std::string& leaky);
    cMetricConfig& getQueueMetric() { return queueMetric_; }
    cMetricConfig& getIdentityMetric() { return identityMetric_; }

protected:
    // " ! queue ..." behind the section.
    std::string buildQueue() const;

    uint32_t queueSize_ = 3;
    std::string queueName_;
    cMetricConfig queueMetric_;
    cMetricConfig identityMetric_;
    std::string queueLeaky_ = "no";
};

class cEncodingVideoCfg : public cEncodingCfg {
public:
    cEncodingVideoCfg();

    std::string build() override;

    virtual std::string getGstVideoCaps();
    virtual bool setResolution(uint32_t width, uint32_t height);
    virtual bool setMaxResolution(uint32_t width, uint32_t height);
    // Both parts non-zero, or the frame rate is cleared to 0/0 (no frame rate in the caps).
    virtual bool setFramerate(uint32_t numerator, uint32_t denominator);
    virtual bool setBitrate(uint32_t kbps);
    virtual bool setFrameDropOnly(bool dropOnly);
    virtual bool getFrameDropOnly();
    virtual uint32_t getBitrate();
    virtual uint32_t getVideoWidth();
    virtual uint32_t getVideoHeight();
    virtual uint32_t getVideoMaxWidth();
    virtual uint32_t getVideoMaxHeight();
    virtual uint32_t getVideoFramerateNum();
    virtual uint32_t getFramerateDenom();
    virtual double getVideoFramerateDecimal();
    virtual std::string getVideoCodec();
    virtual std::string getVideoEncoderImplementation();
    virtual std::string getPluginName();
    virtual void setVideoRateEnabled(bool enabled);
    virtual bool isVideoRateEnabled();
    virtual std::vector<std::string> PixelFormatsSupported();

    void setHaveQueue(bool haveQueue) { haveQueue_ = haveQueue; }
    void setCanLimitScale(bool canLimitScale) { canLimitScale_ = canLimitScale; }
    bool getCanLimitScale() const { return canLimitScale_; }
    cMetricConfig& getVideoRateMetricConfig() { return rateMetric_; }
    void setPreferredProcessingUnit(eProcessingUnit unit) { processingUnit_ = unit; }
    eProcessingUnit getPreferredProcessingUnit() const { return processingUnit_; }
    bool setPixelFormat(const std::string& format);
    std::string getPixelFormat() const { return pixelFormat_; }

    // QEL_TESTING_IGNORE_MAX_RESOLUTION is set, to any value (the empty one too).
    static bool ignoreMaxResolution();

protected:
    // Keyframe distance: the frame rate rounded to the nearest whole number, 30 without a frame rate.
    uint32_t gopSizeFromFramerate() const;
    // A capped maximum for encoders that cannot take more than 3840 x 2160.
    void storeCappedMaxResolution(uint32_t width, uint32_t height);
    // Shrinks an application-fed picture whose area exceeds the limit: each side is multiplied by limit / area.
    void limitAreaTo(const std::shared_ptr<cCaptureVideoAppSrc>& src, uint32_t limit);

    uint32_t framerateNum_ = 30;
    uint32_t framerateDen_ = 1;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t maxWidth_ = 0;
    uint32_t maxHeight_ = 0;
    uint32_t bitrate_ = 5000;
    std::string rateElementName_ = "video-rate-element";
    cMetricConfig rateMetric_;
    bool videoRateEnabled_ = true;
    bool frameDropOnly_ = false;
    eProcessingUnit processingUnit_ = PROCESSING_UNIT_AUTO;
    bool haveQueue_ = true;
    bool canLimitScale_ = true;
    std::string codec_;
    std::string encoderImplementation_;
    std::string encoderElementName_;
    std::string pixelFormat_;
};

class cEncodingVideoH264Cfg : public cEncodingVideoCfg {
public:
    static constexpr uint32_t kAreaLimit = 9437184;

    cEncodingVideoH264Cfg();

    std::string buildEncodingPlugin() override;
    bool setMaxResolution(uint32_t width, uint32_t height) override;
    std::vector<std::string> PixelFormatsSupported() override;

    bool setNumThreadsVideoEncoding(int32_t threads);
    bool setNumSlices(int32_t slices);
    bool setPreferredEncoder(eH264Encoder encoder);
    // The encoder the text will use; H264_ENCODER_NONE when the processing unit selects none.
    eH264Encoder getEncoder();
    uint32_t getGopSize() const { return gopSizeFromFramerate(); }
    std::string configureOpenH264Encoder();
    std::string configureAppleVideoToolboxH264Encoder();
    static bool checkH264EncoderAvailable(eH264Encoder encoder);

    // Shrinks the output size when the application-fed picture's area exceeds kAreaLimit.
    void scaleCaptureSrcResolution(const std::shared_ptr<cCaptureVideoAppSrc>& src);

private:
    int32_t threads_ = 4;
    int32_t slices_ = 4;
    eH264Encoder preferredEncoder_ = H264_ENCODER_AUTO;
};

class cEncodingVideoH265Cfg : public cEncodingVideoCfg {
public:
    static constexpr uint32_t kAreaLimit = 8294400;

    cEncodingVideoH265Cfg();

    std::string buildEncodingPlugin() override;
    bool isAvailable() override;
    bool setMaxResolution(uint32_t width, uint32_t height) override;
    std::vector<std::string> PixelFormatsSupported() override;

    bool setPreferredEncoder(eH265Encoder encoder);
    eH265Encoder getEncoder() const { return H265_ENCODER_VIDEOTOOLBOX; }
    uint32_t getGopSize() const { return gopSizeFromFramerate(); }
    std::string configureAppleVideoToolboxH265Encoder();
    static bool checkH265EncoderAvailable(eH265Encoder encoder);

    void scaleCaptureSrcResolution(const std::shared_ptr<cCaptureVideoAppSrc>& src);

private:
    eH265Encoder preferredEncoder_ = H265_ENCODER_AUTO;
};

// Video passes through unencoded, at the size and rate of the caps.
class cEncodingVideoRawCfg : public cEncodingVideoCfg {
public:
    cEncodingVideoRawCfg();
    std::string buildEncodingPlugin() override;
};

// Still images: no raw caps of their own.
class cEncodingVideoImageCfg : public cEncodingVideoCfg {
public:
    explicit cEncodingVideoImageCfg(std::string imageFormat);
    std::string getGstVideoCaps() override;
    std::string getImageFormat() const { return imageFormat_; }

private:
    std::string imageFormat_;
};

class cEncodingVideoJpegCfg : public cEncodingVideoImageCfg {
public:
    cEncodingVideoJpegCfg();
    std::string buildEncodingPlugin() override;
    std::vector<std::string> PixelFormatsSupported() override;
};

class cEncodingAudioCfg : public cEncodingCfg {
public:
    cEncodingAudioCfg();

    std::string build() override;

    // Set in kbit/s, kept and read in bit/s.
    virtual bool setBitrate(uint32_t kbps);
    virtual uint32_t getBitrate();
    virtual std::string getAudioCodec();
    virtual void setAudioRateEnabled(bool enabled);

    bool isAudioRateEnabled() const { return audioRateEnabled_; }
    cMetricConfig& getAudioRateMetricConfig() { return rateMetric_; }
    void setNbInputChannels(int32_t channels) { inputChannels_ = channels; }
    void setNbOutputChannels(int32_t channels) { outputChannels_ = channels; }
    int32_t getNbOutputChannels() const { return outputChannels_; }
    void setForceSampleRate(bool force) { forceSampleRate_ = force; }

    // " mix-matrix=\"<<...>,...>\"" when the converter cannot map the channels itself, else empty.
    std::string buildChannelMatrixSection() const;
    std::string getGstAudioCaps() const;

protected:
    uint32_t bitrate_ = 64000;
    int32_t inputChannels_ = 0;
    int32_t outputChannels_ = 0;
    bool audioRateEnabled_ = true;
    cMetricConfig rateMetric_;
    std::string codec_;
    bool forceSampleRate_ = false;
};

class cEncodingAudioOpusCfg : public cEncodingAudioCfg {
public:
    cEncodingAudioOpusCfg();
    std::string buildEncodingPlugin() override;

    bool setFrameSize(uint32_t milliseconds);
    bool setAudioType(const std::string& type);
    bool setBandwidth(const std::string& bandwidth);
    bool setBitrateType(const std::string& type);

private:
    uint32_t frameSize_ = 20;
    std::string audioType_ = "generic";
    std::string bandwidth_ = "fullband";
    std::string bitrateType_ = "constrained-vbr";
};

class cEncodingAudioAacCfg : public cEncodingAudioCfg {
public:
    cEncodingAudioAacCfg();
    std::string buildEncodingPlugin() override;
};

// Raw audio is passed on, resampled and converted only.
class cEncodingAudioAutoCfg : public cEncodingAudioCfg {
public:
    cEncodingAudioAutoCfg();
    std::string buildEncodingPlugin() override;
};

}  // namespace ovra::qel
