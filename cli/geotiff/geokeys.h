// The georeferencing of an exported GeoTIFF: ModelPixelScale and ModelTiepoint for a north-up
// grid, and the GeoKey directory that names its CRS by EPSG code.
//
// Two writers lay down the same tags. libgeotiff's is used where the build has libgeotiff; the
// other writes the tags through libtiff alone, in the layout libgeotiff gives them (key
// directory version 1.1.0, keys sorted by id, the citation in GeoAsciiParams ended by '|'), so
// that a build without libgeotiff writes the same file. The libtiff writer is built everywhere,
// so that the two can be compared wherever libgeotiff is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tiff;

namespace zts_cli {

struct CogLayout;

/// TIFF tags of the GeoTIFF format.
constexpr uint32_t kTagModelPixelScale = 33550;
constexpr uint32_t kTagModelTiepoint = 33922;
constexpr uint32_t kTagGeoKeyDirectory = 34735;
constexpr uint32_t kTagGeoDoubleParams = 34736;
constexpr uint32_t kTagGeoAsciiParams = 34737;

/// Makes the GeoTIFF tags known to libtiff for one TIFF; a tag extender calls it for every TIFF
/// opened, before anything is read or written.
void MergeGeoTiffFields(tiff* tif);

/// The GeoKeyDirectory and GeoAsciiParams of a layout's CRS as libgeotiff lays them out.
struct GeoKeys {
    std::vector<uint16_t> directory;
    std::string ascii;  ///< "" when no key is ASCII
};
/// Throws std::runtime_error for an EPSG code that does not fit a key's 16 bits.
GeoKeys MakeGeoKeys(const CogLayout& layout);

enum class GeoKeyWriter {
    kLibtiff,     ///< libtiff alone, every build
    kLibgeotiff,  ///< only where the build has libgeotiff
};

/// libgeotiff where the build has it, otherwise libtiff alone.
GeoKeyWriter DefaultGeoKeyWriter();
/// True when the build has libgeotiff.
bool HaveLibgeotiff();

/// Sets the layout's georeferencing on the current directory of tif (nothing for a layout
/// without georeferencing) with the writer; the GeoTIFF fields must be merged. Throws
/// std::runtime_error when libtiff refuses a tag, the writer is not in the build or the EPSG
/// code does not fit a key.
void SetGeoTags(tiff* tif, const CogLayout& layout, GeoKeyWriter writer);

}  // namespace zts_cli
