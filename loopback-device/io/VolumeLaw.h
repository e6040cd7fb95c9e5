// The volume law of the loop-back device's volume controls. The stored value is one linear gain in [0, 1]; the
// scalar value is linear in decibels over the control's range, while the two conversion properties use a square law.
// Pure functions, safe on any thread.
#pragma once

namespace murmel {

inline constexpr float kVolumeMinDb = -64.0f;
inline constexpr float kVolumeMaxDb = 0.0f;
// 10^(-64/20): a gain at or below it reads as the bottom of the range.
inline constexpr float kVolumeSilenceGain = 0.00063095725f;

// Reading the controls: the gain as decibels (-64 at or below the silence gain) and as a scalar in [0, 1].
float volumeDbFromGain(float gain);
float volumeScalarFromGain(float gain);

// Writing the controls: the gain a decibel or scalar value stands for, in [0, 1]. A NaN gives NaN: the caller
// refuses it before it reaches the stored gain.
float volumeGainFromDb(float db);
float volumeGainFromScalar(float scalar);

// The conversion properties, answered in place: scalar (clamped to [0, 1]) to decibels, and decibels (clamped to
// the range) to a scalar.
float volumeConvertScalarToDb(float scalar);
float volumeConvertDbToScalar(float db);

}  // namespace murmel
