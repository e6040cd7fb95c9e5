// Vector gain and clear of the IO path: plain loops the compiler vectorises.
#pragma once

#include <cstddef>

namespace murmel {

inline void vectorScale(float* samples, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) samples[i] *= gain;
}

inline void vectorClear(float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) samples[i] = 0.0f;
}

}  // namespace murmel
