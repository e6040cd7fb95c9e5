// Small records every pipeline section shares: the queue it puts behind itself and the metric bindings of its
// named elements.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::qel {

enum eMetricType : int32_t {
    METRIC_QUEUE = 0,
    METRIC_RTMP_STREAMING = 1,
    METRIC_RTSP_STREAMING = 2,
    METRIC_SRT_STREAMING = 3,
    METRIC_VIDEO_RATE = 4,
    METRIC_VIDEO_SOURCE = 5,
    METRIC_AUDIO_RATE = 6,
    METRIC_APP_SOURCE = 7,
    METRIC_IDENTITY = 8,
    METRIC_NONE = 9,
    METRIC_UNDEFINED = 10,
};

// One queue element placed behind a section.
class cQueue {
public:
    explicit cQueue(std::string elementName) : name_(std::move(elementName)) {}

    bool setMaxSizeBuffers(uint32_t buffers) {
        maxSizeBuffers_ = buffers;
        return true;
    }
    bool setLeaky(const std::string& leaky) {
        leaky_ = leaky;
        return true;
    }
    // " ! queue max-size-buffers=N max-size-bytes=0 leaky=MODE name=NAME"
    std::string build() const {
        return " ! queue max-size-buffers=" + std::to_string(maxSizeBuffers_) + " max-size-bytes=0 leaky=" + leaky_ +
               " name=" + name_;
    }

private:
    uint32_t maxSizeBuffers_ = 0;
    std::string name_;
    std::string leaky_ = "no";
};

// Which metric to attach to which named element.
class cMetricConfig {
public:
    bool setElementName(const std::string& name) {
        elementName_ = name;
        return true;
    }
    std::string getElementName() const { return elementName_; }
    bool setMetricType(eMetricType type) {
        type_ = type;
        return true;
    }
    eMetricType getMetricType() const { return type_; }

private:
    std::string elementName_;
    eMetricType type_ = METRIC_UNDEFINED;
};

}  // namespace ovra::qel
