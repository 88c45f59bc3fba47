// Encoders for test tiles: PNG, WebP, TIFF and MBTiles archives with chosen pixels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zts_test {

/// An 8-bit PNG of width x height pixels of `channels` bytes (1 gray, 3 RGB, 4 RGBA).
std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                               int channels, bool interlaced = false);
/// A lossless WebP of RGBA (channels 4) or RGB (3) pixels.
std::vector<uint8_t> EncodeWebP(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                int channels);
/// A one-band TIFF of samples (native order) with `bits` per sample and `format` (libtiff's
/// SAMPLEFORMAT_*); tiled when tileSide > 0; with a GDAL no-data tag when nodata is not empty.
std::vector<uint8_t> EncodeTiff(const std::vector<uint8_t>& samples, uint32_t width,
                                uint32_t height, int bits, int format, uint32_t tileSide = 0,
                                const std::string& nodata = std::string(), int bands = 1);
/// A PNG put together chunk by chunk, for images no encoder writes: `imageData` is the whole
/// zlib stream of the image data, split into IDAT chunks of at most idatSize bytes.
std::vector<uint8_t> AssemblePng(uint32_t width, uint32_t height, int depth, int colorType,
                                 int interlace, const std::vector<uint8_t>& imageData,
                                 size_t idatSize = 8192);
/// The zlib stream of bytes (level 0: stored blocks).
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes, int level = 6);
/// A little-endian one-strip TIFF whose strip is `strip` as given, with that compression.
std::vector<uint8_t> AssembleTiff(uint32_t width, uint32_t height, int bits, int format,
                                  int compression, const std::vector<uint8_t>& strip);
/// One pixel repeated: width x height of the same RGB(A) value.
std::vector<uint8_t> Repeat(const std::vector<uint8_t>& pixel, uint32_t count);

struct MbtilesRow {
    uint32_t zoom, column, tmsRow;
    std::vector<uint8_t> data;
};
/// Writes an MBTiles archive with these rows (rows counted from the bottom) and these rows of
/// its metadata table (name, value).
void WriteMbtiles(const std::string& path, const std::vector<MbtilesRow>& rows,
                  const std::vector<std::pair<std::string, std::string>>& metadata = {});

}  // namespace zts_test
