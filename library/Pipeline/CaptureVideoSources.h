// The concrete video capture sources: a display, a window, a camera or other capture device, a DeckLink input, an
// NDI network source and a test pattern.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Pipeline/CaptureSrc.h"

namespace ovra::qel {

// A whole display. Monitor id 0 is the main display; any other id is a display id as the device listing gives it.
class cCaptureVideoDesktopSrc : public cCaptureVideoSrc {
public:
    cCaptureVideoDesktopSrc() = default;

    // Throws std::runtime_error with the status-201 text when no online display has the monitor id.
    std::string buildCapturePlugin() override;
    bool HdrSupported() override;
    std::vector<std::string> PixelFormatsSupported() override;
    bool setFramerate(uint64_t numerator, uint64_t denominator) override;
    std::string buildVideoConversion() override;

    bool setCaptureMouseCursor(bool capture) {
        captureMouseCursor_ = capture;
        return true;
    }
    bool setCaptureMouseClick(bool capture) {
        captureMouseClick_ = capture;
        return true;
    }
    bool setMonitorId(int monitorId) {
        monitorId_ = monitorId;
        return true;
    }
    bool getCaptureMouseCursor() const { return captureMouseCursor_; }
    bool getCaptureMouseClick() const { return captureMouseClick_; }
    int getMonitorId() const { return monitorId_; }
    // The capture interface is fixed on this platform: refused.
    bool setVideoCaptureApi(const std::string& api);

private:
    bool captureMouseCursor_ = false;
    bool captureMouseClick_ = false;
    int32_t monitorId_ = 0;
    uint64_t framerateNum_ = 30;
    uint64_t framerateDenom_ = 1;
    std::string videoCaptureApi_ = "not-implemented";
};

// One window through the screen-capture element, named by its id or its title.
class cCaptureVideoWindowCaptureSCKSrc : public cCaptureVideoSrc {
public:
    explicit cCaptureVideoWindowCaptureSCKSrc(int64_t windowId);
    explicit cCaptureVideoWindowCaptureSCKSrc(const std::string& windowName);

    std::string buildCapturePlugin() override;
    bool HdrSupported() override;
    std::vector<std::string> PixelFormatsSupported() override;
    bool setFramerate(uint64_t numerator, uint64_t denominator) override;

    bool setCaptureMouseCursor(bool capture) {
        captureMouseCursor_ = capture;
        return true;
    }
    bool setCaptureMouseClick(bool capture) {
        captureMouseClick_ = capture;
        return true;
    }
    bool getCaptureMouseCursor() const { return captureMouseCursor_; }
    bool getCaptureMouseClick() const { return captureMouseClick_; }

private:
    std::string window_;
    bool byName_;
    int32_t framerateNum_ = 30;
    int32_t framerateDenom_ = 1;
    bool captureMouseCursor_ = false;
    bool captureMouseClick_ = false;
};

// A camera or other capture device, by the device index text of the device listing.
class cCaptureVideoDeviceSrc : public cCaptureVideoSrc {
public:
    explicit cCaptureVideoDeviceSrc(std::string deviceIndex);
    std::string buildCapturePlugin() override;
    cMetricConfig& getVideoDeviceSrcMetricConfig() { return videoSrcMetric_; }

private:
    std::string deviceIndex_;
};

// A DeckLink input by its persistent identifier.
class cCaptureVideoBlackMagicSrc : public cCaptureVideoSrc {
public:
    explicit cCaptureVideoBlackMagicSrc(std::string persistentId) : persistentId_(std::move(persistentId)) {}
    std::string buildCapturePlugin() override;

private:
    std::string persistentId_;
};

// A moving test pattern.
class cCaptureVideoTestSrc : public cCaptureVideoSrc {
public:
    cCaptureVideoTestSrc() = default;
    std::string buildCapturePlugin() override;
    bool setPattern(const std::string& pattern) {
        pattern_ = pattern;
        return true;
    }
    // Appends " pattern=NAME".
    void pattern(std::ostream& out) const;

private:
    std::string pattern_ = "ball";
};

// An NDI network source by its sender name ("MACHINE (Source)").
class cCaptureVideoNdiSrc : public cCaptureVideoSrc {
public:
    explicit cCaptureVideoNdiSrc(std::string ndiName) : ndiName_(std::move(ndiName)) {}
    std::string buildCapturePlugin() override;
    std::vector<std::string> PixelFormatsSupported() override;

private:
    std::string ndiName_;
};

}  // namespace ovra::qel
