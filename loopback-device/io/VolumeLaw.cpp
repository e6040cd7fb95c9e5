/*
 * Converts between the stored linear gain and the decibel and scalar values the volume controls
 * show. Both reads and writes use the same linear mapping of −64…0 dB onto 0…1, so a written value
 * reads back unchanged. The two conversion functions work on decibels and scalars alone, through a
 * square law.
 */
#include "VolumeLaw.h"

#include <algorithm>
#include <cmath>

namespace murmel {

float volumeDbFromGain(float gain) { return gain <= kVolumeSilenceGain ? kVolumeMinDb : 20.0f * std::log10(gain); }

float volumeScalarFromGain(float gain) {
    // A gain of 0.1 is −20 dB, which gives (−20 + 64) / 64 = 0.6875.
    return gain <= kVolumeSilenceGain ? 0.0f : (20.0f * std::log10(gain) - kVolumeMinDb) / -kVolumeMinDb;
}

float volumeGainFromDb(float db) {
    if (db <= kVolumeMinDb) return 0.0f;
    if (db > kVolumeMaxDb) return 1.0f;
    return std::pow(10.0f, db / 20.0f);
}

float volumeGainFromScalar(float scalar) {
    // Scalar 0.5 gives 64 × 0.5 − 64 = −32 dB, a gain of about 0.0251; scalars below 0 fall under
    // the bottom and give 0.
    const float db = -kVolumeMinDb * scalar + kVolumeMinDb;
    if (db <= kVolumeMinDb) return 0.0f;
    const float gain = std::pow(10.0f, db / 20.0f);
    return gain > 1.0f ? 1.0f : gain;  // NaN passes through for the caller to refuse
}

float volumeConvertScalarToDb(float scalar) {
    const float s = std::clamp(scalar, 0.0f, 1.0f);
    return -kVolumeMinDb * s * s + kVolumeMinDb;
}

float volumeConvertDbToScalar(float db) {
    const float d = std::clamp(db, kVolumeMinDb, kVolumeMaxDb);
    return std::sqrt((d - kVolumeMinDb) / -kVolumeMinDb);
}

}  // namespace murmel
