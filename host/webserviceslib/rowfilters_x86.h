// The PNG row filters undone with 128-bit vectors on x86-64, for rowkernels.cpp (SSE2, the
// architecture's baseline) and rowkernels_avx2.cpp (compiled for AVX2, whose 128-bit forms of
// absolute value and blend shorten Paeth's chain from one pixel to the next). Internal to the
// two files: everything here has internal linkage, so each file keeps its own instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace kaldo {
namespace webserviceslib {

/// The AVX2 build of the row filters (rowkernels_avx2.cpp), for bpp 3 or 4.
void UnfilterRowAvx2(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp);

namespace {

// Three bytes gathered in a register: a copy through memory would stall on store forwarding.
inline __m128i Load3(const uint8_t* p) {
    return _mm_cvtsi32_si128(p[0] | (p[1] << 8) | (p[2] << 16));
}
inline __m128i Load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}
inline void Store3(uint8_t* p, __m128i x) {
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
    std::memcpy(p, &v, 3);
}
inline void Store4(uint8_t* p, __m128i x) {
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
    std::memcpy(p, &v, 4);
}

template <int Bpp>
inline __m128i LoadPixel(const uint8_t* p) {
    return Bpp == 3 ? Load3(p) : Load4(p);
}
template <int Bpp>
inline void StorePixel(uint8_t* p, __m128i x) {
    if (Bpp == 3) {
        Store3(p, x);
    } else {
        Store4(p, x);
    }
}

template <int Bpp>
void SubVector(uint8_t* row, size_t bytes) {
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i + Bpp <= bytes; i += Bpp) {
        a = _mm_add_epi8(a, LoadPixel<Bpp>(row + i));
        StorePixel<Bpp>(row + i, a);
    }
}

void UpVector(uint8_t* row, const uint8_t* prev, size_t bytes) {
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
    }
    for (; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

template <int Bpp>
void AverageVector(uint8_t* row, const uint8_t* prev, size_t bytes) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i + Bpp <= bytes; i += Bpp) {
        const __m128i b = LoadPixel<Bpp>(prev + i);
        // _mm_avg_epu8 rounds up; the filter's average rounds down.
        const __m128i avg =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(LoadPixel<Bpp>(row + i), avg);
        StorePixel<Bpp>(row + i, a);
    }
}

#ifdef __SSSE3__
inline __m128i Abs16(__m128i x) {
    return _mm_abs_epi16(x);
}
#else
inline __m128i Abs16(__m128i x) {
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}
#endif
#ifdef __SSE4_1__
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_blendv_epi8(no, yes, mask);
}
#else
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
#endif

template <int Bpp>
void PaethVector(uint8_t* row, const uint8_t* prev, size_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // left and upper-left, 16-bit lanes
    for (size_t i = 0; i + Bpp <= bytes; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(LoadPixel<Bpp>(prev + i), zero);
        const __m128i x = _mm_unpacklo_epi8(LoadPixel<Bpp>(row + i), zero);
        __m128i pa = _mm_sub_epi16(b, c);  // p − a = b − c
        __m128i pb = _mm_sub_epi16(a, c);  // p − b = a − c
        __m128i pc = _mm_add_epi16(pa, pb);
        pa = Abs16(pa);
        pb = Abs16(pb);
        pc = Abs16(pc);
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        // Ties go to a, then b, then c.
        const __m128i pred =
            Select(_mm_cmpeq_epi16(smallest, pa), a, Select(_mm_cmpeq_epi16(smallest, pb), b, c));
        // Bytes wrap modulo 256 and carry nothing into the lanes' high bytes, which stay 0.
        a = _mm_add_epi8(x, pred);
        StorePixel<Bpp>(row + i, _mm_packus_epi16(a, a));
        c = b;
    }
}

template <int Bpp>
void UnfilterVector(int filter, uint8_t* row, const uint8_t* prev, size_t bytes) {
    switch (filter) {
        case 1:
            return SubVector<Bpp>(row, bytes);
        case 2:
            return UpVector(row, prev, bytes);
        case 3:
            return AverageVector<Bpp>(row, prev, bytes);
        case 4:
            return PaethVector<Bpp>(row, prev, bytes);
        default:
            return;
    }
}

}  // namespace
}  // namespace webserviceslib
}  // namespace kaldo
