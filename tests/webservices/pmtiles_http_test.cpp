// PMTiles archives on the scripted server: ranges, the tiles of a level read ahead in fewer
// requests than tiles, an archive replaced between two reads, a server that ignores Range.
#include <gtest/gtest.h>

#include "descriptor.h"
#include "open_coverage.h"
#include "pmtiles_writer.h"
#include "scoped_environment.h"
#include "scratch_dir.h"
#include "scripted_server.h"
#include "small_tiles.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

using zts_test::FirstMask;
using zts_test::FirstValue;
using zts_test::Js;
using zts_test::PmtilesTile;
using zts_test::TerrariumTile;

class PmtilesHttp : public ::testing::Test {
  protected:
    void SetUp() override { ws::ClearTileCache(); }

    /// An archive of zoom 0 to maxzoom, every tile of `metres` plus its column, written as
    /// name.
    std::string Archive(const std::string& name, int metres, uint32_t maxzoom = 2) const {
        std::vector<PmtilesTile> tiles;
        for (uint32_t z = 0; z <= maxzoom; ++z) {
            for (uint32_t x = 0; x < (1u << z); ++x) {
                for (uint32_t y = 0; y < (1u << z); ++y) {
                    tiles.push_back({z, x, y, TerrariumTile(metres + static_cast<int>(x))});
                }
            }
        }
        zts_test::PmtilesLayout layout;
        layout.metadata = R"({"encoding": "terrarium"})";
        return dir_.Write(name, zts_test::BuildPmtiles(tiles, layout));
    }

    /// An exchange that answers ranges of the file with this ETag.
    static std::string Ranges(const std::string& file, const std::string& etag, int times,
                              const std::string& more = "",
                              const std::string& path = "/dem.pmtiles") {
        return R"({"path": )" + Js(path) + R"(, "ranges": true, "body_file": )" + Js(file) +
               R"(, "times": )" + std::to_string(times) + R"(, "headers": {"ETag": )" + Js(etag) +
               "}" + more + "}";
    }

    boost::shared_ptr<ws::ZTSCoverage> Open(const std::string& url, const std::string& extra = "") {
        const std::string path =
            dir_.Write("s.zts", R"({"tiles": [)" + Js(url + "/dem.pmtiles") + R"(],
                                 "tileSize": 2)" +
                                    extra + "}");
        return zts_test::OpenCoverage(path);
    }

    static std::string Failure(const boost::shared_ptr<ws::ZTSCoverage>& c, uint32_t i,
                               uint32_t j) {
        return zts_test::ReadFailure(c, 0, i, j);
    }

    zts_test::ScopedEnvironment noProxy_{"no_proxy", "127.0.0.1,localhost"};
    zts_test::ScratchDir dir_;
};

TEST_F(PmtilesHttp, ALevelReadAlongItsRowsTakesFewerRequestsThanTiles) {
    zts_test::ScriptedServer server("[" + Ranges(Archive("a.pmtiles", 100, 3), "\"a\"", 0) + "]");
    auto coverage = Open(server.Url());
    ASSERT_TRUE(coverage);
    ASSERT_EQ(coverage->GetNumLevels(), 4u);
    for (uint32_t j = 0; j < 8; ++j) {
        for (uint32_t i = 0; i < 8; ++i) {
            ASSERT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, i, j)), 100.0f + i);
        }
    }
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    // The archive's metadata and the source's header each took one read; then the tiles.
    ASSERT_GE(report.requests.size(), 3u);
    EXPECT_EQ(report.requests[0].Header("Range"), "bytes=0-16383");
    EXPECT_EQ(report.requests[0].Header("If-Match"), "");
    size_t tileRequests = 0;
    for (size_t k = 2; k < report.requests.size(); ++k) {
        EXPECT_EQ(report.requests[k].Header("If-Match"), "\"a\"");
        EXPECT_EQ(report.requests[k].status, 206);
        ++tileRequests;
    }
    // 64 tiles: the first read alone, then each block of 4 x 4 once, a few more when a block
    // is asked while a read of its tile alone is on its way.
    EXPECT_LE(tileRequests, 8u) << report.text;
}

TEST_F(PmtilesHttp, AnArchiveReplacedBetweenTwoReadsIsReadAnewOnceThenRefused) {
    const std::string a = Archive("a.pmtiles", 100), b = Archive("b.pmtiles", 500);
    const std::string c = Archive("c.pmtiles", 900);
    // Three requests of archive a (metadata, header, one tile), then b: a's ETag fails (412),
    // b's header and directories are read, and its tile. Then c: b's ETag fails, c is read
    // once, and c is replaced by b again before its tile comes.
    zts_test::ScriptedServer server("[" + Ranges(a, "\"a\"", 3) + ", " + Ranges(b, "\"b\"", 3) +
                                    ", " + Ranges(c, "\"c\"", 2) + ", " + Ranges(b, "\"b\"", 1) +
                                    "]");
    // Without the memory cache nothing is read ahead: the requests come in the order above.
    const size_t limit = ws::GetTileCacheLimit();
    ws::SetTileCacheLimit(0);
    auto coverage = Open(server.Url());
    ASSERT_TRUE(coverage);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 1)), 101.0f);
    // Of b alone, never a's directories over b's bytes.
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 3, 3)), 503.0f);
    const std::string message = Failure(coverage, 2, 3);
    EXPECT_NE(message.find("): the archive was replaced while it was read, and again "
                           "after its header and directories were read anew (its server no "
                           "longer has the ETag \"c\" (HTTP status 412))"),
              std::string::npos)
        << message;
    ws::SetTileCacheLimit(limit);
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
}

TEST_F(PmtilesHttp, AServerThatIgnoresRangeServesOnlyASmallArchive) {
    const std::string small = Archive("a.pmtiles", 100);
    zts_test::ScriptedServer smallServer(R"([{"path": "/dem.pmtiles", "body_file": )" + Js(small) +
                                         R"(, "times": 2}])");
    auto coverage = Open(smallServer.Url());
    ASSERT_TRUE(coverage);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 2, 1)), 102.0f);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 3, 1)), 103.0f);
    zts_test::ServerReport report = smallServer.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;  // kept whole: no request for the tiles

    std::vector<uint8_t> large = zts_test::BuildPmtiles(
        {{0, 0, 0, TerrariumTile(1)}, {1, 0, 0, std::vector<uint8_t>(3 << 20, 7)}}, {});
    const std::string big = dir_.Write("big.pmtiles", large);
    zts_test::ScriptedServer bigServer(R"([{"path": "/dem.pmtiles", "body_file": )" + Js(big) +
                                       R"(, "times": 0}])");
    const std::string path =
        dir_.Write("big.zts", R"({"tiles": [)" + Js(bigServer.Url() + "/dem.pmtiles") +
                                  R"(], "tileSize": 2, "encoding": "terrarium"})");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
    EXPECT_EQ(ws::Service::GetLastLoadError(),
              path + ": key \"tiles[0]\": the PMTiles archive " + bigServer.Url() +
                  "/dem.pmtiles: its server ignores Range requests: it answered HTTP status 200 "
                  "with the whole archive (more than 1048576 bytes); an archive larger than "
                  "1048576 bytes is read from a server that answers ranges (HTTP status 206)");
    bigServer.Finish();
}

TEST_F(PmtilesHttp, TheDiskCacheKeepsRangesUnderTheArchivesETag) {
    zts_test::ScriptedServer server("[" + Ranges(Archive("a.pmtiles", 100), "\"a\"", 0) + "]");
    const size_t limit = ws::GetTileCacheLimit();
    ws::SetTileCacheLimit(0);  // every read goes to the source
    const std::string extra = R"(, "diskCache": )" + Js(dir_.PathOf("cache"));
    for (int pass = 0; pass < 2; ++pass) {
        auto coverage = Open(server.Url(), extra);
        ASSERT_TRUE(coverage);
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 1)), 101.0f);
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 2, 3)), 102.0f);
    }
    ws::SetTileCacheLimit(limit);
    // Offline, the archive's ETag cannot be learnt: refused, not read from other ranges.
    const std::string offline = dir_.Write(
        "o.zts", R"({"tiles": [)" + Js(server.Url() + "/dem.pmtiles") +
                     R"(], "tileSize": 2, "encoding": "terrarium", "offline": true)" + extra + "}");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(offline)));
    EXPECT_NE(ws::Service::GetLastLoadError().find("\"offline\" does not read a PMTiles "
                                                   "archive over HTTP"),
              std::string::npos)
        << ws::Service::GetLastLoadError();
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    // The first pass: metadata, header, two tiles; the second asks the header again (its ETag
    // may have changed) and takes the tiles from the disk.
    EXPECT_EQ(report.requests.size(), 6u) << report.text;
}

TEST_F(PmtilesHttp, ThePmtilesKeyNamesAnArchiveWhateverItsAddress) {
    zts_test::ScriptedServer server(
        "[" + Ranges(Archive("a.pmtiles", 100), "\"a\"", 0, "", "/archive?signature=x1") + "]");
    const std::string path =
        dir_.Write("k.zts", R"({"tiles": [)" + Js(server.Url() + "/archive?signature=x1") +
                                R"(], "pmtiles": true, "tileSize": 2})");
    auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    EXPECT_EQ(service->GetDescriptor().encoding, ws::Encoding::Terrarium);  // its metadata's
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 3, 0)), 103.0f);
    EXPECT_TRUE(server.Finish().Complete());

    const std::string bad = dir_.Write("b.zts", R"({"tiles": ["x"], "pmtiles": "yes"})");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(bad)));
    EXPECT_EQ(ws::Service::GetLastLoadError(),
              bad + ": key \"pmtiles\": must be true or false, not \"yes\"");
}

}  // namespace
