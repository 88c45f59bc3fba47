// Row kernels: portable loops, and x86-64 versions in SSE2 (the architecture's baseline),
// SSSE3 and AVX2 (compiled with target attributes, run only when the processor has them).
//
// PNG's Sub, Average and Paeth filters predict each pixel from the one before it, so a row is
// undone pixel after pixel; the vector versions do the three or four bytes of a pixel at
// once (Paeth in 16-bit lanes), which is what removes the byte-wise loop, and a run of Paeth
// rows is undone as a wavefront, several rows a step, so that the rows' chains from pixel to
// pixel overlap. Up is undone 16
// bytes at a time. The Terrarium conversion does four (SSSE3) or eight (AVX2) pixels a step:
// one byte shuffle gathers R, G, B into a 24-bit integer, which converts to float exactly.
#include "rowkernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#define ZTS_X86_64_KERNELS 1
#include <immintrin.h>

#include "rowfilters_x86.h"
#endif

namespace kaldo {
namespace webserviceslib {

namespace {

// ---- portable versions ----

void UnfilterPortable(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp) {
    const size_t n = static_cast<size_t>(bpp);
    switch (filter) {
        case 1:
            for (size_t i = n; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - n]);
            break;
        case 2:
            for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            break;
        case 3:
            for (size_t i = 0; i < n && i < bytes; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
            }
            for (size_t i = n; i < bytes; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + ((row[i - n] + prev[i]) >> 1));
            }
            break;
        case 4:
            for (size_t i = 0; i < n && i < bytes; ++i) {
                row[i] = static_cast<uint8_t>(row[i] + prev[i]);  // a = c = 0: b wins
            }
            for (size_t i = n; i < bytes; ++i) {
                const int a = row[i - n], b = prev[i], c = prev[i - n];
                const int p = b - c, q = a - c;
                const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
                const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                row[i] = static_cast<uint8_t>(row[i] + pred);
            }
            break;
        default:
            break;
    }
}

inline void TerrariumPixels(const uint8_t* px, int channels, uint32_t from, uint32_t n,
                            float nodata, float* v, uint8_t* m) {
    for (uint32_t x = from; x < n; ++x) {
        const uint8_t* p = px + static_cast<size_t>(x) * channels;
        const int32_t raw = (p[0] << 16) | (p[1] << 8) | p[2];
        // The sum in 1/256 m is exact in a float; all black (−32768 m) marks no data.
        const float h = static_cast<float>(raw) * (1.0f / 256.0f) - 32768.0f;
        const bool opaque = channels == 4 ? p[3] != 0 : true;
        const bool valid = opaque && raw != 0 && h != nodata;
        v[x] = valid ? h : nodata;
        m[x] = valid ? 1 : 0;
    }
}

#ifdef ZTS_X86_64_KERNELS

// ---- SSE2 ----

void UnfilterSse2(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp) {
    if (bpp == 3) return UnfilterVector<3>(filter, row, prev, bytes);
    if (bpp == 4) return UnfilterVector<4>(filter, row, prev, bytes);
    UnfilterPortable(filter, row, prev, bytes, bpp);
}

// ---- SSSE3 ----

__attribute__((target("ssse3"))) void TerrariumSsse3(const uint8_t* px, int channels, uint32_t n,
                                                     float nodata, float* v, uint8_t* m) {
    const __m128i rgb = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i rgba = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    const __m128i alpha =
        _mm_setr_epi8(3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1);
    const __m128 scale = _mm_set1_ps(1.0f / 256.0f), shift = _mm_set1_ps(32768.0f);
    const __m128 nd = _mm_set1_ps(nodata);
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    const size_t c = static_cast<size_t>(channels), total = c * n;
    uint32_t x = 0;
    // A step reads 16 bytes: for RGB the last step must still end inside the row.
    for (; c * x + 16 <= total; x += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + c * x));
        const __m128i raw = _mm_shuffle_epi8(bytes, channels == 4 ? rgba : rgb);
        const __m128 h = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(raw), scale), shift);
        __m128i valid =
            _mm_andnot_si128(_mm_cmpeq_epi32(raw, zero), _mm_castps_si128(_mm_cmpneq_ps(h, nd)));
        if (channels == 4) {
            valid = _mm_andnot_si128(_mm_cmpeq_epi32(_mm_shuffle_epi8(bytes, alpha), zero), valid);
        }
        const __m128 vm = _mm_castsi128_ps(valid);
        _mm_storeu_ps(v + x, _mm_or_ps(_mm_and_ps(vm, h), _mm_andnot_ps(vm, nd)));
        const __m128i m16 = _mm_packs_epi32(valid, valid);
        const __m128i m8 = _mm_and_si128(_mm_packs_epi16(m16, m16), one);
        const uint32_t four = static_cast<uint32_t>(_mm_cvtsi128_si32(m8));
        std::memcpy(m + x, &four, 4);
    }
    TerrariumPixels(px, channels, x, n, nodata, v, m);
}

// ---- AVX2 ----

__attribute__((target("avx2"))) void TerrariumAvx2(const uint8_t* px, int channels, uint32_t n,
                                                   float nodata, float* v, uint8_t* m) {
    const __m256i rgb = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,  //
                                         2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m256i rgba =
        _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1,  //
                         2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    const __m256i alpha =
        _mm256_setr_epi8(3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1,  //
                         3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1);
    const __m256 scale = _mm256_set1_ps(1.0f / 256.0f), shift = _mm256_set1_ps(32768.0f);
    const __m256 nd = _mm256_set1_ps(nodata);
    const __m256i zero = _mm256_setzero_si256();
    const __m128i one = _mm_set1_epi8(1);
    const size_t c = static_cast<size_t>(channels), total = c * n;
    uint32_t x = 0;
    // Eight pixels a step: two 16-byte loads, four pixels in each 128-bit half.
    for (; c * x + 4 * c + 16 <= total; x += 8) {
        const uint8_t* p = px + c * x;
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * c));
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256i raw = _mm256_shuffle_epi8(bytes, channels == 4 ? rgba : rgb);
        const __m256 h = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(raw), scale), shift);
        __m256i valid = _mm256_andnot_si256(_mm256_cmpeq_epi32(raw, zero),
                                            _mm256_castps_si256(_mm256_cmp_ps(h, nd, _CMP_NEQ_UQ)));
        if (channels == 4) {
            valid = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_shuffle_epi8(bytes, alpha), zero),
                                        valid);
        }
        _mm256_storeu_ps(v + x, _mm256_blendv_ps(nd, h, _mm256_castsi256_ps(valid)));
        const __m128i m16 =
            _mm_packs_epi32(_mm256_castsi256_si128(valid), _mm256_extracti128_si256(valid, 1));
        const __m128i m8 = _mm_and_si128(_mm_packs_epi16(m16, m16), one);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(m + x), m8);
    }
    TerrariumPixels(px, channels, x, n, nodata, v, m);
}

SimdLevel Detect() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
    return SimdLevel::Sse2;
}

#else

SimdLevel Detect() {
    return SimdLevel::Portable;
}

#endif  // ZTS_X86_64_KERNELS

std::atomic<int> gLimit{static_cast<int>(SimdLevel::Avx2)};

}  // namespace

SimdLevel DetectedSimdLevel() {
    static const SimdLevel detected = Detect();
    return detected;
}

SimdLevel ActiveSimdLevel() {
    const int limit = gLimit.load(std::memory_order_relaxed);
    const int detected = static_cast<int>(DetectedSimdLevel());
    return static_cast<SimdLevel>(limit < detected ? limit : detected);
}

void LimitSimdLevel(SimdLevel level) {
    gLimit.store(static_cast<int>(level), std::memory_order_relaxed);
}

const char* SimdLevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::Portable:
            return "portable";
        case SimdLevel::Sse2:
            return "SSE2";
        case SimdLevel::Ssse3:
            return "SSSE3";
        case SimdLevel::Avx2:
            return "AVX2";
    }
    return "?";
}

void UnfilterRow(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp) {
#ifdef ZTS_X86_64_KERNELS
    const SimdLevel level = ActiveSimdLevel();
#ifdef ZTS_AVX2_UNFILTER
    if (level >= SimdLevel::Avx2 && (bpp == 3 || bpp == 4)) {
        return UnfilterRowAvx2(filter, row, prev, bytes, bpp);
    }
#endif
    if (level >= SimdLevel::Sse2) return UnfilterSse2(filter, row, prev, bytes, bpp);
#endif
    UnfilterPortable(filter, row, prev, bytes, bpp);
}

void UnfilterPaethRows(uint8_t* first, size_t stride, size_t count, size_t bytes, int bpp) {
#ifdef ZTS_X86_64_KERNELS
    const SimdLevel level = ActiveSimdLevel();
    if (bpp == 3 || bpp == 4) {
#ifdef ZTS_AVX2_UNFILTER
        if (level >= SimdLevel::Avx2) return PaethRowsAvx2(first, stride, count, bytes, bpp);
#endif
        if (level >= SimdLevel::Sse2) {
            return bpp == 3 ? PaethRowsVector<3>(first, stride, count, bytes)
                            : PaethRowsVector<4>(first, stride, count, bytes);
        }
    }
#endif
    for (size_t r = 0; r < count; ++r) {
        uint8_t* row = first + r * stride;
        UnfilterPortable(4, row, row - stride, bytes, bpp);
    }
}

void TerrariumRow(const uint8_t* px, int channels, uint32_t n, float nodata, float* values,
                  uint8_t* mask) {
#ifdef ZTS_X86_64_KERNELS
    switch (ActiveSimdLevel()) {
        case SimdLevel::Avx2:
            return TerrariumAvx2(px, channels, n, nodata, values, mask);
        case SimdLevel::Ssse3:
            return TerrariumSsse3(px, channels, n, nodata, values, mask);
        default:
            break;
    }
#endif
    TerrariumPixels(px, channels, 0, n, nodata, values, mask);
}

}  // namespace webserviceslib
}  // namespace kaldo
