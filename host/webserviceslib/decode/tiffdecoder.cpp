// GeoTIFF tiles through libtiff, read from memory with a per-file error handler and a bound on
// libtiff's allocations, so that nothing is written to the console and a hostile tile cannot
// ask for much memory.
#include "tiffdecoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <tiffio.h>

#include "kpxm.h"
#include "tiffmemory.h"

namespace kaldo {
namespace webserviceslib {

namespace {

// Names a sample layout for the mismatch message in DecodeGeoTiff. A file may carry widths no host
// type has, so 12-bit unsigned samples come out as "unsigned" rather than as a wrong exact name.
const char* TypeName(uint16_t bits, uint16_t format) {
    switch (format) {
        case SAMPLEFORMAT_UINT:
            return bits == 8 ? "uint8" : bits == 16 ? "uint16" : bits == 32 ? "uint32" : "unsigned";
        case SAMPLEFORMAT_INT:
            return bits == 8 ? "int8" : bits == 16 ? "int16" : bits == 32 ? "int32" : "signed";
        case SAMPLEFORMAT_IEEEFP:
            return bits == 32 ? "float32" : bits == 64 ? "float64" : "floating-point";
        default:
            return "unknown";
    }
}

/// BitsPerSample and SampleFormat of a host pixel type.
bool Layout(int32_t pixelType, uint16_t& bits, uint16_t& format) {
    // Each accepted type sets both outputs, and its width is a whole number of bytes, which lets
    // the caller compute bytes per pixel as bits / 8. The default case leaves the outputs
    // untouched.
    switch (pixelType) {
        case kpxm::PT_U8:
            bits = 8;
            format = SAMPLEFORMAT_UINT;
            return true;
        case kpxm::PT_S8:
            bits = 8;
            format = SAMPLEFORMAT_INT;
            return true;
        case kpxm::PT_U16:
            bits = 16;
            format = SAMPLEFORMAT_UINT;
            return true;
        case kpxm::PT_S16:
            bits = 16;
            format = SAMPLEFORMAT_INT;
            return true;
        case kpxm::PT_U32:
            bits = 32;
            format = SAMPLEFORMAT_UINT;
            return true;
        case kpxm::PT_S32:
            bits = 32;
            format = SAMPLEFORMAT_INT;
            return true;
        case kpxm::PT_F32:
            bits = 32;
            format = SAMPLEFORMAT_IEEEFP;
            return true;
        case kpxm::PT_F64:
            bits = 64;
            format = SAMPLEFORMAT_IEEEFP;
            return true;
        default:
            return false;
    }
}

// Checks only the length and the byte-order mark, "II" for little-endian or "MM" for big-endian.
// The length test comes first, so short or empty input is never indexed. The rest of the header is
// left to libtiff.
bool LooksLikeTiff(const uint8_t* data, size_t size) {
    return size >= 8 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
}

}  // namespace

// Opens the image just to read two tags; no pixels are decoded, so a fixed 1 MiB bound per
// allocation is used instead of one derived from the image. width and height are written only on
// success.
bool GeoTiffSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    if (!LooksLikeTiff(data, size)) return false;
    MemoryTiff tiff(data, size, 1 << 20);
    TIFF* tif = tiff.Get();
    uint32_t w = 0, h = 0;
    // The null test must stay first, since the tag reads after it need an open TIFF. A zero
    // dimension counts as unreadable.
    if (tif == nullptr || TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1 || w == 0 || h == 0) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

TiffTile DecodeGeoTiff(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                       int32_t pixelType) {
    if (!LooksLikeTiff(data, size)) throw std::runtime_error("not a TIFF image");
    uint16_t wantBits = 0, wantFormat = 0;
    // An unsupported pixel type is the caller's mistake, not the tile's, hence logic_error instead
    // of the runtime_error used for bad data.
    if (!Layout(pixelType, wantBits, wantFormat)) throw std::logic_error("TIFF: bad pixel type");
    const size_t bpp = wantBits / 8;
    const size_t imageBytes = static_cast<size_t>(width) * height * bpp;

    // No single allocation of libtiff's needs more than a few decoded tiles.
    MemoryTiff tiff(data, size, imageBytes * 2 + (1 << 20));
    // Prefers libtiff's own first message and falls back to `what` when none was recorded. It
    // holds a reference to tiff, so it picks up errors reported after this point.
    auto fail = [&tiff](const std::string& what) -> std::runtime_error {
        return std::runtime_error("corrupt TIFF data: " +
                                  (tiff.Error().empty() ? what : tiff.Error()));
    };
    if (tiff.Get() == nullptr) throw fail("the header cannot be read");
    TIFF* const tif = tiff.Get();

    // These stay 0 when the tag is missing, so such a file fails the size comparison below.
    uint32_t w = 0, h = 0;
    uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The defaulted getter fills in the standard's value for an absent tag. A 16-bit file without
    // SampleFormat therefore counts as uint16 and is refused when int16 is wanted.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // The size is compared before the output is allocated and before any pixel is read. Everything
    // below relies on the image being exactly width x height.
    if (w != width || h != height) {
        throw std::runtime_error("TIFF image is " + std::to_string(w) + " x " + std::to_string(h) +
                                 " pixels, the service's tiles are " + std::to_string(width) +
                                 " x " + std::to_string(height));
    }
    if (samples != 1) {
        throw std::runtime_error("TIFF image has " + std::to_string(samples) +
                                 " bands; elevation tiles have one");
    }
    // Samples are copied as they are, never converted, so width and format must both match.
    // Reading uint16 as int16 would turn 65535 into -1.
    if (bits != wantBits || format != wantFormat) {
        throw std::runtime_error(std::string("TIFF samples are ") + TypeName(bits, format) +
                                 ", the descriptor's dataType is " +
                                 TypeName(wantBits, wantFormat));
    }

    // Must run before the first strip or tile is read, because it selects the decoder those reads
    // use.
    InflateWithZlib(tif);

    TiffTile tile;
    tile.hasNodata = ReadGdalNodata(tif, tile.nodata);
    tile.values.resize(imageBytes);
    uint8_t* out = tile.values.data();
    const size_t rowBytes = static_cast<size_t>(width) * bpp;

    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        tmsize_t tileBytes = TIFFTileSize(tif);
        // The copy below steps through the buffer in rows of tw * bpp bytes, which holds only if
        // the tile size is exactly tw * th * bpp. The last test bounds the buffer: for 256 x 256
        // float32, imageBytes is 262144 and the limit 2097152, so a 512 x 512 internal tile
        // (1048576 bytes) passes and a 1024 x 1024 one is refused.
        if (tw == 0 || th == 0 || tileBytes <= 0 ||
            static_cast<size_t>(tileBytes) != static_cast<size_t>(tw) * th * bpp ||
            static_cast<size_t>(tileBytes) > imageBytes * 4 + (1 << 20)) {
            throw fail("bad internal tile size");
        }
        // One buffer serves all internal tiles in turn; each is copied out before the next is
        // read.
        std::vector<uint8_t> buffer(static_cast<size_t>(tileBytes));
        for (uint32_t y0 = 0; y0 < height; y0 += th) {
            for (uint32_t x0 = 0; x0 < width; x0 += tw) {
                ttile_t t = TIFFComputeTile(tif, x0, y0, 0, 0);
                // A count is not enough: libtiff may answer the full size and report a fault.
                if (TIFFReadEncodedTile(tif, t, buffer.data(), tileBytes) != tileBytes ||
                    !tiff.Error().empty()) {
                    throw fail("internal tile " + std::to_string(t) + " cannot be read");
                }
                // Internal tiles at the right and bottom edges reach past the image, and only the
                // part inside is copied. With width 256, tw 96 and 4-byte samples, the tile at x0
                // = 192 gives min(96, 64) * 4 = 256 bytes a row, while its rows in the buffer
                // still lie 384 bytes apart.
                size_t copyBytes = static_cast<size_t>(std::min(tw, width - x0)) * bpp;
                for (uint32_t y = y0; y < std::min(height, y0 + th); ++y) {
                    std::memcpy(out + y * rowBytes + x0 * bpp,
                                buffer.data() + static_cast<size_t>(y - y0) * tw * bpp, copyBytes);
                }
            }
        }
    } else {
        // Strips are decoded straight into the output, so libtiff's row must be exactly as long as
        // ours.
        if (static_cast<size_t>(TIFFScanlineSize(tif)) != rowBytes) {
            throw fail("bad scanline size");
        }
        uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // An absent RowsPerStrip defaults to a huge number meaning one strip for the whole image.
        // Clamping it to height also keeps the loop's step in range.
        if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
        for (uint32_t y0 = 0; y0 < height; y0 += rowsPerStrip) {
            // The last strip may be shorter: height 256 with 100 rows per strip gives 100, 100 and
            // 56. Asking for exactly these rows keeps the write inside the output, and a strip
            // that yields fewer bytes is an error.
            uint32_t rows = std::min(rowsPerStrip, height - y0);
            tstrip_t s = TIFFComputeStrip(tif, y0, 0);
            tmsize_t want = static_cast<tmsize_t>(rows * rowBytes);
            if (TIFFReadEncodedStrip(tif, s, out + y0 * rowBytes, want) != want ||
                !tiff.Error().empty()) {
                throw fail("strip " + std::to_string(s) + " cannot be read");
            }
        }
    }
    // No tile is returned once libtiff has reported an error, whichever step reported it.
    if (!tiff.Error().empty()) throw fail(tiff.Error());
    return tile;
}

}  // namespace webserviceslib
}  // namespace kaldo
