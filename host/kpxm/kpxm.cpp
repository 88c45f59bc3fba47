#include "kpxm.h"

#include <algorithm>
#include <mutex>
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

/// The buffers of released blocks, kept for the next blocks of the same size. Blocks are
/// released by whichever thread drops them from a cache, usually not the one that made them;
/// without this, each thread's allocator arena would keep spare tile buffers of its own, and a
/// process with eight reading threads held about 14 MB more than with one arena. A few
/// megabytes of spares are kept, newest first.
class BufferPool {
  public:
    /// Never destroyed: blocks may still be released while the process exits.
    static BufferPool& Instance() {
        static BufferPool* pool = new BufferPool;
        return *pool;
    }

    std::unique_ptr<uint8_t[]> Take(size_t size) {
        if (size >= kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t k = spares_.size(); k-- > 0;) {
                if (spares_[k].size == size) {
                    std::unique_ptr<uint8_t[]> buffer(spares_[k].bytes);
                    spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(k));
                    bytes_ -= size;
                    return buffer;
                }
            }
        }
        return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
    }

    void Give(std::unique_ptr<uint8_t[]>& buffer, size_t size) {
        if (!buffer || size < kMinBytes) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes_ + size > kMaxBytes) return;  // freed by the caller, after the lock
        spares_.push_back(Spare{buffer.release(), size});
        bytes_ += size;
    }

  private:
    struct Spare {
        uint8_t* bytes;
        size_t size;
    };
    static constexpr size_t kMinBytes = 16 * 1024;
    static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
    std::mutex mutex_;
    std::vector<Spare> spares_;
    size_t bytes_ = 0;
};

}  // namespace

PixelBytes::PixelBytes(size_t size)
    : array_(BufferPool::Instance().Take(size)), data_(array_.get()), size_(size) {}

PixelBytes::~PixelBytes() {
    BufferPool::Instance().Give(array_, size_);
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
