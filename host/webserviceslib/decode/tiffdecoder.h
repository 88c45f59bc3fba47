// GeoTIFF tiles through libtiff, from memory: one band of one sample type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kaldo {
namespace webserviceslib {

struct TiffTile {
    std::vector<uint8_t> values;  ///< width · height samples, native byte order, rows from the top
    bool hasNodata = false;       ///< the tile carries its own no-data value (GDAL_NODATA tag)
    double nodata = 0.0;
};

/// The size of a TIFF image from its first directory; false when it cannot be read.
bool GeoTiffSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

/// Decodes a single-band TIFF of exactly width x height samples of the host pixel type
/// `pixelType`. Throws std::runtime_error saying what is wrong (size, sample type, band count,
/// libtiff's reason for corrupt data).
TiffTile DecodeGeoTiff(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                       int32_t pixelType);

}  // namespace webserviceslib
}  // namespace kaldo
