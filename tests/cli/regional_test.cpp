// A regional export over HTTP, against the scripted tile server serving a zoom 8-12 service of
// a few degrees: the export fetches each tile of its box and of the box's overviews once and
// nothing outside them; and processes that read over HTTP end, cleanly and at once, after their
// work (the export as a program of its own, and a program that reads two tiles from a port
// where nothing listens, of a descriptor without a tile size).
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_run.h"
#include "scoped_environment.h"
#include "scratch_dir.h"
#include "scripted_server.h"
#include "small_tiles.h"
#include "tile_writers.h"
#include "webserviceslib.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zts_test::Js;

const uint32_t kMinZoom = 8, kMaxZoom = 12;
const double kBounds[4] = {5, 45, 10, 48};  // the service's
const double kBox[4] = {7, 46, 8, 46.5};    // the export's

double PixelX(double lon, uint32_t z) {
    return (lon + 180) / 360 * static_cast<double>(1u << z) * 256;
}
double PixelY(double lat, uint32_t z) {
    const double r = lat * M_PI / 180;
    return (1 - std::log(std::tan(r) + 1 / std::cos(r)) / M_PI) / 2 * static_cast<double>(1u << z) *
           256;
}
std::string TilePath(uint32_t z, uint32_t x, uint32_t y) {
    return "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
}

/// The tiles the export of kBox needs: those of its pixel window at zoom 12 and of that window
/// halved at each coarser zoom.
std::set<std::string> TilesOfTheBox() {
    const uint32_t x0 = static_cast<uint32_t>(std::floor(PixelX(kBox[0], kMaxZoom)));
    const uint32_t x1 = static_cast<uint32_t>(std::ceil(PixelX(kBox[2], kMaxZoom)));
    const uint32_t y0 = static_cast<uint32_t>(std::floor(PixelY(kBox[3], kMaxZoom)));
    const uint32_t y1 = static_cast<uint32_t>(std::ceil(PixelY(kBox[1], kMaxZoom)));
    std::set<std::string> tiles;
    for (uint32_t k = 0; k <= kMaxZoom - kMinZoom; ++k) {
        const uint32_t a0 = x0 >> k, a1 = (x1 + (1u << k) - 1) >> k;
        const uint32_t b0 = y0 >> k, b1 = (y1 + (1u << k) - 1) >> k;
        for (uint32_t x = a0 / 256; x < (a1 + 255) / 256; ++x) {
            for (uint32_t y = b0 / 256; y < (b1 + 255) / 256; ++y) {
                tiles.insert(TilePath(kMaxZoom - k, x, y));
            }
        }
    }
    return tiles;
}

/// Runs a program and waits for its end; -1 when it did not end within the time (it is then
/// killed), else its exit status (128 + the signal when a signal ended it).
int RunProgram(std::vector<std::string> args, std::chrono::seconds limit) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A generous bound that only a hang exceeds.
const std::chrono::seconds kHang(60);

class RegionalExport : public ::testing::Test {
  protected:
    void SetUp() override {
        const int v = 1000 + 32768;
        tile_ = dir_.Write("tile.png",
                           zts_test::EncodePng(zts_test::Repeat({static_cast<uint8_t>(v >> 8),
                                                                 static_cast<uint8_t>(v & 255), 0},
                                                                256 * 256),
                                               256, 256, 3));
    }

    /// Every tile of the zoom 8 tiles the service's bounds touch, at every zoom, as often as
    /// asked.
    std::string Script() const {
        std::string script = "[";
        const uint32_t xs = static_cast<uint32_t>(PixelX(kBounds[0], kMinZoom)) / 256;
        const uint32_t xe = static_cast<uint32_t>(PixelX(kBounds[2], kMinZoom)) / 256;
        const uint32_t ys = static_cast<uint32_t>(PixelY(kBounds[3], kMinZoom)) / 256;
        const uint32_t ye = static_cast<uint32_t>(PixelY(kBounds[1], kMinZoom)) / 256;
        for (uint32_t z = kMinZoom; z <= kMaxZoom; ++z) {
            const uint32_t k = z - kMinZoom;
            for (uint32_t x = xs << k; x < (xe + 1) << k; ++x) {
                for (uint32_t y = ys << k; y < (ye + 1) << k; ++y) {
                    script += std::string(script.size() > 1 ? ", " : "") + R"({"path": ")" +
                              TilePath(z, x, y) + R"(", "body_file": )" + Js(tile_) +
                              R"(, "times": 0, "optional": true})";
                }
            }
        }
        return script + "]";
    }

    std::string Descriptor(const std::string& url) const {
        return dir_.Write("region.zts", R"({"tiles": [)" + Js(url + "/{z}/{x}/{y}.png") +
                                            R"(], "minzoom": 8, "maxzoom": 12,
                                            "bounds": [5, 45, 10, 48], "tileSize": 256,
                                            "encoding": "terrarium"})");
    }

    static std::string Box() {
        std::string box;
        for (double v : kBox) box += (box.empty() ? "" : ",") + std::to_string(v);
        return box;
    }

    zts_test::ScopedEnvironment noProxy_{"no_proxy", "127.0.0.1,localhost"};
    zts_test::ScratchDir dir_;
    std::string tile_;
};

TEST_F(RegionalExport, FetchesEachTileOfTheBoxAndItsOverviewsOnceAndNothingElse) {
    const std::set<std::string> needed = TilesOfTheBox();
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        kaldo::webserviceslib::ClearTileCache();
        zts_test::ScriptedServer server(Script());
        const std::string path = Descriptor(server.Url());
        const std::string out = dir_.Str() + "/out-" + threads + ".tif";
        const std::string box = Box();
        zts_test::CliRun run = zts_test::RunZts({"export", path.c_str(), out.c_str(), "--bbox",
                                                 box.c_str(), "--quiet", "--threads", threads});
        EXPECT_EQ(run.status, 0) << run.err;
        const zts_test::ServerReport report = server.Finish();
        std::map<std::string, int> fetched;
        for (const std::string& p : report.Paths()) ++fetched[p];
        // Besides the box: the first block of the full resolution, whose pixel type the
        // layer open asks for.
        const std::string first = TilePath(kMaxZoom, 2096, 1408);
        for (const auto& f : fetched) {
            EXPECT_EQ(f.second, 1) << f.first << " fetched " << f.second << " times";
            EXPECT_TRUE(needed.count(f.first) != 0 || f.first == first)
                << f.first << " is outside the box";
        }
        for (const std::string& p : needed) EXPECT_EQ(fetched.count(p), 1u) << p;
        EXPECT_EQ(report.requests.size(), needed.size() + 1);
    }
}

TEST_F(RegionalExport, TheProcessEndsAfterTheLastBlockAgainAndAgain) {
    zts_test::ScriptedServer server(Script());
    const std::string path = Descriptor(server.Url());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string out = dir_.Str() + "/exit-" + std::to_string(round) + ".tif";
        EXPECT_EQ(
            RunProgram({ZTS_CLI_PROGRAM, "export", path, out, "--bbox", Box(), "--quiet"}, kHang),
            0);
        EXPECT_TRUE(fs::exists(out));
    }
}

/// A loopback port where nothing listens.
int RefusedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), n);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

TEST(ExitOrder, AProgramThatReadTwoTilesFromARefusedPortEndsAgainAndAgain) {
    zts_test::ScopedEnvironment noProxy("no_proxy", "127.0.0.1,localhost");
    zts_test::ScratchDir dir;
    // No tile size: the open asks the coarsest level for one.
    const std::string path = dir.Write(
        "refused.zts", R"({"tiles": ["http://127.0.0.1:)" + std::to_string(RefusedPort()) +
                           R"(/{z}/{x}/{y}.png"], "minzoom": 0, "maxzoom": 3,
                           "encoding": "terrarium", "retries": 0})");
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(RunProgram({ZTS_EXIT_PROGRAM, path}, kHang), 0) << "round " << round;
    }
}

}  // namespace
