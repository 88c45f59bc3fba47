#include "kpxm.h"

#include <algorithm>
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

PixelBytes::PixelBytes(size_t size) : array_(new uint8_t[size]), data_(array_.get()), size_(size) {}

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
