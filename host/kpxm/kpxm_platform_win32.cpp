// The pixel-block package's memory on Windows: chunks reserved, buffers committed as taken.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "kpxm_platform.h"

namespace kpxm {
namespace detail {

uint8_t* MapChunk(size_t bytes, size_t) {
    // This takes address space only; touching a page before CommitBuffer has run on it faults.
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

void UnmapChunk(uint8_t* chunk, size_t) {
    // MEM_RELEASE demands a size of 0 and the very address that MapChunk returned.
    VirtualFree(chunk, 0, MEM_RELEASE);
}

void CommitBuffer(uint8_t* buffer, size_t bytes) {
    if (VirtualAlloc(buffer, bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) throw std::bad_alloc();
}

// Rounds inward, since MEM_DECOMMIT takes every page a range touches, neighbouring buffers' bytes
// too. With 4096-byte pages, bytes 100 to 10000 give up only 4096 to 8192, which need CommitBuffer
// before their next use.
void ReleaseBuffer(uint8_t* buffer, size_t bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t first = (at + page - 1) / page * page, end = (at + bytes) / page * page;
    if (end > first) VirtualFree(reinterpret_cast<void*>(first), end - first, MEM_DECOMMIT);
}

}  // namespace detail
}  // namespace kpxm
