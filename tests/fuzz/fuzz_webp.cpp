// The WebP tile decoder with the library's limits, checked against libwebp's own RGBA decode:
// when both decode an image, every height and mask must be what its RGBA pixels give.
#include <webp/decode.h>

#include <stdexcept>
#include <vector>

#include "fuzz_support.h"

namespace ws = kaldo::webserviceslib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int width = 0, height = 0;
    uint32_t side = 16;
    if (WebPGetInfo(data, size, &width, &height) && width == height && width <= 512) {
        side = static_cast<uint32_t>(width);
    }
    const auto tiles = zts_fuzz::DecodeRgbTiles(data, size, side);
    if (tiles.empty()) return 0;
    uint8_t* pixels = WebPDecodeRGBA(data, size, &width, &height);
    if (pixels == nullptr) return 0;
    std::vector<uint8_t> rgba(pixels, pixels + static_cast<size_t>(width) * height * 4);
    WebPFree(pixels);
    for (const auto& t : tiles)
        zts_fuzz::CompareWithReference(t.settings, *t.tile, rgba, "libwebp");
    return 0;
}
