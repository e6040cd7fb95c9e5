// One second's performance sample of a pipeline, and a collector of named series of such values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ovra::qel {

// Holds one period's capture, encoding and streaming figures; each rate reads -1 until it is set,
// and the period bounds read 0.
class cCaptureAndStreamingSampleStats {
public:
    virtual ~cCaptureAndStreamingSampleStats() = default;

    double getVideoCaptureFps() const { return videoCaptureFps_; }
    double getVideoEncodingFps() const { return videoEncodingFps_; }
    double getVideoEncodingBitrateKbps() const { return videoEncodingBitrateKbps_; }
    double getStreamingBitrateKbps() const { return streamingBitrateKbps_; }
    void setVideoCaptureFps(double v) { videoCaptureFps_ = v; }
    void setVideoEncodingFps(double v) { videoEncodingFps_ = v; }
    void setVideoEncodingBitrateKbps(double v) { videoEncodingBitrateKbps_ = v; }
    void setStreamingBitrateKbps(double v) { streamingBitrateKbps_ = v; }

    // Start and end are stored as given; their order is not checked.
    void setSamplePeriod(double start, double end) {
        periodStart_ = start;
        periodEnd_ = end;
    }
    double getSamplePeriodStart() const { return periodStart_; }
    double getSamplePeriodEnd() const { return periodEnd_; }

private:
    double videoCaptureFps_ = -1.0;
    double videoEncodingFps_ = -1.0;
    double videoEncodingBitrateKbps_ = -1.0;
    double streamingBitrateKbps_ = -1.0;
    double periodStart_ = 0;
    double periodEnd_ = 0;
};

// Named series of sample values, refusing samples taken before the warm-up (minimum) time. Not synchronised.
class cSampleStatsCollector {
public:
    virtual ~cSampleStatsCollector() = default;

    // addStat refuses any sample whose period starts earlier than this; the default 0 accepts
    // every non-negative start.
    void setMinTime(double seconds) { minTime_ = seconds; }
    bool addStat(const std::string& name, double value, double periodStart, double periodEnd);

    uint32_t getStatNbSamplePeriod(const std::string& name) const;
    double getStatLastPeriod(const std::string& name) const;
    double getStatAverage(const std::string& name) const;
    double getStatMin(const std::string& name) const;
    double getStatMax(const std::string& name) const;

private:
    // Each stored sample repeats the name it is filed under in series_.
    struct Sample {
        std::string name;
        double value;
        double periodStart;
        double periodEnd;
    };
    // Null for a name with no samples, so the queries need not check for emptiness themselves.
    const std::vector<Sample>* series(const std::string& name) const;

    double minTime_ = 0;
    // Ordered by name; each vector keeps insertion order, so back() is the most recently added
    // sample.
    std::map<std::string, std::vector<Sample>> series_;
};

}  // namespace ovra::qel
