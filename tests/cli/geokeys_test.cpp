// The georeferencing tags of zts export: the libtiff writer lays down the arrays the GeoTIFF
// format gives each CRS, they read back as written, and where the build has libgeotiff the
// libtiff writer makes the very file that libgeotiff makes.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>

#include "cogwriter.h"
#include "geokeys.h"
#include "scratch_dir.h"

namespace {

using zts_cli::CogLayout;
using zts_cli::GeoKeyWriter;

// Origin and pixel size are the same for each CRS, the geographic one included, since the tests
// check that the numbers are stored, not that they suit the CRS.
CogLayout Georeferenced(int epsg, bool geographic, const std::string& citation) {
    CogLayout layout;
    layout.georeferenced = true;
    layout.west = -20037508.342789244;
    layout.north = 20037508.342789244;
    layout.pixelWidth = 19567.87924100512;
    layout.pixelHeight = 19567.87924100512;
    layout.epsg = epsg;
    layout.geographic = geographic;
    layout.citation = citation;
    return layout;
}

/// An 8 x 8 byte image in one strip with the layout's georeferencing set by the writer.
void WriteTiff(const std::string& path, const CogLayout& layout, GeoKeyWriter writer) {
    zts_cli::RegisterTiffTags();  // the GeoTIFF fields, as the export registers them
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // Leaves this function only; the caller goes on and then fails at reading the file.
    ASSERT_NE(tif, nullptr) << path;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Set before TIFFClose, which writes the directory that holds the tags.
    zts_cli::SetGeoTags(tif, layout, writer);
    std::vector<uint8_t> pixels(64, 7);
    // 8 x 8 pixels of one byte make 64 bytes, and the call returns the number it wrote. Fixed
    // pixels leave the georeferencing as the part that can differ between two files.
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, pixels.data(), 64), 64);
    TIFFClose(tif);
}

/// The georeferencing tags of a file, as libtiff reads them back.
struct Tags {
    std::vector<double> scale;
    std::vector<double> tiepoint;
    std::vector<uint16_t> directory;
    std::string ascii;
    // Whether the file has a GeoDoubleParams tag at all; its values are not kept.
    bool doubles = false;
};

Tags ReadTags(const std::string& path) {
    zts_cli::RegisterTiffTags();  // the GeoTIFF fields, as the export registers them
    Tags tags;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // above and empty tags are returned here.
    if (tif == nullptr) return tags;
    uint16_t count = 0;
    const double* doubles = nullptr;
    if (TIFFGetField(tif, zts_cli::kTagModelPixelScale, &count, &doubles) == 1) {
        // The arrays belong to the TIFF handle, so they are copied before TIFFClose.
        tags.scale.assign(doubles, doubles + count);
    }
    if (TIFFGetField(tif, zts_cli::kTagModelTiepoint, &count, &doubles) == 1) {
        tags.tiepoint.assign(doubles, doubles + count);
    }
    const uint16_t* shorts = nullptr;
    if (TIFFGetField(tif, zts_cli::kTagGeoKeyDirectory, &count, &shorts) == 1) {
        tags.directory.assign(shorts, shorts + count);
    }
    const char* text = nullptr;
    if (TIFFGetField(tif, zts_cli::kTagGeoAsciiParams, &text) == 1) tags.ascii = text;
    tags.doubles = TIFFGetField(tif, zts_cli::kTagGeoDoubleParams, &count, &doubles) == 1;
    TIFFClose(tif);
    return tags;
}

// A file that cannot be opened gives an empty vector, so callers must check for that before
// comparing two results.
std::vector<char> Bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), {});
}

struct Case {
    const char* name;
    CogLayout layout;
    std::vector<uint16_t> directory;  // as the GeoTIFF format lays out the keys
    std::string ascii;
};

// The expected keys of each CRS. After a header of four numbers, a key takes four more: its id,
// the tag holding its value, the count and the value. Tag 0 means the value stands in the entry
// itself. Tag 34737 means text in GeoAsciiParams, where the value is the offset and the count
// includes the closing bar: "WGS 84|" has 7 characters. Without an EPSG code the citation is
// dropped too and just the raster type remains.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"projected with its citation",
         Georeferenced(3857, false, "WGS 84 / Pseudo-Mercator"),
         {1,    1,     0,  4,      // version 1, revision 1.0, four keys
          1024, 0,     1,  1,      // GTModelType: projected
          1025, 0,     1,  1,      // GTRasterType: PixelIsArea
          1026, 34737, 25, 0,      // GTCitation: 25 characters of GeoAsciiParams from 0
          3072, 0,     1,  3857},  // ProjectedCSType
         "WGS 84 / Pseudo-Mercator|"},
        {"geographic with its citation",
         Georeferenced(4326, true, "WGS 84"),
         {1, 1, 0, 4, 1024, 0, 1, 2, 1025, 0, 1, 1, 1026, 34737, 7, 0, 2048, 0, 1, 4326},
         "WGS 84|"},
        {"projected without citation",
         Georeferenced(32633, false, ""),
         {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633},
         ""},
        {"without EPSG code",
         Georeferenced(0, false, "a CRS of no code"),
         {1, 1, 0, 1, 1025, 0, 1, 1},
         ""},
    };
    return cases;
}

TEST(GeoKeys, LibtiffWritesTheKeysOfEachCrsAsTheFormatLaysThemOut) {
    zts_test::ScratchDir scratch;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The keys are checked in memory first and then as read back from the file, which tells a
        // wrong key from a wrong write.
        const zts_cli::GeoKeys keys = zts_cli::MakeGeoKeys(c.layout);
        EXPECT_EQ(keys.directory, c.directory);
        EXPECT_EQ(keys.ascii, c.ascii);

        // The cases share one path; opening it with "w" starts the file anew.
        const std::string path = scratch.PathOf("libtiff.tif");
        WriteTiff(path, c.layout, GeoKeyWriter::kLibtiff);
        const Tags tags = ReadTags(path);
        EXPECT_EQ(tags.directory, c.directory);
        EXPECT_EQ(tags.ascii, c.ascii);
        EXPECT_FALSE(tags.doubles) << "no key of the export is a double";
        // The third number is the vertical scale, which is 0 here.
        EXPECT_EQ(tags.scale, (std::vector<double>{c.layout.pixelWidth, c.layout.pixelHeight, 0}));
        // Ties raster point (0, 0, 0) to the model point (west, north, 0), the image's upper left
        // corner.
        EXPECT_EQ(tags.tiepoint, (std::vector<double>{0, 0, 0, c.layout.west, c.layout.north, 0}));
    }
}

TEST(GeoKeys, ACodeBeyondSixteenBitsIsRefusedNotTruncated) {
    // 65536 + 3857 would be written as EPSG:3857 by a key's 16 bits.
    const CogLayout layout = Georeferenced(65536 + 3857, false, "a CRS of a large code");
    const std::string message =
        "the EPSG code 69393 of the CRS \"a CRS of a large code\" does not fit a GeoTIFF key, "
        "which holds at most 65535";
    zts_test::ScratchDir scratch;
    TIFF* tif = TIFFOpen(scratch.PathOf("large.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    std::vector<GeoKeyWriter> writers = {GeoKeyWriter::kLibtiff};
    // Where the build has libgeotiff, its writer must refuse the code with the same message.
    if (zts_cli::HaveLibgeotiff()) writers.push_back(GeoKeyWriter::kLibgeotiff);
    for (GeoKeyWriter writer : writers) {
        try {
            zts_cli::SetGeoTags(tif, layout, writer);
            // Reached when nothing was thrown, that is, when the code was accepted.
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    TIFFClose(tif);
    // The limit itself still fits in 16 bits and must be accepted.
    EXPECT_NO_THROW(zts_cli::MakeGeoKeys(Georeferenced(65535, false, "the largest code")));
}

TEST(GeoKeys, NoTagsWithoutGeoreferencing) {
    zts_test::ScratchDir scratch;
    CogLayout layout = Georeferenced(3857, false, "WGS 84 / Pseudo-Mercator");
    // The EPSG code and citation stay set, so this flag alone must keep the tags out.
    layout.georeferenced = false;
    const std::string path = scratch.PathOf("plain.tif");
    WriteTiff(path, layout, GeoKeyWriter::kLibtiff);
    const Tags tags = ReadTags(path);
    EXPECT_TRUE(tags.directory.empty() && tags.scale.empty() && tags.tiepoint.empty());
    EXPECT_EQ(tags.ascii, "");
}

TEST(GeoKeys, LibtiffMakesTheFileLibgeotiffMakes) {
    if (!zts_cli::HaveLibgeotiff()) GTEST_SKIP() << "this build has no libgeotiff";
    // A build with libgeotiff uses it unless told otherwise, so the comparison below covers the
    // default writer.
    EXPECT_EQ(zts_cli::DefaultGeoKeyWriter(), GeoKeyWriter::kLibgeotiff);
    zts_test::ScratchDir scratch;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string libtiff = scratch.PathOf("libtiff.tif");
        const std::string libgeotiff = scratch.PathOf("libgeotiff.tif");
        WriteTiff(libtiff, c.layout, GeoKeyWriter::kLibtiff);
        WriteTiff(libgeotiff, c.layout, GeoKeyWriter::kLibgeotiff);
        // The tags are compared before the bytes, so a difference in the keys shows up by name.
        const Tags ours = ReadTags(libtiff);
        const Tags theirs = ReadTags(libgeotiff);
        EXPECT_EQ(ours.directory, theirs.directory);
        EXPECT_EQ(ours.ascii, theirs.ascii);
        EXPECT_EQ(ours.doubles, theirs.doubles);
        const std::vector<char> bytes = Bytes(libtiff);
        // Two unreadable files would both be empty and compare as equal.
        EXPECT_FALSE(bytes.empty());
        // Compared inside EXPECT_TRUE, which keeps the files' bytes out of the failure message.
        EXPECT_TRUE(bytes == Bytes(libgeotiff)) << "the two files differ";
    }
}

}  // namespace
