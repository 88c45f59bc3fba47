// The pixel-block package's memory on POSIX systems: chunks mapped anonymously.
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "kpxm_platform.h"

namespace kpxm {
namespace detail {

namespace {

/// The whole pages of [p, p + bytes): their start and length, a length of 0 for none.
void WholePages(uint8_t* p, size_t bytes, uintptr_t& first, size_t& length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    first = (at + page - 1) / page * page;
    const uintptr_t end = (at + bytes) / page * page;
    length = end > first ? end - first : 0;
}

}  // namespace

uint8_t* MapChunk(size_t bytes, size_t alignment) {
    // The system places a mapping next to the last one, so that one chunk after another
    // starts at a multiple when the first one did; else a larger mapping is cut to one.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (reinterpret_cast<uintptr_t>(p) % alignment == 0) return static_cast<uint8_t*>(p);
    munmap(p, bytes);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = bytes + alignment - page;
    p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    uint8_t* const first = static_cast<uint8_t*>(p);
    const uintptr_t at = reinterpret_cast<uintptr_t>(first);
    uint8_t* const chunk = first + ((alignment - at % alignment) % alignment);
    const size_t tail = static_cast<size_t>(first + mapped - (chunk + bytes));
    if (chunk != first) munmap(first, static_cast<size_t>(chunk - first));
    if (tail > 0) munmap(chunk + bytes, tail);
    return chunk;
}

void UnmapChunk(uint8_t* chunk, size_t bytes) {
    munmap(chunk, bytes);
}

void CommitBuffer(uint8_t*, size_t) {}

void ReleaseBuffer(uint8_t* buffer, size_t bytes) {
    uintptr_t first = 0;
    size_t length = 0;
    WholePages(buffer, bytes, first, length);
    if (length > 0) madvise(reinterpret_cast<void*>(first), length, MADV_DONTNEED);
}

}  // namespace detail
}  // namespace kpxm
