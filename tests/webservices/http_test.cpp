// HTTP(S) services against the scripted tile server: the faults real services show and their
// outcomes, connection reuse, secrets, TLS, read-ahead, the TileJSON url and the disk cache.
#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "open_coverage.h"
#include "scoped_environment.h"
#include "scratch_dir.h"
#include "scripted_server.h"
#include "small_tiles.h"
#include "tile_writers.h"
#include "diskcache.h"
#include "httprequest.h"
#include "localfile.h"
#include "runtime.h"
#include "webserviceslib.h"
#include "windows_skips.h"

namespace ws = kaldo::webserviceslib;

namespace {

using zts_test::FirstMask;
using zts_test::FirstValue;
using zts_test::Js;
using zts_test::TerrariumTile;

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ws::ClearTileCache();
        tile_ = dir_.Write("tile.png", TerrariumTile(100));
    }

    /// An exchange that answers path with the tile of 100 m.
    std::string TileAt(const std::string& path, const std::string& more = "") const {
        return R"({"path": )" + Js(path) + R"(, "body_file": )" + Js(tile_) +
               R"(, "headers": {"Content-Type": "image/png"})" + more + "}";
    }

    /// A coverage of zooms 0 to 2 (level 0: a grid of 4 x 4 tiles of 2 x 2 pixels) at url.
    boost::shared_ptr<ws::ZTSCoverage> Open(const std::string& url, const std::string& extra = "",
                                            const std::string& name = "s.zts") {
        std::string path = dir_.Write(name, R"({"tiles": [)" + Js(url + "/{z}/{x}/{y}.png") +
                                                R"(], "minzoom": 0, "maxzoom": 2, "tileSize": 2,
                                 "encoding": "terrarium")" +
                                                extra + "}");
        return zts_test::OpenCoverage(path);
    }

    /// Eight handles of one service of zooms 0 to 4 at url (a grid of side x side tiles of 2 x 2
    /// pixels at level 0), each its own file, with these descriptor keys besides.
    std::vector<boost::shared_ptr<ws::ZTSCoverage>> EightHandles(const std::string& url,
                                                                 const std::string& keys) {
        std::vector<boost::shared_ptr<ws::ZTSCoverage>> handles;
        for (int k = 0; k < 8; ++k) {
            handles.push_back(zts_test::OpenCoverage(
                dir_.Write("h" + std::to_string(k) + ".zts",
                           R"({"tiles": [)" + Js(url + "/{z}/{x}/{y}.png") +
                               R"(], "minzoom": 0, "maxzoom": 4, "tileSize": 2,
                                  "encoding": "terrarium", )" +
                               keys + "}")));
        }
        return handles;
    }

    /// Eight threads, thread k on handles[k], reading the blocks of level 0 from number first on,
    /// each taking the next in turn: the count of blocks whose first value is not expected(i, j).
    static int ReadInTurn(const std::vector<boost::shared_ptr<ws::ZTSCoverage>>& handles,
                          uint32_t side, uint32_t first,
                          const std::function<float(uint32_t, uint32_t)>& expected) {
        std::atomic<uint32_t> next{first};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (size_t k = 0; k < handles.size(); ++k) {
            threads.emplace_back([&, k] {
                for (uint32_t n; (n = next++) < side * side;) {
                    const uint32_t i = n % side, j = n / side;
                    if (FirstValue(handles[k]->GetTileInPixelBlock(0, i, j)) != expected(i, j)) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        return wrong.load();
    }

    /// The message of the failing read of tile (i, j) of level 0.
    static std::string Failure(const boost::shared_ptr<ws::ZTSCoverage>& c, uint32_t i,
                               uint32_t j) {
        return zts_test::ReadFailure(c, 0, i, j);
    }

    zts_test::ScopedEnvironment noProxy_{"no_proxy", "127.0.0.1,localhost"};
    zts_test::ScratchDir dir_;
    std::string tile_;
};

TEST_F(HttpTest, FaultsEndInTheirOutcomes) {
    struct Case {
        const char* name;
        std::string script;    // exchanges for /2/1/1.png
        std::string extra;     // descriptor keys
        std::string expected;  // "masked", "tile", or the end of the error message
        size_t requests;
    };
    std::string html = R"({"path": "/2/1/1.png", "body": "<html><body>Quota exceeded</body></html>",
                          "headers": {"Content-Type": "text/html"}})";
    const Case cases[] = {
        {"404", R"({"path": "/2/1/1.png", "status": 404})", "", "masked", 1},
        {"204", R"({"path": "/2/1/1.png", "status": 204})", "", "masked", 1},
        {"403 named missing", R"({"path": "/2/1/1.png", "status": 403})",
         R"(, "missingTileStatus": [403, 404])", "masked", 1},
        {"403", R"({"path": "/2/1/1.png", "status": 403, "body": "denied"})", "",
         ": HTTP status 403 with 6 bytes of unnamed content: \"denied\"", 1},
        {"500 then 200", R"({"path": "/2/1/1.png", "status": 500}, )" + TileAt("/2/1/1.png"), "",
         "tile", 2},
        {"429 with Retry-After",
         R"({"path": "/2/1/1.png", "status": 429, "headers": {"Retry-After": "1"}}, )" +
             TileAt("/2/1/1.png"),
         "", "tile", 2},
        {"500 always", R"({"path": "/2/1/1.png", "status": 500, "times": 2})", R"(, "retries": 1)",
         ": HTTP status 500 (after 2 tries)", 2},
        {"cut short then whole",
         TileAt("/2/1/1.png", R"(, "cut": 10)") + ", " + TileAt("/2/1/1.png"), "", "tile", 2},
        {"cut short", TileAt("/2/1/1.png", R"(, "cut": 10)"), R"(, "retries": 0)",
         "bytes remaining to read", 1},
        {"slow", TileAt("/2/1/1.png", R"(, "delay": 1.5)"), R"(, "timeout": 0.3)",
         "Operation timed out after", 1},
        {"HTML with 200", html, "",
         ": HTTP status 200 but no tile came: 40 bytes of text/html: "
         "\"<html><body>Quota exceeded</body></html>\"",
         1},
        {"wrong content", R"({"path": "/2/1/1.png", "body": "{\"error\": 1}",
                          "headers": {"Content-Type": "image/png"}})",
         "", ": not a PNG or WebP image (the terrarium encoding needs one)", 1},
        {"redirect",
         R"({"path": "/2/1/1.png", "status": 302, "headers": {"Location": "/elsewhere.png"}}, )" +
             TileAt("/elsewhere.png"),
         "", "tile", 2},
        {"redirect loop",
         R"({"path": "/2/1/1.png", "status": 302, "headers": {"Location": "/a.png"}},
            {"path": "/a.png", "status": 302, "headers": {"Location": "/2/1/1.png"}, "times": 3},
            {"path": "/2/1/1.png", "status": 302, "headers": {"Location": "/a.png"}, "times": 2})",
         "", "Maximum (5) redirects followed", 6},
        {"endless body",
         R"({"path": "/2/1/1.png", "endless": true, "headers": {"Content-Type": "image/png"}})", "",
         "more than a tile of this service can have", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws::ClearTileCache();
        zts_test::ScriptedServer server("[" + c.script + "]");
        auto coverage = Open(server.Url(), c.extra);
        ASSERT_TRUE(coverage);
        std::string url = server.Url() + "/2/1/1.png";
        if (c.expected == "masked" || c.expected == "tile") {
            auto tile = coverage->GetTileInPixelBlock(0, 1, 1);
            ASSERT_TRUE(tile);
            EXPECT_EQ(FirstMask(tile), c.expected == "masked" ? 0 : 1);
            if (c.expected == "tile") {
                EXPECT_EQ(FirstValue(tile), 100.0f);
            }
        } else {
            std::string message = Failure(coverage, 1, 1);
            std::string start =
                "tile at level 0, column 1, row 1 (zoom 2, x 1, y 1) from URL " + url;
            EXPECT_EQ(message.substr(0, start.size()), start) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
        zts_test::ServerReport report = server.Finish();
        EXPECT_TRUE(report.Complete()) << report.text;
        EXPECT_EQ(report.requests.size(), c.requests) << report.text;
    }
}

TEST_F(HttpTest, FailuresAreNotCachedAndTheNextReadAsksAgain) {
    zts_test::ScriptedServer server(R"([{"path": "/2/1/1.png", "status": 500, "times": 2}, )" +
                                    TileAt("/2/1/1.png") + "]");
    auto coverage = Open(server.Url(), R"(, "retries": 1)");
    EXPECT_NE(Failure(coverage, 1, 1).find("HTTP status 500"), std::string::npos);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 1)), 100.0f);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 1)), 100.0f);  // from memory
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), 3u);
}

TEST_F(HttpTest, TheProxyOfTheEnvironmentIsAsked) {
    // The scripted server is the proxy: it gets the whole URL of a host that does not exist.
    zts_test::ScriptedServer proxy("[" + TileAt("http://tiles.invalid/2/1/2.png") + "]");
    zts_test::ScopedEnvironment httpProxy("http_proxy", proxy.Url());
    auto coverage = Open("http://tiles.invalid");
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);
    zts_test::ServerReport report = proxy.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
}

TEST_F(HttpTest, OneKeptAliveConnectionServesRandomReads) {
    zts_test::ScriptedServer server("[" + TileAt("/2/0/0.png") + "," + TileAt("/2/2/2.png") + "," +
                                    TileAt("/2/1/3.png") + "," + TileAt("/2/3/0.png") + "]");
    auto coverage = Open(server.Url());
    for (auto ij : {std::make_pair(0, 0), {2, 2}, {1, 3}, {3, 0}}) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, ij.first, ij.second)), 100.0f);
    }
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;  // random reads: nothing read ahead
    EXPECT_EQ(report.connections, 1u);
    EXPECT_NE(report.requests[0].Header("User-Agent").find("zts/"), std::string::npos);
}

TEST_F(HttpTest, ARowReadAsksAheadOnceForEachTile) {
    std::string script;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            std::string path = "/2/" + std::to_string(i) + "/" + std::to_string(j) + ".png";
            // The read ahead of (3, 0) fails once; its read then asks again.
            if (i == 3 && j == 0) script += R"({"path": "/2/3/0.png", "status": 500}, )";
            script += TileAt(path, R"(, "optional": true)") + (i == 3 && j == 3 ? "" : ", ");
        }
    }
    zts_test::ScriptedServer server("[" + script + "]");
    auto coverage = Open(server.Url());
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, i, 0)), 100.0f) << i;
    }
    // The rest of the level was asked ahead; each tile came once.
    for (uint32_t j = 1; j < 4; ++j) {
        for (uint32_t i = 0; i < 4; ++i) coverage->GetTileInPixelBlock(0, i, j);
    }
    zts_test::ServerReport report = server.Finish();
    EXPECT_EQ(report.unexpected, 0u) << report.text;
    std::map<std::string, int> counts;
    for (const auto& r : report.requests) ++counts[r.path];
    EXPECT_EQ(counts.size(), 16u) << report.text;
    for (const auto& c : counts) EXPECT_EQ(c.second, c.first == "/2/3/0.png" ? 2 : 1) << c.first;
    // (0, 0) and (1, 0) were asked before anything was read ahead.
    ASSERT_GE(report.requests.size(), 3u);
    EXPECT_EQ(report.requests[0].path, "/2/0/0.png");
}

TEST_F(HttpTest, ReadsAheadRetryAndRevalidateAsBlockReadsDo) {
    // A first pass fills the disk cache with tiles stale at once; the second pass reads the
    // first five blocks, the line they follow reaching further at each read, and the rest of the
    // level is read ahead: each tile asked with its ETag and renewed by a 304, (3, 0) after a
    // 503 that the read ahead tries again.
    const std::string cacheDir = dir_.Str() + "/cache";
    std::string first, second;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const std::string path = "/2/" + std::to_string(i) + "/" + std::to_string(j) + ".png";
            const std::string etag = "\\\"" + std::to_string(i) + std::to_string(j) + "\\\"";
            first += std::string(first.empty() ? "" : ", ") +
                     TileAt(path, R"(, "headers": {"Content-Type": "image/png", )"
                                  R"("Cache-Control": "max-age=0", "ETag": ")" +
                                      etag + "\"}");
            if (i == 3 && j == 0) second += R"(, {"path": "/2/3/0.png", "status": 503})";
            second += std::string(i + j == 0 ? "" : ", ") + R"({"path": ")" + path +
                      R"(", "status": 304, "expect_header": {"If-None-Match": ")" + etag + "\"}}";
        }
    }
    // The exchanges of one path are used in their order: the first pass's, then the second's.
    zts_test::ScriptedServer server("[" + first + ", " + second + "]");
    auto coverage = Open(server.Url(), R"(, "diskCache": )" + Js(cacheDir));
    for (uint32_t n = 0; n < 16; ++n) coverage->GetTileInPixelBlock(0, n % 4, n / 4);
    ws::Runtime::Get().Settle();
    ws::ClearTileCache();
    const uint64_t before = ws::Runtime::Get().DecodedAhead();
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % 4, n / 4)), 100.0f) << n;
    }
    // The 14 tiles after the first two were asked ahead, and decoded as they came.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ws::Runtime::Get().DecodedAhead() - before < 14 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ws::Runtime::Get().DecodedAhead() - before, 14u);
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), 33u) << report.text;
    // With the server gone, the whole level is in memory.
    for (uint32_t n = 0; n < 16; ++n) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % 4, n / 4)), 100.0f) << n;
    }
}

TEST_F(HttpTest, AServerThatClosesEveryConnectionGetsTheReadsAheadSideBySide) {
    // Slow answers, each on a connection of its own: the reads ahead are asked at once, on
    // the connections the descriptor allows, not one after another.
    // As Python's own server answers: HTTP/1.1 with "Connection: close", or HTTP/1.0.
    for (const char* closing : {R"("headers": {"Connection": "close"})", R"("http10": true)"}) {
        SCOPED_TRACE(closing);
        ws::ClearTileCache();
        std::string script;
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                script += std::string(script.empty() ? "" : ", ") + R"({"path": "/2/)" +
                          std::to_string(i) + "/" + std::to_string(j) + R"(.png", "body_file": )" +
                          Js(tile_) + R"(, "delay": 0.2, "optional": true, )" + closing + "}";
            }
        }
        zts_test::ScriptedServer server("[" + script + "]");
        auto coverage = Open(server.Url(), R"(, "maxConnections": 3)");
        for (uint32_t j = 0; j < 4; ++j) {
            for (uint32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, i, j)), 100.0f) << i << j;
            }
        }
        zts_test::ServerReport report = server.Finish();
        EXPECT_EQ(report.requests.size(), 16u) << report.text;
        // (Not more than three at once either, but the server may still be ending one answer
        // while the client has begun the next: a bound above would be a race.)
        EXPECT_GE(report.mostAtOnce, 2u) << report.text;
    }
}

TEST_F(HttpTest, HandlesTakingBlocksInTurnAreReadAheadTogether) {
    // Two handles read the first row taking turns, as a host's threads share a level: neither's
    // own reads follow a line, their union does, and the rest of the level is asked ahead.
    std::string script;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            script += TileAt("/2/" + std::to_string(i) + "/" + std::to_string(j) + ".png",
                             R"(, "optional": true, "delay": 0.05)") +
                      (i == 3 && j == 3 ? "" : ", ");
        }
    }
    zts_test::ScriptedServer server("[" + script + "]");
    auto one = Open(server.Url());
    auto other = Open(server.Url(), "", "t.zts");
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FirstValue((i % 2 ? other : one)->GetTileInPixelBlock(0, i, 0)), 100.0f) << i;
    }
    for (uint32_t j = 1; j < 4; ++j) {
        for (uint32_t i = 0; i < 4; ++i) (i % 2 ? other : one)->GetTileInPixelBlock(0, i, j);
    }
    zts_test::ServerReport report = server.Finish();
    EXPECT_EQ(report.unexpected, 0u) << report.text;
    std::map<std::string, int> counts;
    for (const auto& r : report.requests) ++counts[r.path];
    EXPECT_EQ(counts.size(), 16u) << report.text;
    for (const auto& c : counts) EXPECT_EQ(c.second, 1) << c.first;
    // Asked ahead of the reads, not by them: the reads, one after another, never have two
    // requests answered at once.
    EXPECT_GE(report.mostAtOnce, 2u) << report.text;
}

TEST_F(HttpTest, TilesAskedAheadAreCountedAsTheyComeNotDecoded) {
    // Tiles of 256 x 256 pixels of one height: about 300 bytes each as they come, 320 KB
    // decoded. The share of tiles read ahead (a tenth of a 5.6 MB bound) holds two decoded
    // tiles but seventeen counted at an eighth of one, so that the reads of the first two rows
    // of zoom 3 have more than two tiles asked ahead at once, each once.
    const std::string big = dir_.Write(
        "big.png", zts_test::EncodePng(zts_test::Repeat({128, 100, 0}, 256 * 256), 256, 256, 3));
    std::string script;
    for (uint32_t z = 0; z <= 3; ++z) {
        for (uint32_t n = 0; n < (1u << z) * (1u << z); ++n) {
            script += std::string(script.empty() ? "" : ", ") + R"({"path": "/)" +
                      std::to_string(z) + "/" + std::to_string(n % (1u << z)) + "/" +
                      std::to_string(n / (1u << z)) + R"(.png", "body_file": )" + Js(big) +
                      R"(, "headers": {"Content-Type": "image/png"}, "delay": 0.2,)"
                      R"( "optional": true})";
        }
    }
    zts_test::ScriptedServer server("[" + script + "]");
    const size_t saved = ws::GetTileCacheLimit();
    ws::SetTileCacheLimit(size_t{5600} << 10);
    const std::string path =
        dir_.Write("big.zts", R"({"tiles": [)" + Js(server.Url() + "/{z}/{x}/{y}.png") +
                                  R"(], "minzoom": 0, "maxzoom": 3, "tileSize": 256,
                                     "encoding": "terrarium", "maxConnections": 32})");
    auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    for (uint32_t n = 0; n < 16; ++n) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % 8, n / 8)), 100.0f) << n;
    }
    ws::Runtime::Get().Settle();
    zts_test::ServerReport report = server.Finish();
    ws::SetTileCacheLimit(saved);
    EXPECT_EQ(report.unexpected, 0u) << report.text;
    std::map<std::string, int> counts;
    for (const auto& r : report.requests) ++counts[r.path];
    for (const auto& c : counts) EXPECT_EQ(c.second, 1) << c.first;
    EXPECT_GE(report.mostAtOnce, 6u) << report.text;
}

TEST_F(HttpTest, ThreadsWantingOneTileCauseOneRequest) {
    zts_test::ScriptedServer server("[" + TileAt("/2/2/1.png", R"(, "delay": 0.3)") + "]");
    auto coverage = Open(server.Url());
    auto other = Open(server.Url(), "", "t.zts");  // another file handle's coverage
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            auto c = k % 2 ? coverage : other;
            EXPECT_EQ(FirstValue(c->GetTileInPixelBlock(0, 2, 1)), 100.0f);
        });
    }
    for (auto& t : threads) t.join();
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), 1u);
}

TEST_F(HttpTest, EightThreadsReadingALevelFetchEachTileOnceOnTheConnectionsAllowed) {
    // Eight threads take the 256 blocks of level 0 in turn, each with a file handle of its own,
    // while the store's tiles are read ahead, the answers of uneven speed: each tile is scripted
    // once, so a second request of one is unexpected; over HTTP/1.1 the connections that
    // answered are kept, within those allowed.
    const uint32_t side = 16;
    std::string script;
    for (uint32_t n = 0; n < side * side; ++n) {
        const char* delay = n % 7 == 0 ? "0.03" : n % 3 == 0 ? "0.005" : "0";
        script += std::string(n == 0 ? "" : ", ") +
                  TileAt("/4/" + std::to_string(n % side) + "/" + std::to_string(n / side) + ".png",
                         std::string(R"(, "delay": )") + delay);
    }
    zts_test::ScriptedServer server("[" + script + "]");
    auto handles = EightHandles(server.Url(), R"("maxConnections": 4)");
    for (const auto& h : handles) ASSERT_TRUE(h);
    EXPECT_EQ(ReadInTurn(handles, side, 0, [](uint32_t, uint32_t) { return 100.0f; }), 0);
    ws::Runtime::Get().Settle();
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), side * side);
    EXPECT_LE(report.connections, 4u);
}

TEST_F(HttpTest, SecretsReachTheServerButNoMessageNorCacheFile) {
    const std::string secret = "s3cr3t-Value/42";
    zts_test::ScopedEnvironment token("ZTS_TEST_TOKEN", secret);
    zts_test::ScriptedServer server(
        "[" +
        TileAt("/2/0/0.png?token=s3cr3t-Value%2F42&v=2",
               R"(, "expect_header": {"X-Api-Key": "s3cr3t-Value/42"})") +
        R"(, {"path": "/2/2/2.png?token=s3cr3t-Value%2F42&v=2", "status": 401,
              "body": "bad token s3cr3t-Value/42"}])");
    std::string cacheDir = dir_.Str() + "/cache";
    auto coverage = Open(server.Url(),
                         R"(, "headers": {"X-Api-Key": "${ZTS_TEST_TOKEN}"},
                            "query": {"token": "${ZTS_TEST_TOKEN}", "v": "2"},
                            "diskCache": )" +
                             Js(cacheDir));
    ASSERT_TRUE(coverage);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 0, 0)), 100.0f);
    std::string message = Failure(coverage, 2, 2);  // no neighbour: nothing read ahead
    EXPECT_EQ(message,
              "tile at level 0, column 2, row 2 (zoom 2, x 2, y 2) from URL " + server.Url() +
                  "/2/2/2.png?token=***&v=2: HTTP status 401 with 25 bytes of unnamed content: "
                  "\"bad token ***\"");
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(cacheDir)) {
        ++files;
        EXPECT_EQ(f.path().string().find("s3cr3t"), std::string::npos);
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str().find("s3cr3t"), std::string::npos) << f.path();
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(HttpTest, ASecretEchoedInABodyIsNeverShownInPart) {
    // The secret stands across the cut of the body's start, and after bytes that are not
    // printable UTF-8.
    const std::string secret = "Schlüssel-SEKRET-0123456789";
    zts_test::ScopedEnvironment token("ZTS_TEST_TOKEN", secret);
    const std::pair<std::string, std::string> bodies[] = {
        {std::string(50, 'a') + secret + "!", std::string(50, 'a') + "***!\""},
        {"Grüße\xff\x01 " + secret + std::string(60, 'b'),
         "Grüße?? ***" + std::string(49, 'b') + "...\""},
    };
    for (const auto& b : bodies) {
        std::string body = dir_.Write("body.txt", b.first);
        zts_test::ScriptedServer server(R"([{"path": "/2/2/2.png", "status": 403, "body_file": )" +
                                        Js(body) + "}]");
        auto coverage = Open(server.Url(), R"(, "headers": {"X-Key": "${ZTS_TEST_TOKEN}"})");
        EXPECT_EQ(Failure(coverage, 2, 2),
                  "tile at level 0, column 2, row 2 (zoom 2, x 2, y 2) from URL " + server.Url() +
                      "/2/2/2.png: HTTP status 403 with " + std::to_string(b.first.size()) +
                      " bytes of unnamed content: \"" + b.second);
        EXPECT_TRUE(server.Finish().Complete());
    }
}

TEST_F(HttpTest, LiteralSecretsAreMaskedInEveryMessage) {
    const std::pair<const char*, const char*> urls[] = {
        {"https://h/{z}/{x}/{y}.png?key=abc&v=2", "https://h/{z}/{x}/{y}.png?key=***&v=2"},
        {"https://u:pw@h/t?access_token=x#f", "https://u:***@h/t?access_token=***#f"},
        {"https://tok@h/t?Signature=s&X-Amz-Security-Token=t&api_key=&apiKey=k",
         "https://***@h/t?Signature=***&X-Amz-Security-Token=***&api_key=&apiKey=***"},
        {"https://h/t?style=dem&size=512&sig=1", "https://h/t?style=dem&size=512&sig=***"},
        {"tiles/{z}/{x}/{y}.png", "tiles/{z}/{x}/{y}.png"},
    };
    for (const auto& u : urls) EXPECT_EQ(ws::MaskUrlSecrets(u.first), u.second);

    // A key in the template, one in the query, a password and a header, all written out, and
    // all echoed back by the server.
    zts_test::ScriptedServer server(
        R"([{"path": "/2/2/2.png?access_token=tok-5678&key=LITERAL-1234", "status": 401,
             "expect_header": {"Authorization": "Bearer HDR-4321"},
             "body": "denied pw-9876 tok-5678 LITERAL-1234 Bearer HDR-4321"}])");
    const std::string port = std::to_string(server.Port());
    std::string path = dir_.Write(
        "l.zts", R"({"tiles": ["http://user:pw-9876@127.0.0.1:)" + port +
                     R"(/{z}/{x}/{y}.png?access_token=tok-5678"], "maxzoom": 2, "tileSize": 2,
                     "encoding": "terrarium", "query": {"key": "LITERAL-1234"},
                     "headers": {"Authorization": "Bearer HDR-4321"}})");
    auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    EXPECT_EQ(Failure(ws::ZTSCoverage::CreateCoverage(service), 2, 2),
              "tile at level 0, column 2, row 2 (zoom 2, x 2, y 2) from URL http://user:***@"
              "127.0.0.1:" +
                  port +
                  "/2/2/2.png?access_token=***&key=***: HTTP status 401 with 52 bytes of unnamed "
                  "content: \"denied *** *** *** ***\"");
    EXPECT_TRUE(server.Finish().Complete());

    std::string bad = dir_.Write("b.zts", R"({"tiles": ["https://h/{q}/{x}/{y}.png?key=LIT-1"]})");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(bad)));
    const std::string start = bad + ": key \"tiles[0]\": \"https://h/{q}/{x}/{y}.png?key=***\" ";
    EXPECT_EQ(ws::Service::GetLastLoadError().substr(0, start.size()), start);
}

TEST_F(HttpTest, FetchedTilesOnAnotherOriginGetNoSecret) {
    zts_test::ScopedEnvironment key("ZTS_TEST_KEY", "k-123");
    const std::string keys = R"("headers": {"X-Api-Key": "${ZTS_TEST_KEY}"},
                                "query": {"token": "${ZTS_TEST_KEY}"})";
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named in credentialOrigins" : "not named");
        zts_test::ScriptedServer tiles(
            "[" + TileAt(named ? "/t/1/1/0.png?token=k-123" : "/t/1/1/0.png") + "]");
        std::string document = R"({"tiles": [")" + tiles.Url() +
                               R"(/t/{z}/{x}/{y}.png"], "maxzoom": 1, "tileSize": 2, )"
                               R"("encoding": "terrarium"})";
        zts_test::ScriptedServer server(R"([{"path": "/tiles.json?token=k-123",
            "expect_header": {"X-Api-Key": "k-123"}, "body": )" +
                                        Js(document) + "}]");
        std::string path = dir_.Write(
            "o.zts", R"({"url": )" + Js(server.Url() + "/tiles.json") + ", " + keys +
                         (named ? R"(, "credentialOrigins": [)" + Js(tiles.Url()) + "]" : "") +
                         "}");
        auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
        ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
        EXPECT_EQ(
            FirstValue(ws::ZTSCoverage::CreateCoverage(service)->GetTileInPixelBlock(0, 1, 0)),
            100.0f);
        EXPECT_TRUE(server.Finish().Complete());
        zts_test::ServerReport there = tiles.Finish();
        EXPECT_TRUE(there.Complete()) << there.text;
        ASSERT_EQ(there.requests.size(), 1u);
        EXPECT_EQ(there.requests[0].Header("X-Api-Key"), named ? "k-123" : "");
    }

    // A fetched document asks for no value of the environment.
    zts_test::ScriptedServer server(
        R"([{"path": "/tiles.json", "body": "{\"tiles\": [\"https://h/{z}/{x}/{y}.png?k=${HOME}\"]}"}])");
    std::string path = dir_.Write("e.zts", R"({"url": )" + Js(server.Url() + "/tiles.json") + "}");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
    EXPECT_EQ(ws::Service::GetLastLoadError(),
              path + ": key \"url\": the document at " + server.Url() +
                  "/tiles.json names the tile address \"https://h/{z}/{x}/{y}.png?k=${HOME}\", "
                  "which asks for an environment variable (\"${...}\"); only the descriptor "
                  "itself may");
    EXPECT_TRUE(server.Finish().Complete());
}

TEST_F(HttpTest, HeadersFollowRedirectsOnlyToTheSameServer) {
    zts_test::ScopedEnvironment key("ZTS_TEST_KEY", "k-123");
    zts_test::ScriptedServer other("[" + TileAt("/moved.png") + "]");
    zts_test::ScriptedServer server(
        R"([{"path": "/2/0/3.png", "status": 302, "headers": {"Location": "/same.png"}}, )" +
        TileAt("/same.png", R"(, "expect_header": {"X-Api-Key": "k-123"})") +
        R"(, {"path": "/2/2/1.png", "status": 307, "headers": {"Location": ")" + other.Url() +
        R"(/moved.png"}}])");
    auto coverage = Open(server.Url(), R"(, "headers": {"X-Api-Key": "${ZTS_TEST_KEY}"})");
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 0, 3)), 100.0f);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 2, 1)), 100.0f);
    zts_test::ServerReport here = server.Finish();
    EXPECT_TRUE(here.Complete()) << here.text;
    zts_test::ServerReport there = other.Finish();
    EXPECT_TRUE(there.Complete()) << there.text;
    ASSERT_EQ(there.requests.size(), 1u);
    EXPECT_EQ(there.requests[0].Header("X-Api-Key"), "");
}

TEST_F(HttpTest, AVariableThatIsNotSetIsNamedNotGuessed) {
    zts_test::ScopedEnvironment unset("ZTS_TEST_UNSET_TOKEN");
    std::string path = dir_.Write("v.zts", R"({"tiles": ["https://127.0.0.1:1/{z}/{x}/{y}.png"],
                     "maxzoom": 3, "query": {"access_token": "${ZTS_TEST_UNSET_TOKEN}"}})");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
    EXPECT_EQ(ws::Service::GetLastLoadError(),
              path +
                  ": key \"tiles[0]\": key \"query\": \"access_token\": the environment variable "
                  "ZTS_TEST_UNSET_TOKEN is not set");
}

TEST_F(HttpTest, HttpsTrustsTheGivenCertificateOnly) {
    // Under Wine the system's TLS accepts a certificate that no trusted root vouches for, and
    // libcurl's checks of a given one match no IP address among its names.
    ZTS_SKIP_ON_WINDOWS("Wine's TLS checks no certificate of 127.0.0.1");
    zts_test::Certificate cert = zts_test::MakeCertificate(dir_.Str(), "server");
    zts_test::ScriptedServer server("[" + TileAt("/2/0/0.png") + "]", &cert);
    auto untrusted = Open(server.Url());
    std::string message = Failure(untrusted, 0, 0);
    EXPECT_NE(message.find("SSL certificate problem: self-signed certificate"), std::string::npos)
        << message;
    auto trusted = Open(server.Url(), R"(, "caFile": "server.pem")", "trusted.zts");
    EXPECT_EQ(FirstValue(trusted->GetTileInPixelBlock(0, 0, 0)), 100.0f);
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
}

TEST_F(HttpTest, TheTileJsonComesFromTheServiceAndTheDescriptorWins) {
    zts_test::ScriptedServer server(
        R"([{"path": "/v1/tiles.json?key=k", "headers": {"Content-Type": "application/json"},
             "body": "{\"tilejson\": \"3.0.0\", \"tiles\": [\"t/{z}/{x}/{y}.png\"], \"minzoom\": 0, \"maxzoom\": 5, \"tileSize\": 2, \"encoding\": \"terrarium\", \"diskCache\": \"/tmp/x\"}"}, )" +
        TileAt("/v1/t/1/1/0.png?key=k") + "]");
    std::string path = dir_.Write("u.zts", R"({"url": )" + Js(server.Url() + "/v1/tiles.json") +
                                               R"(, "maxzoom": 1, "query": {"key": "k"}})");
    auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    EXPECT_EQ(coverage->GetNumLevels(), 2u);  // maxzoom 1 of the descriptor, not 5
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 0)), 100.0f);
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;

    std::string alone = dir_.Write("gone.zts", R"({"url": "http://127.0.0.1:1/tiles.json"})");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(alone)));
    EXPECT_NE(
        ws::Service::GetLastLoadError().find(
            alone + ": key \"url\": the TileJSON document at http://127.0.0.1:1/tiles.json: "),
        std::string::npos)
        << ws::Service::GetLastLoadError();
}

TEST_F(HttpTest, AFetchedTileJsonNestedTooDeepIsRefused) {
    // Closed as deep as the size bound lets a document come (half a million levels), and a
    // million levels left open.
    const std::string start = R"({"tiles": ["t/{z}/{x}/{y}.png"], "x": )";
    const std::string documents[] = {
        start + std::string(500000, '[') + std::string(500000, ']') + "}",
        start + std::string(1000000, '['),
    };
    for (const std::string& document : documents) {
        std::string body = dir_.Write("deep.json", document);
        zts_test::ScriptedServer server(R"([{"path": "/tiles.json", "body_file": )" + Js(body) +
                                        "}]");
        std::string path = dir_.Write("d.zts", R"({"url": )" + Js(server.Url() + "/tiles.json") +
                                                   R"(, "encoding": "terrarium"})");
        EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
        EXPECT_EQ(ws::Service::GetLastLoadError(),
                  path + ": key \"url\": the document at " + server.Url() +
                      "/tiles.json nests lists and objects more than 64 deep, deeper than a "
                      "TileJSON document goes");
        EXPECT_TRUE(server.Finish().Complete());
    }
}

TEST_F(HttpTest, RequestKeysAreChecked) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("headers": ["X-Key: 1"])",
         "key \"headers\": must be an object of texts ({\"name\": \"value\"}), not [\"X-Key: 1\"]"},
        {R"("query": {"n": 5})", "key \"query\": the value of \"n\" must be a text, not 5"},
        {R"("timeout": 0)",
         "key \"timeout\": must be a number of seconds above 0 and at most 3600"},
        {R"("retries": 11)", "key \"retries\": must be a whole number from 0 to 10, not 11"},
        {R"("maxConnections": 0)",
         "key \"maxConnections\": must be a whole number from 1 to 64, not 0"},
        {R"("missingTileStatus": [404, "403"])",
         "key \"missingTileStatus\": must be a list of HTTP statuses (whole numbers 100 to 599), "
         "not [404,\"403\"]"},
        {R"("offline": true)",
         "key \"offline\": true reads the disk cache alone, but no \"diskCache\" is given"},
        {R"("url": "file:///srv/tiles.json")",
         "key \"url\": \"file:///srv/tiles.json\" is not an http or https address of a TileJSON "
         "document"},
        {R"("retires": 2)", "key \"retires\": is not a descriptor key; did you mean \"retries\"?"},
    };
    for (const auto& c : cases) {
        std::string path =
            dir_.Write("k.zts", R"({"tiles": ["http://127.0.0.1:1/{z}/{x}/{y}.png"], )" +
                                    std::string(c.first) + "}");
        EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path))) << c.first;
        EXPECT_EQ(ws::Service::GetLastLoadError(), path + ": " + c.second);
    }
}

/// The child process of DiskCacheServesAnotherProcess: reads one tile offline.
TEST_F(HttpTest, DiskCacheChild) {
    const char* folder = std::getenv("ZTS_TEST_CHILD_CACHE");
    const char* url = std::getenv("ZTS_TEST_CHILD_URL");
    if (folder == nullptr || url == nullptr) GTEST_SKIP() << "run by DiskCacheServesAnotherProcess";
    auto coverage = Open(url, R"(, "offline": true, "diskCache": )" + Js(folder));
    ASSERT_TRUE(coverage);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);
    EXPECT_EQ(FirstMask(coverage->GetTileInPixelBlock(0, 2, 2)), 0);  // not cached: no data
}

TEST_F(HttpTest, DiskCacheServesAnotherProcessAndRevalidates) {
    std::string cacheDir = dir_.Str() + "/cache";
    zts_test::ScriptedServer server(
        "[" +
        TileAt(
            "/2/1/2.png",
            R"(, "headers": {"Content-Type": "image/png", "Cache-Control": "max-age=0", "ETag": "\"v1\""})") +
        R"(, {"path": "/2/1/2.png", "status": 304, "expect_header": {"If-None-Match": "\"v1\""},
              "headers": {"Cache-Control": "max-age=3600"}}])");
    auto coverage = Open(server.Url(), R"(, "diskCache": )" + Js(cacheDir));
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);
    ws::ClearTileCache();
    // Stale at once (max-age=0): asked again with its ETag, and the 304 renews it.
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);
    ws::ClearTileCache();
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);  // fresh: no request
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), 2u);

    // Another process, with the server gone reads the entry, offline.
    zts_test::ScopedEnvironment child("ZTS_TEST_CHILD_CACHE", cacheDir);
    zts_test::ScopedEnvironment childUrl("ZTS_TEST_CHILD_URL", server.Url());
#if defined(_WIN32)
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The command interpreter drops the first and the last quote of the line.
    std::string command = "\"\"" + std::filesystem::path(self).string() +
                          "\" --gtest_filter=HttpTest.DiskCacheChild > \"" + dir_.Str() +
                          "\\child.log\" 2>&1\"";
#else
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command = "'" + self + "' --gtest_filter=HttpTest.DiskCacheChild > '" + dir_.Str() +
                          "/child.log' 2>&1";
#endif
    int status = std::system(command.c_str());
    std::ifstream log(dir_.Str() + "/child.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
}

TEST_F(HttpTest, RevalidationTakesTheFreshnessOfTheAnswerAndNoBareCarriageReturn) {
    // An ETag with a carriage return inside is neither kept nor sent back. The entry's
    // max-age=0 stands after a 304 that says no freshness of its own, so the next read asks
    // again; a 304 with its own max-age makes it fresh.
    std::string cacheDir = dir_.Str() + "/cache";
    zts_test::ScriptedServer server(
        "[" +
        TileAt(
            "/2/1/2.png",
            R"(, "headers": {"Content-Type": "image/png", "Cache-Control": "max-age=0", "ETag": "\"v1\rX-Injected: 1\""})") +
        ", " +
        TileAt(
            "/2/1/2.png",
            R"(, "headers": {"Content-Type": "image/png", "ETag": "\"v2\"", "Cache-Control": "max-age=0"}, "expect_header": {"If-None-Match": null})") +
        R"(, {"path": "/2/1/2.png", "status": 304, "expect_header": {"If-None-Match": "\"v2\""}},
             {"path": "/2/1/2.png", "status": 304, "expect_header": {"If-None-Match": "\"v2\""},
              "headers": {"Cache-Control": "max-age=3600"}}])");
    auto coverage = Open(server.Url(), R"(, "diskCache": )" + Js(cacheDir));
    for (int read = 0; read < 5; ++read) {
        ws::ClearTileCache();
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f) << read;
    }
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), 4u) << report.text;
}

TEST_F(HttpTest, DiskCacheKeepsOnlyTilesThatDecoded) {
    std::string cacheDir = dir_.Str() + "/cache";
    std::string bad =
        R"({"path": "/2/0/0.png", "body": "not a png", "headers": {"Content-Type": "image/png"}})";
    std::string script = "[" + bad;
    for (int i = 0; i < 4; ++i) script += ", " + TileAt("/2/" + std::to_string(i) + "/3.png");
    zts_test::ScriptedServer server(script + "]");
    auto coverage = Open(server.Url(), R"(, "diskCache": )" + Js(cacheDir));
    EXPECT_NE(Failure(coverage, 0, 0).find("not a PNG or WebP image"), std::string::npos);
    for (uint32_t i : {0u, 2u}) coverage->GetTileInPixelBlock(0, i, 3);  // no read-ahead
    coverage->GetTileInPixelBlock(0, 1, 3);
    coverage->GetTileInPixelBlock(0, 3, 3);
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(cacheDir)) {
        (void)f;
        ++files;
    }
    EXPECT_EQ(files, 4u);  // the four tiles that decoded, not the one that did not
    server.Finish();
}

#if !defined(_WIN32)
/// A port of 127.0.0.1 that nobody listens on now.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

/// nginx's Lua module, which a configuration that delays its answers loads.
const char* const kNginxLua = "/usr/lib/nginx/modules/ngx_http_lua_module.so";
const char* const kNginxKit = "/usr/lib/nginx/modules/ndk_http_module.so";

/// nginx on a private configuration: HTTPS with HTTP/2 from a folder, each request logged
/// with its connection's number and protocol; with `delaySeconds`, every answer waits that long
/// (the Lua module must be there).
class Nginx {
  public:
    Nginx(const zts_test::ScratchDir& dir, const zts_test::Certificate& cert,
          double delaySeconds = 0)
        : dir_(dir) {
        port_ = FreePort();
        std::string d = dir.Str();
        dir.Write("nginx/tmp/.keep", "");
        const std::string modules = delaySeconds > 0 ? std::string("load_module ") + kNginxKit +
                                                           ";\nload_module " + kNginxLua + ";\n"
                                                     : std::string();
        const std::string delay = delaySeconds > 0
                                      ? "    location / { access_by_lua_block { ngx.sleep(" +
                                            std::to_string(delaySeconds) + ") } }\n"
                                      : std::string();
        dir.Write("nginx.conf",
                  "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                      "/error.log;\n" + modules +
                      "events { worker_connections 64; }\nhttp {\n"
                      "  log_format c '$connection $server_protocol $request_uri';\n"
                      "  access_log " +
                      d +
                      "/access.log c;\n"
                      "  client_body_temp_path " +
                      d +
                      "/nginx/tmp;\n"
                      "  proxy_temp_path " +
                      d + "/nginx/tmp;\n  fastcgi_temp_path " + d +
                      "/nginx/tmp;\n  uwsgi_temp_path " + d + "/nginx/tmp;\n  scgi_temp_path " + d +
                      "/nginx/tmp;\n  default_type image/png;\n  server {\n    listen 127.0.0.1:" +
                      std::to_string(port_) + " ssl http2;\n    ssl_certificate " + cert.cert +
                      ";\n    ssl_certificate_key " + cert.key + ";\n    root " + d + "/www;\n" +
                      delay + "  }\n}\n");
        std::string command = "/usr/sbin/nginx -p '" + d + "' -c '" + d + "/nginx.conf' -e '" + d +
                              "/error.log' & echo $! > '" + d + "/nginx.shell'";
        started_ = std::system(command.c_str()) == 0;
        for (int k = 0; k < 200 && started_; ++k) {
            if (std::filesystem::exists(d + "/nginx.pid")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        std::ifstream in(dir_.Str() + "/nginx.pid");
        int pid = 0;
        if (in >> pid && pid > 0) kill(pid, SIGTERM);
        for (int k = 0; k < 200 && std::filesystem::exists(dir_.Str() + "/nginx.pid"); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    /// The access log: one "connection protocol uri" line a request.
    std::vector<std::string> Log() const {
        std::ifstream in(dir_.Str() + "/access.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    const zts_test::ScratchDir& dir_;
    int port_ = 0;
    bool started_ = false;
};
#endif

TEST_F(HttpTest, Http2MultiplexesTheReadsAheadOverOneConnection) {
#if defined(_WIN32)
    GTEST_SKIP() << "nginx runs in the native suite only";
#else
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            dir_.Write("www/2/" + std::to_string(i) + "/" + std::to_string(j) + ".png",
                       TerrariumTile(10 * i + j));
        }
    }
    zts_test::Certificate cert = zts_test::MakeCertificate(dir_.Str(), "server");
    Nginx nginx(dir_, cert);
    auto coverage = Open(nginx.Url(), R"(, "caFile": "server.pem")");
    ASSERT_TRUE(coverage);
    for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, i, j)), 10.0f * i + j);
        }
    }
    std::vector<std::string> log = nginx.Log();
    EXPECT_EQ(log.size(), 16u);
    std::set<std::string> connections;
    for (const std::string& line : log) {
        std::istringstream in(line);
        std::string connection, protocol;
        in >> connection >> protocol;
        connections.insert(connection);
        EXPECT_EQ(protocol, "HTTP/2.0") << line;
    }
    EXPECT_EQ(connections.size(), 1u);
#endif
}

TEST_F(HttpTest, EightThreadsOverHttp2SpreadTheReadsAheadOverTheConnectionsAllowed) {
#if defined(_WIN32)
    GTEST_SKIP() << "nginx runs in the native suite only";
#else
    if (!std::filesystem::exists("/usr/sbin/nginx") || !std::filesystem::exists(kNginxLua)) {
        GTEST_SKIP() << "nginx with its Lua module is not installed";
    }
    // 256 tiles, each answer 20 ms late: the window of reads ahead outgrows what the first
    // lane carries, and the requests go out on further connections too, never more than
    // allowed (those the first lane opened before the answers said HTTP/2 included), each tile
    // once.
    const uint32_t side = 16;
    for (uint32_t i = 0; i < side; ++i) {
        for (uint32_t j = 0; j < side; ++j) {
            dir_.Write("www/4/" + std::to_string(i) + "/" + std::to_string(j) + ".png",
                       TerrariumTile(static_cast<int>(i + j)));
        }
    }
    dir_.Write("www/0/0/0.png", TerrariumTile(0));
    zts_test::Certificate cert = zts_test::MakeCertificate(dir_.Str(), "server");
    Nginx nginx(dir_, cert, 0.02);
    auto handles = EightHandles(nginx.Url(), R"("caFile": "server.pem", "maxConnections": 6)");
    for (const auto& h : handles) ASSERT_TRUE(h);
    // The first block alone, as a host reads one at a layer's open: the answer says HTTP/2
    // before the threads come.
    EXPECT_EQ(FirstValue(handles[0]->GetTileInPixelBlock(0, 0, 0)), 0.0f);
    EXPECT_EQ(ReadInTurn(handles, side, 1, [](uint32_t i, uint32_t j) { return float(i + j); }), 0);
    ws::Runtime::Get().Settle();
    std::map<std::string, int> counts;
    std::map<std::string, int> connections;  // requests a connection
    for (const std::string& line : nginx.Log()) {
        std::istringstream in(line);
        std::string connection, protocol, uri;
        in >> connection >> protocol >> uri;
        ++connections[connection];
        EXPECT_EQ(protocol, "HTTP/2.0") << line;
        ++counts[uri];
    }
    EXPECT_EQ(std::count_if(counts.begin(), counts.end(),
                            [](const auto& c) { return c.first.compare(0, 3, "/4/") == 0; }),
              side * side);
    for (const auto& c : counts) EXPECT_EQ(c.second, 1) << c.first;
    EXPECT_LE(connections.size(), 6u);
    if (ws::UsableCores() > 1) {
        // More than one connection carried a good part of the reads ahead.
        EXPECT_GE(std::count_if(connections.begin(), connections.end(),
                                [](const auto& c) { return c.second >= 16; }),
                  2)
            << connections.size() << " connections";
    }
#endif
}

TEST_F(HttpTest, ADamagedDiskCacheEntryIsFetchedAgain) {
    std::string cacheDir = dir_.Str() + "/cache";
    const std::string fresh =
        R"(, "headers": {"Content-Type": "image/png", "Cache-Control": "max-age=3600"})";
    zts_test::ScriptedServer server("[" + TileAt("/2/1/2.png", fresh) + ", " +
                                    TileAt("/2/1/2.png", fresh) + "]");
    auto coverage = Open(server.Url(), R"(, "diskCache": )" + Js(cacheDir));
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);
    // Cut short, as a full disk or a crash leaves it: a miss, the tile asked for again.
    const auto entry =
        std::filesystem::path(cacheDir) / ws::DiskCache::FileName(server.Url() + "/2/1/2.png");
    std::filesystem::resize_file(entry, std::filesystem::file_size(entry) - 20);
    ws::ClearTileCache();
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);
    ws::ClearTileCache();
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 2)), 100.0f);  // whole again
    zts_test::ServerReport report = server.Finish();
    EXPECT_TRUE(report.Complete()) << report.text;
    EXPECT_EQ(report.requests.size(), 2u);
}

/// The bytes of a file.
std::string Contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DiskCache, AnEntryThatIsNotWholeIsAMissAndNoneIsReadPastTheTileBound) {
    zts_test::ScratchDir dir;
    ws::DiskCache cache(dir.Str(), 1 << 30);
    ws::DiskCache::Entry entry;
    entry.body.assign(1000, 7);
    entry.freshUntil = std::time(nullptr) + 60;
    const std::string url = "http://a/1";
    const auto path = dir.Path() / ws::DiskCache::FileName(url);
    cache.Store(url, entry);
    const std::string good = Contents(path);
    ws::DiskCache::Entry found;
    ASSERT_TRUE(cache.Find(url, found, 1000));
    EXPECT_EQ(found.body, entry.body);
    EXPECT_FALSE(cache.Find(url, found, 999)) << "longer than a tile may be";

    auto damaged = [&](const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return !cache.Find(url, found, 1 << 20);
    };
    std::string flipped = good;
    flipped.back() ^= 1;
    const size_t length = good.find("length 1000");
    ASSERT_NE(length, std::string::npos);
    EXPECT_TRUE(damaged(good.substr(0, good.size() - 1))) << "cut short";
    EXPECT_TRUE(damaged(good + "x")) << "longer";
    EXPECT_TRUE(damaged(flipped)) << "a byte changed";
    EXPECT_TRUE(damaged(good.substr(0, length) + "length 999" + good.substr(length + 11)))
        << "a length that is not the body's";
    EXPECT_TRUE(damaged(good.substr(0, good.find("\n\n")))) << "the header cut short";
    EXPECT_TRUE(damaged("zts-tile-cache 1\nurl " + url + "\nfresh-until 9999999999\n\n" +
                        std::string(1000, 7)))
        << "an entry of the first layout";
    EXPECT_TRUE(damaged(""));
    // Six GiB (sparse) under the entry's name: refused by its size, never read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good.substr(0, length);
    std::filesystem::resize_file(path, uint64_t{6} << 30);
    EXPECT_FALSE(cache.Find(url, found, 1 << 20));
    std::filesystem::remove(path);
}

TEST(DiskCache, NothingOutsideItsOwnEntriesIsFollowedTouchedOrRemoved) {
    ZTS_SKIP_ON_WINDOWS("the Windows build's standard library makes no symbolic links");
    zts_test::ScratchDir dir;
    const auto folder = dir.Path() / "cache";
    ws::DiskCache cache(folder.string(), 3000);
    ws::DiskCache::Entry entry;
    entry.body.assign(1000, 7);
    entry.freshUntil = std::time(nullptr) + 60;

    // A link named as an entry, to a whole entry of the same URL elsewhere: neither read nor
    // touched, and a store replaces the link, not what it names.
    const std::string url = "http://a/link";
    cache.Store(url, entry);
    const auto name = folder / ws::DiskCache::FileName(url);
    const auto outside = dir.Path() / "outside.tile";
    std::filesystem::rename(name, outside);
    const auto before = std::filesystem::last_write_time(outside) - std::chrono::hours(1);
    std::filesystem::last_write_time(outside, before);
    std::filesystem::create_symlink(outside, name);
    ws::DiskCache::Entry found;
    EXPECT_FALSE(cache.Find(url, found, 1 << 20));
    EXPECT_EQ(std::filesystem::last_write_time(outside), before);
    const std::string kept = Contents(outside);
    entry.body.assign(1000, 8);
    cache.Store(url, entry);
    EXPECT_FALSE(std::filesystem::is_symlink(name));
    EXPECT_EQ(Contents(outside), kept);
    ASSERT_TRUE(cache.Find(url, found, 1 << 20));
    EXPECT_EQ(found.body, entry.body);

    // A user's files, one named as an entry is, and a link, survive the trims that remove
    // the cache's own entries.
    const std::string users[] = {"notes.tile", "0123456789abcdef.tile", "fedcba9876543210.tile"};
    std::ofstream(folder / users[0]) << std::string(5000, 'n');
    std::ofstream(folder / users[1]) << std::string(5000, 'u');
    std::filesystem::create_symlink(outside, folder / users[2]);
    for (int k = 0; k < 6; ++k) cache.Store("http://a/" + std::to_string(k), entry);
    EXPECT_FALSE(cache.Find("http://a/0", found, 1 << 20)) << "the cache's own are trimmed";
    EXPECT_TRUE(cache.Find("http://a/5", found, 1 << 20));
    for (const std::string& user : users) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / user)))
            << user;
    }
    EXPECT_EQ(Contents(outside), kept);
}

TEST(DiskCache, DropsTheEntriesUsedLeastRecentlyBeyondItsBound) {
    // The entries' times of use are their files' times, which the Windows build sets to the
    // whole second only: the entries of one second are in no order.
    ZTS_SKIP_ON_WINDOWS("file times set in whole seconds keep no order of use");
    zts_test::ScratchDir dir;
    // Room for about three entries of 1000 bytes.
    ws::DiskCache cache(dir.Str(), 3600);
    ws::DiskCache::Entry entry;
    entry.body.assign(1000, 7);
    entry.freshUntil = std::time(nullptr) + 60;
    cache.Store("http://a/1", entry);
    cache.Store("http://a/2", entry);
    cache.Store("http://a/3", entry);
    ws::DiskCache::Entry found;
    ASSERT_TRUE(cache.Find("http://a/1", found, 1 << 20));  // used: now the most recent
    EXPECT_EQ(found.body, entry.body);
    cache.Store("http://a/4", entry);
    EXPECT_TRUE(cache.Find("http://a/1", found, 1 << 20));
    EXPECT_FALSE(cache.Find("http://a/2", found, 1 << 20));
    EXPECT_TRUE(cache.Find("http://a/4", found, 1 << 20));
    // Another URL of the same file name is a miss, not a wrong tile.
    std::filesystem::copy_file(dir.Path() / ws::DiskCache::FileName("http://a/4"),
                               dir.Path() / ws::DiskCache::FileName("http://b/4"));
    EXPECT_FALSE(cache.Find("http://b/4", found, 1 << 20));
}

}  // namespace
