/*
 * addStat appends a sample to a per-name vector unless its period starts before the minimum time.
 * Every query goes through series(), which yields null for an unknown or empty name, so each query
 * then returns its sentinel: a count of 0, or -1 for a value.
 */
#include "SampleStats.h"

namespace ovra::qel {

bool cSampleStatsCollector::addStat(const std::string& name, double value, double periodStart, double periodEnd) {
    // A period starting exactly at minTime_ is kept; with a minimum of 5, a start of 4.9 is
    // refused and 5.0 accepted.
    if (minTime_ > periodStart) return false;
    series_[name].push_back({name, value, periodStart, periodEnd});
    return true;
}

const std::vector<cSampleStatsCollector::Sample>* cSampleStatsCollector::series(const std::string& name) const {
    auto it = series_.find(name);
    return it == series_.end() || it->second.empty() ? nullptr : &it->second;
}

uint32_t cSampleStatsCollector::getStatNbSamplePeriod(const std::string& name) const {
    const auto* s = series(name);
    return s ? static_cast<uint32_t>(s->size()) : 0;
}

double cSampleStatsCollector::getStatLastPeriod(const std::string& name) const {
    const auto* s = series(name);
    return s ? s->back().value : -1;
}

double cSampleStatsCollector::getStatAverage(const std::string& name) const {
    const auto* s = series(name);
    if (!s) return -1;
    double sum = 0;
    for (const auto& sample : *s) sum += sample.value;
    // series() never hands back an empty vector, so this division never divides by zero.
    return sum / static_cast<double>(s->size());
}

double cSampleStatsCollector::getStatMin(const std::string& name) const {
    const auto* s = series(name);
    if (!s) return -1;
    double m = s->front().value;
    for (const auto& sample : *s)
        if (sample.value < m) m = sample.value;
    return m;
}

double cSampleStatsCollector::getStatMax(const std::string& name) const {
    const auto* s = series(name);
    if (!s) return -1;
    double m = s->front().value;
    for (const auto& sample : *s)
        if (sample.value > m) m = sample.value;
    return m;
}

}  // namespace ovra::qel
