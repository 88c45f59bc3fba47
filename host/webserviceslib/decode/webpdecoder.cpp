// WebP tiles through libwebp, from memory.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <webp/decode.h>

#include "imagedecoder.h"

namespace kaldo {
namespace webserviceslib {

// Twelve bytes decide it: "RIFF", four bytes that are not looked at, then "WEBP". The length is
// tested first, so that neither comparison reads past the data.
bool IsWebP(const uint8_t* data, size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

// Asks libwebp for the header alone. width and height are written only on success, so on false the
// caller's values stay as they were.
bool WebPSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    int w = 0, h = 0;
    if (!WebPGetInfo(data, size, &w, &h) || w <= 0 || h <= 0) return false;
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
    return true;
}

void DecodeWebP(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                RgbRowSink& sink) {
    if (!IsWebP(data, size)) throw std::runtime_error("not a WebP image");
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status != VP8_STATUS_OK) {
        throw std::runtime_error(status == VP8_STATUS_NOT_ENOUGH_DATA
                                     ? "corrupt WebP data: the data ends early (truncated)"
                                     : "corrupt WebP data: the header cannot be read");
    }
    // This must come before the pixel buffer is made: its size then follows the caller's width and
    // height, not what the header claims.
    if (features.width <= 0 || features.height <= 0 ||
        static_cast<uint32_t>(features.width) != width ||
        static_cast<uint32_t>(features.height) != height) {
        throw std::runtime_error("WebP image is " + std::to_string(features.width) + " x " +
                                 std::to_string(features.height) +
                                 " pixels, the service's tiles are " + std::to_string(width) +
                                 " x " + std::to_string(height));
    }
    // Always RGBA: the header's alpha flag is only a hint, and a lossless image that says it
    // has no alpha may still hold transparent pixels, which every RGB encoding masks.
    const int channels = 4;
    size_t stride = static_cast<size_t>(width) * channels;
    // Four bytes a pixel: a 512 x 512 tile has a stride of 2048 and takes 1,048,576 bytes.
    std::vector<uint8_t> pixels(stride * height);
    uint8_t* out =
        WebPDecodeRGBAInto(data, size, pixels.data(), pixels.size(), static_cast<int>(stride));
    if (out == nullptr) throw std::runtime_error("corrupt WebP data: the image cannot be decoded");
    // The sink sees its first row only after the whole image has decoded, so corrupt data throws
    // without a row delivered. The row pointers lead into pixels, which ends with this method.
    for (uint32_t y = 0; y < height; ++y) sink.Row(y, pixels.data() + stride * y, channels);
}

}  // namespace webserviceslib
}  // namespace kaldo
