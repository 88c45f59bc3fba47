// The help and the complaints of every subcommand, as one table: what zts prints and the exit
// status for help, the version, mistakes of the command line and files that do not open.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.h"
#include "scratch_dir.h"
#include "webserviceslib.h"

namespace {

using zts_test::CliRun;
using zts_test::RunZts;

// The refusals below quote this file's shape, levels 0 to 3 and 8 by 8 blocks at full resolution,
// so an example of another shape needs other texts in the table.
const std::string kExample = std::string(ZTS_EXAMPLES_DIR) + "/world.zts";

// One command line and what it must answer. The status also fixes how many lines a complaint has,
// 2 for status 2 and 1 otherwise, so a new row with a text in err has to fit that count as well.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  ///< a text the standard output holds ("" for none at all)
    std::string err;  ///< a text standard error holds ("" for none at all)
};

// The pointers borrow the strings of args, which the caller keeps alive until the run is over. An
// empty args gives an empty list, the bare "zts" of the table.
CliRun RunWords(const std::vector<std::string>& args) {
    std::vector<const char*> words;
    for (const std::string& arg : args) words.push_back(arg.c_str());
    return RunZts(words);
}

// All rows share one scratch folder and run in table order, so a row that wrote out or png would
// change what later rows meet there: an export to a file left behind is refused because it exists.
TEST(CliUsage, HelpVersionMistakesAndFilesThatDoNotOpen) {
    const zts_test::ScratchDir dir;
    // Never written, so that opening it has to fail.
    const std::string missing = dir.Str() + "/missing.zts";
    const std::string out = dir.Str() + "/out.tif";
    const std::string png = dir.Str() + "/out.png";
    const std::string existing = dir.Write("existing.tif", "not written by zts");
    // The name ends in .png so that preview has no complaint about the name and answers about the
    // existing file.
    dir.Write("existing.tif.png", "not drawn by zts");
    // A bad value can fail at two stages. For read, COL "x" is no number and ends with 2, while
    // column 8 is a number and ends with 1, since only the opened example tells that its columns
    // stop at 7; --level x and --level 4 differ in the same way. A malformed --bbox ends with 1,
    // not 2.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: zts <command> [arguments]", ""},
        {{"-h"}, 0, "  export ", ""},
        {{"help"}, 0, "  info ", ""},
        {{"help", "export"}, 0, "usage: zts export [options] FILE OUT", ""},
        {{"--version"}, 0, "zts ", ""},
        {{"formats", "--help"}, 0, "usage: zts formats\n", ""},
        {{"info", "--help"}, 0, "usage: zts info [options] FILE", ""},
        {{"export", "--help"}, 0, "--compress", ""},
        {{"check", "--help"}, 0, "usage: zts check FILE\n", ""},
        {{"preview", "--help"}, 0, "usage: zts preview [options] FILE OUT\n", ""},
        {{"read", "--help"}, 0, "usage: zts read FILE [LAYER] COL ROW\n", ""},
        {{"read", "--help"}, 0, "\n  [LAYER] COL ROW   ", ""},
        {{}, 0, "\ncommands:\n  formats ", ""},
        {{"describe"}, 2, "", "usage: zts <command> [arguments]"},
        {{"formats", "extra"},
         2,
         "",
         "zts formats: The following argument was not expected: extra\nusage: zts formats\n"},
        {{"info"}, 2, "", "zts info: FILE is required\nusage: zts info [options] FILE\n"},
        {{"info", "a.zts", "b.zts"}, 2, "", "usage: zts info"},
        {{"info", "--depth", "a.zts"}, 2, "", "--depth"},
        {{"export", kExample}, 2, "", "zts export: OUT is required\n"},
        {{"export", "--compress", "jpeg", kExample, out}, 2, "", "--compress"},
        {{"export", "--compress", "deflate:13", kExample, out}, 2, "", "--compress"},
        {{"export", "--compress", "zstd:0", kExample, out}, 2, "", "--compress"},
        {{"export", "--compress", "lzw:3", kExample, out}, 2, "", "--compress"},
        {{"export", "--compress", "deflate:", kExample, out}, 2, "", "--compress"},
        {{"export", "--threads", "0", kExample, out}, 2, "", "--threads"},
        {{"export", "--level", "x", kExample, out}, 2, "", "--level"},
        {{"check"}, 2, "", "usage: zts check FILE\n"},
        {{"preview", kExample}, 2, "", "usage: zts preview [options] FILE OUT\n"},
        {{"preview", "--size", "5", kExample, png}, 2, "", "--size"},
        {{"read", kExample, "1"}, 2, "", "usage: zts read FILE [LAYER] COL ROW\n"},
        {{"read", kExample, "x", "1"}, 2, "", "zts read: COL \"x\" is not a block number\n"},
        {{"read", kExample, "0", "-1"}, 2, "", "zts read: ROW \"-1\" is not a block number\n"},
        {{"info", missing}, 1, "", "zts info: cannot open \"" + missing + "\": "},
        {{"check", missing}, 1, "", "zts check: cannot open \"" + missing + "\": "},
        {{"preview", missing, png}, 1, "", "zts preview: cannot open \"" + missing + "\": "},
        {{"read", missing, "0", "0"}, 1, "", "zts read: cannot open \"" + missing + "\": "},
        {{"read", kExample, "8", "0"},
         1,
         "",
         "zts read: layer \"Elevation\" has blocks 0 to 7 across and 0 to 7 down, not column 8, "
         "row 0\n"},
        {{"read", kExample, "Elevation:_ss_16_", "0", "0"},
         1,
         "",
         "zts read: \"" + kExample +
             "\" has no layer \"Elevation:_ss_16_\"; its layers are Elevation, Elevation:_ss_2_, "
             "Elevation:_ss_4_, Elevation:_ss_8_, each with \":Mask\" for its mask (\"Mask\" "
             "alone: Elevation's)\n"},
        {{"read", kExample, "Mask", "0", "0"}, 0, "\nlayer:        Elevation:Mask\n", ""},
        {{"read", kExample, "_ss_8_:Mask", "0", "0"},
         0,
         "\nlayer:        Elevation:_ss_8_:Mask\n",
         ""},
        {{"preview", "--level", "4", kExample, png},
         1,
         "",
         "zts preview: --level 4: \"" + kExample + "\" has levels 0 to 3\n"},
        {{"export", missing, out}, 1, "", "zts export: cannot open \"" + missing + "\": "},
        {{"export", kExample, existing},
         1,
         "",
         "zts export: \"" + existing + "\" exists; --overwrite replaces it\n"},
        {{"export", "--level", "4", kExample, out},
         1,
         "",
         "zts export: --level 4: \"" + kExample + "\" has levels 0 to 3\n"},
        {{"export", "--bbox", "1,2,3", kExample, out},
         1,
         "",
         "zts export: --bbox \"1,2,3\" is not WEST,SOUTH,EAST,NORTH in degrees\n"},
        {{"export", "--bbox", "5,6,10,5", kExample, out}, 1, "", "is no box of degrees"},
        {{"export", kExample, png},
         1,
         "",
         "zts export: \"" + png +
             "\" is named as a PNG picture (.png), but a GeoTIFF is written: name it .tif\n"},
        {{"preview", kExample, dir.Str() + "/p.JPG"},
         1,
         "",
         "zts preview: \"" + dir.Str() +
             "/p.JPG\" is named as a JPEG picture (.jpg), but a PNG picture is written: name it "
             ".png\n"},
        {{"preview", kExample, existing + ".png"},
         1,
         "",
         "zts preview: \"" + existing + ".png\" exists; --overwrite replaces it\n"},
        {{"export", "--bbox", "0,0,1,1", "--bbox-crs", "EPSG:1", kExample, out},
         1,
         "",
         "zts export: --bbox-crs \"EPSG:1\" is no CRS that PROJ knows (EPSG:3857, ...)\n"},
        {{"export", "--bbox", "3e7,0,3.1e7,1", "--bbox-crs", "EPSG:3857", kExample, out},
         1,
         "",
         "zts export: --bbox: the box covers no pixel of the file\n"},
        {{"export", "--nodata", "1e40", kExample, out},
         1,
         "",
         "zts export: --nodata 1e+40 is no value of the file's pixel type\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        // Puts the whole command into the message of a failing check, since the same few checks
        // serve every row.
        SCOPED_TRACE("zts" + line);
        const CliRun run = RunWords(c.args);
        EXPECT_EQ(run.status, c.status);
        // Silence is checked exactly: a complaint that also reached standard output fails its row.
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            // A search anywhere in the text, so a row can pin one option such as --compress
            // without repeating the whole help.
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        // A run that succeeds has to leave standard error empty too, so a stray warning fails even
        // the help rows.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
            // A failure to open or to run is one line; a mistake of the command line adds the
            // usage line.
            const size_t lines =
                static_cast<size_t>(std::count(run.err.begin(), run.err.end(), '\n'));
            // Line ends are counted, so the last line needs its own: the complaint about a missing
            // FILE and the usage line after it, both ended, make 2.
            EXPECT_EQ(lines, c.status == 2 ? 2u : 1u) << run.err;
        }
    }
    // Every row that names out or png has to fail, and this shows that none left a file behind,
    // not even one that is refused for the levels of the example, such as --level 4.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(png));
}

// Takes the coarsest tile through three answers: read, absent and unreadable. The last two runs
// use one descriptor, with a tile file put beneath it in between.
TEST(CliCheck, SaysTheServiceAnswersOrWhatIsWrong) {
    const CliRun good = RunZts({"check", kExample.c_str()});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    // rfind from position 0 matches at the start only, which makes it a test for a prefix. The
    // text stops before the time the read took, which differs from run to run.
    EXPECT_EQ(good.out.rfind(kExample + ": the service answers: the tile of level 3 (the "
                                        "coarsest), column 0, row 0, read in ",
                             0),
              0u)
        << good.out;
    // 65536 is 256 * 256, the count a tile of that size has when no pixel is invalid.
    EXPECT_NE(good.out.find("(65536 valid pixels; opened in "), std::string::npos) << good.out;

    // A folder without tiles, and a coarsest tile that is not a PNG.
    const zts_test::ScratchDir dir;
    // Zooms 0 and 1 make two levels, counted from the finest: level 0 is zoom 1 and level 1 is
    // zoom 0. The check of level 1, column 0, row 0 therefore asks for t/0/0/0.png, a path
    // relative to the descriptor's folder.
    const std::string descriptor =
        R"({"tilejson": "3.0.0", "tiles": ["t/{z}/{x}/{y}.png"], "minzoom": 0, "maxzoom": 1,)"
        R"( "tileSize": 256, "encoding": "terrarium"})";
    const std::string empty = dir.Write("empty.zts", descriptor);
    // Makes the folder t exist, so the run meets an absent tile and not an absent folder.
    dir.Write("t/.keep", "");
    CliRun run = RunZts({"check", empty.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // An absent tile is no read error here: the complaint is about a block without valid pixels.
    // The text is compared whole, because nothing in it varies.
    EXPECT_EQ(run.err, "zts check: \"" + empty +
                           "\": the tile of level 1 (the coarsest), column 0, row 0 has no valid "
                           "pixel: the service has no tiles there or the descriptor points "
                           "elsewhere\n");
    // The eight bytes of the PNG signature with no chunk after them, so the file starts as a PNG
    // does and fails in decoding.
    dir.Write("t/0/0/0.png", "\x89PNG\r\n\x1a\nbroken");
    kaldo::webserviceslib::ClearTileCache();  // the missing tile is remembered in-process
    run = RunZts({"check", empty.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("zts check: \"" + empty +
                                "\": a tile does not read: block at "
                                "level 1, row 0, column 0 (values): ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("0.png"), std::string::npos) << run.err;
    // The reason passed on from the tile's reading must not bring line breaks of its own.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
