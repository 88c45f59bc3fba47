// The reference decoders of the PNG targets: the library's own libpng path and libspng, each
// giving RGBA pixels to compare a tile decoder's with.
#pragma once

#include <spng.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "imagedecoder.h"

namespace zts_fuzz {

/// The image's side when it is square and not larger than a tile may be, else 0.
inline uint32_t SquareSide(const uint8_t* data, size_t size) {
    if (size < 24) return 0;
    auto be = [data](size_t at) {
        return static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 |
               data[at + 3];
    };
    uint32_t width = be(16), height = be(20);
    return width == height && width >= 1 && width <= 512 ? width : 0;
}

/// The rows that the library's libpng path hands out, as RGBA.
class RgbaRows : public kaldo::webserviceslib::RgbRowSink {
  public:
    RgbaRows(uint32_t side, std::vector<uint8_t>& rgba) : side_(side), rgba_(rgba) {
        rgba_.assign(static_cast<size_t>(side) * side * 4, 0);
    }
    void Row(uint32_t y, const uint8_t* px, int channels) override {
        uint8_t* out = rgba_.data() + static_cast<size_t>(y) * side_ * 4;
        for (uint32_t x = 0; x < side_; ++x, px += channels, out += 4) {
            out[0] = px[0];
            out[1] = px[1];
            out[2] = px[2];
            out[3] = channels == 4 ? px[3] : 255;
        }
    }

  private:
    uint32_t side_;
    std::vector<uint8_t>& rgba_;
};

/// The RGBA pixels of libpng through the library's own libpng decoder, or false.
inline bool LibpngDecode(const uint8_t* data, size_t size, uint32_t side,
                         std::vector<uint8_t>& rgba) {
    RgbaRows rows(side, rgba);
    try {
        kaldo::webserviceslib::DecodePng(data, size, side, side, rows);
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

/// libspng's RGBA8 pixels of the image (tRNS applied, no gamma), or false.
inline bool SpngDecode(const uint8_t* data, size_t size, std::vector<uint8_t>& rgba) {
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    if (!ctx) return false;
    spng_set_image_limits(ctx.get(), 4096, 4096);
    spng_set_chunk_limits(ctx.get(), 1 << 20, 1 << 22);
    if (spng_set_png_buffer(ctx.get(), data, size) != 0) return false;
    size_t bytes = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &bytes) != 0) return false;
    rgba.resize(bytes);
    return spng_decode_image(ctx.get(), rgba.data(), bytes, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0;
}

}  // namespace zts_fuzz
