// Small records every pipeline section shares: the queue it puts behind itself and the metric bindings of its
// named elements.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace ovra::qel {

// The values are numbered explicitly; METRIC_UNDEFINED (10) is what a fresh cMetricConfig holds.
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
    // The element name becomes the queue's name= property in the built text.
    explicit cQueue(std::string elementName) : name_(std::move(elementName)) {}

    // Both setters store without checking and always return true; the leaky text goes into the
    // pipeline text unchanged.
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
        // The leading " ! " links the queue to whatever text precedes it; max-size-bytes is fixed
        // at 0, so only the buffer count from the setter bounds the queue.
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

// Colour description of an application-fed video source, in the numbering of the framework's video colorimetry.
enum eColorPrimary : int32_t {
    COLOR_PRIMARY_UNKNOWN = 0,
    COLOR_PRIMARY_BT709 = 1,
    COLOR_PRIMARY_BT470M = 2,
    COLOR_PRIMARY_BT470BG = 3,
    COLOR_PRIMARY_SMPTE170M = 4,
    COLOR_PRIMARY_SMPTE240M = 5,
    COLOR_PRIMARY_FILM = 6,
    COLOR_PRIMARY_BT2020 = 7,
    COLOR_PRIMARY_ADOBERGB = 8,
    // The number 9 is skipped, which is why getPrimaryCode checks membership in a list rather than
    // a range.
    COLOR_PRIMARY_SMPTERP431 = 10,
    COLOR_PRIMARY_SMPTEEG432 = 11,
    COLOR_PRIMARY_EBU3213 = 12,
};

enum eTransferFunction : int32_t {
    TRANSFER_UNKNOWN = 0,
    TRANSFER_GAMMA10 = 1,
    TRANSFER_GAMMA18 = 2,
    TRANSFER_GAMMA20 = 3,
    TRANSFER_GAMMA22 = 4,
    TRANSFER_BT709 = 5,
    TRANSFER_SMPTE240M = 6,
    TRANSFER_SRGB = 7,
    TRANSFER_GAMMA28 = 8,
    TRANSFER_LOG100 = 9,
    TRANSFER_LOG316 = 10,
    TRANSFER_BT2020_12 = 11,
    TRANSFER_ADOBERGB = 12,
    TRANSFER_BT2020_10 = 13,
    TRANSFER_SMPTE2084 = 14,
    TRANSFER_ARIB_STD_B67 = 15,
    TRANSFER_BT601 = 16,
};

enum eMatrixEquation : int32_t {
    MATRIX_UNKNOWN = 0,
    MATRIX_RGB = 1,
    MATRIX_FCC = 2,
    MATRIX_BT709 = 3,
    MATRIX_BT601 = 4,
    MATRIX_SMPTE240M = 5,
    MATRIX_BT2020 = 6,
};

enum eColorRange : int32_t {
    COLOR_RANGE_UNKNOWN = 0,
    COLOR_RANGE_0_255 = 1,
};

// Holds the four colour fields as given; the getters turn each one into a number, replacing any
// value outside its enum's listed codes with 0.
struct sColorimetry {
    sColorimetry(eColorPrimary primary, eTransferFunction transfer, eMatrixEquation matrix, eColorRange range)
        : primary_(primary), transfer_(transfer), matrix_(matrix), range_(range) {}

    // A value the framework has no number for reads as 0 (unknown).
    uint32_t getPrimaryCode() const { return known(primary_, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}); }
    // A range check is enough because the transfer codes 0 to 16 have no gaps; a value cast to 17
    // reads as 0.
    uint32_t getTransferFunctionCode() const { return transfer_ >= 0 && transfer_ <= 16 ? uint32_t(transfer_) : 0; }
    uint32_t getMatrixCode() const { return matrix_ >= 0 && matrix_ <= 6 ? uint32_t(matrix_) : 0; }
    // Only 0 and 1 are defined, so any other range value reads as 0.
    uint32_t getRangeCode() const { return range_ >= 0 && range_ <= 1 ? uint32_t(range_) : 0; }

    // "range:matrix:transfer:primaries", the numeric form of a caps colorimetry string.
    std::string getAsCap() const {
        // BT709 primaries, BT709 transfer, BT709 matrix and range 0-255 give "1:3:5:1".
        return std::to_string(getRangeCode()) + ":" + std::to_string(getMatrixCode()) + ":" +
               std::to_string(getTransferFunctionCode()) + ":" + std::to_string(getPrimaryCode());
    }

    eColorPrimary primary_;
    eTransferFunction transfer_;
    eMatrixEquation matrix_;
    eColorRange range_;

private:
    // A linear search over the listed codes; a value missing from the list, such as 9, gives 0.
    static uint32_t known(int32_t value, std::initializer_list<int32_t> present) {
        for (int32_t v : present)
            if (v == value) return uint32_t(value);
        return 0;
    }
};

}  // namespace ovra::qel
