// The GeoTIFF tile decoder with the library's limits, checked against libtiff's scanline
// reads: when both read a strip image, every valid sample must be the scanline's, and every
// masked one must hold the no-data value.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "tiffmemory.h"

namespace ws = kaldo::webserviceslib;

namespace {

int32_t PixelType(uint16_t bits, uint16_t format) {
    if (format == SAMPLEFORMAT_IEEEFP) return bits == 64 ? kpxm::PT_F64 : kpxm::PT_F32;
    bool sign = format == SAMPLEFORMAT_INT;
    switch (bits) {
        case 8:
            return sign ? kpxm::PT_S8 : kpxm::PT_U8;
        case 32:
            return sign ? kpxm::PT_S32 : kpxm::PT_U32;
        default:
            return sign ? kpxm::PT_S16 : kpxm::PT_U16;
    }
}

/// The sample at p of the pixel type as a double.
double Sample(const uint8_t* p, int32_t pixelType) {
    auto get = [p](auto v) {
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    };
    switch (pixelType) {
        case kpxm::PT_U8:
            return get(uint8_t{});
        case kpxm::PT_S8:
            return get(int8_t{});
        case kpxm::PT_U16:
            return get(uint16_t{});
        case kpxm::PT_S16:
            return get(int16_t{});
        case kpxm::PT_U32:
            return get(uint32_t{});
        case kpxm::PT_S32:
            return get(int32_t{});
        case kpxm::PT_F32:
            return get(float{});
        default:
            return get(double{});
    }
}

/// The value as the pixel type holds it, as the decoder compares samples with it; false when
/// the type cannot hold it.
bool InType(double value, int32_t pixelType, double& out) {
    if (pixelType == kpxm::PT_F64) {
        out = value;
        return true;
    }
    if (pixelType == kpxm::PT_F32) {
        if (std::fabs(value) > 3.4028234663852886e38) return false;
        out = static_cast<float>(value);
        return true;
    }
    const double lowest[] = {0, -128.0, 0, -32768.0, 0, -2147483648.0};
    const double highest[] = {255.0, 127.0, 65535.0, 32767.0, 4294967295.0, 2147483647.0};
    const int32_t types[] = {kpxm::PT_U8,  kpxm::PT_S8,  kpxm::PT_U16,
                             kpxm::PT_S16, kpxm::PT_U32, kpxm::PT_S32};
    for (int k = 0; k < 6; ++k) {
        if (types[k] == pixelType) {
            if (!(value >= lowest[k] && value <= highest[k] && value == std::floor(value))) {
                return false;
            }
            out = value;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reference opens the bytes as the decoder does, and reads them by scanlines.
    ws::MemoryTiff reference(data, size, 64 << 20);
    TIFF* const tif = reference.Get();
    uint32_t width = 0, height = 0;
    uint16_t bits = 16, format = SAMPLEFORMAT_INT;
    if (tif != nullptr) {
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    }
    ws::DecodeSettings s;
    s.encoding = ws::Encoding::GeoTIFF;
    s.tileSize = width == height && width >= 1 && width <= 512 ? width : 16;
    s.pixelType = PixelType(bits, format);
    s.nodata = size % 3 == 0 ? 0.0 : -32768.0;
    if (s.pixelType == kpxm::PT_U8 || s.pixelType == kpxm::PT_U16 || s.pixelType == kpxm::PT_U32) {
        s.nodata = 0.0;
    }
    if (s.pixelType == kpxm::PT_S8) s.nodata = -128.0;
    if (size > s.MaxEncodedBytes()) return 0;
    boost::shared_ptr<kpxm::MemoryPixelBlock> tile;
    try {
        tile = ws::DecodeTile(s, data, size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (tif == nullptr || TIFFIsTiled(tif)) return 0;
    // With zlib, as the decoder: libtiff's libdeflate path may leave a strip unwritten.
    ws::InflateWithZlib(tif);

    const size_t bpp = static_cast<size_t>(kpxm::BytesPerPixel(s.pixelType));
    const size_t rowBytes = s.tileSize * bpp;
    if (static_cast<size_t>(TIFFScanlineSize(tif)) != rowBytes) return 0;
    std::vector<uint8_t> row(rowBytes);
    const size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    const auto& values = tile->Values();
    const auto& mask = tile->Mask();
    if (values.size() != pixels * bpp || mask.size() != pixels) {
        zts_fuzz::Finding("tile of the wrong size");
    }
    double tileNodata = 0;
    const bool hasTileNodata =
        ws::ReadGdalNodata(tif, tileNodata) && InType(tileNodata, s.pixelType, tileNodata);
    const uint8_t* fill = nullptr;  // the first masked sample: every masked one holds it
    for (uint32_t y = 0; y < s.tileSize; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return 0;
        for (uint32_t x = 0; x < s.tileSize; ++x) {
            const size_t k = static_cast<size_t>(y) * s.tileSize + x;
            const uint8_t* got = values.data() + k * bpp;
            if (mask[k] == 1 && std::memcmp(got, row.data() + x * bpp, bpp) != 0) {
                zts_fuzz::Finding("sample " + std::to_string(k) +
                                  " is not what libtiff's scanline read gives");
            }
            if (mask[k] == 0) {
                // Masked: the scanline's sample is no data (the service's, the tile's, NaN).
                const double v = Sample(row.data() + x * bpp, s.pixelType);
                if (!(v != v || v == s.nodata || (hasTileNodata && v == tileNodata))) {
                    zts_fuzz::Finding("sample " + std::to_string(k) + " is masked, libtiff's " +
                                      "scanline read gives " + std::to_string(v));
                }
                if (fill == nullptr) fill = got;
                if (std::memcmp(got, fill, bpp) != 0) {
                    zts_fuzz::Finding("masked samples hold different values");
                }
            }
        }
    }
    return 0;
}
