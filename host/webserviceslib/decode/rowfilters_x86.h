// The PNG row filters undone with 128-bit vectors on x86-64, for rowkernels.cpp (SSE2, the
// architecture's baseline) and rowkernels_avx2.cpp (compiled for AVX2, whose 128-bit forms of
// absolute value and blend shorten Paeth's chain from one pixel to the next). Internal to the
// two files: everything here has internal linkage, so each file keeps its own instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

namespace kaldo {
namespace webserviceslib {

/// The AVX2 build of the row filters (rowkernels_avx2.cpp), for bpp 3 or 4.
void UnfilterRowAvx2(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp);
void PaethRowsAvx2(uint8_t* first, size_t stride, size_t count, size_t bytes, int bpp);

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

// Paeth over a run of rows as a wavefront. Row r of a group is undone one pixel behind row
// r − 1, so a pixel's upper neighbours are final when it is reached, and the rows' chains from
// pixel to pixel run side by side instead of one after the other. Two rows share a register
// (a pixel in each 64-bit half, 16-bit lanes): row 2j in the low half, row 2j + 1 one pixel
// behind in the high half. A step undoes one pixel of every row of the group; a row's pixels
// before its first and past its last come out as zeros or are never stored, and stand for
// the zero left neighbour of the first pixel.
template <int Bpp, int Pairs>
void PaethWavefront(uint8_t* first, size_t stride, size_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    const ptrdiff_t width = static_cast<ptrdiff_t>(bytes / Bpp);
    const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
    const uint8_t* above = first - stride;  // the row above the group, final
    __m128i a[Pairs], b[Pairs];             // the last step's results and upper neighbours
    for (int j = 0; j < Pairs; ++j) a[j] = b[j] = zero;
    // Loads and stores one pixel of a row, or nothing when the row has no pixel x.
    const auto load = [&](const uint8_t* row, ptrdiff_t x) -> __m128i {
        return x >= 0 && x < width ? LoadPixel<Bpp>(row + x * Bpp) : zero;
    };
    const auto step = [&](ptrdiff_t x, auto edge) {  // edge: std::true_type or false_type
        __m128i up[Pairs];
        for (int j = 0; j < Pairs; ++j) {
            // Above row 2j: the row over the group, or row 2j − 1 of the last step; above row
            // 2j + 1: row 2j of the last step.
            up[j] = j == 0 ? _mm_unpacklo_epi64(
                                 _mm_unpacklo_epi8(
                                     edge ? load(above, x) : LoadPixel<Bpp>(above + x * Bpp), zero),
                                 a[0])
                           : _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a[j - 1]),
                                                             _mm_castsi128_pd(a[j]), 1));
        }
        for (int j = 0; j < Pairs; ++j) {
            uint8_t* lo = first + (2 * j) * s;
            uint8_t* hi = lo + s;
            const ptrdiff_t xl = x - 2 * j, xh = xl - 1;
            const __m128i raw = edge ? _mm_unpacklo_epi32(load(lo, xl), load(hi, xh))
                                     : _mm_unpacklo_epi32(LoadPixel<Bpp>(lo + xl * Bpp),
                                                          LoadPixel<Bpp>(hi + xh * Bpp));
            const __m128i px = _mm_unpacklo_epi8(raw, zero);
            const __m128i c = b[j];
            __m128i pa = _mm_sub_epi16(up[j], c);
            __m128i pb = _mm_sub_epi16(a[j], c);
            __m128i pc = _mm_add_epi16(pa, pb);
            pa = Abs16(pa);
            pb = Abs16(pb);
            pc = Abs16(pc);
            const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
            const __m128i pred = Select(_mm_cmpeq_epi16(smallest, pa), a[j],
                                        Select(_mm_cmpeq_epi16(smallest, pb), up[j], c));
            a[j] = _mm_add_epi8(px, pred);
            b[j] = up[j];
            const __m128i bytes8 = _mm_packus_epi16(a[j], a[j]);
            if (!edge || (xl >= 0 && xl < width)) StorePixel<Bpp>(lo + xl * Bpp, bytes8);
            if (!edge || (xh >= 0 && xh < width)) {
                StorePixel<Bpp>(hi + xh * Bpp, _mm_srli_si128(bytes8, 4));
            }
        }
    };
    const ptrdiff_t lag = 2 * Pairs - 1;  // how far the last row runs behind the first
    ptrdiff_t x = 0;
    for (; x < lag && x < width; ++x) step(x, std::true_type{});
    for (; x < width; ++x) step(x, std::false_type{});
    for (; x < width + lag; ++x) step(x, std::true_type{});
}

/// Undoes Paeth on `count` rows `stride` bytes apart, the first at `first`, the row above it
/// already undone at first − stride.
template <int Bpp>
void PaethRowsVector(uint8_t* first, size_t stride, size_t count, size_t bytes) {
    size_t r = 0;
    for (; r + 8 <= count; r += 8) PaethWavefront<Bpp, 4>(first + r * stride, stride, bytes);
    for (; r + 4 <= count; r += 4) PaethWavefront<Bpp, 2>(first + r * stride, stride, bytes);
    for (; r + 2 <= count; r += 2) PaethWavefront<Bpp, 1>(first + r * stride, stride, bytes);
    if (r < count) PaethVector<Bpp>(first + r * stride, first + r * stride - stride, bytes);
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
