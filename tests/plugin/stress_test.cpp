// Many threads at once opening, reading and closing the same and different descriptors: each
// thread works on its own handles, and every handle is destroyed once by the end.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filehandlecache.h"
#include "kmsc_heap.h"
#include "plugin_support.h"
#include "report_capture.h"

namespace zts_plugin_test {
namespace {

// Sixteen threads of twenty-five rounds make 400 rounds in total, the number of loads the shared
// store must show at the end.
const int kThreads = 16;
const int kRounds = 25;
const uint32_t kTileSize = 64;

/// The first value of the default tile of level `level` (zoom 3 − level), block (row, column).
float FirstValue(uint32_t level, uint32_t row, uint32_t column) {
    // The tile key takes zoom, column, row, so the two block indices swap places here. Level 1,
    // row 2, column 5 becomes {2, 5, 2}.
    const auto tile = FakeStore::DefaultTile({3 - level, column, row}, kTileSize);
    float v;
    std::memcpy(&v, tile->Values().data(), sizeof v);
    return v;
}

std::u16string Descriptor(const FakeStore& store) {
    DescriptorFields fields;
    fields.tiles = store.TilesEntry();
    fields.tileSize = kTileSize;
    return WriteDescriptor(fields);
}

TEST(Stress, ManyThreadsOpenReadAndCloseTheSameAndOtherFiles) {
    auto shared = FakeStore::Make(kTileSize);
    const std::u16string sharedPath = Descriptor(*shared);
    std::vector<std::shared_ptr<FakeStore>> own;
    std::vector<std::u16string> ownPaths;
    for (int t = 0; t < kThreads; ++t) {
        own.push_back(FakeStore::Make(kTileSize));
        ownPaths.push_back(Descriptor(*own.back()));
    }
    // A baseline taken before the first open, so the last check compares against it and does not
    // depend on caches that already existed.
    const size_t caches = kaldo::filehandlecache::Cache::LiveCount();
    zts_test::ReportCapture reports;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};

    // The lambda captures the locals by reference, which holds because every thread is joined
    // before they go out of scope. Threads only add to the atomic failure count, and the main
    // thread asserts on it after the joins.
    auto work = [&](int t) {
        while (!go.load()) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
            KrfFileHandle a = Zts().FileOpen(sharedPath.c_str(), u"r");
            // A second open of the same path within a thread must give the same handle, yet it
            // still needs its own close: three opens, three closes per round.
            KrfFileHandle again = Zts().FileOpen(sharedPath.c_str(), u"r");
            KrfFileHandle b = Zts().FileOpen(ownPaths[t].c_str(), u"r");
            if (a == nullptr || again != a || b == nullptr || b == a) ++failures;
            if (Zts().FileTitleIdentify(sharedPath.c_str()) != 0) ++failures;

            // Thread and round together pick the level, so threads read different levels at the
            // same moment. Thread 5 in round 2 gets 7 % 4 = 3 and the name "Elevation:_ss_8_". The
            // single digit is enough because 1 << level is at most 8.
            const uint32_t level = static_cast<uint32_t>(round + t) % 4;
            std::u16string name = u"Elevation";
            if (level > 0) name += u":_ss_" + std::u16string(1, u'0' + (1 << level)) + u"_";
            for (KrfFileHandle file : {a, b}) {
                OpenedLayer values(file, name);
                OpenedLayer mask(file, name + u":Mask");
                if (values.layer == nullptr || mask.layer == nullptr) {
                    ++failures;
                    continue;
                }
                std::vector<uint8_t> buffer(kTileSize * kTileSize * 4);
                void* out = buffer.data();
                // The block grid halves with each level: 8 rows by 16 columns at level 0, 1 by 2
                // at level 3. The remainders keep both indices inside it.
                const uint32_t row = static_cast<uint32_t>(round) % (1u << (3 - level));
                const uint32_t column = static_cast<uint32_t>(t) % (2u << (3 - level));
                if (Zts().LayerRasterRead(values.layer, static_cast<int32_t>(row),
                                          static_cast<int32_t>(column), &out) != 0) {
                    ++failures;
                }
                float first;
                std::memcpy(&first, buffer.data(), sizeof first);
                // This comparison must come before the mask read, which writes into the same
                // buffer.
                if (first != FirstValue(level, row, column)) ++failures;
                if (Zts().LayerRasterRead(mask.layer, static_cast<int32_t>(row),
                                          static_cast<int32_t>(column), &out) != 0) {
                    ++failures;
                }
                // Starting from zero and null keeps the frees below well defined if the call fails
                // without setting its outputs.
                uint32_t count = 0;
                kchar** names = nullptr;
                kchar* label = nullptr;
                if (Zts().LayerRRDLayerNamesGet(values.layer, &count, &names, &label) != 0 ||
                    count != 3) {
                    ++failures;
                }
                for (uint32_t i = 0; i < count; ++i) kmsc_HeapFree(names[i]);
                kmsc_HeapFree(names);
                kmsc_HeapFree(label);
            }
            Zts().FileClose(b);
            Zts().FileClose(again);
            Zts().FileClose(a);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    // All threads exist by now and spin on this flag, so they start their first opens together.
    go.store(true);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reports.Count(), 0u);
    EXPECT_EQ(shared->LiveSources(), 0);
    // Two opens of the shared path in one round count as one load, hence 16 * 25 = 400. Each
    // private store is opened by one thread only and shows 25.
    EXPECT_EQ(shared->Loads(), kThreads * kRounds) << "every thread binds its own handle";
    for (const auto& store : own) {
        EXPECT_EQ(store->LiveSources(), 0);
        EXPECT_EQ(store->Loads(), kRounds);
    }
    EXPECT_EQ(kaldo::filehandlecache::Cache::LiveCount(), caches);
}

}  // namespace
}  // namespace zts_plugin_test
