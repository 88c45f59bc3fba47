/*
 * Wraps the C heap and adds a per-thread countdown that can make one allocation fail on purpose.
 */
#include "kmsc_heap.h"

#include <cstdlib>
#include <cstring>

namespace {
thread_local int g_failAfter = -1;

bool InjectFailure() {
    if (g_failAfter < 0) return false;
    // Started at 2, the countdown lets two calls pass, fails the third and switches itself off.
    if (g_failAfter == 0) {
        g_failAfter = -1;
        return true;
    }
    --g_failAfter;
    return false;
}
}  // namespace

extern "C" void* kmsc_HeapCalloc(size_t count, size_t size) {
    if (InjectFailure()) return nullptr;
    // Dividing tests for overflow without computing a product that could wrap.
    if (count != 0 && size > static_cast<size_t>(-1) / count) return nullptr;
    size_t bytes = count * size;
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

extern "C" void* kmsc_MemDup(const void* block, size_t size) {
    if (block == nullptr && size != 0) return nullptr;
    if (InjectFailure()) return nullptr;
    void* copy = std::malloc(size == 0 ? 1 : size);
    if (copy != nullptr && size != 0) std::memcpy(copy, block, size);
    return copy;
}

extern "C" void kmsc_HeapFree(void* block) {
    std::free(block);
}

extern "C" void kmsc_HeapFailAfter(int successes) {
    g_failAfter = successes;
}
