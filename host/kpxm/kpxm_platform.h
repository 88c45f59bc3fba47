// The operating system's part of the pixel-block package: the memory that the buffer pool's
// chunks are carved from. One small source file per platform (kpxm_platform_posix.cpp,
// kpxm_platform_win32.cpp), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kpxm {
namespace detail {

/// The address space of a chunk of bytes, mapped by the system for the chunk alone, so that a
/// chunk let go of gives its memory back at once. (Allocated by the C library instead, a chunk
/// freed raises its threshold for mapping: later chunks come from the heap of the thread that
/// makes them, and a chunk freed by another thread stays in the first one's heap; one reading
/// thread with the decoding threads held 5 to 10 MB more.) On POSIX systems a chunk starts at
/// a multiple of alignment, so that its pages are those of page tables of its own: threads
/// that fault in the pages of their own chunks do not queue on one page table's lock. On
/// Windows the chunk is only reserved, and a buffer's pages are committed when the buffer is
/// first taken (CommitBuffer). Throws std::bad_alloc.
uint8_t* MapChunk(size_t bytes, size_t alignment);

/// Lets go of a chunk that MapChunk made.
void UnmapChunk(uint8_t* chunk, size_t bytes);

/// Makes the pages of a buffer of a chunk usable: committed on Windows (a buffer never taken,
/// or given back by ReleaseBuffer); on POSIX systems they are, and fault in when written.
/// Throws std::bad_alloc.
void CommitBuffer(uint8_t* buffer, size_t bytes);

/// Gives the whole pages of a free buffer back to the system; its address space stays the
/// chunk's, and CommitBuffer makes it usable again.
void ReleaseBuffer(uint8_t* buffer, size_t bytes);

}  // namespace detail
}  // namespace kpxm
