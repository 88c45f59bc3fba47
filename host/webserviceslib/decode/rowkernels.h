// The inner loops of RGB tile decoding, one row at a time: PNG's row filters undone in place
// and Terrarium pixels turned into heights and mask. Each comes in a portable version and, on
// x86, in SSE2, SSSE3 and AVX2 versions; the best one the processor runs is chosen when first
// needed. All versions give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaldo {
namespace webserviceslib {

enum class SimdLevel { Portable = 0, Sse2 = 1, Ssse3 = 2, Avx2 = 3 };

/// The best level this processor and build run.
SimdLevel DetectedSimdLevel();
/// The level in use: the detected one unless a lower one was asked for.
SimdLevel ActiveSimdLevel();
/// Uses at most `level` from now on (for comparing the versions); a level above the detected
/// one gives the detected one.
void LimitSimdLevel(SimdLevel level);
const char* SimdLevelName(SimdLevel level);

/// Undoes PNG filter `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth; the caller checked
/// it) on `bytes` bytes of row, whose pixels have bpp bytes (3 or 4). prev is the previous row,
/// already unfiltered, or a row of zeros for the first row.
void UnfilterRow(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp);

/// Undoes Paeth on `count` rows of `bytes` bytes each, `stride` bytes apart: the first at
/// `first`, each one's previous row (already unfiltered, or zeros) `stride` bytes before it.
/// The same bytes as UnfilterRow(4, ...) row after row, the rows' work overlapped.
void UnfilterPaethRows(uint8_t* first, size_t stride, size_t count, size_t bytes, int bpp);

/// Terrarium heights of n RGB (channels 3) or RGBA (4) pixels: R·256 + G + B/256 − 32768 m.
/// A pixel is valid unless it is all black, transparent (alpha 0) or its height is nodata;
/// invalid pixels get nodata and mask 0, valid ones mask 1.
void TerrariumRow(const uint8_t* px, int channels, uint32_t n, float nodata, float* values,
                  uint8_t* mask);

}  // namespace webserviceslib
}  // namespace kaldo
