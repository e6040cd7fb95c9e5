// Application-fed capture sources: the engine pushes their media into the pipeline through an appsrc.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "Pipeline/CaptureSrc.h"
#include "Pipeline/SectionRecords.h"

namespace ovra::qel {

// The callbacks the pipeline connects to the appsrc's "need-data" and "enough-data" signals. Not owned.
class cCaptureAppCallback {
public:
    virtual ~cCaptureAppCallback() = default;

    bool setNeedDataCallback(GCallback callback, gpointer userData) {
        needData_ = callback;
        needDataUserData_ = userData;
        return true;
    }
    GCallback GetNeedDataCallback() const { return needData_; }
    gpointer GetNeedDataCustomData() const { return needDataUserData_; }
    bool setEnoughDataCallback(GCallback callback, gpointer userData) {
        enoughData_ = callback;
        enoughDataUserData_ = userData;
        return true;
    }
    GCallback GetEnoughDataCallback() const { return enoughData_; }
    gpointer GetEnoughDataCustomData() const { return enoughDataUserData_; }

private:
    GCallback needData_ = nullptr;
    gpointer needDataUserData_ = nullptr;
    GCallback enoughData_ = nullptr;
    gpointer enoughDataUserData_ = nullptr;
};

// A source that hands out ready buffers; the pipeline's pushing thread pulls them.
class cCaptureAutoAppSrc {
public:
    virtual ~cCaptureAutoAppSrc() = default;
    // A new buffer owned by the caller, or null when the source failed (then mustRestart() tells whether the
    // pipeline has to be rebuilt).
    virtual GstBuffer* pullBuffer() = 0;
    // Set once by the pushing thread and never cleared: a restarted pipeline needs a new source.
    bool mustRestart() const { return mustRestart_; }

protected:
    bool mustRestart_ = false;
};

// An appsrc carrying raw video described by the fields below (the pipeline writes them into the caps).
class cCaptureVideoAppSrc : public cCaptureVideoSrc, public cCaptureAppCallback {
public:
    cCaptureVideoAppSrc();

    std::string buildCapturePlugin() override;
    // 0 in either part: no frame rate (0/0). A part of 2^31 or more does not fit the caps: the rate becomes n/d
    // rounded down over 1.
    bool setFramerate(uint64_t numerator, uint64_t denominator) override;

    virtual bool setResolution(uint32_t width, uint32_t height);
    virtual bool setPixelAspectRatio(uint32_t numerator, uint32_t denominator);
    virtual bool setGenerateTimestamp(bool generate);
    virtual bool setMaxBuffers(uint64_t maxBuffers);
    virtual bool setMaxBytes(uint64_t maxBytes);
    virtual uint64_t getMaxBuffers();
    virtual uint64_t getMaxBytes();
    virtual uint32_t getVideoWidth();
    virtual uint32_t getVideoHeight();
    virtual uint32_t getVideoFramerateNum();
    virtual uint32_t getFramerateDenom();
    virtual uint32_t getPixelAspectRatioNum();
    virtual uint32_t getPixelAspectRatioDenom();
    virtual bool getGenerateTimestamp();

    bool setVideoFormat(const std::string& format) {
        videoFormat_ = format;
        return true;
    }
    std::string getVideoFormat() const { return videoFormat_; }
    bool setColorimetry(sColorimetry colorimetry) {
        colorimetry_ = colorimetry;
        return true;
    }
    sColorimetry getColorimetry() const { return colorimetry_; }
    // The appsrc's leaky type (0 none, 1 upstream, 2 downstream).
    void setLeakyType(int leakyType) { leakyType_ = leakyType; }
    int getLeakyType() const { return leakyType_; }
    cMetricConfig& getAppSrcMetricConfig() { return appSrcMetric_; }

protected:
    std::string videoFormat_ = "RGB";
    uint32_t framerateNum_ = 30;
    uint32_t framerateDenom_ = 1;
    uint32_t width_ = 1920;
    uint32_t height_ = 1080;
    bool generateTimestamp_ = false;
    uint64_t maxBuffers_ = 0;
    uint64_t maxBytes_ = 200000;
    uint32_t parNum_ = 1;
    uint32_t parDenom_ = 1;
    sColorimetry colorimetry_{COLOR_PRIMARY_UNKNOWN, TRANSFER_UNKNOWN, MATRIX_UNKNOWN, COLOR_RANGE_UNKNOWN};
    int leakyType_ = 0;
    cMetricConfig appSrcMetric_;
};

// A video appsrc whose buffers the source hands out itself.
class cCaptureVideoAutoAppSrc : public cCaptureVideoAppSrc, public cCaptureAutoAppSrc {};

// An appsrc carrying raw sound described by the format fields of cCaptureAudioSrc.
class cCaptureAudioAppSrc : public cCaptureAudioSrc, public cCaptureAppCallback {
public:
    cCaptureAudioAppSrc();

    std::string buildCapturePlugin() override;
    // More than 28 channels cannot be positioned: refused, count unchanged.
    bool setNbChannels(uint32_t channels) override;

    virtual bool setGenerateTimestamp(bool generate);
    virtual bool getGenerateTimestamp();
    void setLeakyType(int leakyType) { leakyType_ = leakyType; }
    int getLeakyType() const { return leakyType_; }
    cMetricConfig& getAppSrcMetricConfig() { return appSrcMetric_; }

protected:
    bool generateTimestamp_ = false;
    cMetricConfig appSrcMetric_;
    int leakyType_ = 0;
};

// One window captured as BGRA snapshots through the window bridge. The platform gives no raw window pixels, so its
// first pull already asks for a restart.
class cCaptureVideoWindowCaptureCocoaSrc : public cCaptureVideoAutoAppSrc {
public:
    explicit cCaptureVideoWindowCaptureCocoaSrc(uint32_t windowId);
    // The first of this process's windows whose title holds the name.
    explicit cCaptureVideoWindowCaptureCocoaSrc(const std::string& windowName);

    GstBuffer* pullBuffer() override;

    void setCaptureMouseCursor(bool capture) { captureMouseCursor_ = capture; }
    bool getCaptureMouseCursor() const { return captureMouseCursor_; }
    void refreshWindowSize();
    // True while the window keeps the size the source was made with.
    bool checkResolution();
    uint32_t getWindowId() const { return windowId_; }

private:
    void init();

    uint32_t windowId_;
    bool captureMouseCursor_ = false;
};

}  // namespace ovra::qel
