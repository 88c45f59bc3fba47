// The buffers of pixel blocks: carved from chunks, used again once their block is released,
// never shared by two live blocks, and bounded in what they keep spare.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef __linux__
#include <unistd.h>
#endif

#include "kpxm.h"

namespace {

/// A block of side x side float values whose values and mask are all `tag`.
std::unique_ptr<kpxm::MemoryPixelBlock> Tagged(int side, uint8_t tag) {
    std::unique_ptr<kpxm::MemoryPixelBlock> b(new kpxm::MemoryPixelBlock(side, side, kpxm::PT_F32));
    std::memset(b->MutableValues(), tag, b->Values().size());
    std::memset(b->MutableMask(), tag, b->Mask().size());
    return b;
}

bool Holds(const kpxm::MemoryPixelBlock& b, uint8_t tag) {
    for (const kpxm::PixelBytes* bytes : {&b.Values(), &b.Mask()}) {
        for (uint8_t v : *bytes) {
            if (v != tag) return false;
        }
    }
    return true;
}

TEST(PixelBuffers, LiveBlocksNeverShareBytesAndReleasedOnesServeTheNext) {
    // Tiles of 256 (buffers of 256 KB and 64 KB), 50 (buffers below the chunks' range) and
    // 1024 (values above it).
    for (int side : {256, 50, 1024}) {
        SCOPED_TRACE(side);
        std::vector<std::unique_ptr<kpxm::MemoryPixelBlock>> blocks;
        for (int k = 0; k < 40; ++k) blocks.push_back(Tagged(side, static_cast<uint8_t>(k + 1)));
        for (int k = 0; k < 40; ++k) EXPECT_TRUE(Holds(*blocks[k], static_cast<uint8_t>(k + 1)));
        const kpxm::PixelBufferStats held = kpxm::GetPixelBufferStats();
        // Half released and made again: the chunks hold them, none is added.
        for (int k = 0; k < 40; k += 2) blocks[k].reset();
        for (int k = 0; k < 40; k += 2) blocks[k] = Tagged(side, static_cast<uint8_t>(k + 101));
        EXPECT_LE(kpxm::GetPixelBufferStats().chunkBytes, held.chunkBytes);
        for (int k = 0; k < 40; ++k) {
            EXPECT_TRUE(Holds(*blocks[k], static_cast<uint8_t>(k % 2 ? k + 1 : k + 101)));
        }
    }
}

TEST(PixelBuffers, ReleasedBlocksKeepNoMoreThanTheSpareBound) {
    const kpxm::PixelBufferStats before = kpxm::GetPixelBufferStats();
    {
        // 96 MB of tiles at once, far more than is kept spare.
        std::vector<std::unique_ptr<kpxm::MemoryPixelBlock>> blocks;
        for (int k = 0; k < 300; ++k) blocks.push_back(Tagged(256, 7));
        EXPECT_GE(kpxm::GetPixelBufferStats().chunkBytes, before.chunkBytes + (size_t{90} << 20));
        // Released in an order that leaves every chunk partly used for long.
        for (int k = 0; k < 300; k += 3) blocks[k].reset();
        for (int k = 1; k < 300; k += 3) blocks[k].reset();
    }
    const kpxm::PixelBufferStats after = kpxm::GetPixelBufferStats();
    EXPECT_LE(after.spareBytes, kpxm::kSparePixelBufferBytes);
    EXPECT_EQ(after.usedBytes, before.usedBytes) << "every buffer of the blocks went back";
}

#ifdef __linux__
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(PixelBuffers, ChunksKeptByScatteredBlocksHoldOnlyTheirMemory) {
    // A cache read at random keeps tiles scattered over the chunks: one block in each chunk
    // keeps the chunk mapped, but not the memory of its free buffers beyond the spare bound.
    std::mt19937 random(5);
    std::vector<std::unique_ptr<kpxm::MemoryPixelBlock>> blocks(200);
    for (auto& b : blocks) b = Tagged(256, 1);
    for (int k = 0; k < 2000; ++k) {  // tiles replaced at random, as a full cache does
        const uint8_t tag = static_cast<uint8_t>(1 + k % 250);
        blocks[random() % blocks.size()] = Tagged(256, tag);
    }
    const size_t full = ResidentBytes();
    const kpxm::PixelBufferStats held = kpxm::GetPixelBufferStats();
    // All but one block in eight dropped, in an order that keeps most chunks in use.
    std::vector<size_t> order(blocks.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), random);
    for (size_t k = 0; k < order.size(); ++k) {
        if (k % 8 != 0) blocks[order[k]].reset();
        EXPECT_LE(kpxm::GetPixelBufferStats().spareBytes, kpxm::kSparePixelBufferBytes);
    }
    const kpxm::PixelBufferStats scattered = kpxm::GetPixelBufferStats();
    const size_t blockBytes = 256 * 256 * 5, live = 25 * blockBytes;
    EXPECT_GT(scattered.chunkBytes, 3 * (live + kpxm::kSparePixelBufferBytes))
        << "the blocks left keep most chunks mapped";
    // What the dropped blocks held went back to the system, but for the spare bound (and the
    // shadow memory of a sanitizer, an eighth of what the chunks span).
    const size_t dropped = held.usedBytes - scattered.usedBytes;
    EXPECT_LE(ResidentBytes() + dropped,
              full + kpxm::kSparePixelBufferBytes + held.chunkBytes / 8 + (size_t{2} << 20));
    // The free buffers serve the next blocks, warm or given back alike: as many blocks as
    // before take no more chunks than before.
    for (size_t k = 0; k < order.size(); ++k) {
        if (k % 8 != 0) blocks[order[k]] = Tagged(256, static_cast<uint8_t>(k % 250 + 1));
    }
    EXPECT_LE(kpxm::GetPixelBufferStats().chunkBytes, held.chunkBytes);
    for (size_t k = 0; k < order.size(); ++k) {
        const kpxm::MemoryPixelBlock& b = *blocks[order[k]];
        EXPECT_TRUE(Holds(b, k % 8 != 0 ? static_cast<uint8_t>(k % 250 + 1) : b.Mask()[0])) << k;
    }
}
#endif

TEST(PixelBuffers, ThreadsMakeAndReleaseBlocksOfEachOther) {
    // Blocks made by one thread are released by another, as a shared cache does.
    const int kThreads = 8, kRounds = 200;
    std::vector<std::unique_ptr<kpxm::MemoryPixelBlock>> slots(kThreads * 4);
    std::vector<std::atomic<bool>> busy(slots.size());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const size_t slot = static_cast<size_t>((t * 7 + r * 3) % slots.size());
                bool expected = false;
                if (!busy[slot].compare_exchange_strong(expected, true)) continue;
                const uint8_t tag = static_cast<uint8_t>(1 + (t * kRounds + r) % 250);
                std::unique_ptr<kpxm::MemoryPixelBlock> mine = Tagged(r % 2 ? 256 : 128, tag);
                std::unique_ptr<kpxm::MemoryPixelBlock> theirs = std::move(slots[slot]);
                slots[slot] = std::move(mine);
                const uint8_t kept = slots[slot]->Mask()[0];
                busy[slot] = false;
                theirs.reset();  // another thread's block, released here
                if (kept != tag) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& b : slots) {
        if (b) {
            EXPECT_TRUE(Holds(*b, b->Mask()[0]));
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PixelBuffersDeathTest, AddressSanitizerCatchesBytesPastABlockAndOfAReleasedOne) {
    // Two blocks side by side in one chunk: a write past the first one's values is caught, and
    // so is a write into a released block's buffer.
    auto first = Tagged(256, 1), second = Tagged(256, 2);
    volatile uint8_t* past = first->MutableValues() + first->Values().size();
    EXPECT_DEATH(*past = 3, "use-after-poison");
    volatile uint8_t* released = second->MutableValues();
    second.reset();
    EXPECT_DEATH(*released = 3, "use-after-poison");
}
#endif

}  // namespace
