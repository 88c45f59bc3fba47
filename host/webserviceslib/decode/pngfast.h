// The fast path for the PNG tiles terrain services serve: 8-bit RGB or RGBA, not interlaced,
// no transparency chunk. The image data is inflated whole with libdeflate into one buffer,
// and each row is then unfiltered in place and handed to the sink while it is still in the
// processor's cache. Every other PNG, and every fault on which libpng has a verdict of its
// own, is left to libpng (DecodePng), so that a tile decodes to the same pixels either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagedecoder.h"

namespace kaldo {
namespace webserviceslib {

/// Decodes data when it is such an image of exactly width x height pixels whose chunks and
/// checksums (chunk CRCs, the zlib stream's Adler-32) are sound, and answers true. Answers
/// false, having handed no row to the sink, for every image it leaves to libpng. Throws
/// std::runtime_error, before any row reaches the sink, when the image data ends before the
/// last row, goes on past it, or fails its Adler-32 check: damage that libpng lets pass
/// with a warning (and, for data past the last row, after inflating all of it).
bool DecodePngFast(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                   RgbRowSink& sink);

}  // namespace webserviceslib
}  // namespace kaldo
