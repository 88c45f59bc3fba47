// The GDAL driver ZTS read from eight threads at once, through GDAL's C API: one dataset shared
// by the threads and one dataset a thread, every block compared with a one-thread read. Under
// ThreadSanitizer this is the driver's check for data races.

#include <gdal.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/// ThreadSanitizer: GDAL's own two mutexes of its driver manager, taken in either order by GDAL
/// alone on the main thread (GDALAllRegister, GDALDestroyDriverManager); no lock of the driver.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n";
}

namespace {

const std::string kExample = std::string(ZTS_EXAMPLES_DIR) + "/world.zts";

struct Dataset {
    GDALDatasetH handle;
    explicit Dataset(const std::string& path) : handle(GDALOpen(path.c_str(), GA_ReadOnly)) {}
    ~Dataset() {
        if (handle != nullptr) GDALClose(handle);
    }
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
};

/// The values and the mask of the block-sized window at block (row, column) of a band, moved
/// right and down by `shift` pixels, or empty when the read fails. (A window of a whole block is
/// read past GDAL's block cache, one across blocks through it.)
std::vector<float> ReadBlock(GDALRasterBandH band, int row, int column, int shift) {
    std::vector<float> values(256 * 256 * 2);
    std::vector<GByte> mask(256 * 256);
    const int x = column * 256 + shift, y = row * 256 + shift;
    if (GDALRasterIO(band, GF_Read, x, y, 256, 256, values.data(), 256, 256, GDT_Float32, 0, 0) !=
            CE_None ||
        GDALRasterIO(GDALGetMaskBand(band), GF_Read, x, y, 256, 256, mask.data(), 256, 256,
                     GDT_Byte, 0, 0) != CE_None) {
        return {};
    }
    for (size_t i = 0; i < mask.size(); ++i) values[256 * 256 + i] = mask[i];
    return values;
}

class DriverThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GDALAllRegister();
        // A cache that holds every block: GDAL hands the memory of a block it drops to the next
        // one through locks of its own that ThreadSanitizer does not see in GDAL's library.
        GDALSetCacheMax64(int64_t{256} << 20);
    }
    static void TearDownTestSuite() { GDALDestroyDriverManager(); }
};

TEST_F(DriverThreads, EightThreadsReadWhatOneThreadReads) {
    // The 64 blocks of the example's level 0, then the 49 windows half a block off them.
    struct Window {
        int row, column, shift;
    };
    std::vector<Window> windows;
    for (const int shift : {0, 128}) {
        const int blocks = shift == 0 ? 8 : 7;
        for (int block = 0; block < blocks * blocks; ++block) {
            windows.push_back({block / blocks, block % blocks, shift});
        }
    }
    const int count = static_cast<int>(windows.size());
    std::vector<std::vector<float>> expected;
    {
        Dataset one(kExample);
        ASSERT_NE(one.handle, nullptr) << CPLGetLastErrorMsg();
        ASSERT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(one.handle)), "ZTS");
        for (const Window& w : windows) {
            expected.push_back(
                ReadBlock(GDALGetRasterBand(one.handle, 1), w.row, w.column, w.shift));
            ASSERT_FALSE(expected.back().empty());
        }
    }
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one dataset for all threads" : "one dataset a thread");
        Dataset common(kExample);
        std::vector<std::vector<int>> wrong(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                std::unique_ptr<Dataset> own;
                if (!shared) own = std::make_unique<Dataset>(kExample);
                GDALRasterBandH band = GDALGetRasterBand(shared ? common.handle : own->handle, 1);
                // Each thread takes every window, from its own starting window on.
                for (int i = 0; i < count; ++i) {
                    const int at = (i + 14 * t) % count;
                    const Window& w = windows[static_cast<size_t>(at)];
                    if (ReadBlock(band, w.row, w.column, w.shift) !=
                        expected[static_cast<size_t>(at)]) {
                        wrong[t].push_back(at);
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], std::vector<int>()) << "thread " << t;
    }
}

}  // namespace
