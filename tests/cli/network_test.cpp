// Network faults and secrets through the plug-in and zts export, against the scripted tile
// server: each fault ends in its documented outcome (a masked block, a retry that succeeds, or
// a failure that names the tile and the fault), an export that fails leaves no file under its
// name nor a temporary one beside it, and a secret taken from the environment appears in no
// message, report, cache file name or exported file.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tiffio.h>

#include "cli_run.h"
#include "diskcache.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "report_capture.h"
#include "scoped_environment.h"
#include "scratch_dir.h"
#include "scripted_server.h"
#include "small_tiles.h"
#include "tile_writers.h"
#include "webserviceslib.h"
#include "windows_skips.h"

namespace {

namespace fs = std::filesystem;
using zts_test::CliRun;
using zts_test::Js;
using zts_test::RunZts;

/// A Terrarium tile of 4 x 4 pixels of 100 m: larger than the service's tiles.
std::vector<uint8_t> LargerTile() {
    const int v = 100 + 32768;
    return zts_test::EncodePng(
        zts_test::Repeat({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 255), 0}, 16), 4,
        4, 3);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class NetworkFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        tile_ = dir_.Write("tile.png", zts_test::TerrariumTile(100));
        wrongSize_ = dir_.Write("big.png", LargerTile());
    }

    /// An exchange that answers path with the tile of 100 m, as often as asked.
    std::string TileAt(const std::string& path, const std::string& file = "") const {
        return R"({"path": )" + Js(path) + R"(, "body_file": )" + Js(file.empty() ? tile_ : file) +
               R"(, "headers": {"Content-Type": "image/png"}, "times": 0, "optional": true})";
    }

    /// The whole service (zooms 0 and 1: level 0 is 2 x 2 tiles of 2 x 2 pixels) with the
    /// exchanges of `fault` for the tile at zoom 1, x 1, y 1 before its own.
    std::string Script(const std::string& fault, bool good = true) const {
        std::string script = "[";
        if (!fault.empty()) script += fault + ", ";
        for (const char* path : {"/1/0/0.png", "/1/1/0.png", "/1/0/1.png", "/0/0/0.png"}) {
            script += TileAt(path) + ", ";
        }
        return script + (good ? TileAt("/1/1/1.png") : TileAt("/never.png")) + "]";
    }

    std::string Descriptor(const std::string& url, const std::string& extra,
                           const std::string& name = "s.zts") const {
        return dir_.Write(name, R"({"tiles": [)" + Js(url + "/{z}/{x}/{y}.png") +
                                    R"(], "minzoom": 0, "maxzoom": 1, "tileSize": 2,
                                       "encoding": "terrarium")" +
                                    extra + "}");
    }

    /// Runs zts with the descriptor of a fresh server in place of "FILE".
    CliRun Run(const std::string& script, const std::string& extra, std::vector<std::string> args,
               const zts_test::Certificate* tls = nullptr) {
        kaldo::webserviceslib::ClearTileCache();  // runs share the process's memory cache
        zts_test::ScriptedServer server(script, tls);
        const std::string path = Descriptor(server.Url(), extra);
        std::vector<const char*> argv;
        for (std::string& a : args) {
            if (a == "FILE") a = path;
            argv.push_back(a.c_str());
        }
        CliRun run = RunZts(argv);
        report_ = server.Finish();
        EXPECT_EQ(report_.unexpected, 0u) << report_.text;
        return run;
    }

    /// Reads, checks, shows and exports a service with a token in the query and a header
    /// (requestKeys: those keys as descriptor text), through every command and the module:
    /// the token reaches the server, but no output, message, report or cache file.
    void ExpectNoSecretAnywhere(const std::string& requestKeys);

    /// Nothing under the output's name, nor a temporary file beside it.
    void ExpectNoOutput(const std::string& out) const {
        EXPECT_FALSE(fs::exists(out)) << out;
        for (const auto& f : fs::directory_iterator(fs::path(out).parent_path())) {
            EXPECT_EQ(f.path().filename().string().rfind("out.tif", 0), std::string::npos)
                << f.path();
        }
    }

    /// The exported elevations of level 0 (4 x 4), from the file's first image.
    static std::vector<float> Exported(const std::string& out) {
        std::vector<float> values;
        TIFF* tif = TIFFOpen(out.c_str(), "r");
        if (tif == nullptr) return values;
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        std::vector<float> tile(static_cast<size_t>(tw) * th);
        if (tw >= 4 && th >= 4 &&
            TIFFReadEncodedTile(tif, 0, tile.data(), static_cast<tmsize_t>(tile.size() * 4)) > 0) {
            for (uint32_t y = 0; y < 4; ++y) {
                for (uint32_t x = 0; x < 4; ++x) values.push_back(tile[y * tw + x]);
            }
        }
        TIFFClose(tif);
        return values;
    }

    zts_test::ScopedEnvironment noProxy_{"no_proxy", "127.0.0.1,localhost"};
    zts_test::ScratchDir dir_;
    std::string tile_, wrongSize_;
    zts_test::ServerReport report_;
};

TEST_F(NetworkFaults, EachEndsInItsOutcomeThroughThePlugInAndTheExport) {
    struct Case {
        const char* name;
        std::string fault;  // exchanges for /1/1/1.png before its tile (none after when failing)
        bool good;          // whether the tile itself is served after the fault
        std::string extra;  // descriptor keys
        std::string read;   // what zts read says of block (1, 1): a line of its output or the
                            // end of its error; the export is written exactly when it succeeds
    };
    const std::string loop =
        R"({"path": "/1/1/1.png", "status": 302, "headers": {"Location": "/a.png"}, "times": 0},
           {"path": "/a.png", "status": 302, "headers": {"Location": "/1/1/1.png"}, "times": 0})";
    const Case cases[] = {
        {"404: a masked block", R"({"path": "/1/1/1.png", "status": 404, "times": 0})", false, "",
         "valid pixels: 0 of 4"},
        {"a storm of 429 answers, then the tile",
         R"({"path": "/1/1/1.png", "status": 429, "headers": {"Retry-After": "0"}, "times": 3})",
         true, R"(, "retries": 4)", "valid pixels: 4 of 4"},
        {"slower than the time-out",
         R"({"path": "/1/1/1.png", "status": 200, "delay": 3, "body": "x", "times": 0})", false,
         R"(, "timeout": 0.3, "retries": 1)", "Operation timed out after"},
        {"bodies cut short",
         R"({"path": "/1/1/1.png", "body_file": )" + Js(tile_) + R"(, "cut": 10, "times": 0})",
         false, R"(, "retries": 1)", "bytes remaining to read"},
        {"a redirect loop", loop, false, "", "Maximum (5) redirects followed"},
        {"a tile of the wrong size", TileAt("/1/1/1.png", wrongSize_), false, "", "4 x 4 pixels"},
        {"an endless body",
         R"({"path": "/1/1/1.png", "endless": true, "headers": {"Content-Type": "image/png"},
             "times": 0})",
         false, "", "more than a tile of this service can have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool fails = c.read.rfind("valid pixels", 0) != 0;
        // Through the plug-in: one block.
        CliRun read = Run(Script(c.fault, c.good), c.extra, {"read", "FILE", "1", "1"});
        if (fails) {
            EXPECT_NE(read.status, 0);
            EXPECT_NE(read.err.find("tile at level 0, column 1, row 1 (zoom 1, x 1, y 1) from URL"),
                      std::string::npos)
                << read.err;
            EXPECT_NE(read.err.find(c.read), std::string::npos) << read.err;
        } else {
            EXPECT_EQ(read.status, 0) << read.err;
            EXPECT_NE(read.out.find(c.read), std::string::npos) << read.out;
        }
        // Through the export.
        const std::string out = dir_.Str() + "/out.tif";
        CliRun exported = Run(Script(c.fault, c.good), c.extra,
                              {"export", "FILE", out, "--quiet", "--threads", "2"});
        if (fails) {
            EXPECT_EQ(exported.status, 1);
            EXPECT_NE(exported.err.find(c.read), std::string::npos) << exported.err;
            EXPECT_NE(exported.err.find("\"" + out + "\" is not written"), std::string::npos)
                << exported.err;
            ExpectNoOutput(out);
        } else {
            EXPECT_EQ(exported.status, 0) << exported.err;
            const std::vector<float> values = Exported(out);
            ASSERT_EQ(values.size(), 16u);
            for (size_t k = 0; k < 16; ++k) {
                // The masked tile is the lower right quarter.
                const bool masked = c.read == "valid pixels: 0 of 4" && k % 4 >= 2 && k / 4 >= 2;
                if (!masked) {
                    EXPECT_EQ(values[k], 100.0f) << k;
                }
            }
            fs::remove(out);
        }
    }
}

TEST_F(NetworkFaults, InfoAsksForTheProbedTileOnce) {
    // zts info describes the service its module opened: the descriptor is not loaded and
    // probed a second time, which asked the server for the coarsest tile again.
    kaldo::webserviceslib::ClearTileCache();
    zts_test::ScriptedServer server(Script(""));
    const std::string path =
        dir_.Write("probed.zts", R"({"tiles": [)" + Js(server.Url() + "/{z}/{x}/{y}.png") +
                                     R"(], "minzoom": 0, "maxzoom": 1, "encoding": "terrarium"})");
    const CliRun run = RunZts({"info", path.c_str()});
    report_ = server.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("2, taken from the tile at zoom 0, x 0, y 0"), std::string::npos)
        << run.out;
    const std::vector<std::string> paths = report_.Paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/0/0/0.png"), 1) << report_.text;
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/1/0/0.png"), 1) << report_.text;
}

TEST_F(NetworkFaults, ATileThatFailsIsNamedWithItsStatusUrlAndReasonInOneLine) {
    // Each fault answers one tile; the other tiles are served. "U" stands for the server's
    // address, "F" for the descriptor.
    struct Case {
        const char* name;
        const char* path;   // the failing tile; "" for a server that is gone
        std::string fault;  // the answer's keys
        std::vector<std::string> args;
        std::string err;
    };
    const std::string refused = R"("status": 401, "body": "Invalid API key")";
    const std::string html = R"("body": "<html><body>Please log in</body></html>",)"
                             R"( "headers": {"Content-Type": "text/html"})";
    const std::string first =
        "tile at level 0, column 0, row 0 (zoom 1, x 0, y 0) from URL U/1/0/0.png: ";
    const std::string said401 =
        "HTTP status 401 with 15 bytes of unnamed content: \"Invalid API key\"";
    const Case cases[] = {
        {"401 on the first tile: check",
         "/1/0/0.png",
         refused,
         {"check", "F"},
         "zts check: \"F\": the service refused: " + first + said401},
        {"401 on the first tile: read",
         "/1/0/0.png",
         refused,
         {"read", "F", "1", "1"},
         "zts read: \"F\": the service refused: " + first + said401},
        {"401 on the first tile: info",
         "/1/0/0.png",
         refused,
         {"info", "F"},
         "zts info: layer \"Elevation\" does not open: the service refused: " + first + said401},
        {"401 on the block read",
         "/1/1/1.png",
         refused,
         {"read", "F", "1", "1"},
         "zts read: block column 1, row 1 of \"Elevation\": the service refused: tile at level 0, "
         "column 1, row 1 (zoom 1, x 1, y 1) from URL U/1/1/1.png: " +
             said401},
        {"401 on the coarsest tile: check",
         "/0/0/0.png",
         refused,
         {"check", "F"},
         "zts check: \"F\": the service refused: block at level 1, row 0, column 0 (values): "
         "tile at level 1, column 0, row 0 (zoom 0, x 0, y 0) from URL U/0/0/0.png: " +
             said401},
        {"a page in place of the tile: check",
         "/1/0/0.png",
         html,
         {"check", "F"},
         "zts check: \"F\": the service answered without a tile: " + first +
             "HTTP status 200 but no tile came: 39 bytes of text/html: "
             "\"<html><body>Please log in</body></html>\""},
        {"a page in place of the tile: read",
         "/1/0/0.png",
         html,
         {"read", "F", "0", "0"},
         "zts read: \"F\": the service answered without a tile: " + first +
             "HTTP status 200 but no tile came: 39 bytes of text/html: "
             "\"<html><body>Please log in</body></html>\""},
        {"a refused connection: check",
         "",
         "",
         {"check", "F"},
         "zts check: \"F\": the service cannot be reached: " + first +
             "Failed to connect to 127.0.0.1 port P after"},
        {"a refused connection: read",
         "",
         "",
         {"read", "F", "0", "0"},
         "zts read: \"F\": the service cannot be reached: " + first +
             "Failed to connect to 127.0.0.1 port P after"},
    };
    auto fill = [](std::string text, const std::string& url, const std::string& file,
                   const std::string& port) {
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"\"F\"", "\"" + file + "\""},
              {"URL U/", "URL " + url + "/"},
              {"port P ", "port " + port + " "}}) {
            for (size_t at; (at = text.find(mark)) != std::string::npos;) {
                text.replace(at, mark.size(), value);
            }
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kaldo::webserviceslib::ClearTileCache();
        std::string script = "[";
        if (*c.path != 0) {
            script +=
                R"({"path": ")" + std::string(c.path) + R"(", "times": 0, )" + c.fault + "}, ";
        }
        for (const char* path : {"/1/0/0.png", "/1/1/0.png", "/1/0/1.png", "/1/1/1.png"}) {
            script += TileAt(path) + ", ";
        }
        script += TileAt("/0/0/0.png") + "]";
        zts_test::ScriptedServer server(script);
        const std::string url = server.Url();
        const std::string path = Descriptor(url, R"(, "retries": 0)");
        if (*c.path == 0) server.Finish();  // nothing listens on its port from here on
        std::vector<const char*> argv;
        for (const std::string& a : c.args) argv.push_back(a == "F" ? path.c_str() : a.c_str());
        const CliRun run = RunZts(argv);
        EXPECT_EQ(run.status, 1);
        const std::string expected = fill(c.err, url, path, std::to_string(server.Port()));
        // One line, the reason first; a refused connection ends in curl's timing.
        EXPECT_EQ(run.err.substr(0, expected.size()), expected);
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        if (*c.path == 0) {
            const std::string end = " ms: Couldn't connect to server\n";
            EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), end.size())), end);
        } else {
            EXPECT_EQ(run.err, expected + "\n");
            EXPECT_EQ(server.Finish().unexpected, 0u);
        }
    }
}

TEST_F(NetworkFaults, AnUntrustedCertificateFailsTheReadAndTheExport) {
    // Under Wine the system's TLS accepts a certificate that no trusted root vouches for.
    ZTS_SKIP_ON_WINDOWS("Wine's TLS checks no certificate of 127.0.0.1");
    zts_test::Certificate cert = zts_test::MakeCertificate(dir_.Str(), "server");
    CliRun read = Run(Script(""), "", {"read", "FILE", "0", "0"}, &cert);
    EXPECT_NE(read.status, 0);
    EXPECT_NE(read.err.find("SSL certificate problem"), std::string::npos) << read.err;
    const std::string out = dir_.Str() + "/out.tif";
    CliRun exported = Run(Script(""), "", {"export", "FILE", out, "--quiet"}, &cert);
    EXPECT_EQ(exported.status, 1);
    // The pixel type is asked of the first tile: no level opens, and the message says why.
    EXPECT_NE(exported.err.find("SSL certificate problem"), std::string::npos) << exported.err;
    ExpectNoOutput(out);
}

TEST_F(NetworkFaults, AServerGoneInTheMiddleOfAnExportLeavesNoFile) {
    kaldo::webserviceslib::ClearTileCache();
    // The last tile takes long; the server is stopped while the export waits for it.
    zts_test::ScriptedServer server(Script(
        R"({"path": "/1/1/1.png", "status": 200, "delay": 3, "body": "x", "times": 0})", false));
    const std::string path = Descriptor(server.Url(), R"(, "retries": 1)");
    const std::string out = dir_.Str() + "/out.tif";
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.Finish();
    });
    CliRun exported = RunZts({"export", path.c_str(), out.c_str(), "--quiet", "--threads", "2"});
    stopper.join();
    EXPECT_EQ(exported.status, 1);
    // The tile it names is whichever was being fetched when the server went (on a slow
    // machine, not always the slow one).
    EXPECT_NE(exported.err.find(") from URL " + server.Url() + "/"), std::string::npos)
        << exported.err;
    EXPECT_NE(exported.err.find("\"" + out + "\" is not written"), std::string::npos)
        << exported.err;
    ExpectNoOutput(out);
}

TEST_F(NetworkFaults, SecretsFromTheEnvironmentAndWrittenOutAppearNowhere) {
    const std::string secret = "Zq7-s3cr3t/Token";
    zts_test::ScopedEnvironment token("ZTS_NET_TEST_TOKEN", secret);
    // The key from the environment, and pasted into the descriptor as a user would.
    for (const std::string value : {"${ZTS_NET_TEST_TOKEN}", "Zq7-s3cr3t/Token"}) {
        SCOPED_TRACE(value);
        fs::remove_all(dir_.Str() + "/cache");
        fs::remove(dir_.Str() + "/out.tif");
        ExpectNoSecretAnywhere(R"(, "headers": {"X-Api-Key": ")" + value +
                               R"("}, "query": {"token": ")" + value + R"("}, "retries": 0)");
    }
}

void NetworkFaults::ExpectNoSecretAnywhere(const std::string& requestKeys) {
    const std::string cache = dir_.Str() + "/cache";
    const std::string keys = requestKeys + R"(, "diskCache": )" + Js(cache);
    // Every tile with the token in its query, and one refused with the token in its body.
    auto script = [&](bool refuse) {
        std::string s = "[";
        for (const char* p :
             {"/1/0/0.png", "/1/1/0.png", "/1/0/1.png", "/1/1/1.png", "/0/0/0.png"}) {
            const std::string path = std::string(p) + "?token=Zq7-s3cr3t%2FToken";
            if (refuse && std::string(p) == "/1/1/1.png") {
                s += R"({"path": )" + Js(path) +
                     R"(, "status": 401, "body": "bad token Zq7-s3cr3t/Token", "times": 0}, )";
                continue;
            }
            s += R"({"path": )" + Js(path) + R"(, "body_file": )" + Js(tile_) +
                 R"(, "headers": {"Content-Type": "image/png"}, "times": 0, "optional": true,
                     "expect_header": {"X-Api-Key": "Zq7-s3cr3t/Token"}}, )";
        }
        return s + TileAt("/never.png") + "]";
    };
    const std::string out = dir_.Str() + "/out.tif";
    std::vector<CliRun> runs = {
        Run(script(true), keys, {"read", "FILE", "1", "1"}),
        Run(script(true), keys, {"export", "FILE", out, "--quiet"}),
        Run(script(false), keys, {"check", "FILE"}),
        Run(script(false), keys, {"info", "FILE"}),
        Run(script(false), keys, {"export", "FILE", out, "--quiet"}),
        Run(script(false), keys, {"info", "--json", "FILE"}),
    };
    // The tile template is shown with the descriptor's query, its secret masked.
    ASSERT_EQ(runs[5].status, 0) << runs[5].err;
    const std::string shown = nlohmann::json::parse(runs[5].out).at("tiles").at(0);
    EXPECT_EQ(shown.rfind("http://127.0.0.1:", 0), 0u) << shown;
    const std::string tail = "/{z}/{x}/{y}.png?token=***";
    EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), tail.size())), tail) << shown;
    EXPECT_NE(runs[0].err.find("token=***"), std::string::npos) << runs[0].err;
    EXPECT_NE(runs[0].err.find("bad token ***"), std::string::npos) << runs[0].err;
    EXPECT_EQ(runs[4].status, 0) << runs[4].err;
    for (const CliRun& run : runs) {
        EXPECT_EQ(run.out.find("s3cr3t"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("s3cr3t"), std::string::npos) << run.err;
    }
    // The module's own report of the refused block, as the host's log receives it.
    {
        kaldo::webserviceslib::ClearTileCache();
        zts_test::ScriptedServer server(script(true));
        const std::u16string path = ktxt::twiden(Descriptor(server.Url(), keys));
        std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
        const krf::FormatFunctions& fn = module->Fn();
        zts_test::ReportCapture reports;
        KrfFileHandle file = fn.FileOpen(path.c_str(), u"r");
        ASSERT_NE(file, nullptr);
        int32_t pixelType = 0;
        uint32_t width = 0, height = 0, reserved = 0, blockWidth = 0, blockHeight = 0;
        KrfLayerHandle layer = nullptr;
        EXPECT_EQ(fn.LayerOpen(file, u"Elevation", &pixelType, &width, &height, &reserved,
                               &blockWidth, &blockHeight, &layer),
                  0);
        std::vector<float> block(4);
        void* buffer = block.data();
        EXPECT_EQ(fn.LayerRasterRead(layer, 1, 1, &buffer), -1);
        fn.LayerClose(layer);
        fn.FileClose(file);
        server.Finish();
        ASSERT_EQ(reports.Count(), 1u);
        for (const auto& r : reports.Reports()) {
            EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("token=***"), std::string::npos) << r.message;
        }
    }
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadFile(out).find("s3cr3t"), std::string::npos);
    size_t files = 0;
    for (const auto& f : fs::recursive_directory_iterator(cache)) {
        ++files;
        EXPECT_EQ(f.path().string().find("s3cr3t"), std::string::npos) << f.path();
        if (f.is_regular_file()) {
            EXPECT_EQ(ReadFile(f.path()).find("s3cr3t"), std::string::npos) << f.path();
        }
    }
    EXPECT_GT(files, 0u);
}

}  // namespace

namespace {

TEST_F(NetworkFaults, AnOfflineExportSaysHowManyTilesWereNotInTheDiskCache) {
    kaldo::webserviceslib::ClearTileCache();
    // Two of the five tiles (four at zoom 1, one at zoom 0) in the disk cache, as fetched
    // from a server no longer there.
    const std::string folder = dir_.Str() + "/cache";
    const std::string url = "http://127.0.0.1:9";
    auto disk = kaldo::webserviceslib::DiskCache::Open(folder, 1 << 20);
    kaldo::webserviceslib::HttpResponse answer;
    answer.status = 200;
    answer.contentType = "image/png";
    answer.body = zts_test::TerrariumTile(100);
    for (const char* tile : {"/1/0/0.png", "/0/0/0.png"}) {
        disk->Store(url + tile, kaldo::webserviceslib::DiskCache::Entry::From(answer));
    }
    const std::string offline =
        Descriptor(url, R"(, "diskCache": )" + Js(folder) + R"(, "offline": true)", "offline.zts");
    const std::string out = dir_.Str() + "/out.tif";
    CliRun exported = RunZts({"export", offline.c_str(), out.c_str(), "--quiet"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.err.find("3 tiles were not in the disk cache of \"" + offline +
                                "\" (\"offline\": true); their pixels have no data"),
              std::string::npos)
        << exported.err;
}

}  // namespace
