// The GeoTIFF tags of an export, written by libtiff alone or by libgeotiff.

#include "geokeys.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#if ZTS_HAVE_GEOTIFF
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#endif
#include <tiffio.h>

#include "cogwriter.h"

namespace zts_cli {

namespace {

// GeoKey ids and values of the GeoTIFF format.
constexpr uint16_t kKeyModelType = 1024;       // GTModelTypeGeoKey
constexpr uint16_t kKeyRasterType = 1025;      // GTRasterTypeGeoKey
constexpr uint16_t kKeyCitation = 1026;        // GTCitationGeoKey
constexpr uint16_t kKeyGeographicType = 2048;  // GeographicTypeGeoKey
constexpr uint16_t kKeyProjectedType = 3072;   // ProjectedCSTypeGeoKey
constexpr uint16_t kModelProjected = 1;
constexpr uint16_t kModelGeographic = 2;
// Area pixels put raster point (0, 0) at the outer corner of the first pixel, matching the
// layout's upper-left corner. The point convention would shift the image by half a pixel.
constexpr uint16_t kRasterPixelIsArea = 1;

/// Throws when libtiff did not take a tag.
void ThrowUnlessTaken(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("libtiff does not take the ") + what);
}

/// A GeoKey holds a code in 16 bits: a larger one would be written as another CRS.
void CheckCodeFits(const CogLayout& layout) {
    // Both ends matter because the code is later cast to 16 bits: 69862 would wrap to 4326, and -1
    // to 65535.
    if (layout.epsg < 0 || layout.epsg > 65535) {
        throw std::runtime_error("the EPSG code " + std::to_string(layout.epsg) + " of the CRS \"" +
                                 layout.citation +
                                 "\" does not fit a GeoTIFF key, which holds at most 65535");
    }
}

// Shared by both writers: ties raster point (0, 0) to (west, north) and gives the pixel size of
// level 0. With west 500000, north 4100000 and 10-unit pixels, the corner of column 3, row 2 lies
// at 500030, 4099980.
void SetModelTags(TIFF* tif, const CogLayout& layout) {
    // Both sizes are positive; readers subtract the vertical one as rows go down. The third is the
    // unused height scale.
    const double scale[3] = {layout.pixelWidth, layout.pixelHeight, 0.0};
    const double tiepoint[6] = {0.0, 0.0, 0.0, layout.west, layout.north, 0.0};
    // libtiff refuses tags it doesn't know, so the fields of MergeGeoTiffFields must be registered
    // on this handle first.
    ThrowUnlessTaken(TIFFSetField(tif, kTagModelPixelScale, 3, scale) == 1, "pixel scale");
    ThrowUnlessTaken(TIFFSetField(tif, kTagModelTiepoint, 6, tiepoint) == 1, "tie point");
}

void SetWithLibtiff(TIFF* tif, const CogLayout& layout) {
    SetModelTags(tif, layout);
    GeoKeys keys = MakeGeoKeys(layout);
    // The count is of 16-bit values, not keys: 16 for three keys with their header. It goes
    // through variadic arguments, where libtiff reads an int, hence the cast from size_t.
    ThrowUnlessTaken(TIFFSetField(tif, kTagGeoKeyDirectory, static_cast<int>(keys.directory.size()),
                                  keys.directory.data()) == 1,
                     "GeoKey directory");
    if (!keys.ascii.empty()) {
        // No count here, unlike the array tags: this field is registered as plain text ending in
        // NUL.
        ThrowUnlessTaken(TIFFSetField(tif, kTagGeoAsciiParams, keys.ascii.c_str()) == 1,
                         "GeoKey citation");
    }
}

#if ZTS_HAVE_GEOTIFF
// Keys are gathered in a GTIF handle and reach the TIFF's tags only at GTIFWriteKeys.
void SetWithLibgeotiff(TIFF* tif, const CogLayout& layout) {
    SetModelTags(tif, layout);
    GTIF* gtif = GTIFNew(tif);
    if (gtif == nullptr) throw std::runtime_error("libgeotiff does not take the TIFF");
    GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
    if (layout.epsg != 0) {
        if (layout.geographic) {
            GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
            GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, layout.epsg);
        } else {
            GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
            GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, layout.epsg);
        }
        if (!layout.citation.empty()) {
            // For text libgeotiff measures the string itself, so the count of 0 is not a length.
            GTIFKeySet(gtif, GTCitationGeoKey, TYPE_ASCII, 0, layout.citation.c_str());
        }
    }
    const int written = GTIFWriteKeys(gtif);
    // Freed before the result is checked, so that the throw doesn't leak the handle.
    GTIFFree(gtif);
    if (written == 0) throw std::runtime_error("libgeotiff does not write the GeoKeys");
}
#endif

}  // namespace

void MergeGeoTiffFields(TIFF* tif) {
    // As libgeotiff registers them: arrays of any length, passed with their count.
    static const TIFFFieldInfo kFields[] = {
        {kTagModelPixelScale, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("GeoPixelScale")},
        {kTagModelTiepoint, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("GeoTiePoints")},
        {kTagGeoKeyDirectory, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("GeoKeyDirectory")},
        {kTagGeoDoubleParams, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("GeoDoubleParams")},
        {kTagGeoAsciiParams, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("GeoASCIIParams")},
    };
    TIFFMergeFieldInfo(tif, kFields, sizeof kFields / sizeof kFields[0]);
}

// For code 4326, geographic, citation "WGS 84", the directory is the header 1, 1, 0, 4, then the
// entries of keys 1024, 1025, 1026 (count 7, offset 0) and 2048; the text is "WGS 84|". With code
// 0 only the raster type remains and the text is empty.
GeoKeys MakeGeoKeys(const CogLayout& layout) {
    CheckCodeFits(layout);
    // Each key: id, where its value is (0: in the entry itself), its count, the value or its
    // offset in that tag.
    std::vector<std::array<uint16_t, 4>> entries;
    GeoKeys keys;
    entries.push_back({kKeyRasterType, 0, 1, kRasterPixelIsArea});
    if (layout.epsg != 0) {
        const auto code = static_cast<uint16_t>(layout.epsg);
        if (layout.geographic) {
            entries.push_back({kKeyModelType, 0, 1, kModelGeographic});
            entries.push_back({kKeyGeographicType, 0, 1, code});
        } else {
            entries.push_back({kKeyModelType, 0, 1, kModelProjected});
            entries.push_back({kKeyProjectedType, 0, 1, code});
        }
        if (!layout.citation.empty()) {
            // The text and its '|', which stands where the text's NUL would.
            const auto count = static_cast<uint16_t>(layout.citation.size() + 1);
            // The offset is the text's length so far, so it must be taken before the citation is
            // appended.
            entries.push_back({kKeyCitation, static_cast<uint16_t>(kTagGeoAsciiParams), count,
                               static_cast<uint16_t>(keys.ascii.size())});
            keys.ascii += layout.citation + "|";
        }
    }
    // GeoTIFF wants keys in ascending id order, and they are pushed out of order (1025 before
    // 1024). Arrays compare by their first element, the id.
    std::sort(entries.begin(), entries.end());
    // The header: directory version 1, key revision 1.0, the number of keys.
    keys.directory = {1, 1, 0, static_cast<uint16_t>(entries.size())};
    for (const auto& entry : entries) {
        keys.directory.insert(keys.directory.end(), entry.begin(), entry.end());
    }
    return keys;
}

GeoKeyWriter DefaultGeoKeyWriter() {
    return HaveLibgeotiff() ? GeoKeyWriter::kLibgeotiff : GeoKeyWriter::kLibtiff;
}

bool HaveLibgeotiff() {
    // The macro must be defined as a number, even without libgeotiff: #if accepts an undefined
    // name, this expression does not.
    return ZTS_HAVE_GEOTIFF != 0;
}

// Without georeferencing no tag is set at all. The values describe level 0's pixels, so they would
// be wrong on an overview's IFD.
void SetGeoTags(TIFF* tif, const CogLayout& layout, GeoKeyWriter writer) {
    if (!layout.georeferenced) return;
    // Checked here for both writers, since the libgeotiff path never goes through MakeGeoKeys.
    CheckCodeFits(layout);
    if (writer == GeoKeyWriter::kLibtiff) {
        SetWithLibtiff(tif, layout);
        return;
    }
#if ZTS_HAVE_GEOTIFF
    SetWithLibgeotiff(tif, layout);
#else
    throw std::runtime_error("this build of zts has no libgeotiff");
#endif
}

}  // namespace zts_cli
