// Loading descriptors: defaults, the keys read, and the reasons given for those that do not
// load, as a table.
#include <thread>

#include <gtest/gtest.h>

#include "descriptor.h"
#include "descriptorload.h"
#include "scratch_dir.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

// Parses from text alone, so nothing has to exist under "/data"; the path supplies the directory
// and, in other tests, the start of each error message. The three keys in the text cover both
// kinds of key: "tiles", which is read, and "vector_layers" and "center", which are passed over
// without an error.
TEST(Descriptor, DefaultsAndUnknownKeys) {
    ws::ServiceDescriptor d = ws::ParseDescriptor(
        R"({"tiles": ["a/{z}/{x}/{y}.png"], "vector_layers": [], "center": [0, 0, 2]})",
        "/data/a.zts");
    EXPECT_EQ(d.directory, "/data");
    EXPECT_EQ(d.minzoom, 0u);
    EXPECT_EQ(d.maxzoom, 30u);
    EXPECT_EQ(d.bounds[0], -180.0);
    // This default is the latitude at which Web Mercator cuts the world off so that its map is
    // square. It goes with the default tile matrix set checked below, whereas a descriptor may
    // itself write latitudes up to 90.
    EXPECT_EQ(d.bounds[3], 85.051128779806604);
    EXPECT_EQ(d.scheme, ws::TileScheme::XYZ);
    EXPECT_EQ(d.tileSize, 512u);
    EXPECT_EQ(d.encoding, ws::Encoding::Mapbox);
    EXPECT_EQ(d.pixelType, kpxm::PT_F32);
    EXPECT_EQ(d.nodata, -32768.0);
    EXPECT_EQ(d.tileMatrixSet, "WebMercatorQuad");
    // The default sample type follows from the encoding. Without "encoding" the Mapbox default
    // gives 32-bit floats, as checked above; with "geotiff" and no "dataType" it is 16-bit
    // integers.
    EXPECT_EQ(ws::ParseDescriptor(R"({"tiles": ["a.mbtiles"], "encoding": "geotiff"})", "a.zts")
                  .pixelType,
              kpxm::PT_S16);
}

// Near misses are looked for among the document's own keys, not inside the values of unknown ones:
// "maxZoom" under "nested" passes here, while the same key at the top level is refused in kBad.
// The "test:" address also passes, because parsing does not reject an address by its scheme;
// loading does that, as the "ftp:" case further down shows.
TEST(Descriptor, KeysOfOthersAndRemoteQueriesAreKept) {
    // Keys of TileJSON and of other services, also near our own, are allowed.
    ws::ServiceDescriptor d = ws::ParseDescriptor(
        R"({"tiles": ["https://t.example/{z}/{x}/{-y}.png?key=1&v={z}#f", "test://a/{z}/{x}/{y}"],
            "data": [], "version": "1.0.0", "format": "png", "type": "baselayer",
            "profile": "mercator", "nested": {"maxZoom": 1}})",
        "a.zts");
    // This has to stop the test on failure, because the next line indexes the list.
    ASSERT_EQ(d.tiles.size(), 2u);
    // The template is kept letter for letter, with its query, its fragment and the {z} inside the
    // query. A remote address may carry these; the same parts on a local path are errors in kBad.
    EXPECT_EQ(d.tiles[0], "https://t.example/{z}/{x}/{-y}.png?key=1&v={z}#f");
}

// Gives each key a value other than its default, so that a key that was not read would show up as
// the default. "b.MBTiles" has no placeholders and is accepted by its ending, whatever the case of
// its letters.
TEST(Descriptor, KeysAsWritten) {
    ws::ServiceDescriptor d = ws::ParseDescriptor(R"({
        "tilejson": "3.0.0", "name": "Relief", "attribution": "NOAA",
        "tiles": ["a/{z}/{x}/{-y}.tif", "b.MBTiles"], "minzoom": 2, "maxzoom": 9.0,
        "bounds": [-10, 35, 30, 60], "scheme": "tms", "tileSize": 256,
        "encoding": "geotiff", "dataType": "int16", "nodata": -9999,
        "tileMatrixSet": "WorldCRS84Quad"})",
                                                  "a.zts");
    EXPECT_EQ(d.name, "Relief");
    EXPECT_EQ(d.attribution, "NOAA");
    EXPECT_EQ(d.tiles.size(), 2u);
    EXPECT_EQ(d.minzoom, 2u);
    // The text says 9.0: a number written with a fraction part is accepted when its value is
    // whole, while 2.5 is refused in kBad.
    EXPECT_EQ(d.maxzoom, 9u);
    // The order is west, south, east, north, so index 2 of [-10, 35, 30, 60] is the east edge, 30.
    EXPECT_EQ(d.bounds[2], 30.0);
    EXPECT_EQ(d.scheme, ws::TileScheme::TMS);
    EXPECT_EQ(d.encoding, ws::Encoding::GeoTIFF);
    EXPECT_EQ(d.pixelType, kpxm::PT_S16);
    EXPECT_EQ(d.nodata, -9999.0);
    EXPECT_EQ(d.tileMatrixSet, "WorldCRS84Quad");

    d = ws::ParseDescriptor(R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "custom",
                                "redFactor": 0.5, "baseShift": 12})",
                            "a.zts");
    EXPECT_EQ(d.redFactor, 0.5);
    // Factors are defaulted one by one: giving "redFactor" leaves "greenFactor" at 1.
    EXPECT_EQ(d.greenFactor, 1.0);
    EXPECT_EQ(d.baseShift, 12.0);
}

// One row of a table of failures: a text to parse and the whole message expected for it. The loops
// that walk such tables put the path in front of the reason and compare for equality, so a change
// of wording in the parser needs the same change here.
struct BadDescriptor {
    const char* text;
    const char* reason;  // after "<path>: "
};

const BadDescriptor kBad[] = {
    {"{\"tiles\": [\"a/{z}/{x}/{y}.png\"],\n  \"minzoom\": 0,,}",
     "line 2, column 16: not valid JSON: syntax error while parsing object key - unexpected ','; "
     "expected string literal"},
    {"",
     "line 1, column 1: not valid JSON: syntax error while parsing value - unexpected end of "
     "input; expected '[', '{', or a literal"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "nodata": 1e400})",
     "not valid JSON: number overflow parsing '1e400'"},
    {"[1, 2]", "is not a descriptor: the document must be a JSON object ({...}), not array"},
    {"{}", "key \"tiles\" is missing: the descriptor must list at least one tile URL template"},
    {R"({"tiles": "a/{z}/{x}/{y}"})",
     "key \"tiles\": must be a list of texts, not \"a/{z}/{x}/{y}\""},
    {R"({"tiles": []})", "key \"tiles\": is empty: list at least one tile URL template"},
    {R"({"tiles": ["a/{z}/{x}/{y}", 7]})", "key \"tiles[1]\": must be a non-empty text, not 7"},
    {R"({"tiles": ["a/{z}/{y}.png"]})",
     "key \"tiles[0]\": \"a/{z}/{y}.png\" lacks {z}, {x} or {y}: a tile template needs all three "
     "(or a path ending in \".mbtiles\" or \".pmtiles\")"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "minzoom": 31})",
     "key \"minzoom\": must be a whole number from 0 to 30, not 31"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "maxzoom": "3"})",
     "key \"maxzoom\": must be a whole number from 0 to 30, not \"3\""},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "maxzoom": 2.5})",
     "key \"maxzoom\": must be a whole number from 0 to 30, not 2.5"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "minzoom": 4, "maxzoom": 3})",
     "key \"maxzoom\": 3 is less than minzoom 4"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "bounds": [1, 2, 3]})",
     "key \"bounds\": must be a list of four numbers [west, south, east, north], not [1,2,3]"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "bounds": [-10, 0, 10, 95]})",
     "key \"bounds\": [-10,0,10,95] lies outside the world as [west, south, east, north]; was "
     "it written [south, west, north, east]? Then write [0,-10,95,10]"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "bounds": [-200, 0, 10, 95]})",
     "key \"bounds\": [-200,0,10,95] lies outside the world: longitudes run from -180 to 180, "
     "latitudes from -90 to 90"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "bounds": [10, 0, -10, 5]})",
     "key \"bounds\": [10,0,-10,5] is empty: west must be less than east and south less than "
     "north"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "scheme": "wmts"})",
     "key \"scheme\": \"wmts\" is not a tile scheme; use \"xyz\" or \"tms\""},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "tileSize": 0})",
     "key \"tileSize\": must be a whole number from 1 to 4096, not 0"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "lerc2"})",
     "key \"encoding\": \"lerc2\" is not an encoding; use one of \"mapbox\", \"terrarium\", "
     "\"custom\", \"int16le\", \"int16be\", \"float32le\", \"float32be\", \"geotiff\", "
     "\"lerc\""},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "custom", "baseShift": "10"})",
     "key \"baseShift\": must be a number, not \"10\""},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "geotiff", "dataType": "int64"})",
     "key \"dataType\": \"int64\" is not a sample type; use one of \"uint8\", \"int8\", "
     "\"uint16\", \"int16\", \"uint32\", \"int32\", \"float32\", \"float64\""},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "int16le", "nodata": -99999})",
     "key \"nodata\": -99999 is not an int16 value, but the tiles hold int16 values"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "int16be", "nodata": 0.5})",
     "key \"nodata\": 0.5 is not an int16 value, but the tiles hold int16 values"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "tileMatrixSet": "EuropeanETRS89_LAEAQuad"})",
     "key \"tileMatrixSet\": \"EuropeanETRS89_LAEAQuad\" is not a tile matrix set; use "
     "\"WebMercatorQuad\" or \"WorldCRS84Quad\""},
    {R"({"name": 5, "tiles": ["a/{z}/{x}/{y}"]})", "key \"name\": must be a text, not 5"},
    // Characters that are not printable are written escaped; a NUL cuts no path short.
    {R"({"tiles": ["a/{z}/{x}/{y}\u0000.png"]})",
     "key \"tiles[0]\": \"a/{z}/{x}/{y}\\u0000.png\" has a control character; no address holds "
     "one"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "enc\u0007oding": 1})",
     "key \"enc\\u0007oding\": is not a descriptor key; did you mean \"encoding\"?"},
    // Near misses of our keys; unknown keys far from ours are allowed.
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encodng": "terrarium"})",
     "key \"encodng\": is not a descriptor key; did you mean \"encoding\"?"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "tilesize": 256})",
     "key \"tilesize\": is not a descriptor key (keys are case-sensitive); did you mean "
     "\"tileSize\"?"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "maxZoom": 3})",
     "key \"maxZoom\": is not a descriptor key (keys are case-sensitive); did you mean "
     "\"maxzoom\"?"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "encoding": "custom", "basesShift": 3})",
     "key \"basesShift\": is not a descriptor key; did you mean \"baseShift\"?"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "no_data": 0})",
     "key \"no_data\": is not a descriptor key; did you mean \"nodata\"?"},
    {R"({"tile": ["a/{z}/{x}/{y}"], "tiles": ["a/{z}/{x}/{y}"]})",
     "key \"tile\": is not a descriptor key; did you mean \"tiles\"?"},
    // Keys given twice, also inside a value.
    {R"({"tiles": ["a/{z}/{x}/{y}"], "maxzoom": 3, "maxzoom": 4})",
     "key \"maxzoom\": is given twice; give each key once"},
    {R"({"tiles": ["a/{z}/{x}/{y}"], "center": {"z": 1, "z": 2}})",
     "key \"center\": has the key \"z\" twice; give each key once"},
    // Placeholders that nothing fills in, queries and fragments on local addresses.
    {R"({"tiles": ["a/{z}/{x}/{y}@{ratio}.png"]})",
     "key \"tiles[0]\": \"a/{z}/{x}/{y}@{ratio}.png\" has the placeholder {ratio}, which is not "
     "filled in; a tile template may use {z}, {x}, {y} and {-y}"},
    {R"({"tiles": ["a/{z}/{x}/{y}.png", "https://{s}.b/{quadkey}/{s}.png"]})",
     "key \"tiles[1]\": \"https://{s}.b/{quadkey}/{s}.png\" has the placeholders {s}, {quadkey}, "
     "which are not filled in; a tile template may use {z}, {x}, {y} and {-y}"},
    {R"({"tiles": ["a/{z}/{x}/{y}.png?v=2"]})",
     "key \"tiles[0]\": \"a/{z}/{x}/{y}.png?v=2\" has a query \"?v=2\", but a local tile path "
     "takes none (only http and https addresses keep one; in a file: URL, %3F and %23 stand for "
     "the characters)"},
    {R"({"tiles": ["file:///t/{z}/{x}/{y}.png#top"]})",
     "key \"tiles[0]\": \"file:///t/{z}/{x}/{y}.png#top\" has a fragment \"#top\", but a local "
     "tile path takes none (only http and https addresses keep one; in a file: URL, %3F and %23 "
     "stand for the characters)"},
    {R"({"tiles": ["a.mbtiles?mode=ro"]})",
     "key \"tiles[0]\": \"a.mbtiles?mode=ro\" has a query \"?mode=ro\", but a local tile path "
     "takes none (only http and https addresses keep one; in a file: URL, %3F and %23 stand for "
     "the characters)"},
#ifndef _WIN32
    {R"({"tiles": ["a\\{z}\\{x}\\{y}.png"]})",
     "key \"tiles[0]\": \"a\\{z}\\{x}\\{y}.png\" has backslashes, which do not separate folders "
     "on this system; write \"/\""},
#endif
};

// Checks the nesting bound first and then walks kBad. In both loops the exact message is compared,
// including the place where the parser stopped.
TEST(Descriptor, ReasonsForDescriptorsThatDoNotParse) {
    // Nesting beyond the bound is refused before anything walks it: a million levels under a
    // key that is read and under one that is not, closed or not, and in a style document. Brackets
    // in texts do not count, and the bound itself is allowed.
    const std::string million(1000000, '[');
    // This start is 29 characters long and opens the outermost object, which is level 1; the
    // columns expected below build on both facts. Changing it shifts three of the four.
    const std::string tiles = R"({"tiles": ["a/{z}/{x}/{y}"], )";
    const std::pair<std::string, std::string> deep[] = {
        {tiles + R"("bounds": )" + million + std::string(1000000, ']') + "}", "1, column 103"},
        {tiles + R"("x": )" + million, "1, column 98"},
        {"\n" + tiles + R"("x": [{"y": )" + std::string(62, '[') + "{}" + std::string(62, ']') +
             "}]}",
         "2, column 103"},
        // A style document's layers.
        {R"({"version": 8, "sources": {"dem": {"type": "raster-dem", "tiles": ["a/{z}/{x}/{y}"]}}, )"
         R"("layers": [{"filter": )" +
             million + std::string(1000000, ']') + "}]}",
         "1, column 171"},
    };
    for (const auto& c : deep) {
        SCOPED_TRACE(c.second);
        try {
            ws::ParseDescriptor(c.first, "/data/deep.zts");
            // Without this line a text that parses would pass unnoticed, since the comparison sits
            // in the catch block. An exception of another type is not caught here and fails the
            // test through the framework.
            ADD_FAILURE() << "parsed";
        } catch (const ws::DescriptorError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "/data/deep.zts: line " + c.second +
                          ": nests lists and objects more than 64 deep, deeper than a "
                          "descriptor goes");
        }
    }
    // The name holds a million brackets, then an escaped quote and a brace, which makes 1000002
    // characters once unescaped. The escaped quote must not end the text early, or the brace after
    // it would be counted as nesting. The 63 lists under "x" lie inside the outer object and so
    // reach level 64, the deepest allowed.
    EXPECT_EQ(ws::ParseDescriptor(tiles + R"("name": ")" + million + R"(\"{", "x": )" +
                                      std::string(63, '[') + std::string(63, ']') + "}",
                                  "/data/deep.zts")
                  .name.size(),
              1000002u);
    // The path in the message is the one passed in; the text comes from the table and not from a
    // file.
    for (const BadDescriptor& c : kBad) {
        SCOPED_TRACE(c.text);
        try {
            ws::ParseDescriptor(c.text, "/data/bad.zts");
            ADD_FAILURE() << "parsed";
        } catch (const ws::DescriptorError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("/data/bad.zts: ") + c.reason);
        }
    }
}

// A document with "sources" is read through its "raster-dem" source: tiles, encoding and tile size
// come from there, and "styleSource" records which source was taken. The "vector" source beside it
// is passed over.
TEST(Descriptor, AStyleDocumentStandsForItsRasterDemSource) {
    const std::string dem =
        R"({"type": "raster-dem", "tiles": ["dem/{z}/{x}/{y}.png"], "encoding": "terrarium",
            "maxzoom": 9, "tileSize": 256})";
    // Our keys beside "sources" win over the source's; the style's name is not the source's.
    ws::ServiceDescriptor d = ws::ParseDescriptor(
        R"({"version": 8, "name": "Alps", "maxzoom": 5, "sources": {"dem": )" + dem +
            R"(, "streets": {"type": "vector"}}, "layers": [{"id": "x"}]})",
        "/data/style.zts");
    EXPECT_EQ(d.styleSource, "dem");
    ASSERT_EQ(d.tiles.size(), 1u);
    EXPECT_EQ(d.tiles[0], "dem/{z}/{x}/{y}.png");
    EXPECT_EQ(d.encoding, ws::Encoding::Terrarium);
    // The source says 9 and the top level says 5, so the top level wins. The tile size is given in
    // the source alone and is taken from there.
    EXPECT_EQ(d.maxzoom, 5u);
    EXPECT_EQ(d.tileSize, 256u);
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(ws::ParseDescriptor(R"({"tiles": ["a/{z}/{x}/{y}"]})", "a.zts").styleSource, "");

    // A source that is no object, such as "x": 1, is listed as having no type instead of breaking
    // the message. The misspelt "encodng" shows that near misses are also looked for inside the
    // chosen source, and the last row that "source" means nothing without "sources".
    const BadDescriptor bad[] = {
        {R"({"version": 8, "sources": {"streets": {"type": "vector"}, "x": 1}})",
         "is a style document without a \"raster-dem\" source (its sources: \"streets\" "
         "(vector), \"x\" (no type)); elevations come from a \"raster-dem\" source"},
        {R"({"sources": {"dem": {"type": "raster-dem", "encoding": "terrarium"}}})",
         "the \"raster-dem\" source \"dem\" of the style document has neither \"tiles\" nor "
         "\"url\""},
        {R"({"sources": {"dem": {"type": "raster-dem", "tiles": ["a/{z}/{x}/{y}"], "encodng": 1}}})",
         "key \"encodng\": is not a descriptor key; did you mean \"encoding\"?"},
        {R"({"tiles": ["a/{z}/{x}/{y}"], "source": "dem"})",
         "key \"source\": chooses a source of a style document, but this document has no "
         "\"sources\" of a style"},
    };
    for (const BadDescriptor& c : bad) {
        SCOPED_TRACE(c.text);
        try {
            ws::ParseDescriptor(c.text, "/data/style.zts");
            ADD_FAILURE() << "parsed";
        } catch (const ws::DescriptorError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("/data/style.zts: ") + c.reason);
        }
    }
}

TEST(Descriptor, TextThatIsNotUtf8) {
    struct Case {
        // Holds NUL bytes, so those rows pass a length with the literal; without it the text would
        // end at the first NUL and the case would test something else.
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {std::string("\xFF\xFE{\0}\0", 6),
         "is not UTF-8 text (UTF-16? it starts with the byte-order mark FF FE); save it as UTF-8"},
        {std::string("\xFE\xFF\0{\0}", 6),
         "is not UTF-8 text (UTF-16? it starts with the byte-order mark FE FF); save it as UTF-8"},
        {std::string("{\0\"\0", 4), "is not UTF-8 text (a NUL byte at line 1, column 2; UTF-16?)"},
        {"\x89PNG\r\n\x1A\n", "is not UTF-8 text (byte 0x89 at line 1, column 1)"},
        {"{\"tiles\": [\"a/{z}/{x}/{y}\"],\n \"name\": \"Z\xFCrich\"}",
         "is not UTF-8 text (byte 0xFC at line 2, column 12)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            ws::ParseDescriptor(c.text, "/data/bad.zts");
            ADD_FAILURE() << "parsed";
        } catch (const ws::DescriptorError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("/data/bad.zts: ") + c.reason);
        }
    }
    // An MBTiles archive given where a descriptor belongs says how to describe it.
    try {
        // The explicit length carries the text past the NUL that ends SQLite's 16-byte file
        // signature. The bytes after it are not a whole database: the start is enough to be
        // recognised, and the advice in the message repeats the archive's own file name.
        ws::ParseDescriptor(std::string("SQLite format 3\0\x10\0\x01\x01", 21),
                            "/data/dem.mbtiles");
        ADD_FAILURE() << "parsed";
    } catch (const ws::DescriptorError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "/data/dem.mbtiles: is an SQLite file (an MBTiles archive?), not a descriptor; "
                  "describe it in a \".zts\" file beside it: {\"tiles\": [\"dem.mbtiles\"], "
                  "\"encoding\": \"terrarium\"} (or the archive's encoding)");
    }
    // A UTF-8 byte-order mark is UTF-8; a file name that is not is written escaped.
    EXPECT_EQ(
        ws::ParseDescriptor("\xEF\xBB\xBF{\"tiles\": [\"a/{z}/{x}/{y}\"]}", "a.zts").tiles.size(),
        1u);
    try {
        ws::ParseDescriptor("[]", "/data/\xFF\x01.zts");
        ADD_FAILURE() << "parsed";
    } catch (const ws::DescriptorError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "/data/\\xFF\\u0001.zts: is not a descriptor: the document must be a JSON object "
                  "({...}), not array");
    }
}

/// Loads through the public entry and answers the reason (empty when it loaded).
std::string LoadReason(const std::string& path) {
    auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
    // Must be read on the thread that loaded, directly after the load, because the reason is kept
    // per thread and belongs to the latest load there.
    std::string reason = ws::Service::GetLastLoadError();
    // Exactly one of the two must hold: a service, or a reason. A load that succeeds after a
    // failure on the same thread must therefore also clear the old reason.
    EXPECT_EQ(!service, !reason.empty()) << reason;
    return reason;
}

// Covers reasons that need the file system or the whole descriptor, which parsing alone does not
// give. The scratch folder holds one empty tile, so that the folder "t" exists, and a folder whose
// name ends in ".mbtiles".
TEST(Descriptor, ReasonsFromLoadingTheFile) {
    zts_test::ScratchDir dir;
    std::string d = dir.Str();
    dir.Write("t/0/0/0.png", "");
    dir.Write("folder.mbtiles/inside", "");
    struct Case {
        const char* text;  // null: no file written
        // A std::string and not a C string, since several reasons contain paths of the scratch
        // folder, known at run time.
        std::string reason;
    };
    // In the second row the default zoom of 30 and tile size of 512 give 512 x 2^30 = 549755813888
    // pixels a side, over the limit of 2^32 - 1. The rows that set maxzoom 3 stay at 512 x 8 =
    // 4096, so that the size cannot be the reason. The ".mbtiles" under "x" checks that the ending
    // counts in the tile template and not elsewhere in the document.
    const Case cases[] = {
        {nullptr, "no such file"},
        // (The zoom in the file name: no zoom folders to take maxzoom from; the key is not
        // blamed, as it is not written.)
        {R"({"tiles": ["t/{z}-{x}-{y}.png"]})",
         "the full-resolution level (maxzoom 30, tileSize 512) would be "
         "549755813888 x 549755813888 pixels, more than the 4294967295 a side can have; lower "
         "maxzoom, or narrow bounds and raise minzoom (maxzoom is 30 when not given)"},
        {R"({"tiles": ["nowhere/{z}/{x}/{y}.png"], "maxzoom": 3})",
         "key \"tiles[0]\": the tile folder " + dir.PathOf("nowhere") + " does not exist"},
        {R"({"tiles": ["t/{z}/{x}/{y}.png", "gone.mbtiles"], "maxzoom": 3})",
         "key \"tiles[1]\": the MBTiles archive " + dir.PathOf("gone.mbtiles") + " does not exist"},
        {R"({"tiles": ["folder.mbtiles"], "maxzoom": 3})",
         "key \"tiles[0]\": the MBTiles archive " + dir.PathOf("folder.mbtiles") +
             " is not a file"},
        {R"({"tiles": ["t/0/0/0.png"], "maxzoom": 3, "x": ".mbtiles"})",
         "key \"tiles[0]\": \"t/0/0/0.png\" lacks {z}, {x} or {y}: a tile template needs all "
         "three (or a path ending in \".mbtiles\" or \".pmtiles\")"},
        {R"({"tiles": ["ftp://example.com/{z}/{x}/{y}.png"], "maxzoom": 3})",
         "key \"tiles[0]\": \"ftp://example.com/{z}/{x}/{y}.png\": tiles by \"ftp:\" are not "
         "supported; use an http or https URL, a local folder template, a file: URL, an "
         ".mbtiles or a .pmtiles archive"},
        {R"({"tiles": ["file://server/t/{z}/{x}/{y}.png"], "maxzoom": 3})",
         "key \"tiles[0]\": \"file://server/t/{z}/{x}/{y}.png\" names the host \"server\"; a file "
         "URL must name a local file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string path = d + "/case.zts";
        // Clears away the file of the previous row, so that a row without text really meets a
        // missing file. Removing a file that does not exist is no error.
        std::filesystem::remove(path);
        if (c.text != nullptr) dir.Write("case.zts", c.text);
        EXPECT_EQ(LoadReason(path), path + ": " + c.reason);
    }
    // A not-a-database archive, and a folder given as the descriptor.
    dir.Write("junk.mbtiles", "not SQLite at all, but long enough to look like a header....");
    // The tail of this reason, "file is not a database", is SQLite's own wording, passed on behind
    // the key and the path of the archive.
    dir.Write("case.zts", R"({"tiles": ["junk.mbtiles"], "maxzoom": 3})");
    EXPECT_EQ(LoadReason(d + "/case.zts"),
              d + "/case.zts: key \"tiles[0]\": the MBTiles archive " + dir.PathOf("junk.mbtiles") +
                  " is not an MBTiles archive: file is not a database");
    EXPECT_EQ(LoadReason(d + "/t"), d + "/t: is a folder, not a descriptor file");
    // The same folder through the other entry: Load throws where LoadFromFile returns null and
    // keeps the reason.
    EXPECT_THROW(ws::Service::Load(zts_test::Wide(d + "/t")), std::runtime_error);
}

TEST(Descriptor, FileUrlsAndTheReasonIsKeptPerThread) {
    zts_test::ScratchDir dir;
    std::string d = dir.Str();
    dir.Write("t/0/0/0.png", "");
    // An absolute file: URL here and a relative one in the next file; the relative one is resolved
    // against the descriptor's folder. Both name the same tile, and maxzoom 0 keeps the pyramid to
    // the single zoom that exists.
    dir.Write("abs.zts",
              R"({"tiles": [")" + dir.FileUrl() + R"(/t/{z}/{x}/{y}.png"], "maxzoom": 0})");
    dir.Write("rel.zts", R"({"tiles": ["file:t/{z}/{x}/{y}.png"], "maxzoom": 0})");
    EXPECT_EQ(LoadReason(d + "/abs.zts"), "");
    EXPECT_EQ(LoadReason(d + "/rel.zts"), "");
#ifdef _WIN32
    // Backslashes separate folders where the system says so (elsewhere they are refused).
    dir.Write("back.zts", R"({"tiles": ["t\\{z}\\{x}\\{y}.png"], "maxzoom": 0})");
    EXPECT_EQ(LoadReason(d + "/back.zts"), "");
#endif

    // Leaves a reason on this thread, which the load on the other thread must neither see nor
    // clear.
    EXPECT_EQ(LoadReason(d + "/none.zts"), d + "/none.zts: no such file");
    std::string other;
    // The bar shows that the thread got as far as assigning: without it, a load without a reason
    // would look the same as a string that was never set. Joining first makes the result ready to
    // read.
    std::thread([&] { other = LoadReason(d + "/rel.zts") + "|"; }).join();
    EXPECT_EQ(other, "|");
    EXPECT_EQ(ws::Service::GetLastLoadError(), d + "/none.zts: no such file");
}

}  // namespace
