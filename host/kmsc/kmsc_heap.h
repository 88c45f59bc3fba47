// The host heap. Everything the plug-in hands to the host comes from here, and the host frees
// it with kmsc_HeapFree.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A zero-filled block of count * size bytes, or null when the heap gives none (also when the
/// product overflows). A request for zero bytes gives a valid one-byte block.
void* kmsc_HeapCalloc(size_t count, size_t size);

/// A host-heap copy of size bytes of block, or null.
void* kmsc_MemDup(const void* block, size_t size);

/// Frees a block of the host heap; null is allowed.
void kmsc_HeapFree(void* block);

/// Test support: after `successes` further successful allocations on the calling thread, the
/// next one fails (gives null). A negative value switches the injection off. Per thread, so
/// tests running side by side do not disturb each other.
void kmsc_HeapFailAfter(int successes);

#ifdef __cplusplus
}
#endif
