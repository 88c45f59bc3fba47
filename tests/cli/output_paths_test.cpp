// zts export and zts preview write files whose folder and name are not ASCII (UTF-8 on the
// command line, which Windows' narrow file functions would read in the ANSI code page): the
// file lands under its name, replaces an older one only when told, and nothing else is left.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <tiffio.h>

#include "cli_run.h"
#include "cogwriter.h"
#include "scratch_dir.h"
#include "utf8path.h"

namespace {

const std::string kExample = std::string(ZTS_EXAMPLES_DIR) + "/world.zts";

using zts_cli::Utf8Of;
using zts_cli::Utf8Path;
using zts_test::CliRun;
using zts_test::RunZts;

/// The names (UTF-8) of the files in a folder.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Utf8Path(folder))) {
        names.insert(Utf8Of(entry.path().filename()));
    }
    return names;
}

TIFF* OpenTiff(const std::string& path) {
#ifdef _WIN32
    return TIFFOpenW(zts_cli::WideOf(path).c_str(), "r");
#else
    return TIFFOpen(path.c_str(), "r");
#endif
}

/// The first bytes of a file.
std::string Head(const std::string& path, size_t n) {
    std::FILE* file = zts_cli::OpenUtf8(path, "rb");
    if (file == nullptr) return "";
    std::string bytes(n, '\0');
    bytes.resize(std::fread(&bytes[0], 1, n, file));
    std::fclose(file);
    return bytes;
}

TEST(CliOutputPaths, ExportAndPreviewWriteUnderNamesThatAreNotAscii) {
    zts_test::ScratchDir scratch;
    const std::string folder = Utf8Of(scratch.Path() / Utf8Path(u8"Zürich-東京"));
    std::filesystem::create_directories(Utf8Path(folder));
    const std::string out = Utf8Of(Utf8Path(folder) / Utf8Path(u8"Höhe.tif"));

    CliRun run = RunZts({"export", "--quiet", "--threads", "2", kExample.c_str(), out.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Names(folder), std::set<std::string>{u8"Höhe.tif"})
        << "the temporary file and the mask tiles' spill file are gone";
    TIFF* tif = OpenTiff(out);
    ASSERT_NE(tif, nullptr);
    uint32_t width = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 2048u);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 8u) << "four levels, each with its mask";
    uint16_t count = 0;
    const uint16_t* keys = nullptr;
    ASSERT_EQ(TIFFGetField(tif, 34735, &count, &keys), 1) << "no GeoKey directory";
    const std::vector<uint16_t> directory(keys, keys + count);
    EXPECT_EQ(std::vector<uint16_t>(directory.end() - 4, directory.end()),
              (std::vector<uint16_t>{3072, 0, 1, 3857}));
    TIFFClose(tif);

    // An existing file is kept unless --overwrite, which replaces it.
    run = RunZts({"export", "--quiet", "--level", "3", kExample.c_str(), out.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\"" + out + "\" exists"), std::string::npos) << run.err;
    run =
        RunZts({"export", "--quiet", "--level", "3", "--overwrite", kExample.c_str(), out.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    tif = OpenTiff(out);
    ASSERT_NE(tif, nullptr);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 256u) << "the file of --level 3 replaced the first";
    TIFFClose(tif);

    const std::string picture = Utf8Of(Utf8Path(folder) / Utf8Path(u8"Relief-ö.png"));
    run = RunZts({"preview", "--size", "64", kExample.c_str(), picture.c_str()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Head(picture, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(Names(folder), (std::set<std::string>{u8"Höhe.tif", u8"Relief-ö.png"}));
}

/// Runs each "zts COMMAND DESCRIPTOR OUT --overwrite" and expects the message of a refusal.
void ExpectRefusals(const std::vector<std::pair<std::vector<std::string>, std::string>>& cases) {
    for (const auto& c : cases) {
        std::vector<const char*> words;
        for (const std::string& arg : c.first) words.push_back(arg.c_str());
        words.push_back("--overwrite");
        SCOPED_TRACE(c.first.back());
        const CliRun run = RunZts(words);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.second);
    }
}

const std::string kNever = "; the service's own files are never written\n";

// The files a service reads are never an output, --overwrite or not: its descriptor (under
// any name of the same file) and anything in its tile folder; each stays as it was.
TEST(CliOutputPaths, TheServicesOwnFilesAreRefused) {
    zts_test::ScratchDir dir;
    const std::string folder = dir.Str();
    const std::string descriptor =
        dir.Write("s.zts", R"({"tilejson": "3.0.0", "tiles": ["t/{z}/{x}/{y}.png"],)"
                           R"( "maxzoom": 0, "tileSize": 256, "encoding": "terrarium"})");
    const std::string tile = Utf8Of(dir.Path() / "t" / "0" / "0" / "0.png");
    std::filesystem::create_directories(dir.Path() / "t" / "0" / "0");
    std::filesystem::copy_file(std::string(ZTS_EXAMPLES_DIR) + "/world/0/0/0.png", tile);
    const std::string tileBytes = Head(tile, 1 << 20);
    std::filesystem::create_hard_link(descriptor, folder + "/link.zts");
    const std::string tiles = Utf8Of(std::filesystem::weakly_canonical(dir.Path() / "t"));
    ExpectRefusals({
        {{"export", descriptor, descriptor},
         "zts export: \"" + descriptor + "\" is the service's descriptor" + kNever},
        {{"preview", descriptor, folder + "/link.zts"},
         "zts preview: \"" + folder + "/link.zts\" is the service's descriptor" + kNever},
        {{"export", descriptor, folder + "/t/../t/0/new.tif"},
         "zts export: \"" + folder + "/t/../t/0/new.tif\" lies in the service's tile folder \"" +
             tiles + "\"" + kNever},
        {{"preview", descriptor, tile},
         "zts preview: \"" + tile + "\" lies in the service's tile folder \"" + tiles + "\"" +
             kNever},
    });
    EXPECT_EQ(Head(tile, 1 << 20), tileBytes);
    EXPECT_EQ(Names(folder), (std::set<std::string>{"s.zts", "t", "link.zts"}));
}

TEST(CliOutputPaths, AMissingFolderIsNamedAsGiven) {
    zts_test::ScratchDir scratch;
    const std::string folder = Utf8Of(scratch.Path() / Utf8Path(u8"Nirgendwo-ö"));
    const std::string out = Utf8Of(Utf8Path(folder) / Utf8Path("x.tif"));
    const CliRun run = RunZts({"export", "--quiet", kExample.c_str(), out.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the folder \"" + folder + "\" does not exist"), std::string::npos)
        << run.err;
}

}  // namespace

#ifndef _WIN32
#include "small_tiles.h"
#include "tile_writers.h"

// An MBTiles archive the service reads is no output either.
TEST(CliOutputPaths, TheServicesArchiveIsRefused) {
    zts_test::ScratchDir dir;
    const std::string archive = (dir.Path() / "a.mbtiles").string();
    zts_test::WriteMbtiles(archive, {{0, 0, 0, zts_test::TerrariumTile(100)}},
                           {{"format", "png"}, {"minzoom", "0"}, {"maxzoom", "0"}});
    const std::string descriptor =
        dir.Write("a.zts", R"({"tilejson": "3.0.0", "tiles": ["a.mbtiles"],)"
                           R"( "tileSize": 2, "encoding": "terrarium"})");
    const std::string bytes = Head(archive, 1 << 20);
    ExpectRefusals({{{"export", descriptor, archive},
                     "zts export: \"" + archive + "\" is the archive the service reads" + kNever}});
    EXPECT_EQ(Head(archive, 1 << 20), bytes);
}
#endif

#ifdef __linux__
#include <fcntl.h>

// A writer that fails after it was given its file (here the spill file could not be made)
// holds nothing open: no descriptor, no libtiff handle (the leak checker sees that one).
TEST(OutputPaths, WriterThatFailsAfterCreatingItsFileClosesIt) {
    zts_test::ScratchDir dir;
    const std::string out = (dir.Path() / "out.tif").string();
    const std::string spill = (dir.Path() / "missing" / "out.mask").string();
    zts_cli::CogLayout layout;
    layout.compression = zts_cli::Compression::kNone;
    layout.levels = {{512, 512}, {256, 256}};
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = openFiles();
    try {
        const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        zts_cli::CogWriter writer(out, fd, std::fopen(spill.c_str(), "w+b"), spill, layout);
        FAIL() << "the writer made a spill file in a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("out.mask"), std::string::npos) << e.what();
    }
    EXPECT_EQ(openFiles(), before);
}
#endif
