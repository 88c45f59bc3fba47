#include "kpxm.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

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
#include <stdexcept>
#include <string>

#include "kpxm_platform.h"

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

/// The buffers of pixel blocks, for the sizes of tiles (16 KB to 1 MB), carved from chunks of
/// about kPixelBufferChunkBytes, each chunk for one buffer size, and given back to their chunk when
/// their block is released, for the next block of that size.
///
/// Why chunks: the C library's allocator maps each allocation of more than 128 KB on its own
/// (one mmap call, a fresh mapping whose pages all fault in) and unmaps it when it is freed.
/// The first tiles a process keeps (until the memory cache's probation is full) were each a
/// new mapping; where eight threads decode at once, a thread that maps takes the lock of the
/// process's address space that the others' first faults in their own new mappings wait for.
/// A chunk is one mapping for several tiles.
///
/// Whose chunk: a buffer no block ever used has pages that fault in when the block is written.
/// Such buffers of a chunk go to the thread that mapped the chunk, and a thread that has none
/// left maps a chunk of its own, so that each thread faults in pages of its own chunks
/// (eight threads faulting in one chunk queued on the lock of its page table). Buffers used
/// before go to any thread, from the chunk that has the most buffers in use, so that the others
/// empty and go.
///
/// Why a pool at all: blocks are released by whichever thread drops them from a cache, usually
/// not the one that made them; the allocator's per-thread arenas would each keep spare tile
/// buffers of their own (eight reading threads held about 14 MB more than one).
///
/// Bounded: the free buffers whose pages are held (spare) come to kSparePixelBufferBytes at
/// most. A buffer released beyond that goes with its chunk when the chunk holds no other block,
/// makes room by a chunk that holds none going, or else has its pages given back to the system
/// (ReleaseBuffer): a chunk kept mapped by one block among free buffers holds that block's
/// memory, not the chunk's. So the memory of the pool is the blocks' own and 4 MB, in whatever
/// order blocks come and go.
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
        const std::thread::id me = std::this_thread::get_id();
        uint8_t* buffer = nullptr;
        bool commit = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Chunk *warm = nullptr, *fresh = nullptr, *cold = nullptr;
            for (const std::unique_ptr<Chunk>& c : chunks_) {
                if (c->size != size) continue;
                if (!c->warm.empty() && (warm == nullptr || c->Used() > warm->Used())) {
                    warm = c.get();
                }
                if (c->owner == me && !c->fresh.empty()) fresh = c.get();
                if (!c->cold.empty() && (cold == nullptr || c->Used() > cold->Used())) {
                    cold = c.get();
                }
            }
            if (warm != nullptr) {
                chunk = warm;
                spareBytes_ -= warm->stride;
                buffer = warm->warm.back();
                warm->warm.pop_back();
            } else if (fresh != nullptr || cold != nullptr) {
                Chunk* c = fresh != nullptr ? fresh : cold;
                std::vector<uint8_t*>& from = fresh != nullptr ? fresh->fresh : cold->cold;
                chunk = c;
                buffer = from.back();
                from.pop_back();
                commit = true;
            }
            if (buffer != nullptr) usedBytes_ += static_cast<Chunk*>(chunk)->stride;
        }
        if (buffer == nullptr) {
            // A chunk of this thread's own, mapped outside the lock.
            std::unique_ptr<Chunk> made(new Chunk(size, me));
            buffer = made->fresh.back();
            made->fresh.pop_back();
            chunk = made.get();
            commit = true;
            std::lock_guard<std::mutex> lock(mutex_);
            chunkBytes_ += made->Bytes();
            usedBytes_ += made->stride;
            chunks_.push_back(std::move(made));
        }
        if (commit) {
            try {
                detail::CommitBuffer(buffer, size);
            } catch (...) {
                std::unique_ptr<Chunk> freed;  // unmapped after the lock
                std::lock_guard<std::mutex> lock(mutex_);
                freed = ReturnCold(buffer, static_cast<Chunk*>(chunk));
                throw;
            }
        }
        Unpoison(buffer, size);
        return buffer;
    }

    void Give(uint8_t* buffer, size_t size, void* chunk) {
        if (chunk == nullptr) {
            delete[] buffer;
            return;
        }
        std::unique_ptr<Chunk> freed, other;  // unmapped after the lock
        Chunk* c = static_cast<Chunk*>(chunk);
        Poison(buffer, size);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool others = c->Used() > 1;  // blocks besides this one in the chunk
            if (others && spareBytes_ + c->stride > kSparePixelBufferBytes) {
                // Room made by a chunk that holds no block, if there is one.
                for (size_t k = 0; k < chunks_.size(); ++k) {
                    if (chunks_[k]->Used() == 0) {
                        other = Unlink(k);
                        break;
                    }
                }
            }
            if (!others || spareBytes_ + c->stride <= kSparePixelBufferBytes) {
                usedBytes_ -= c->stride;
                c->warm.push_back(buffer);
                spareBytes_ += c->stride;
                // The chunk's last block, beyond the bound: the chunk goes.
                if (!others && spareBytes_ > kSparePixelBufferBytes) freed = Unlink(c);
                return;
            }
        }
        // Beyond the bound in a chunk that other blocks still use: the buffer's pages go back
        // to the system before anyone may take the buffer again.
        detail::ReleaseBuffer(buffer, c->stride);
        std::lock_guard<std::mutex> lock(mutex_);
        freed = ReturnCold(buffer, c);
    }

    PixelBufferStats Stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        PixelBufferStats stats;
        stats.chunkBytes = chunkBytes_;
        stats.spareBytes = spareBytes_;
        stats.usedBytes = usedBytes_;
        return stats;
    }

  private:
    /// count buffers of one size, at a stride of whole cache lines. Each free buffer is in one
    /// of three lists, each reserved for all of them (so that no list grows under the lock):
    /// warm (used before, its pages held), fresh (never used, for the owner) and cold (pages
    /// given back). The last one of a list is taken first.
    struct Chunk {
        Chunk(size_t bufferSize, std::thread::id maker)
            : size(bufferSize),
              stride((bufferSize + kRedZone + kAlign - 1) / kAlign * kAlign),
              count(static_cast<uint32_t>(std::max<size_t>(2, kPixelBufferChunkBytes / stride))),
              owner(maker),
              bytes(detail::MapChunk(Bytes(), kPixelBufferChunkBytes)) {
            try {
                warm.reserve(count);
                fresh.reserve(count);
                cold.reserve(count);
            } catch (...) {
                detail::UnmapChunk(bytes, Bytes());
                throw;
            }
            for (uint32_t k = count; k-- > 0;) fresh.push_back(bytes + k * stride);
            Poison(bytes, Bytes());
        }
        ~Chunk() {
            Unpoison(bytes, Bytes());
            detail::UnmapChunk(bytes, Bytes());
        }
        size_t Bytes() const { return stride * count; }
        /// Buffers that blocks hold (or that are on their way back).
        size_t Used() const { return count - warm.size() - fresh.size() - cold.size(); }
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        const size_t size;
        const size_t stride;
        const uint32_t count;
        const std::thread::id owner;
        uint8_t* const bytes;
        std::vector<uint8_t*> warm, fresh, cold;
    };

    /// A buffer whose pages are not held goes back to its chunk, and the chunk out of the pool
    /// when no block is left in it (returned, to be unmapped after the lock).
    std::unique_ptr<Chunk> ReturnCold(uint8_t* buffer, Chunk* c) {
        usedBytes_ -= c->stride;
        c->cold.push_back(buffer);
        return c->Used() == 0 ? Unlink(c) : nullptr;
    }

    /// Takes a chunk out of the pool, to be unmapped by the caller after the lock.
    std::unique_ptr<Chunk> Unlink(size_t k) {
        std::unique_ptr<Chunk> out = std::move(chunks_[k]);
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(k));
        chunkBytes_ -= out->Bytes();
        spareBytes_ -= out->warm.size() * out->stride;
        return out;
    }
    std::unique_ptr<Chunk> Unlink(const Chunk* c) {
        for (size_t k = 0; k < chunks_.size(); ++k) {
            if (chunks_[k].get() == c) return Unlink(k);
        }
        return nullptr;
    }

    static constexpr size_t kMinBytes = 16 * 1024;
    static constexpr size_t kMaxBytes = 1024 * 1024;
    static constexpr size_t kAlign = 64;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    size_t chunkBytes_ = 0;
    size_t spareBytes_ = 0;
    size_t usedBytes_ = 0;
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
