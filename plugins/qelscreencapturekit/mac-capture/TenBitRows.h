// Row conversions of 10-bit frames: each value moves from the upper 10 bits of a 16-bit word to bits 0 to 9, and
// interleaved chroma pairs (one 32-bit word, Cb in its low half) are split into their two planes. Rows never overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelsck::tenbit {

enum class Isa { Sse2, Avx2 };

// The widest vector unit of this processor (asked once).
Isa bestIsa();

// bypassCache writes around the cache where the destinations allow it: for a frame larger than the cache, whose
// reader comes later and misses anyway, this saves the read the processor otherwise makes of every line it writes.
// Call finishRows() once a frame written so is complete, before another thread may read it.
void shiftRow(Isa isa, uint16_t* d, const uint16_t* s, size_t n, bool bypassCache);
void splitShiftRow(Isa isa, uint16_t* cb, uint16_t* cr, const uint16_t* pairs, size_t n, bool bypassCache);
void finishRows();

}  // namespace qelsck::tenbit
