// Tile decoding: the bytes of one tile, held in memory, to a pixel block of elevations and a
// validity mask, by the descriptor's encoding. RGB encodings accept PNG and WebP images (told
// apart by their signatures) and give float32 metres; raw grids and GeoTIFF tiles keep their
// own sample type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>

#include "descriptor.h"
#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

/// Everything a decoder needs to know of the service.
struct DecodeSettings {
    Encoding encoding = Encoding::Mapbox;
    uint32_t tileSize = 256;
    double redFactor = 1.0;
    double greenFactor = 1.0;
    double blueFactor = 1.0;
    double baseShift = 0.0;
    int32_t pixelType = kpxm::PT_F32;
    double nodata = -32768.0;

    static DecodeSettings FromDescriptor(const ServiceDescriptor& d);
    /// A text that differs whenever two settings decode the same bytes differently.
    std::string Signature() const;
    /// The most bytes an encoded tile of these settings may have: a stored (uncompressed)
    /// image of the tile's size with its headers, and room for ancillary data.
    size_t MaxEncodedBytes() const;
    /// About the most bytes decoding one tile holds besides its encoded bytes: the values and
    /// the mask, and the decoder's own image buffer.
    size_t MaxDecodeBytes() const;
};

/// A tile whose pixel size is not the service's tile size; what() says both sizes ("PNG image
/// is 256 x 256 pixels, the service's tiles are 512 x 512").
class TileSizeError : public std::runtime_error {
  public:
    TileSizeError(const char* format, uint32_t width, uint32_t height, uint32_t tileSize);
    uint32_t width;
    uint32_t height;
};

/// The pixel size of an encoded tile, read from its header (PNG, WebP, TIFF) or, for raw grids,
/// from its length (a square of the encoding's values); false when the bytes do not tell it.
/// `format` names what was read ("PNG image", "raw int16le grid"). Reads no pixels.
bool EncodedTileSize(const DecodeSettings& settings, const uint8_t* data, size_t size,
                     uint32_t& width, uint32_t& height, const char*& format);

/// Decodes one tile. A tile of another size than the settings' throws TileSizeError. Throws
/// std::runtime_error saying what is wrong with the bytes ("PNG image is 256 x 256 pixels, the
/// service's tiles are 512 x 512", "truncated PNG data"). Pixels that the encoding marks invalid
/// (alpha 0, the no-data value, NaN, Terrarium's all-black -32768 m, custom heights beyond the
/// float range) get mask 0 and the no-data value; all others mask 1.
boost::shared_ptr<kpxm::MemoryPixelBlock> DecodeTile(const DecodeSettings& settings,
                                                     const uint8_t* data, size_t size);

/// A tile of the settings' size whose mask is 0 everywhere and whose values are the no-data
/// value: what a tile that the store does not have comes back as.
boost::shared_ptr<kpxm::MemoryPixelBlock> MakeMissingTile(const DecodeSettings& settings);

}  // namespace webserviceslib
}  // namespace kaldo
