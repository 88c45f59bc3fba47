// The host heap: overflow, zero sizes, copies and the per-thread failure injection.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "kmsc_heap.h"
#include "ktxt.h"

namespace {

// Owns one block of the host heap and frees it at the end of the scope, also when a fatal
// assertion returns early. The pointer may be null, as for the failed allocation c in the
// injection test.
struct HeapBlock {
    explicit HeapBlock(void* p) : p(p) {}
    ~HeapBlock() { kmsc_HeapFree(p); }
    void* p;
};

TEST(Heap, CallocRefusesAnOverflowingProductAndZeroFills) {
    // The product wraps to exactly 0, so without an overflow check it would pass for a zero-byte
    // request, which succeeds.
    EXPECT_EQ(kmsc_HeapCalloc(SIZE_MAX / 2 + 1, 2), nullptr);
    EXPECT_EQ(kmsc_HeapCalloc(2, SIZE_MAX / 2 + 1), nullptr);
    EXPECT_EQ(kmsc_HeapCalloc(SIZE_MAX, SIZE_MAX), nullptr);

    HeapBlock empty(kmsc_HeapCalloc(0, sizeof(void*)));
    EXPECT_NE(empty.p, nullptr) << "a zero-byte request gives a valid block";

    HeapBlock block(kmsc_HeapCalloc(16, sizeof(uint32_t)));
    ASSERT_NE(block.p, nullptr);
    const auto* words = static_cast<const uint32_t*>(block.p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(words[i], 0u) << i;
}

TEST(Heap, MemDupCopiesIntoASeparateBlock) {
    const uint8_t source[] = {1, 0, 255, 7};
    HeapBlock copy(kmsc_MemDup(source, sizeof source));
    ASSERT_NE(copy.p, nullptr);
    EXPECT_NE(copy.p, static_cast<const void*>(source));
    EXPECT_EQ(std::memcmp(copy.p, source, sizeof source), 0);

    // Null with a size of 4 has nothing to copy and gives null, while null with size 0 still gives
    // a block.
    EXPECT_EQ(kmsc_MemDup(nullptr, 4), nullptr);
    HeapBlock zero(kmsc_MemDup(nullptr, 0));
    EXPECT_NE(zero.p, nullptr);
}

TEST(Heap, InjectedFailureHitsExactlyTheNextAllocationAfterTheSuccesses) {
    // The count is shared by all three allocating functions: a and b use up the two successes, c
    // fails, and d succeeds again.
    kmsc_HeapFailAfter(2);
    HeapBlock a(kmsc_HeapCalloc(1, 1));
    HeapBlock b(kstr_Duplicate(u"zts"));
    HeapBlock c(kmsc_MemDup("x", 1));
    HeapBlock d(kmsc_HeapCalloc(1, 1));
    EXPECT_NE(a.p, nullptr);
    EXPECT_NE(b.p, nullptr);
    EXPECT_EQ(c.p, nullptr) << "the third allocation fails";
    EXPECT_NE(d.p, nullptr) << "the injection fires once";

    // The 0 would make the next allocation fail; the -1 has to cancel it before e is made.
    kmsc_HeapFailAfter(0);
    kmsc_HeapFailAfter(-1);
    HeapBlock e(kmsc_HeapCalloc(1, 1));
    EXPECT_NE(e.p, nullptr) << "a negative count switches the injection off";
}

TEST(Heap, InjectionIsPerThread) {
    kmsc_HeapFailAfter(0);
    void* other = nullptr;
    std::thread([&] { other = kmsc_HeapCalloc(1, 1); }).join();
    HeapBlock otherBlock(other);
    EXPECT_NE(other, nullptr) << "another thread is not affected";
    // This allocation also uses up the armed failure, so none is left on this thread for a later
    // test.
    HeapBlock mine(kmsc_HeapCalloc(1, 1));
    EXPECT_EQ(mine.p, nullptr) << "the injecting thread still fails next";
}

}  // namespace
