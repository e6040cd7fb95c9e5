#include "TenBitRows.h"

#include <immintrin.h>

namespace qelsck::tenbit {

namespace {

// These run once per sample of every 10-bit frame, so they are written for the vector units: SSE2 on every x86-64
// processor, AVX2 where there is one. Each kernel does whole vectors and says how many samples it did.

template <bool Bypass> void put(uint16_t* p, __m128i x) {
    if constexpr (Bypass)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), x);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

template <bool Bypass> __attribute__((target("avx2"))) void put(uint16_t* p, __m256i x) {
    if constexpr (Bypass) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(x));
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + 8), _mm256_extracti128_si256(x, 1));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
    }
}

template <bool Bypass> size_t shiftSse2(uint16_t* d, const uint16_t* s, size_t n) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        put<Bypass>(d + k, _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)), 6));
    return k;
}

template <bool Bypass> __attribute__((target("avx2"))) size_t shiftAvx2(uint16_t* d, const uint16_t* s, size_t n) {
    size_t k = 0;
    for (; k + 16 <= n; k += 16)
        put<Bypass>(d + k, _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k)), 6));
    return k;
}

// Every 32-bit lane ends at most 10 bits wide, so the signed pack keeps it as it is.
template <bool Bypass> size_t splitSse2(uint16_t* u, uint16_t* v, const uint16_t* s, size_t n) {
    const __m128i low10 = _mm_set1_epi32(0x3FF);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k + 8));
        put<Bypass>(u + k, _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 6), low10),
                                           _mm_and_si128(_mm_srli_epi32(b, 6), low10)));
        put<Bypass>(v + k, _mm_packs_epi32(_mm_srli_epi32(a, 22), _mm_srli_epi32(b, 22)));
    }
    return k;
}

// The pack works within 128-bit halves; the permute puts the four 64-bit quarters back in sample order.
template <bool Bypass>
__attribute__((target("avx2"))) size_t splitAvx2(uint16_t* u, uint16_t* v, const uint16_t* s, size_t n) {
    const __m256i low10 = _mm256_set1_epi32(0x3FF);
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * k));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * k + 16));
        __m256i cb = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(a, 6), low10),
                                        _mm256_and_si256(_mm256_srli_epi32(b, 6), low10));
        __m256i cr = _mm256_packs_epi32(_mm256_srli_epi32(a, 22), _mm256_srli_epi32(b, 22));
        put<Bypass>(u + k, _mm256_permute4x64_epi64(cb, 0xD8));
        put<Bypass>(v + k, _mm256_permute4x64_epi64(cr, 0xD8));
    }
    return k;
}

template <bool Bypass> size_t shiftVectors(Isa isa, uint16_t* d, const uint16_t* s, size_t n) {
    return isa == Isa::Avx2 ? shiftAvx2<Bypass>(d, s, n) : shiftSse2<Bypass>(d, s, n);
}

template <bool Bypass> size_t splitVectors(Isa isa, uint16_t* u, uint16_t* v, const uint16_t* s, size_t n) {
    return isa == Isa::Avx2 ? splitAvx2<Bypass>(u, v, s, n) : splitSse2<Bypass>(u, v, s, n);
}

void shiftSamples(uint16_t* d, const uint16_t* s, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) d[k] = uint16_t(s[k] >> 6);
}

void splitSamples(uint16_t* u, uint16_t* v, const uint16_t* s, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
        u[k] = uint16_t(s[2 * k] >> 6);
        v[k] = uint16_t(s[2 * k + 1] >> 6);
    }
}

// Samples before p reaches the 16-byte boundary that stores around the cache need (rows start on 2-byte ones).
size_t samplesToAlign(const uint16_t* p, size_t n) {
    const size_t misaligned = reinterpret_cast<uintptr_t>(p) & 15;
    const size_t head = misaligned ? (16 - misaligned) / 2 : 0;
    return head < n ? head : n;
}

}  // namespace

Isa bestIsa() {
    static const Isa isa = __builtin_cpu_supports("avx2") ? Isa::Avx2 : Isa::Sse2;
    return isa;
}

void shiftRow(Isa isa, uint16_t* d, const uint16_t* s, size_t n, bool bypassCache) {
    size_t k = 0;
    if (bypassCache) {
        k = samplesToAlign(d, n);
        shiftSamples(d, s, 0, k);
        k += shiftVectors<true>(isa, d + k, s + k, n - k);
    } else {
        k = shiftVectors<false>(isa, d, s, n);
    }
    shiftSamples(d, s, k, n);
}

void splitShiftRow(Isa isa, uint16_t* u, uint16_t* v, const uint16_t* s, size_t n, bool bypassCache) {
    size_t k = 0;
    // Both planes must come to a boundary at the same sample; otherwise the row is written through the cache.
    if (bypassCache && ((reinterpret_cast<uintptr_t>(u) ^ reinterpret_cast<uintptr_t>(v)) & 15) == 0) {
        k = samplesToAlign(u, n);
        splitSamples(u, v, s, 0, k);
        k += splitVectors<true>(isa, u + k, v + k, s + 2 * k, n - k);
    } else {
        k = splitVectors<false>(isa, u, v, s, n);
    }
    splitSamples(u, v, s, k, n);
}

void finishRows() { _mm_sfence(); }

}  // namespace qelsck::tenbit
