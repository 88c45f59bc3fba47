// Load: 32 threads for a bounded time, each with its own file handles on a few descriptors (the
// shipped example's tile folder, the same tiles in an MBTiles archive and over HTTP from the
// scripted tile server, with and without a disk cache, an in-process store),
// reading data and mask blocks interleaved at every level and comparing each with a reading
// made on one thread before. Every handle is destroyed exactly once by the end.
//
// ZTS_LOAD_SECONDS sets the time (3 s by default); with ZTS_LOAD_REPORT set, the resident
// memory is printed every second (scripts/load runs it for longer and gathers the figures).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include "filehandlecache.h"
#include "ktxt.h"
#include "plugin_support.h"
#include "report_capture.h"
#include "scoped_environment.h"
#if !defined(_WIN32)
#include "scripted_server.h"
#endif
#include "tile_writers.h"
#include "webserviceslib.h"

namespace zts_plugin_test {
namespace {

namespace fs = std::filesystem;

const int kThreads = 32;
const uint32_t kLevels = 4;  // the example and the archive: zooms 0 to 3

double Seconds() {
    const char* text = std::getenv("ZTS_LOAD_SECONDS");
    double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 3.0;
}

/// Open file descriptors of the process (Linux; 0 elsewhere).
size_t OpenFiles() {
#if defined(__linux__)
    std::error_code ec;
    size_t count = 0;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
#else
    return 0;
#endif
}

/// Resident memory of the process in MB (Linux; 0 elsewhere).
double ResidentMb() {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
#else
    return 0.0;
#endif
}

uint64_t Fnv(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ULL;
    return h;
}

/// The example's tiles in an MBTiles archive (rows counted from the bottom).
std::string WriteWorldArchive() {
    const fs::path world = fs::path(ZTS_EXAMPLES_DIR) / "world";
    std::vector<zts_test::MbtilesRow> rows;
    for (uint32_t z = 0; z < kLevels; ++z) {
        for (uint32_t x = 0; x < (1u << z); ++x) {
            for (uint32_t y = 0; y < (1u << z); ++y) {
                std::ifstream in(
                    world / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png"),
                    std::ios::binary);
                rows.push_back({z, x, (1u << z) - 1 - y,
                                std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                                     std::istreambuf_iterator<char>())});
            }
        }
    }
    const std::string path = ScratchDir() + "/world-load.mbtiles";
    zts_test::WriteMbtiles(path, rows);
    return path;
}

struct Level {
    std::u16string name;  // of the values; the mask's adds ":Mask"
    uint32_t rows = 0, columns = 0;
};

/// What one descriptor looks like to the host, read on one thread: per level, the layer names,
/// the block grid, and a hash of every block of values and of mask.
struct Reference {
    std::u16string path;
    std::vector<Level> levels;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t, bool>, uint64_t> blocks;
    size_t blockBytes = 0;
};

std::u16string LevelName(uint32_t level) {
    if (level == 0) return u"Elevation";
    return u"Elevation:_ss_" + ktxt::twiden(std::to_string(1u << level)) + u"_";
}

/// A block read into a buffer of fixed content, so that the bytes a read leaves alone hash the
/// same every time. False when the read fails.
bool ReadBlock(KrfLayerHandle layer, uint32_t row, uint32_t column, std::vector<uint8_t>& buffer,
               uint64_t& hash) {
    std::fill(buffer.begin(), buffer.end(), 0xA5);
    void* out = buffer.data();
    if (Zts().LayerRasterRead(layer, static_cast<int32_t>(row), static_cast<int32_t>(column),
                              &out) != 0) {
        return false;
    }
    hash = Fnv(buffer);
    return true;
}

Reference ReadReference(const std::u16string& path, uint32_t levels) {
    Reference r;
    r.path = path;
    OpenFile file(path);
    EXPECT_TRUE(file);
    for (uint32_t level = 0; level < levels; ++level) {
        OpenedLayer values(file.get(), LevelName(level));
        OpenedLayer mask(file.get(), LevelName(level) + u":Mask");
        EXPECT_NE(values.layer, nullptr);
        EXPECT_NE(mask.layer, nullptr);
        if (values.layer == nullptr || mask.layer == nullptr) return r;
        Level l;
        l.name = LevelName(level);
        l.rows = (values.height + values.blockHeight - 1) / values.blockHeight;
        l.columns = (values.width + values.blockWidth - 1) / values.blockWidth;
        r.blockBytes = static_cast<size_t>(values.blockWidth) * values.blockHeight * 4;
        std::vector<uint8_t> buffer(r.blockBytes);
        for (uint32_t row = 0; row < l.rows; ++row) {
            for (uint32_t column = 0; column < l.columns; ++column) {
                for (bool isMask : {false, true}) {
                    uint64_t hash = 0;
                    EXPECT_TRUE(
                        ReadBlock(isMask ? mask.layer : values.layer, row, column, buffer, hash));
                    r.blocks[std::make_tuple(level, row, column, isMask)] = hash;
                }
            }
        }
        r.levels.push_back(l);
    }
    return r;
}

TEST(Load, ThirtyTwoThreadsReadDataAndMaskInterleavedAsOneThreadDoes) {
    const size_t cacheBefore = kaldo::webserviceslib::GetTileCacheLimit();
    // A small memory cache, so that tiles are decoded again and again while the threads run.
    kaldo::webserviceslib::SetTileCacheLimit(size_t{16} << 20);

    auto store = FakeStore::Make(64);
    DescriptorFields fields;
    fields.tiles = store->TilesEntry();
    fields.tileSize = 64;
    const std::u16string fakePath = WriteDescriptor(fields);
    const std::u16string worldPath = ktxt::twiden(std::string(ZTS_EXAMPLES_DIR) + "/world.zts");
    // With '/' separators, so that the path needs no escaping in JSON on Windows either.
    const std::string archive = std::filesystem::u8path(WriteWorldArchive()).generic_u8string();
    const std::u16string archivePath = ktxt::twiden(WriteScratchFile(
        "world-load.zts", R"({"tiles": [")" + archive +
                              R"("], "minzoom": 0, "maxzoom": 3, "tileSize": 256, )"
                              R"("encoding": "terrarium"})"));

    std::vector<Reference> references = {ReadReference(worldPath, kLevels),
                                         ReadReference(archivePath, kLevels),
                                         ReadReference(fakePath, 4)};
#if !defined(_WIN32)
    // The example's tiles over HTTP from the scripted tile server, any number of times.
    zts_test::ScopedEnvironment noProxy("no_proxy", "127.0.0.1,localhost");
    std::string script = "[";
    for (uint32_t z = 0; z < kLevels; ++z) {
        for (uint32_t x = 0; x < (1u << z); ++x) {
            for (uint32_t y = 0; y < (1u << z); ++y) {
                const std::string tile = "/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
                                         std::to_string(y) + ".png";
                script += std::string(script.size() > 1 ? ", " : "") + R"({"path": ")" + tile +
                          R"(", "body_file": ")" + std::string(ZTS_EXAMPLES_DIR) + "/world" + tile +
                          R"(", "times": 0, "optional": true})";
            }
        }
    }
    zts_test::ScriptedServer server(script + "]");
    references.push_back(ReadReference(
        ktxt::twiden(WriteScratchFile("world-http.zts",
                                      R"({"tiles": [")" + server.Url() +
                                          R"(/{z}/{x}/{y}.png"], "minzoom": 0, "maxzoom": 3, )"
                                          R"("tileSize": 256, "encoding": "terrarium"})")),
        kLevels));
    // The same with the disk cache on: entries written, found and revalidated by every thread.
    const std::string diskCache =
        std::filesystem::u8path(ScratchDir() + "/load-cache").generic_u8string();
    references.push_back(ReadReference(
        ktxt::twiden(WriteScratchFile("world-http-cached.zts",
                                      R"({"tiles": [")" + server.Url() +
                                          R"(/{z}/{x}/{y}.png"], "minzoom": 0, "maxzoom": 3, )"
                                          R"("tileSize": 256, "encoding": "terrarium", )"
                                          R"("diskCache": ")" +
                                          diskCache + R"("})")),
        kLevels));
#endif
    ASSERT_FALSE(HasFailure());
    const int loadsBefore = store->Loads();
    const size_t caches = kaldo::filehandlecache::Cache::LiveCount();

    zts_test::ReportCapture reports;
    std::atomic<long> failures{0};
    std::mutex firstMutex;
    std::string first;  // what failed first
    auto fail = [&](const std::string& what) {
        if (failures++ == 0) {
            std::lock_guard<std::mutex> lock(firstMutex);
            first = what;
        }
    };
    std::atomic<long> blocks{0}, rounds{0};
    std::atomic<bool> stop{false};
    const bool report = std::getenv("ZTS_LOAD_REPORT") != nullptr;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(Seconds());

    auto work = [&](int t) {
        std::mt19937 random(static_cast<unsigned>(t));
        std::vector<std::vector<uint8_t>> buffers;
        for (const Reference& r : references) buffers.emplace_back(r.blockBytes);
        while (std::chrono::steady_clock::now() < deadline) {
            // This thread's own handles, opened for the round and closed at its end.
            std::vector<KrfFileHandle> files;
            for (const Reference& r : references) {
                files.push_back(Zts().FileOpen(r.path.c_str(), u"r"));
                if (files.back() == nullptr) {
                    fail("opening " + ktxt::tnarrow(r.path) + ": " +
                         kaldo::webserviceslib::Service::GetLastLoadError());
                }
            }
            for (int n = 0; n < 12 && failures.load() == 0; ++n) {
                const size_t d = random() % references.size();
                const Reference& r = references[d];
                const uint32_t level = static_cast<uint32_t>(random() % r.levels.size());
                const Level& l = r.levels[level];
                const uint32_t row = static_cast<uint32_t>(random() % l.rows);
                const uint32_t column = static_cast<uint32_t>(random() % l.columns);
                OpenedLayer values(files[d], l.name);
                OpenedLayer mask(files[d], l.name + u":Mask");
                // Data and mask of one block, in either order, then of another.
                for (bool isMask : random() % 2 ? std::vector<bool>{false, true}
                                                : std::vector<bool>{true, false}) {
                    uint64_t hash = 0;
                    const bool read = ReadBlock(isMask ? mask.layer : values.layer, row, column,
                                                buffers[d], hash);
                    if (!read || hash != r.blocks.at(std::make_tuple(level, row, column, isMask))) {
                        fail(std::string(read ? "a different " : "no ") +
                             (isMask ? "mask" : "values") + " block (" + std::to_string(row) +
                             ", " + std::to_string(column) + ") at level " + std::to_string(level) +
                             " of " + ktxt::tnarrow(r.path));
                    }
                    ++blocks;
                }
            }
            for (KrfFileHandle file : files) {
                if (file != nullptr) Zts().FileClose(file);
            }
            ++rounds;
        }
    };
    std::thread monitor;
    if (report) {
        monitor = std::thread([&] {
            while (!stop.load()) {
                double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("load: %6.1f s  resident %8.1f MB  blocks %ld  open files %zu\n", t,
                            ResidentMb(), blocks.load(), OpenFiles());
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& thread : threads) thread.join();
    stop.store(true);
    if (monitor.joinable()) monitor.join();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("load: %d threads, %ld blocks in %.1f s (%ld rounds of opened handles)\n", kThreads,
                blocks.load(), took, rounds.load());
    kaldo::webserviceslib::SetTileCacheLimit(cacheBefore);

    EXPECT_EQ(failures.load(), 0) << "first: " << first;
    EXPECT_EQ(reports.Count(), 0u);
    EXPECT_GT(blocks.load(), 0);
    // Every round of every thread bound its own handle of the in-process store once, and
    // every one of them is gone.
    EXPECT_EQ(store->Loads() - loadsBefore, rounds.load());
    EXPECT_EQ(store->LiveSources(), 0);
    EXPECT_EQ(kaldo::filehandlecache::Cache::LiveCount(), caches);
#if !defined(_WIN32)
    const zts_test::ServerReport served = server.Finish();
    EXPECT_EQ(served.unexpected, 0u);
    std::printf("load: %zu requests over HTTP on %zu connections\n", served.requests.size(),
                served.connections);
#endif
}

}  // namespace
}  // namespace zts_plugin_test
