// The floor the decode benchmarks are measured against: libpng alone, decoding a PNG held in
// memory into its RGB rows, the fastest plain use of the library.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <png.h>

namespace zts_bench {

struct PngMemoryReader {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

inline void ReadPngFromMemory(png_structp png, png_bytep out, png_size_t n) {
    PngMemoryReader* r = static_cast<PngMemoryReader*>(png_get_io_ptr(png));
    if (n > r->size - r->offset) png_error(png, "truncated");
    std::memcpy(out, r->data + r->offset, n);
    r->offset += n;
}

/// The tile's rows into one buffer; false when libpng refuses it.
inline bool BareLibpng(const std::vector<uint8_t>& tile, std::vector<uint8_t>& rgb) {
    PngMemoryReader reader{tile.data(), tile.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadPngFromMemory);
    png_read_info(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    rgb.resize(rowBytes * h);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, rgb.data() + y * rowBytes, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace zts_bench
