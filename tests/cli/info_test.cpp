// zts info, run in-process on the shipped example and on descriptors that do not open; and the
// exit statuses of the program's usage.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "cli_run.h"
#include "commands.h"
#include "kmsc_heap.h"
#include "kprj.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "scratch_dir.h"
#include "webserviceslib.h"

namespace {

// Runs the info command through RunZts and checks its exit status, its error text and the
// description it prints, as text and as JSON. ParseRows cuts the text into rows of section, label
// and value, and Value looks them up, so a test can ask for one field whatever the order and
// spacing of the others. Expected values come from the descriptor itself, from the format module's
// functions, from the web-services library's last load error, or are written out. Descriptors that
// must fail are made in scratch folders; the shipped example, whose path is kept here, serves the
// checks of a full description.
const std::string kExample = std::string(ZTS_EXAMPLES_DIR) + "/world.zts";

using zts_test::CliRun;
using zts_test::RunZts;

/// One "label: value" row of the output, with the heading of its section ("" before the first)
/// and the column at which its value starts (0 for a row without value).
struct Row {
    std::string section;
    std::string label;
    std::string value;
    size_t column;
};

// Each line is split at its first colon, so a value may hold colons of its own, as "layer
// Elevation:Mask" does, but a label cannot. The line "  width:   2048" has its colon at position 7
// and gives the label "width", the value "2048" and the column 11. Text without rows gives an
// empty vector.
std::vector<Row> ParseRows(const std::string& text) {
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        // Blank lines are gone by now, so line[0] exists. The colon decides between the two kinds
        // of unindented line: without one it is a heading that holds until the next heading, with
        // one it is a row like "file: ...".
        if (line[0] != ' ' && colon == std::string::npos) {
            section = line;
            continue;
        }
        if (colon == std::string::npos) continue;  // a further line of a value of several lines
        const size_t labelStart = line.find_first_not_of(' ');
        // Skips the padding after the colon. When nothing but spaces follows, the search gives
        // npos, stored as column 0; no real value can stand there, since its colon comes before
        // it.
        const size_t valueStart = line.find_first_not_of(' ', colon + 1);
        rows.push_back({section, line.substr(labelStart, colon - labelStart),
                        valueStart == std::string::npos ? "" : line.substr(valueStart),
                        valueStart == std::string::npos ? 0 : valueStart});
    }
    return rows;
}

/// The value of the nth row with this label in the section; "(missing)" when there is none.
std::string Value(const std::vector<Row>& rows, const std::string& section,
                  const std::string& label, int nth = 0) {
    for (const Row& row : rows) {
        // The && stops at the first false test, so nth counts down on rows that match in both
        // section and label. With nth 1 the first match lowers it to 0 and the second is returned.
        if (row.section == section && row.label == label && nth-- == 0) return row.value;
    }
    // Differs from the "" of a row that is there without a value, so a test can expect a row to be
    // absent by comparing with this text.
    return "(missing)";
}

/// What the example descriptor promises: its tile size and zoom range.
struct Promise {
    uint32_t tileSize;
    uint32_t minZoom;
    uint32_t maxZoom;
};

// Both parse() and at() throw, on malformed text and on a missing key, so a damaged example fails
// the test instead of supplying zeros as expectations.
Promise ReadPromise() {
    std::ifstream file(kExample);
    const nlohmann::json descriptor = nlohmann::json::parse(file);
    return Promise{descriptor.at("tileSize").get<uint32_t>(),
                   descriptor.at("minzoom").get<uint32_t>(),
                   descriptor.at("maxzoom").get<uint32_t>()};
}

TEST(CliInfo, DescribesTheExampleAsItsDescriptorPromises) {
    const Promise promise = ReadPromise();
    // One tile at zoom 0 of the Web Mercator grid, doubled at every zoom.
    const uint32_t width = promise.tileSize << promise.maxZoom;
    // With a tile size of 256 and zooms 0 to 3, the full width is 256 << 3 = 2048. Each zoom below
    // the finest is one reduced level, here 3 - 0 = 3.
    const uint32_t reduced = promise.maxZoom - promise.minZoom;
    // Other tests here write such numbers out, for instance the four levels of the JSON, so a
    // changed example is reported at this point with its reason.
    ASSERT_EQ(reduced, 3u) << "the example is expected to have three reduced levels";

    const CliRun run = RunZts({"info", kExample.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<Row> rows = ParseRows(run.out);
    EXPECT_EQ(Value(rows, "", "file"), kExample);
    EXPECT_EQ(Value(rows, "", "layers"), "Elevation");
    EXPECT_EQ(Value(rows, "", "tile size"),
              std::to_string(promise.tileSize) + ", from the descriptor");
    EXPECT_EQ(Value(rows, "", "coarsest level"), "(missing)") << "the example has its tiles";

    const std::string layer = "layer Elevation";
    EXPECT_EQ(Value(rows, layer, "width"), std::to_string(width));
    EXPECT_EQ(Value(rows, layer, "height"), std::to_string(width));
    EXPECT_EQ(Value(rows, layer, "block width"), std::to_string(promise.tileSize));
    EXPECT_EQ(Value(rows, layer, "block height"), std::to_string(promise.tileSize));
    EXPECT_EQ(Value(rows, layer, "pixel type"), "Float32");
    EXPECT_EQ(Value(rows, layer, "layer type"), "continuous");
    EXPECT_EQ(Value(rows, layer, "zoom"), std::to_string(promise.maxZoom));
    EXPECT_EQ(Value(rows, layer, "overviews"), std::to_string(reduced));
    // Level k lies k zooms lower and halves the size k times: k = 1 is zoom 2 with 2048 >> 1 =
    // 1024, and k = 3 is zoom 0 with 256, a single tile.
    for (uint32_t k = 1; k <= reduced; ++k) {
        const std::string size = std::to_string(width >> k);
        EXPECT_EQ(Value(rows, layer, "overview " + std::to_string(k)),
                  "zoom " + std::to_string(promise.maxZoom - k) + ", " + size + " x " + size);
    }
    // One past the last level, to show that the list ends at the descriptor's lowest zoom.
    EXPECT_EQ(Value(rows, layer, "overview " + std::to_string(reduced + 1)), "(missing)");
    EXPECT_EQ(Value(rows, layer, "mask"), std::to_string(width) + " x " + std::to_string(width) +
                                              ", layer Elevation:Mask (1 valid, 0 no data)");

    // The map information and the projection are those of the Web Mercator grid; the same
    // label under both parts.
    EXPECT_EQ(Value(rows, layer, "projection", 0), "WGS 84 / Pseudo-Mercator");
    EXPECT_EQ(Value(rows, layer, "units"), "meters");
    EXPECT_EQ(Value(rows, layer, "projection", 1), "WGS 84 / Pseudo-Mercator");
    EXPECT_EQ(Value(rows, layer, "spheroid"), "WGS 84");
    EXPECT_EQ(Value(rows, layer, "datum"), "World Geodetic System 1984");
    EXPECT_EQ(Value(rows, layer, "EPSG code"), "3857");
    EXPECT_EQ(Value(rows, layer, "crs wkt"), "(missing)");  // only on request

    const std::string elevation = "elevation information";
    EXPECT_EQ(Value(rows, elevation, "spheroid"), "WGS 84");
    EXPECT_EQ(Value(rows, elevation, "units"), "meters");
    EXPECT_EQ(Value(rows, elevation, "elevation type"), "height");
    // The module's own record names, codes and flags are not the user's words.
    for (const char* internal : {"Kprj_", "mif size", "Elevation_Info", "athematic", "f32", "_ss_",
                                 "ZTS Tile System", "status"}) {
        // Searches the whole output, headings included, since such a word would be wrong under any
        // label. "athematic" goes without its first letter so that it is found with a capital or a
        // small one.
        EXPECT_EQ(run.out.find(internal), std::string::npos) << internal;
    }

    // Every value stands in one column.
    size_t column = 0;
    for (const Row& row : rows) {
        if (row.column == 0) continue;
        // The first row with a value sets the column and the later ones are held to it; rows
        // without a value carry 0 and are passed over.
        if (column == 0) column = row.column;
        EXPECT_EQ(row.column, column) << row.label;
    }
}

// Asks the format module directly for its numbers, then reads the printed ones back. The
// comparison is exact, so the text has to carry enough digits to restore each double.
TEST(CliInfo, CoordinatesReadBackToTheModulesNumbers) {
    // The numbers as the module gives them to the host.
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    const krf::FormatFunctions& fn = module->Fn();
    const std::u16string path = ktxt::twiden(kExample);
    KrfFileHandle file = fn.FileOpen(path.c_str(), u"r");
    ASSERT_NE(file, nullptr);
    int32_t pixelType = 0;
    uint32_t width = 0, height = 0, reserved = 0, blockWidth = 0, blockHeight = 0;
    KrfLayerHandle layer = nullptr;
    ASSERT_EQ(fn.LayerOpen(file, u"Elevation", &pixelType, &width, &height, &reserved, &blockWidth,
                           &blockHeight, &layer),
              0);
    ASSERT_NE(layer, nullptr);
    kchar* projection = nullptr;
    kchar* units = nullptr;
    // Filled in the order of the labels further down: centre x, centre y, pixel width, pixel
    // height. The index ties the two lists together, so they must change together.
    double numbers[4] = {0, 0, 0, 0};
    const int32_t status = fn.LayerMapInfoRead(layer, &projection, &numbers[0], &numbers[1],
                                               &numbers[2], &numbers[3], &units);
    // The status is checked only after the strings are freed and the layer and then its file are
    // closed, because a failing ASSERT_EQ leaves the function at once and would skip this cleanup.
    kmsc_HeapFree(projection);
    kmsc_HeapFree(units);
    fn.LayerClose(layer);
    fn.FileClose(file);
    ASSERT_EQ(status, 0);

    const CliRun run = RunZts({"info", kExample.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Row> rows = ParseRows(run.out);
    // The module gives the centre of the upper-left pixel; the origin is that pixel's outer
    // corner, as GDAL gives it.
    const char* labels[4] = {"upper-left pixel centre x", "upper-left pixel centre y",
                             "pixel width", "pixel height"};
    for (int i = 0; i < 4; ++i) {
        // strtod gives 0 for "(missing)" where stod would throw, so an absent row shows as a
        // mismatch with its text and the loop goes on to the other labels.
        const std::string text = Value(rows, "layer Elevation", labels[i]);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), numbers[i]) << labels[i] << ": " << text;
    }
    // The corner lies half a pixel to the left of the centre and half a pixel above it; y grows
    // northwards, hence the plus for y. A centre at (0.5, -0.5) with pixels of size 1 would give
    // the origin (0, 0).
    EXPECT_EQ(std::stod(Value(rows, "layer Elevation", "origin x")), numbers[0] - numbers[2] / 2);
    EXPECT_EQ(std::stod(Value(rows, "layer Elevation", "origin y")), numbers[1] + numbers[3] / 2);
}

// Works on the raw text instead of ParseRows, which drops indented lines without a colon and so
// would lose the further lines of the WKT.
TEST(CliInfo, WktOnRequestUnderTheValueColumn) {
    const CliRun run = RunZts({"info", "--wkt", kExample.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t row = run.out.find("crs wkt:");
    ASSERT_NE(row, std::string::npos) << run.out;
    // If the row stood on the very first line, rfind would give npos, and npos + 1 wraps to 0,
    // which is still the start of that line.
    const size_t lineStart = run.out.rfind('\n', row) + 1;
    const size_t wkt = run.out.find("PROJCRS[\"WGS 84 / Pseudo-Mercator\"", row);
    ASSERT_NE(wkt, std::string::npos) << run.out;
    const size_t column = wkt - lineStart;
    // The text's further lines start no further left than its first.
    const size_t next = run.out.find('\n', wkt) + 1;
    // The difference is the indentation of the line right below the first. It may be larger than
    // the column, as WKT usually sets nested parts further in, but not smaller.
    EXPECT_GE(run.out.find_first_not_of(' ', next) - next, column)
        << run.out.substr(lineStart, 300);
    // The identifier with its two closing brackets shows that the text goes on to the end of the
    // definition and is not cut after its first line.
    EXPECT_NE(run.out.find("ID[\"EPSG\",3857]]"), std::string::npos);
}

// Each case lets one host function report a failure and expects a single "not available" row in
// place of the part that needs it, while the exit status stays 0 and the mask is still described.
TEST(CliInfo, AFailingPartIsNotAvailableAndTheRestGoesOn) {
    struct Case {
        const char* injected;  // the host function that records a failure, after its work
        const char* section;
        const char* label;
    };
    const Case cases[] = {
        {"kprj_MapInfoCreate", "layer Elevation", "map information"},
        {"kprj_ProjectionConvertToMIF", "layer Elevation", "map projection"},
        {"kmif_MIFableObjectConvertToMIF", "elevation information", "fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.injected);
        // The setting lives in the process that the run shares, so it is cleared right after the
        // run and before the checks; left in place it could reach later runs.
        kprj_TestInjectFailure(c.injected, 1);
        const CliRun run = RunZts({"info", kExample.c_str()});
        kprj_TestInjectFailure(nullptr, 0);
        EXPECT_EQ(run.status, 0) << run.err;
        // The module's report is the reason, not a line of its own before the description.
        EXPECT_EQ(run.err, "");
        const std::vector<Row> rows = ParseRows(run.out);
        EXPECT_EQ(Value(rows, c.section, c.label),
                  std::string("not available: ") + c.injected + ": injected failure");
        // The parts around it are still there.
        EXPECT_EQ(Value(rows, "layer Elevation", "mask").rfind("2048 x 2048", 0), 0u);
        // The third case takes away the elevation fields themselves, so "units" is expected to be
        // absent there and "meters" in the other two. The std::string on the right makes this a
        // comparison of text, not of pointers.
        EXPECT_EQ(Value(rows, "elevation information", "units"),
                  c.label == std::string("fields") ? "(missing)" : "meters");
    }
}

// The first descriptor leaves out the tile size, which then has to be read from a tile. The second
// gives the size but has a single tile, at its finest zoom, so the coarsest level is empty.
TEST(CliInfo, SaysWhereTheTileSizeCameFromAndWhenTheCoarsestLevelHasNoTile) {
    zts_test::ScratchDir folder;
    const std::string world = zts_test::AbsoluteForDescriptor(ZTS_EXAMPLES_DIR "/world");
    // Two raw strings with the absolute folder between them: the descriptor lies in the scratch
    // folder, but its tiles are those of the example.
    const std::string sized =
        folder.Write("sized.zts", R"({"tiles": [")" + world + R"(/{z}/{x}/{y}.png"], "maxzoom": 3,
                         "encoding": "terrarium"})");
    CliRun run = RunZts({"info", sized.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<Row> rows = ParseRows(run.out);
    EXPECT_EQ(Value(rows, "", "tile size"),
              "256, taken from the tile at zoom 0, x 0, y 0 from file " +
                  zts_test::Native(world + "/0/0/0.png"));
    EXPECT_EQ(Value(rows, "layer Elevation", "block width"), "256");
    // The JSON splits the one text row into a number and a source word, "tile" here and
    // "descriptor" when the key is given.
    const nlohmann::json json =
        nlohmann::json::parse(RunZts({"info", "--json", sized.c_str()}).out);
    EXPECT_EQ(json.at("tileSize"), 256);
    EXPECT_EQ(json.at("tileSizeSource"), "tile");

    // Only the finest level has a tile.
    std::ifstream tile(world + "/3/0/0.png", std::ios::binary);
    // Copies the tile byte for byte; the stream is opened as binary because text mode on Windows
    // would change line ends inside the picture. The empty braces make the iterator that marks the
    // end of the stream.
    folder.Write("empty/3/0/0.png", std::string(std::istreambuf_iterator<char>(tile), {}));
    // The template is relative and is resolved from the descriptor's own folder, as the path in
    // the message expected below shows.
    const std::string empty = folder.Write(
        "empty.zts", R"({"tiles": ["empty/{z}/{x}/{y}.png"], "minzoom": 1, "maxzoom": 3,
                         "tileSize": 256, "encoding": "terrarium"})");
    run = RunZts({"info", empty.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    rows = ParseRows(run.out);
    EXPECT_EQ(Value(rows, "", "coarsest level"),
              "zoom 1 has no tiles: those of the store begin at zoom 3, as the zoom folders in " +
                  folder.PathOf("empty") + " tell; the coarser levels have no data");
    // Overviews follow the zoom range and not the tiles that exist: 3 - 1 = 2, although neither
    // zoom 2 nor zoom 1 has a tile.
    EXPECT_EQ(Value(rows, "layer Elevation", "overviews"), "2");
}

// googletest builds a new fixture object for each TEST_F, so each test writes through a ScratchDir
// object of its own.
class CliInfoOpenFailure : public ::testing::Test {
  protected:
    zts_test::ScratchDir folder_;
};

// Covers a file that does not exist, JSON that breaks off, a template that leads to no tile and,
// outside Windows, a pipe. Each is first loaded through the library, to learn the reason the
// command should repeat.
TEST_F(CliInfoOpenFailure, ExitsWithOneNamingTheFileAndTheReason) {
    const std::string missing = (folder_.Path() / "missing.zts").string();
    const std::string broken =
        folder_.Write("broken.zts", "{\"tilejson\": \"3.0.0\", \"tiles\": [");
    const std::string nowhere = folder_.Write(
        "nowhere.zts", "{\"tilejson\": \"3.0.0\", \"tiles\": [\"none/{z}/{x}/{y}.png\"]}");
    std::vector<std::string> paths = {missing, broken, nowhere};
#if !defined(_WIN32)
    // A named pipe (POSIX's FIFO) is refused at once, not waited on for a writer.
    paths.push_back((folder_.Path() / "pipe.zts").string());
    // Must succeed for the case to mean anything: without the pipe the path would be one more
    // missing file, which fails to open as well.
    ASSERT_EQ(mkfifo(paths.back().c_str(), 0600), 0);
#endif
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // The reason as the web-services library gives it for the same file.
        EXPECT_FALSE(kaldo::webserviceslib::Service::LoadFromFile(ktxt::twiden(path)));
        // Read straight after the failed load and before the command runs, since it holds the last
        // error and the command loads in the same process.
        const std::string reason = kaldo::webserviceslib::Service::GetLastLoadError();
        ASSERT_FALSE(reason.empty());
        // Keeps what follows the last ": ", so "a: b: c" gives "c". The words before it may then
        // differ between the library and the command.
        const std::string detail = reason.substr(reason.rfind(": ") + 2);

        const CliRun run = RunZts({"info", path.c_str()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::string start = "zts info: cannot open \"" + path + "\": ";
        EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
        // The search begins behind the fixed opening, so words that happen to be in the path
        // cannot pass for the reason.
        EXPECT_NE(run.err.find(detail, start.size()), std::string::npos) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
    }
}

TEST_F(CliInfoOpenFailure, AnMbtilesArchiveGivenItselfSaysHowToDescribeIt) {
    // The length is given because the bytes include zeros: without it the string would end after
    // the 15 characters before the first one. 21 counts the 20 bytes written and the literal's
    // closing zero. So short a file has to be recognised by how it begins.
    const std::string archive =
        folder_.Write("dem.mbtiles", std::string("SQLite format 3\0\x10\0\x01\x01", 21));
    const CliRun run = RunZts({"info", archive.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zts info: cannot open \"" + archive +
                           "\": is an SQLite file (an MBTiles archive?), not a descriptor; "
                           "describe it in a \".zts\" file beside it: {\"tiles\": "
                           "[\"dem.mbtiles\"], \"encoding\": \"terrarium\"} (or the archive's "
                           "encoding)\n");
}

TEST_F(CliInfoOpenFailure, MessagesAreUtf8TextWhateverTheFile) {
    // Six bytes: the mark FF FE, then "{" and "}", each followed by a zero, which is "{}" in
    // little-endian UTF-16. The explicit length keeps the zeros.
    const std::string utf16 = folder_.Write("utf16.zts", std::string("\xFF\xFE{\0}\0", 6));
    CliRun run = RunZts({"info", utf16.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zts info: cannot open \"" + utf16 +
                           "\": is not UTF-8 text (UTF-16? it starts with the byte-order mark FF "
                           "FE); save it as UTF-8\n");
    // A file name that is not UTF-8 (Latin-1) and a template with a control character.
    const std::string latin = folder_.Write("Z\xFCrich.zts", "{}");
    // (Not "nul.zts": on Windows that names the null device in every folder.)
    const std::string control =
        folder_.Write("control.zts", R"({"tiles": ["t/{z}/{x}/{y}\u0000.png"]})");
    for (const std::string& path : {latin, control}) {
        run = RunZts({"info", path.c_str()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(ktxt::tinvalidutf8(run.err), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\0'), std::string::npos);
        // The first line break is also the last character, so neither the file name nor the
        // template breaks the message in two.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
    }
    EXPECT_NE(run.err.find("\\u0000.png\" has a control character"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// Describes the same file in both forms and holds the JSON against the rows of the text, so that
// the two cannot drift apart. Where they are shaped differently, as with "0 to 3" for two zoom
// numbers, the text is rebuilt from the JSON or read back into numbers.
TEST(CliInfo, JsonHoldsTheFieldsOfTheTextWithTheEpsgCodeAndTheDescriptorsTexts) {
    const CliRun text = RunZts({"info", "--wkt", kExample.c_str()});
    const CliRun run = RunZts({"info", "--json", kExample.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json info = nlohmann::json::parse(run.out);
    const std::vector<Row> rows = ParseRows(text.out);
    const std::string section = "layer Elevation";
    const nlohmann::json& layer = info.at("layers").at(0);
    EXPECT_EQ(info.at("file"), kExample);
    EXPECT_EQ(info.at("name"), Value(rows, "", "name"));
    EXPECT_EQ(info.at("name"), "ETOPO5 world relief");
    EXPECT_EQ(info.at("attribution"), Value(rows, "", "attribution"));
    EXPECT_EQ(info.at("tiles"), nlohmann::json::array({Value(rows, "", "tiles")}));
    EXPECT_EQ(info.at("encoding"), Value(rows, "", "encoding"));
    EXPECT_EQ(info.at("encoding"), "terrarium");
    EXPECT_EQ(std::to_string(info.at("minzoom").get<int>()) + " to " +
                  std::to_string(info.at("maxzoom").get<int>()),
              Value(rows, "", "zooms"));
    EXPECT_EQ(info.at("tileSize"), 256);
    EXPECT_EQ(info.at("tileSizeSource"), "descriptor");
    EXPECT_EQ(std::to_string(info.at("tileSize").get<int>()) + ", from the descriptor",
              Value(rows, "", "tile size"));
    const std::string bounds = Value(rows, "", "bounds");
    double west = 0, south = 0, east = 0, north = 0;
    // sscanf returns how many numbers it read; with fewer than four, some would keep their initial
    // 0 and the comparison below would mislead.
    ASSERT_EQ(std::sscanf(bounds.c_str(), "%lf, %lf, %lf, %lf", &west, &south, &east, &north), 4)
        << bounds;
    // nlohmann::json compares numbers by value, so a bound stored as a whole number still equals
    // the double read from the text.
    EXPECT_EQ(info.at("bounds"), nlohmann::json::array({west, south, east, north}));
    EXPECT_EQ(layer.at("name"), "Elevation");
    EXPECT_EQ(std::to_string(layer.at("width").get<uint32_t>()), Value(rows, section, "width"));
    EXPECT_EQ(std::to_string(layer.at("blockWidth").get<uint32_t>()),
              Value(rows, section, "block width"));
    EXPECT_EQ(layer.at("pixelType"), Value(rows, section, "pixel type"));
    EXPECT_EQ(layer.at("layerType"), Value(rows, section, "layer type"));
    // Index 0 is the full size at zoom 3, and 1 to 3 are the overviews. The loop starts at 1
    // because the text gives the finest zoom in a row of its own, checked just below.
    ASSERT_EQ(layer.at("levels").size(), 4u);
    EXPECT_EQ(std::to_string(layer.at("levels").at(0).at("zoom").get<int>()),
              Value(rows, section, "zoom"));
    for (uint32_t k = 1; k < 4; ++k) {
        const nlohmann::json& level = layer.at("levels").at(k);
        EXPECT_EQ(level.at("level"), k);
        EXPECT_EQ(level.at("zoom"), info.at("maxzoom").get<int>() - static_cast<int>(k));
        EXPECT_EQ("zoom " + std::to_string(level.at("zoom").get<int>()) + ", " +
                      std::to_string(level.at("width").get<uint32_t>()) + " x " +
                      std::to_string(level.at("height").get<uint32_t>()),
                  Value(rows, section, "overview " + std::to_string(k)));
        // The number in the name is the reduction 1 << k, so 2, 4 and 8 for levels 1, 2 and 3. The
        // JSON does give these names, while the text must not contain "_ss_".
        EXPECT_EQ(level.at("name"),
                  "<" + kExample + ">Elevation:_ss_" + std::to_string(1u << k) + "_");
    }
    EXPECT_EQ(layer.at("mask").at("name"), "Elevation:Mask");
    const nlohmann::json& map = layer.at("mapInformation");
    // Pairs each JSON key with the label of the same number in the text. The first pair spells out
    // its type so that the type of the list can be deduced; the others can then be plain braces.
    for (const auto& [key, label] : {std::pair<const char*, const char*>{"originX", "origin x"},
                                     {"originY", "origin y"},
                                     {"pixelWidth", "pixel width"},
                                     {"pixelHeight", "pixel height"},
                                     {"upperLeftPixelCentreX", "upper-left pixel centre x"},
                                     {"upperLeftPixelCentreY", "upper-left pixel centre y"}}) {
        // Compared exactly as doubles, so neither form may round a number more than the other.
        EXPECT_EQ(map.at(key).get<double>(), std::stod(Value(rows, section, label))) << key;
    }
    const nlohmann::json& projection = layer.at("mapProjection");
    EXPECT_EQ(projection.at("epsg"), 3857);
    EXPECT_EQ(std::to_string(projection.at("epsg").get<int>()), Value(rows, section, "EPSG code"));
    EXPECT_EQ(projection.at("datum"), Value(rows, section, "datum"));
    EXPECT_EQ(
        projection.at("wkt").get<std::string>().rfind("PROJCRS[\"WGS 84 / Pseudo-Mercator\"", 0),
        0u);
    EXPECT_EQ(info.at("elevationInformation").at("units"), "meters");
    // The module's record name stays out of the JSON as well, even though the names of the levels
    // are shown there.
    EXPECT_EQ(run.out.find("Elevation_Info"), std::string::npos);
}

}  // namespace
