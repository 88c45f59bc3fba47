// The PNG tile decoder with the library's limits, checked against libpng (the library's own
// libpng path, which a faster decoder may stand beside) and libspng: when both decode an
// image, every height and mask must be what the reference's RGBA pixels give.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "png_reference.h"

namespace ws = kaldo::webserviceslib;

namespace {

/// The bytes of the image data before compression: a filter byte and the packed samples of
/// every row (of every Adam7 pass), from the header; 0 for a header that cannot be read.
uint64_t RawImageBytes(const uint8_t* data, size_t size, int& depth) {
    auto be = [data](size_t at) {
        return static_cast<uint64_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 |
               data[at + 3];
    };
    // The header is read from the IHDR chunk wherever it stands: libpng lets an ancillary
    // chunk come before it, and the bytes at IHDR's usual place are then that chunk's.
    size_t header = 0;
    for (size_t at = 8; at + 12 <= size;) {
        const uint64_t length = be(at);
        if (length > size - at - 12) break;
        if (std::memcmp(data + at + 4, "IHDR", 4) == 0 && length >= 13) {
            header = at + 8;
            break;
        }
        at += static_cast<size_t>(length) + 12;
    }
    if (header == 0) return 0;
    const uint64_t width = be(header), height = be(header + 4);
    depth = data[header + 8];
    const int color = data[header + 9], interlace = data[header + 12];
    const int channels = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
    auto rows = [&](uint64_t w, uint64_t h) {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * channels * depth + 7) / 8);
    };
    if (interlace == 0) return rows(width, height);
    const uint64_t pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    uint64_t total = 0;
    for (const auto& p : pass) {
        total += rows(width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0,
                      height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0);
    }
    return total;
}

/// How many bytes the image data inflates to, counting no further than `bound`.
uint64_t InflatedBytes(const uint8_t* data, size_t size, uint64_t bound) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return 0;
    std::vector<uint8_t> out(1 << 16);
    uint64_t total = 0;
    for (size_t at = 8; at + 12 <= size && total <= bound;) {
        const size_t length = static_cast<size_t>(data[at]) << 24 | data[at + 1] << 16 |
                              data[at + 2] << 8 | data[at + 3];
        if (length > size - at - 12) break;
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) {
            z.next_in = const_cast<uint8_t*>(data + at + 8);
            z.avail_in = static_cast<uInt>(length);
            int rc = Z_OK;
            while (z.avail_in > 0 && rc == Z_OK && total <= bound) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&z, Z_NO_FLUSH);
                total += out.size() - z.avail_out;
            }
            if (rc != Z_OK) break;
        }
        at += length + 12;
    }
    inflateEnd(&z);
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t side = zts_fuzz::SquareSide(data, size);
    const auto tiles = zts_fuzz::DecodeRgbTiles(data, size, side != 0 ? side : 16);
    if (tiles.empty()) return 0;
    // An accepted image has 8-bit samples (16-bit ones are refused, never stripped) and no
    // more than a little image data past its rows (a bomb of zeros is refused).
    int depth = 0;
    const uint64_t raw = RawImageBytes(data, size, depth);
    if (depth == 16) zts_fuzz::Finding("an image of 16-bit samples was accepted");
    const uint64_t bound = raw + (uint64_t{8} << 20);
    if (InflatedBytes(data, size, bound) > bound) {
        zts_fuzz::Finding("an image whose data goes on far past its rows was accepted");
    }
    // The tile decoder (whichever path it takes for the image) against libpng and libspng.
    std::vector<uint8_t> rgba;
    if (zts_fuzz::LibpngDecode(data, size, tiles.front().settings.tileSize, rgba)) {
        for (const auto& t : tiles) {
            zts_fuzz::CompareWithReference(t.settings, *t.tile, rgba, "libpng");
        }
    }
    if (zts_fuzz::SpngDecode(data, size, rgba)) {
        for (const auto& t : tiles) {
            zts_fuzz::CompareWithReference(t.settings, *t.tile, rgba, "libspng");
        }
    }
    return 0;
}
