// The mistakes users make with the files they have, each met with one line that says what is
// wrong and how to put it right, and with the exit status a script can tell: tiles read with
// the wrong encoding, a regional tile tree described without its zooms, style documents, an
// archive given in place of its descriptor, bounds with the latitude first.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "scratch_dir.h"
#include "small_tiles.h"
#include "tile_writers.h"
#include "webserviceslib.h"

namespace {

using zts_test::CliRun;
using zts_test::RunZts;

// Gives the program files and options of the kind users get wrong, and compares the exit status,
// the whole error text and, for some, one row of the output. The fixture lays a small tile tree
// into a scratch folder after clearing the library's tile cache, and its helpers write descriptors
// and style documents over that tree. A table of Mistake entries is then run entry by entry
// through RunZts, with HasRow looking for the expected row. The entries share one folder, and
// whether a refused output was written is checked after the last of them.
class CliMistakes : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tiles are cached for the whole process, so one kept from an earlier test must not answer
        // in place of the files written here.
        kaldo::webserviceslib::ClearTileCache();
        // A regional tree: zooms 8 and 9 around 7.2 E, 46.2 N, with the zoom 9 tile of the
        // western half only; 2 x 2 Terrarium tiles at 1000 m.
        dir_.Write("t/8/133/90.png", zts_test::TerrariumTile(1000));
        // Tile numbers double with each zoom, so the tile 133, 90 has its children in columns 266
        // and 267 and rows 180 and 181. This is the lower-left one; the other three do not exist.
        dir_.Write("t/9/266/181.png", zts_test::TerrariumTile(1000));
    }

    std::string Write(const std::string& name, const std::string& text) {
        return dir_.Write(name, text);
    }

    /// A raster-dem source of the style documents, over the regional tree.
    static std::string DemSource() {
        // The template is relative, so documents that use it belong beside the folder "t". There
        // is no minzoom, which leaves the first zoom to be found from the folders.
        return R"({"type": "raster-dem", "tiles": ["t/{z}/{x}/{y}.png"], "encoding": "terrarium",
                   "maxzoom": 9, "bounds": [7.1, 46.1, 7.3, 46.3]})";
    }

    zts_test::ScratchDir dir_;
};

struct Mistake {
    const char* what;
    // Kept as strings because the paths are put together at run time; the loop below derives the
    // pointers for RunZts from them.
    std::vector<std::string> args;
    int status;
    std::string err;      // the whole of the standard error
    std::string outLine;  // a "label: value" row the standard output has, or "" for none
};

/// Whether the output has the row "label: value", whatever the column of its values.
bool HasRow(const std::string& out, const std::string& row) {
    // Rebuilds each row with a single space after the colon, so "tile size:     2" becomes "tile
    // size: 2", and compares it whole. The indentation before a label is kept, so an indented row
    // does not match a label given without it.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        const size_t value = line.find_first_not_of(' ', colon + 1);
        // Both positions are tested before the line is cut: substr throws when it is given npos as
        // its start, which is what a row without a value would lead to.
        if (colon != std::string::npos && value != std::string::npos &&
            line.substr(0, colon + 1) + " " + line.substr(value) == row) {
            return true;
        }
    }
    return false;
}

TEST_F(CliMistakes, EachIsOneLineWithItsStatus) {
    const std::string regional = R"("tiles": ["t/{z}/{x}/{y}.png"], "maxzoom": 9,
                                    "bounds": [7.1, 46.1, 7.3, 46.3])";
    // Differs from the next descriptor only in lacking "encoding", so the heights it gets wrong
    // come from that key alone.
    const std::string mapbox = Write("mapbox.zts", "{" + regional + "}");
    const std::string terrarium =
        Write("terrarium.zts", "{" + regional + R"(, "encoding": "terrarium"})");
    // The vector source is there to show that it does not count: the document still has one source
    // of heights and opens without a choice.
    const std::string style = Write(
        "style.zts", R"({"version": 8, "name": "Alps", "sources": {"dem": )" + DemSource() +
                         R"(, "streets": {"type": "vector", "url": "https://example.com/v.json"}},
                         "layers": []})");
    // "hills" is written before "dem", yet the messages expected below name "dem" first:
    // alphabetical order, not that of the file.
    const std::string twoSources =
        Write("two.zts", R"({"version": 8, "sources": {"hills": )" + DemSource() + R"(, "dem": )" +
                             DemSource() + R"(}, "layers": []})");
    const std::string chosen =
        Write("chosen.zts", R"({"version": 8, "sources": {"hills": )" + DemSource() +
                                R"(, "dem": )" + DemSource() + R"(}, "source": "hills"})");
    const std::string unknownSource =
        Write("unknown.zts", R"({"version": 8, "sources": {"hills": )" + DemSource() +
                                 R"(, "dem": )" + DemSource() + R"(}, "source": "terrain"})");
    // Read as west, south, east, north, the second number would be a southern latitude of 151.1,
    // beyond the 90 degrees there are. Swapping each pair gives the order the message proposes.
    const std::string latitudeFirst =
        Write("sydney.zts", R"({"tiles": ["t/{z}/{x}/{y}.png"], "encoding": "terrarium",
                               "bounds": [-33.9, 151.1, -33.7, 151.3]})");
    // An archive of more than a descriptor's megabyte.
    const std::string archive = dir_.PathOf("dem.mbtiles");
    // The tile is filler and not a picture. The file has to be named as an archive whatever its
    // size and content.
    zts_test::WriteMbtiles(archive, {{0, 0, 0, std::vector<uint8_t>(1500000, 7)}});

    const std::string files = dir_.PathOf("t");
    const std::string tile8 =
        "the tile at zoom 8, x 133, y 90 from file " + dir_.PathOf("t/8/133/90.png");
    // At zoom 9 a column is 360 / 512 = 0.703125 degrees wide, so column 266 ends at 267 *
    // 0.703125 - 180 = 7.734375 E. The box from 7.8 to 8.0 thus falls in column 267. The zoom 8
    // tile does cover it, which is why the cases ask for level 0.
    const std::string outside = "7.8,46.2,8.0,46.25";  // in the grid, where zoom 9 has no tile
    const std::string picture = dir_.PathOf("p.png"), raster = dir_.PathOf("p.tif");
    // Terrarium stores 1000 m as 1000 + 32768 = 33768, that is red 131, green 232, blue 0. Read as
    // Terrain-RGB, the same pixel is (131 * 65536 + 232 * 256) / 10 - 10000 = 854460.8, printed as
    // 854461. Lowest and highest agree because the tile has one height throughout. The same
    // mistake ends check with 1 but info with 0, since the file does open.
    const Mistake mistakes[] = {
        {"Terrarium tiles read as Terrain-RGB",
         {"check", mapbox},
         1,
         "zts check: \"" + mapbox +
             "\": the tile of level 1 (the coarsest), column 0, row 0 has heights from 854461 "
             "to 854461 m, beyond what the Earth has (-11500 to 9500 m): they are read as "
             "\"mapbox\", the default, as the descriptor gives no \"encoding\"; as \"terrarium\" "
             "the same pixels give 1000 to 1000 m: add \"encoding\": \"terrarium\"\n",
         ""},
        {"info says it in a line of its own and exits as the file opens",
         {"info", mapbox},
         0,
         "",
         "heights: " + tile8 +
             " has heights from 854461 to 854461 m, beyond what the Earth has (-11500 to 9500 "
             "m): they are read as \"mapbox\", the default, as the descriptor gives no "
             "\"encoding\"; as \"terrarium\" the same pixels give 1000 to 1000 m: add "
             "\"encoding\": \"terrarium\""},
        {"a regional tree without minzoom begins at its first zoom folder",
         {"info", terrarium},
         0,
         "",
         "zoom range: minzoom 8, from the zoom folders in " + files},
        {"its tile size comes from its tiles",
         {"info", terrarium},
         0,
         "",
         "tile size: 2, taken from " + tile8},
        {"a preview of a part without tiles draws nothing",
         {"preview", "--bbox", outside, "--level", "0", terrarium, picture},
         1,
         "zts preview: \"" + terrarium +
             "\": level 0 inside --bbox has no valid pixel: the service has no tiles there or "
             "the descriptor points elsewhere; \"" +
             picture + "\" is not written\n",
         ""},
        {"nor does an export",
         {"export", "--quiet", "--bbox", outside, "--level", "0", terrarium, raster},
         1,
         "zts export: \"" + terrarium +
             "\" inside --bbox gave no valid pixel: the service has no tiles there or the "
             "descriptor points elsewhere; \"" +
             raster + "\" is not written\n",
         ""},
        {"a style document with one raster-dem source opens it",
         {"info", style},
         0,
         "",
         "style source: the \"raster-dem\" source \"dem\" of the style document"},
        {"one with two names them",
         {"info", twoSources},
         1,
         "zts info: cannot open \"" + twoSources +
             "\": is a style document with 2 \"raster-dem\" sources, \"dem\" and \"hills\"; "
             "choose one with the key \"source\", e.g. \"source\": \"dem\"\n",
         ""},
        {"the key \"source\" chooses",
         {"info", chosen},
         0,
         "",
         "style source: the \"raster-dem\" source \"hills\" of the style document"},
        {"and names them when it names none of them",
         {"info", unknownSource},
         1,
         "zts info: cannot open \"" + unknownSource +
             "\": key \"source\": \"terrain\" is not a \"raster-dem\" source of the style "
             "document; use \"dem\" or \"hills\"\n",
         ""},
        {"a large archive given in place of a descriptor",
         {"info", archive},
         1,
         "zts info: cannot open \"" + archive +
             "\": is an SQLite file (an MBTiles archive?), not a descriptor; describe it in a "
             "\".zts\" file beside it: {\"tiles\": [\"dem.mbtiles\"], \"encoding\": "
             "\"terrarium\"} (or the archive's encoding)\n",
         ""},
        {"bounds with the latitude first",
         {"info", latitudeFirst},
         1,
         "zts info: cannot open \"" + latitudeFirst +
             "\": key \"bounds\": [-33.9,151.1,-33.7,151.3] lies outside the world as [west, "
             "south, east, north]; was it written [south, west, north, east]? Then write "
             "[151.1,-33.9,151.3,-33.7]\n",
         ""},
    };
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        // The pointers lead into m.args, which outlives the run, so nothing is copied.
        std::vector<const char*> args;
        for (const std::string& a : m.args) args.push_back(a.c_str());
        const CliRun run = RunZts(args);
        EXPECT_EQ(run.status, m.status) << run.err;
        EXPECT_EQ(run.err, m.err);
        // Entries that expect an error leave outLine empty, and their output is not looked at.
        if (!m.outLine.empty()) {
            EXPECT_TRUE(HasRow(run.out, m.outLine)) << run.out;
        }
    }
    // Bears out the "is not written" of the two messages: not even an empty file may be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(picture));
    EXPECT_FALSE(std::filesystem::exists(raster));

    // With its encoding, the regional tree answers, and its heights pass.
    const CliRun run = RunZts({"check", terrarium.c_str()});
    // The counterpart to the first entry: the same tiles with the right encoding pass the check
    // that refused them there.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(terrarium + ": the service answers", 0), 0u) << run.out;
}

}  // namespace
