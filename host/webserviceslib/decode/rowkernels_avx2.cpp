// The row filters of rowfilters_x86.h compiled for AVX2 (this file alone is built with
// -mavx2), run only when the processor has it. Nothing here but the two entry points has
// external linkage: an inline function of a header compiled here would be AVX2 code that the
// linker may keep for the whole library. A test reads the object's symbols
// (tests/wings/avx2_symbols.cmake); include no header here that defines such functions.
#include "rowfilters_x86.h"

namespace kaldo {
namespace webserviceslib {

void UnfilterRowAvx2(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp) {
    if (bpp == 3) {
        UnfilterVector<3>(filter, row, prev, bytes);
    } else {
        UnfilterVector<4>(filter, row, prev, bytes);
    }
}

namespace {

// The wavefront of rowfilters_x86.h with four rows a register: row 4j + k in the 64-bit
// element k of register j, one pixel behind element k − 1. The rows above the elements are the
// last step's results moved up one element, the lowest filled from the row above the group or
// from the highest element of the register before.
template <int Bpp, int Quads>
void PaethWavefront256(uint8_t* first, size_t stride, size_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    const ptrdiff_t width = static_cast<ptrdiff_t>(bytes / Bpp);
    const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
    const uint8_t* above = first - stride;
    __m256i a[Quads], b[Quads];
    for (int j = 0; j < Quads; ++j) a[j] = b[j] = _mm256_setzero_si256();
    const auto load = [&](const uint8_t* row, ptrdiff_t x, auto edge) -> __m128i {
        if (edge && (x < 0 || x >= width)) return zero;
        return LoadPixel<Bpp>(row + x * Bpp);
    };
    // [from.e3, a.e0, a.e1, a.e2]
    const auto up = [](__m256i from, __m256i x) {
        return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(x, from, 0x03), 8);
    };
    const auto step = [&](ptrdiff_t x, auto edge) {
        __m256i u[Quads];
        u[0] = up(_mm256_broadcastq_epi64(_mm_unpacklo_epi8(load(above, x, edge), zero)), a[0]);
        for (int j = 1; j < Quads; ++j) u[j] = up(a[j - 1], a[j]);
        for (int j = 0; j < Quads; ++j) {
            uint8_t* r0 = first + (4 * j) * s;
            const ptrdiff_t x0 = x - 4 * j;
            const __m128i lo = _mm_unpacklo_epi32(load(r0, x0, edge), load(r0 + s, x0 - 1, edge));
            const __m128i hi =
                _mm_unpacklo_epi32(load(r0 + 2 * s, x0 - 2, edge), load(r0 + 3 * s, x0 - 3, edge));
            const __m256i px = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(lo, hi));
            const __m256i c = b[j];
            __m256i pa = _mm256_sub_epi16(u[j], c);
            __m256i pb = _mm256_sub_epi16(a[j], c);
            __m256i pc = _mm256_add_epi16(pa, pb);
            pa = _mm256_abs_epi16(pa);
            pb = _mm256_abs_epi16(pb);
            pc = _mm256_abs_epi16(pc);
            const __m256i smallest = _mm256_min_epi16(pc, _mm256_min_epi16(pa, pb));
            const __m256i pred =
                _mm256_blendv_epi8(_mm256_blendv_epi8(c, u[j], _mm256_cmpeq_epi16(smallest, pb)),
                                   a[j], _mm256_cmpeq_epi16(smallest, pa));
            a[j] = _mm256_add_epi8(px, pred);
            b[j] = u[j];
            const __m256i packed = _mm256_packus_epi16(a[j], a[j]);
            const __m128i p01 = _mm256_castsi256_si128(packed);
            const __m128i p23 = _mm256_extracti128_si256(packed, 1);
            const __m128i pixels[4] = {p01, _mm_srli_si128(p01, 4), p23, _mm_srli_si128(p23, 4)};
            for (int k = 0; k < 4; ++k) {
                const ptrdiff_t xk = x0 - k;
                if (!edge || (xk >= 0 && xk < width)) {
                    StorePixel<Bpp>(r0 + k * s + xk * Bpp, pixels[k]);
                }
            }
        }
    };
    const ptrdiff_t lag = 4 * Quads - 1;
    ptrdiff_t x = 0;
    for (; x < lag && x < width; ++x) step(x, std::true_type{});
    for (; x < width; ++x) step(x, std::false_type{});
    for (; x < width + lag; ++x) step(x, std::true_type{});
}

template <int Bpp>
void PaethRows256(uint8_t* first, size_t stride, size_t count, size_t bytes) {
    size_t r = 0;
    for (; r + 8 <= count; r += 8) PaethWavefront256<Bpp, 2>(first + r * stride, stride, bytes);
    for (; r + 4 <= count; r += 4) PaethWavefront256<Bpp, 1>(first + r * stride, stride, bytes);
    if (r < count) PaethRowsVector<Bpp>(first + r * stride, stride, count - r, bytes);
}

}  // namespace

void PaethRowsAvx2(uint8_t* first, size_t stride, size_t count, size_t bytes, int bpp) {
    if (bpp == 3) {
        PaethRows256<3>(first, stride, count, bytes);
    } else {
        PaethRows256<4>(first, stride, count, bytes);
    }
}

}  // namespace webserviceslib
}  // namespace kaldo
