// What the device, stream and control property handlers share: the fixed part of an object's property table (which
// selectors it has, the size of each value, whether it can be written), from which Has, IsSettable and the fixed
// sizes are answered so that they never disagree, and the nominal-rate write that devices and streams both take.
#pragma once

#include <cstdint>
#include <iterator>

#include "ObjectProperties.h"

namespace murmel {

struct PropertyRow {
    std::uint32_t selector;
    std::uint32_t size;  // 0: a list whose size the handler computes
    bool settable = false;
};

template <std::size_t N> const PropertyRow* find_row(const PropertyRow (&rows)[N], std::uint32_t selector) {
    for (const PropertyRow& row : rows)
        if (row.selector == selector) return &row;
    return nullptr;
}

inline Status answer_settable(const PropertyRow* row, Bool8* outIsSettable) {
    if (!row) return audiodrv::kStatusUnknownProperty;
    *outIsSettable = row->settable;
    return audiodrv::kStatusOK;
}

// A write of the nominal rate (or of a stream format carrying it): 'nope' unless it is a table rate; otherwise it
// becomes the requested rate, and the host is asked for the rate change when it differs from the current one.
Status request_sample_rate(double rate);

}  // namespace murmel
