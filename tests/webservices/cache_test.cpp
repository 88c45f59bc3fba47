// The memory cache: its segments and byte bound, hits that hand out the stored block itself,
// and many threads reading many services at once.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faketilesource.h"
#include "readahead.h"
#include "runtime.h"
#include "scratch_dir.h"
#include "tilecache.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

boost::shared_ptr<kpxm::IPixelBlock> Block(float value, int side = 4) {
    size_t n = static_cast<size_t>(side) * side;
    std::vector<uint8_t> values(n * 4), mask(n, 1);
    for (size_t k = 0; k < n; ++k) std::memcpy(&values[k * 4], &value, 4);
    return boost::shared_ptr<kpxm::IPixelBlock>(
        new kpxm::MemoryPixelBlock(side, side, kpxm::PT_F32, values, mask));
}

ws::TileCacheKey Key(uint32_t column, const std::string& store = "s") {
    ws::TileCacheKey k;
    k.store = store;
    k.column = column;
    return k;
}

class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = cache_.GetLimit();
        cache_.Clear();
    }
    void TearDown() override {
        cache_.SetLimit(saved_);
        cache_.Clear();
    }
    ws::TileCache& cache_ = ws::Runtime::Get().Cache();
    size_t saved_ = 0;
};

TEST_F(CacheTest, AOnePassReadFloodsNeitherMemoryNorTheTilesAskedForAgain) {
    // Probation holds 1600 / 16 = 100 bytes: ten tiles of 10.
    cache_.SetLimit(1600);
    auto hot = Block(1);
    cache_.Insert(Key(0, "hot"), hot, 10);
    EXPECT_EQ(cache_.Find(Key(0, "hot")), hot);  // asked again: protected
    for (uint32_t c = 0; c < 1000; ++c) cache_.Insert(Key(c), Block(2), 10);
    EXPECT_EQ(cache_.GetProbationBytes(), 100u);
    EXPECT_EQ(cache_.GetBytes(), 110u);
    EXPECT_EQ(cache_.Find(Key(0, "hot")), hot);
    EXPECT_TRUE(cache_.Find(Key(999)));  // the newest of the scan
    EXPECT_FALSE(cache_.Find(Key(500)));

    // A tile stored again soon after probation dropped it is protected at once, so a second
    // pass keeps it.
    auto again = Block(3);
    cache_.Insert(Key(500), again, 10);
    for (uint32_t c = 1000; c < 2000; ++c) cache_.Insert(Key(c), Block(2), 10);
    EXPECT_EQ(cache_.Find(Key(500)), again);
    EXPECT_EQ(cache_.Find(Key(0, "hot")), hot);
    EXPECT_FALSE(cache_.Find(Key(0, "other store")));
}

TEST_F(CacheTest, APrefetchedTileIsProtectedOnlyWhenAskedForTwice) {
    cache_.SetLimit(1600);  // probation: ten tiles of 10; prefetched tiles: twenty
    auto ahead = Block(1);
    cache_.Insert(Key(0), ahead, 10, ws::TileCache::Origin::Prefetched);
    EXPECT_TRUE(cache_.Contains(Key(0)));  // not a use
    EXPECT_EQ(cache_.GetProbationBytes(), 0u);
    EXPECT_EQ(cache_.Find(Key(0)), ahead);  // its first request: probation
    EXPECT_EQ(cache_.GetProbationBytes(), 10u);
    EXPECT_EQ(cache_.Find(Key(0)), ahead);  // its second: protected
    EXPECT_EQ(cache_.GetProbationBytes(), 0u);

    // A read that the read-ahead runs in front of, once over many tiles, stays in probation.
    for (uint32_t c = 1; c < 500; ++c) {
        cache_.Insert(Key(c), Block(2), 10, ws::TileCache::Origin::Prefetched);
        ASSERT_TRUE(cache_.Find(Key(c)));
    }
    EXPECT_EQ(cache_.GetBytes(), 110u);
    EXPECT_FALSE(cache_.Contains(Key(1)));
    EXPECT_EQ(cache_.Find(Key(0)), ahead);

    // Prefetched tiles nobody asked for are dropped beyond their share, and forgotten: the
    // read that comes for one later is its first request.
    for (uint32_t c = 1000; c < 1030; ++c) {
        cache_.Insert(Key(c), Block(3), 10, ws::TileCache::Origin::Prefetched);
    }
    EXPECT_EQ(cache_.GetBytes(), 110u + 200u);
    EXPECT_FALSE(cache_.Contains(Key(1000)));
    cache_.Insert(Key(1000), Block(3), 10);
    EXPECT_EQ(cache_.GetProbationBytes(), 100u);
    EXPECT_TRUE(cache_.Find(Key(1029)));
}

TEST_F(CacheTest, TheProtectedSegmentDropsTheLeastRecentlyUsedThroughProbation) {
    cache_.SetLimit(1600);  // protected: 1500 bytes
    for (uint32_t c = 0; c < 170; ++c) {
        cache_.Insert(Key(c), Block(1), 10);
        ASSERT_TRUE(cache_.Find(Key(c)));
    }
    // Protected holds 20..169, the tiles used last; 10..19 went back to probation, where a
    // use saves them; 0..9 went through probation and out.
    EXPECT_EQ(cache_.GetBytes(), 1600u);
    EXPECT_EQ(cache_.GetProbationBytes(), 100u);
    EXPECT_FALSE(cache_.Find(Key(9)));
    EXPECT_TRUE(cache_.Find(Key(10)));
    EXPECT_TRUE(cache_.Find(Key(169)));

    auto b = Block(2);
    cache_.Insert(Key(159), b, 50);  // replaces
    EXPECT_EQ(cache_.Find(Key(159)), b);
    cache_.Insert(Key(9), Block(9), 1601);  // larger than the whole bound: not kept
    EXPECT_FALSE(cache_.Find(Key(9)));
    cache_.SetLimit(120);
    EXPECT_LE(cache_.GetBytes(), 120u);
    cache_.SetLimit(0);
    EXPECT_EQ(cache_.GetCount(), 0u);
    cache_.Insert(Key(1), b, 1);
    EXPECT_FALSE(cache_.Find(Key(1)));
}

TEST_F(CacheTest, HitsHandOutTheStoredPixelsWithoutACopy) {
    zts_test::ScratchDir dir;
    auto fake = std::make_shared<ws::FakeTileSource>(
        [](const ws::TileKey&) { return ws::FakeTileSource::BlockTile(Block(3.0f)); });
    fake->SetCacheable(true);
    ws::ScopedTileScheme scheme("cachetest", fake);
    std::string path = dir.Write("c.zts", R"({"tiles": ["cachetest://x/{z}/{x}/{y}"],
                                             "maxzoom": 1, "tileSize": 4})");
    auto coverage =
        ws::ZTSCoverage::CreateCoverage(ws::Service::LoadFromFile(zts_test::Wide(path)));
    auto first = coverage->GetTileInPixelBlock(0, 1, 1);
    auto again = coverage->GetTileInPixelBlock(0, 1, 1);
    EXPECT_EQ(fake->RequestCount(), 1u);
    ASSERT_EQ(first, again);
    EXPECT_EQ(first->GetBandData(0, true)->GetData(0), again->GetBandData(0, true)->GetData(0));
    EXPECT_EQ(cache_.GetBytes(), ws::CacheCost(*first));
}

TEST_F(CacheTest, TilesAskedForAgainStillHitWhileAWholeLevelIsReadOnce) {
    // Tiles of 4 x 4 cost 336 bytes; probation holds 64 of them.
    const size_t cost = ws::CacheCost(*Block(0));
    cache_.SetLimit(16 * 64 * cost);
    zts_test::ScratchDir dir;
    auto fake = std::make_shared<ws::FakeTileSource>(
        [](const ws::TileKey& k) { return ws::FakeTileSource::BlockTile(Block(k.column)); });
    fake->SetCacheable(true);
    fake->SetIdentity("one store");  // shared by the handles' services, as a folder is
    ws::ScopedTileScheme scheme("again", fake);
    std::string path = dir.Write("a.zts", R"({"tiles": ["again://x/{z}/{x}/{y}"],
                                             "maxzoom": 5, "tileSize": 4})");
    auto open = [&] {
        return ws::ZTSCoverage::CreateCoverage(ws::Service::LoadFromFile(zts_test::Wide(path)));
    };
    // Two file handles each ask for the first tile when a layer is opened.
    auto first = open(), second = open();
    first->GetTileInPixelBlock(0, 0, 0);
    second->GetTileInPixelBlock(0, 0, 0);
    EXPECT_EQ(fake->RequestCount(), 1u);
    // One pass over the 1024 tiles of the level, by the two handles at once.
    for (uint32_t j = 0; j < 32; ++j) {
        for (uint32_t i = 0; i < 32; ++i) (i % 2 ? first : second)->GetTileInPixelBlock(0, i, j);
    }
    EXPECT_EQ(fake->RequestCount(), 1024u);
    EXPECT_LE(cache_.GetBytes(), 65 * cost) << "the pass holds no more than probation";
    // A third handle's layer open, and a view of the last rows read again: all hits.
    open()->GetTileInPixelBlock(0, 0, 0);
    for (uint32_t i = 0; i < 32; ++i) first->GetTileInPixelBlock(0, i, 31);
    EXPECT_EQ(fake->RequestCount(), 1024u);
    // The whole level read twice more: the second pass fetches the tiles probation had dropped
    // once more and protects them, the third finds them all.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t j = 0; j < 32; ++j) {
            for (uint32_t i = 0; i < 32; ++i) first->GetTileInPixelBlock(0, i, j);
        }
    }
    EXPECT_LE(fake->RequestCount(), 1024u + 1024u - 32u);
    fake->ClearRequests();
    for (uint32_t j = 0; j < 32; ++j) {
        for (uint32_t i = 0; i < 32; ++i) second->GetTileInPixelBlock(0, i, j);
    }
    EXPECT_LE(fake->RequestCount(), 64u) << "protected holds all but a probation's worth";
}

TEST_F(CacheTest, KeysPastTheRememberedOnesStillFindTheirOwnTiles) {
    // Far more keys than are remembered, of short and long store names, so that the entries
    // and map nodes of forgotten keys serve new ones. Probation holds ten tiles of 10.
    cache_.SetLimit(1600);
    const std::string longStore(100, 'l');
    auto key = [&](uint32_t n) { return Key(n, n % 2 ? longStore : "s"); };
    auto value = [](const boost::shared_ptr<kpxm::IPixelBlock>& b) {
        float v = -1;
        if (b) std::memcpy(&v, b->GetBandData(0, true)->GetData(0), 4);
        return v;
    };
    const uint32_t n = 3 * static_cast<uint32_t>(ws::TileCache::kRememberedKeys);
    for (uint32_t k = 0; k < n; ++k) {
        cache_.Insert(key(k), Block(static_cast<float>(k)), 10);
        ASSERT_TRUE(cache_.Contains(key(k))) << k;
    }
    EXPECT_EQ(cache_.GetBytes(), 100u);
    EXPECT_FALSE(cache_.Contains(key(n - 11)));
    for (uint32_t k = n - 10; k < n; ++k) {
        EXPECT_EQ(value(cache_.Find(key(k))), static_cast<float>(k)) << k;
    }
    // A key probation dropped lately is still remembered: stored again, it is protected and
    // outlives another scan; one forgotten long ago goes to probation, and the scan drops it.
    cache_.Insert(key(n - 20), Block(-20), 10);
    cache_.Insert(key(7), Block(-7), 10);
    for (uint32_t k = n; k < n + 50; ++k) cache_.Insert(key(k), Block(static_cast<float>(k)), 10);
    EXPECT_EQ(value(cache_.Find(key(n - 20))), -20.0f);
    EXPECT_FALSE(cache_.Find(key(7)));
    cache_.Clear();
    EXPECT_EQ(cache_.GetCount(), 0u);
    EXPECT_FALSE(cache_.Find(key(n + 49)));
    cache_.Insert(key(1), Block(1), 10);
    EXPECT_EQ(value(cache_.Find(key(1))), 1.0f);
}

TEST_F(CacheTest, ManyThreadsManyServicesOneSmallCache) {
    // A bound of a few tiles keeps the cache dropping while threads read.
    cache_.SetLimit(6 * ws::CacheCost(*Block(0)));
    zts_test::ScratchDir dir;
    auto fake = std::make_shared<ws::FakeTileSource>([](const ws::TileKey& k) {
        return ws::FakeTileSource::BlockTile(Block(static_cast<float>(k.column * 100 + k.row)));
    });
    fake->SetCacheable(true);
    ws::ScopedTileScheme scheme("threads", fake);
    std::string path = dir.Write("t.zts", R"({"tiles": ["threads://x/{z}/{x}/{y}"],
                                             "maxzoom": 2, "tileSize": 4})");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own service and coverage, as each file handle does.
            auto coverage =
                ws::ZTSCoverage::CreateCoverage(ws::Service::LoadFromFile(zts_test::Wide(path)));
            for (int n = 0; n < 400; ++n) {
                uint32_t i = static_cast<uint32_t>((n * 7 + t) % 4),
                         j = static_cast<uint32_t>(n % 4);
                auto tile = coverage->GetTileInPixelBlock(0, i, j);
                float v = 0;
                std::memcpy(&v, tile->GetBandData(0, true)->GetData(0), 4);
                if (v != static_cast<float>(i * 100 + j)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache_.GetBytes(), cache_.GetLimit());
}

}  // namespace

TEST(ReadAheadPace, GrowsToCoverTheRoundTripAtThePaceOfTheReadsWithinItsBounds) {
    struct Wait {
        double ageMs, waitedMs;
    };
    struct Case {
        const char* name;
        std::vector<Wait> waits;
        uint32_t bound;
        uint32_t window;
    };
    const uint32_t first = ws::ReadAheadPace::kFirstWindow;  // 16
    const Case cases[] = {
        {"no wait", {}, 100, first},
        {"a wait of no time", {{10, 0}}, 100, first},
        // Asked 20 ms before its read, it came 10 ms after: the round trip is 1.5 times what
        // the window's reads take; with a quarter more, 30 tiles.
        {"a short wait", {{20, 10}}, 100, 30},
        {"a long wait doubles it at most", {{10, 90}}, 100, 2 * first},
        // Its age counts a millisecond at least: 16 * 1.01 * 1.25.
        {"a tile asked a moment ago", {{0.01, 1}}, 100, 20},
        {"waits grow it up to the bound", {{10, 90}, {10, 90}, {10, 90}}, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws::ReadAheadPace pace;
        // One wait after another, each for a tile asked in the window of its moment.
        for (const Wait& w : c.waits) {
            pace.Waited(w.ageMs, w.waitedMs, c.bound, pace.Window(c.bound));
        }
        EXPECT_EQ(pace.Window(c.bound), c.window);
    }
    // Eight readers waiting at once for tiles asked in the first window double it once, not
    // eight times.
    ws::ReadAheadPace together;
    for (int k = 0; k < 8; ++k) together.Waited(10, 90, 1000, first);
    EXPECT_EQ(together.Window(1000), 2 * first);
    // The bound of the moment holds whatever the window grew to.
    ws::ReadAheadPace pace;
    pace.Waited(10, 90, 100, first);
    EXPECT_EQ(pace.Window(8), 8u);
}

TEST_F(CacheTest, TilesDecodedAheadTakeHalfThePrefetchShareTheTilesAskedTheRest) {
    cache_.SetLimit(8000);  // prefetched tiles: 1000 bytes
    // Three tiles asked ahead, counted at 100 bytes until they come.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(cache_.ReservePrefetch(100));
    // Decoding ahead takes up to half the share: 400, then no further 200.
    EXPECT_TRUE(cache_.ReserveDecoded(400));
    EXPECT_FALSE(cache_.ReserveDecoded(200));
    // A tile that came longer than counted holds what it took: 300 + 150 + 400 of 1000.
    cache_.ResizePrefetch(100, 250);
    EXPECT_FALSE(cache_.ReservePrefetch(200));
    EXPECT_TRUE(cache_.ReservePrefetch(150));
    EXPECT_FALSE(cache_.ReservePrefetch(1));
    // The decoded tile, stored, holds its room itself, in the decoded half too.
    cache_.Insert(Key(1), Block(1), 400, ws::TileCache::Origin::Prefetched);
    cache_.ReleaseDecoded(400);
    cache_.ReleasePrefetch(250);
    EXPECT_FALSE(cache_.ReserveDecoded(200));
    EXPECT_TRUE(cache_.ReserveDecoded(100));
    EXPECT_TRUE(cache_.Find(Key(1)));  // read: its room goes back
    EXPECT_TRUE(cache_.ReserveDecoded(250));
}

TEST(ReadAheadPlanner, BlocksThatFoundNoRoomArePlannedAgainByTheNextRead) {
    const ws::BlockRange range{0, 0, 16, 16};
    // One reader's line: of the blocks asked at the fourth read, (6, 0) on found no room.
    ws::ReadAheadPlanner row;
    for (uint32_t i = 0; i < 3; ++i) row.Next(0, {i, 0}, range, 64);
    std::vector<ws::BlockPosition> asked = row.Next(0, {3, 0}, range, 64);
    ASSERT_EQ(asked.size(), 5u);  // (5, 0) to (9, 0)
    row.NotAsked({6, 0});
    asked = row.Next(0, {4, 0}, range, 64);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().i, 6u);
    EXPECT_EQ(asked.back().i, 20u % 16);  // on into the next row
    // Handles taking blocks in turn: the same for the line they follow together.
    ws::SharedRowPlanner shared;
    shared.Next(0, {0, 0}, range, 8);
    asked = shared.Next(0, {1, 0}, range, 8);
    ASSERT_EQ(asked.size(), 8u);  // (2, 0) to (9, 0)
    shared.NotAsked(0, {5, 0}, range);
    asked = shared.Next(0, {2, 0}, range, 8);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().i, 5u);
    EXPECT_EQ(asked.back().i, 10u);
}

TEST(ReadAheadPlanner, ALineReachesFurtherAtEachReadAlongItAndAZigzagAsksLittle) {
    const ws::BlockRange range{0, 0, 16, 16};
    // Along the first row: the second read starts the line and asks 2 blocks, each further
    // read twice as far, within the window; the blocks asked before are not asked again.
    ws::ReadAheadPlanner row;
    EXPECT_TRUE(row.Next(0, {0, 0}, range, 64).empty());
    std::vector<size_t> asked;
    for (uint32_t i = 1; i < 9; ++i) asked.push_back(row.Next(0, {i, 0}, range, 64).size());
    EXPECT_EQ(asked, (std::vector<size_t>{2, 3, 5, 9, 17, 33, 1, 1}));
    // Two rows of blocks under a row of output tiles: (i, 0), (i + 1, 0), (i, 1), (i + 1, 1),
    // then the next tile from (i + 1, 0). Each short line asks two blocks at most, not a
    // window's worth up the column or along the row.
    ws::ReadAheadPlanner zigzag;
    for (uint32_t i = 0; i < 8; ++i) {
        for (const ws::BlockPosition p : {ws::BlockPosition{i, 4}, ws::BlockPosition{i + 1, 4},
                                          ws::BlockPosition{i, 5}, ws::BlockPosition{i + 1, 5}}) {
            EXPECT_LE(zigzag.Next(0, p, range, 64).size(), 2u) << p.i << "," << p.j;
        }
    }
}

TEST(InFlight, AReaderWaitingForATileRunsItsDecodingOfferedMeanwhile) {
    ws::InFlight table;
    ws::TileCacheKey key;
    key.store = "s";
    bool owner = false;
    std::shared_ptr<ws::InFlight::Fetch> fetch = table.Claim(key, owner);
    ASSERT_TRUE(owner);
    bool second = true;
    EXPECT_EQ(table.Claim(key, second), fetch);
    EXPECT_FALSE(second);
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    bool toldReader = false;
    bool waitRanIt = false;
    std::thread reader([&] { waitRanIt = fetch->Wait(); });
    const std::thread::id readerId = reader.get_id();
    // The tile comes while the reader waits: its decoding goes to the reader, which then
    // returns once the decoding ended the fetch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fetch->Offer([&](bool byReader) {
        toldReader = byReader;
        ranOn = std::this_thread::get_id();
        ran = true;
        table.Done(key, fetch);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ran && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fetch->RunWork();  // the reader did not take it: run here, so that it ends
    reader.join();
    EXPECT_EQ(ranOn, readerId);
    EXPECT_TRUE(toldReader);
    EXPECT_TRUE(waitRanIt);
    EXPECT_FALSE(fetch->RunWork());  // taken once
    EXPECT_FALSE(table.Contains(key));
}

namespace {

/// Reads of one planner in turn, with every block it asked ahead of them: how often each block
/// was asked ahead, and how many of those the reads never read.
struct PlannedReads {
    std::map<std::pair<uint32_t, uint32_t>, int> asked;
    size_t notRead = 0;
};

PlannedReads Plan(const std::vector<ws::BlockPosition>& reads, ws::BlockRange range,
                  uint32_t window) {
    ws::ReadAheadPlanner planner;
    PlannedReads out;
    std::set<std::pair<uint32_t, uint32_t>> read;
    for (const ws::BlockPosition& at : reads) {
        read.insert({at.i, at.j});
        for (const ws::BlockPosition& p : planner.Next(0, at, range, window))
            ++out.asked[{p.i, p.j}];
    }
    for (const auto& entry : out.asked) out.notRead += read.count(entry.first) == 0;
    return out;
}

/// The blocks of the range read as chunks of w x h blocks (row by row inside each), the chunks
/// in the order given as (chunk column, chunk row).
std::vector<ws::BlockPosition> ChunkReads(const std::vector<std::pair<uint32_t, uint32_t>>& chunks,
                                          uint32_t w, uint32_t h) {
    std::vector<ws::BlockPosition> reads;
    for (const auto& c : chunks) {
        for (uint32_t j = 0; j < h; ++j) {
            for (uint32_t i = 0; i < w; ++i) reads.push_back({c.first * w + i, c.second * h + j});
        }
    }
    return reads;
}

}  // namespace

TEST(ReadAheadPlanner, RowsOfTheLevelAreReadAheadAndChunksOnlyInsideThemselves) {
    const ws::BlockRange level{0, 0, 16, 8};
    struct Case {
        const char* name;
        std::vector<ws::BlockPosition> reads;
        size_t askedAtLeast;  // blocks asked ahead
        size_t notReadAtMost;
    };
    std::vector<ws::BlockPosition> rows;
    for (uint32_t n = 0; n < 16 * 8; ++n) rows.push_back({n % 16, n / 16});
    std::vector<ws::BlockPosition> scattered;
    for (uint32_t k = 0; k < 16 * 8; ++k) scattered.push_back({(k * 37) % 16, (k * 37) % 128 / 16});
    // Chunks of 4 x 4 blocks in a scattered order, as the workers of a cluster take them; the
    // last at the level's east edge, whose rows must not go on at its west edge. The first
    // chunk's first row is read ahead past its edge (2, 4 and 8 blocks from its second read
    // on), into chunks nobody reads here.
    const std::vector<std::pair<uint32_t, uint32_t>> chunks = {
        {0, 0}, {3, 1}, {1, 1}, {2, 1}, {3, 0}};
    const std::vector<ws::BlockPosition> chunked = ChunkReads(chunks, 4, 4);
    const Case cases[] = {
        // Every block after the second is asked ahead, once; nothing past the level's end.
        {"the level's rows in turn", rows, 16 * 8 - 2, 0},
        {"no two neighbours in turn", scattered, 0, 0},
        // Once the width is seen (the first chunk's second row), the rows of a chunk are read
        // ahead to its edge only: what is not read is the first row's overrun, 8 blocks.
        {"chunks of 4 x 4", chunked, 5 * 4 * 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlannedReads planned = Plan(c.reads, level, 64);
        EXPECT_GE(planned.asked.size(), c.askedAtLeast);
        if (c.askedAtLeast == 0) {
            EXPECT_TRUE(planned.asked.empty());
        }
        EXPECT_LE(planned.notRead, c.notReadAtMost);
        for (const auto& entry : planned.asked) EXPECT_EQ(entry.second, 1);
    }
    // A chunk as wide as the level is a run of whole rows: read ahead across its rows.
    const PlannedReads wide = Plan(ChunkReads({{0, 0}, {0, 1}}, 16, 4), level, 64);
    EXPECT_EQ(wide.asked.size(), 16 * 8 - 2);
}
