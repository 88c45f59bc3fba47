// Image decoders for RGB-encoded elevation tiles: PNG (libpng) and WebP (libwebp). Each takes
// the encoded bytes in memory, checks the image's size against the size the caller expects
// before it allocates anything for the pixels, and hands the pixels out row by row as 8-bit
// RGB or RGBA, so that the caller converts each row while it is still in the processor's cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaldo {
namespace webserviceslib {

/// Receives the rows of a decoded image, top to bottom, once each. Must not throw.
class RgbRowSink {
  public:
    virtual ~RgbRowSink();
    /// Row y: width pixels of `channels` bytes each (3: RGB, 4: RGBA).
    virtual void Row(uint32_t y, const uint8_t* pixels, int channels) = 0;
};

/// Whether the bytes start with a PNG or a WebP signature.
bool IsPng(const uint8_t* data, size_t size);
bool IsWebP(const uint8_t* data, size_t size);

/// Decodes a PNG image of exactly width x height pixels. Throws std::runtime_error with what is
/// wrong ("PNG image is 256 x 256 pixels, expected 512 x 512"; libpng's reason for corrupt data).
void DecodePng(const uint8_t* data, size_t size, uint32_t width, uint32_t height, RgbRowSink& sink);

/// The size of a WebP image from its header; false when the header cannot be read.
bool WebPSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

/// Decodes a WebP image of exactly width x height pixels; throws like DecodePng.
void DecodeWebP(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                RgbRowSink& sink);

}  // namespace webserviceslib
}  // namespace kaldo
