#include "kpxm.h"

#include <algorithm>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KPXM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KPXM_ASAN 1
#endif
#endif
#ifdef KPXM_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#include <stdexcept>
#include <string>

namespace kpxm {

int32_t BytesPerPixel(int32_t pixelType) {
    switch (pixelType) {
        case PT_U1:
        case PT_U2:
        case PT_U4:
        case PT_U8:
        case PT_S8:
            return 1;
        case PT_U16:
        case PT_S16:
            return 2;
        case PT_U32:
        case PT_S32:
        case PT_F32:
            return 4;
        case PT_F64:
            return 8;
        default:
            return 0;
    }
}

IPixelBuffer::~IPixelBuffer() = default;

PixelBytes::PixelBytes(std::vector<uint8_t> bytes)
    : vector_(std::move(bytes)), data_(vector_.data()), size_(vector_.size()) {}

namespace {

// Under AddressSanitizer the buffers no block holds, and a gap after each buffer, are poisoned,
// so that a read or write past a block's bytes (into the next buffer of its chunk) or of a
// released block is caught as it would be in a buffer of its own.
#ifdef KPXM_ASAN
const size_t kRedZone = 64;
void Poison(const void* p, size_t n) {
    ASAN_POISON_MEMORY_REGION(p, n);
}
void Unpoison(const void* p, size_t n) {
    ASAN_UNPOISON_MEMORY_REGION(p, n);
}
#else
const size_t kRedZone = 0;
void Poison(const void*, size_t) {}
void Unpoison(const void*, size_t) {}
#endif

/// A chunk's pages, mapped by the system for the chunk alone, so that a chunk let go of gives
/// its memory back at once. (Allocated by the C library instead, a chunk freed raises its
/// threshold for mapping: later chunks come from the heap of the thread that makes them, and a
/// chunk freed by another thread stays in the first one's heap; one reading thread with the
/// decoding threads held 5 to 10 MB more.)
uint8_t* MapChunk(size_t bytes) {
#ifdef _WIN32
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
#else
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#endif
    return static_cast<uint8_t*>(p);
}

void UnmapChunk(uint8_t* p, size_t bytes) {
#ifdef _WIN32
    (void)bytes;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, bytes);
#endif
}

/// The buffers of pixel blocks, for the sizes of tiles (16 KB to 1 MB), carved from chunks of
/// about kChunkBytes, each chunk for one buffer size, and given back to their chunk when their
/// block is released, for the next block of that size.
///
/// Why chunks: the C library's allocator maps each allocation of more than 128 KB on its own
/// (one mmap call, a fresh mapping whose pages all fault in) and unmaps it when it is freed.
/// The first tiles a process keeps (until the memory cache's probation is full) were each a
/// new mapping; where eight threads decode at once, a thread that maps takes the lock of the
/// process's address space that the others' first faults in their own new mappings wait for.
/// A chunk is one mapping for several tiles.
///
/// Why a pool at all: blocks are released by whichever thread drops them from a cache, usually
/// not the one that made them; the allocator's per-thread arenas would each keep spare tile
/// buffers of their own (eight reading threads held about 14 MB more than one).
///
/// Bounded: the chunks whose buffers are all free are freed while the free buffers of the
/// others still come to kSparePixelBufferBytes; a buffer is taken from the chunk with the fewest
/// free ones, so that the others empty and go.
class BufferPool {
  public:
    /// Never destroyed: blocks may still be released while the process exits.
    static BufferPool& Instance() {
        static BufferPool* pool = new BufferPool;
        return *pool;
    }

    /// A buffer of size bytes and the chunk it belongs to (null: allocated on its own).
    uint8_t* Take(size_t size, void*& chunk) {
        chunk = nullptr;
        if (size < kMinBytes || size > kMaxBytes) return new uint8_t[size];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Chunk* best = nullptr;
            for (const std::unique_ptr<Chunk>& c : chunks_) {
                if (c->size == size && !c->free.empty() &&
                    (best == nullptr || c->free.size() < best->free.size())) {
                    best = c.get();
                }
            }
            if (best != nullptr) {
                chunk = best;
                spareBytes_ -= best->stride;
                uint8_t* buffer = best->free.back();
                best->free.pop_back();
                Unpoison(buffer, size);
                return buffer;
            }
        }
        // A new chunk, allocated outside the lock; all its buffers but the first are spare.
        std::unique_ptr<Chunk> made(new Chunk(size));
        uint8_t* buffer = made->free.back();
        made->free.pop_back();
        Unpoison(buffer, size);
        chunk = made.get();
        std::lock_guard<std::mutex> lock(mutex_);
        spareBytes_ += made->free.size() * made->stride;
        chunkBytes_ += made->Bytes();
        chunks_.push_back(std::move(made));
        return buffer;
    }

    void Give(uint8_t* buffer, size_t size, void* chunk) {
        if (chunk == nullptr) {
            delete[] buffer;
            return;
        }
        std::vector<std::unique_ptr<Chunk>> freed;  // freed after the lock
        Chunk* c = static_cast<Chunk*>(chunk);
        Poison(buffer, size);
        std::lock_guard<std::mutex> lock(mutex_);
        c->free.push_back(buffer);
        spareBytes_ += c->stride;
        // Over the bound: the chunks that are wholly free go while as much stays spare without
        // them, so that a process that drops tiles as fast as it makes them (a cache that is
        // full) does not unmap a chunk only to map one again soon after.
        for (size_t k = chunks_.size(); k-- > 0 && spareBytes_ > kSparePixelBufferBytes;) {
            if (chunks_[k]->free.size() != chunks_[k]->count ||
                spareBytes_ - chunks_[k]->Bytes() < kSparePixelBufferBytes) {
                continue;
            }
            spareBytes_ -= chunks_[k]->Bytes();
            chunkBytes_ -= chunks_[k]->Bytes();
            freed.push_back(std::move(chunks_[k]));
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }

    PixelBufferStats Stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        PixelBufferStats stats;
        stats.chunkBytes = chunkBytes_;
        stats.spareBytes = spareBytes_;
        return stats;
    }

  private:
    /// count buffers of one size, at a stride of whole cache lines.
    struct Chunk {
        explicit Chunk(size_t bufferSize)
            : size(bufferSize),
              stride((bufferSize + kRedZone + kAlign - 1) / kAlign * kAlign),
              count(static_cast<uint32_t>(std::max<size_t>(2, kChunkBytes / stride))),
              bytes(MapChunk(Bytes())) {
            try {
                free.reserve(count);
            } catch (...) {
                UnmapChunk(bytes, Bytes());
                throw;
            }
            for (uint32_t k = count; k-- > 0;) free.push_back(bytes + k * stride);
            Poison(bytes, Bytes());
        }
        ~Chunk() {
            Unpoison(bytes, Bytes());
            UnmapChunk(bytes, Bytes());
        }
        size_t Bytes() const { return stride * count; }
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        const size_t size;
        const size_t stride;
        const uint32_t count;
        uint8_t* const bytes;
        std::vector<uint8_t*> free;  // the last one is taken first
    };

    static constexpr size_t kMinBytes = 16 * 1024;
    static constexpr size_t kMaxBytes = 1024 * 1024;
    static constexpr size_t kChunkBytes = kPixelBufferChunkBytes;
    static constexpr size_t kAlign = 64;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    size_t chunkBytes_ = 0;
    size_t spareBytes_ = 0;
};

}  // namespace

PixelBytes::PixelBytes(size_t size) : data_(nullptr), size_(size), pooled_(true) {
    data_ = BufferPool::Instance().Take(size, chunk_);
}

PixelBytes::~PixelBytes() {
    if (pooled_) BufferPool::Instance().Give(data_, size_, chunk_);
}

PixelBufferStats GetPixelBufferStats() {
    return BufferPool::Instance().Stats();
}

bool operator==(const PixelBytes& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
IPixelBlock::~IPixelBlock() = default;

namespace {

/// A view of a band's bytes; keeps them alive while it is held.
class BandBuffer : public IPixelBuffer {
  public:
    explicit BandBuffer(boost::shared_ptr<PixelBytes> bytes) : bytes_(std::move(bytes)) {}
    void* GetData(uint32_t index) override {
        return index < bytes_->size() ? bytes_->data() + index : nullptr;
    }
    size_t GetSize() const override { return bytes_->size(); }

  private:
    boost::shared_ptr<PixelBytes> bytes_;
};

boost::shared_ptr<IPixelBuffer> View(const boost::shared_ptr<PixelBytes>& bytes, bool shared) {
    if (shared) return boost::shared_ptr<IPixelBuffer>(new BandBuffer(bytes));
    return boost::shared_ptr<IPixelBuffer>(new BandBuffer(boost::shared_ptr<PixelBytes>(
        new PixelBytes(std::vector<uint8_t>(bytes->begin(), bytes->end())))));
}

size_t PixelCount(int32_t width, int32_t height, int32_t pixelType) {
    if (width < 0 || height < 0 || BytesPerPixel(pixelType) == 0) {
        throw std::invalid_argument("pixel block: bad size or pixel type");
    }
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

}  // namespace

MemoryPixelBlock::MemoryPixelBlock(int32_t width, int32_t height, int32_t pixelType,
                                   std::vector<uint8_t> values, std::vector<uint8_t> mask)
    : width_(width), height_(height), pixelType_(pixelType) {
    const size_t bpp = static_cast<size_t>(BytesPerPixel(pixelType));
    const size_t pixels = PixelCount(width, height, pixelType);
    if (values.size() != pixels * bpp || mask.size() != pixels) {
        throw std::invalid_argument("pixel block: " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels do not match " +
                                    std::to_string(values.size()) + " value bytes and " +
                                    std::to_string(mask.size()) + " mask bytes");
    }
    values_.reset(new PixelBytes(std::move(values)));
    mask_.reset(new PixelBytes(std::move(mask)));
}

MemoryPixelBlock::MemoryPixelBlock(int32_t width, int32_t height, int32_t pixelType)
    : width_(width), height_(height), pixelType_(pixelType) {
    const size_t pixels = PixelCount(width, height, pixelType);
    values_.reset(new PixelBytes(pixels * static_cast<size_t>(BytesPerPixel(pixelType))));
    mask_.reset(new PixelBytes(pixels));
}

MemoryPixelBlock::~MemoryPixelBlock() = default;

boost::shared_ptr<IPixelBuffer> MemoryPixelBlock::GetBandData(int32_t band, bool shared) {
    if (band != 0) return {};
    return View(values_, shared);
}

boost::shared_ptr<IPixelBuffer> MemoryPixelBlock::GetBandMask(int32_t band, bool shared) {
    if (band != 0) return {};
    return View(mask_, shared);
}

}  // namespace kpxm
