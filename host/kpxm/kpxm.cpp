#include "kpxm.h"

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
IPixelBlock::~IPixelBlock() = default;

namespace {

/// A view of bytes held by a shared vector; keeps the vector alive while it is held.
class VectorBuffer : public IPixelBuffer {
  public:
    explicit VectorBuffer(boost::shared_ptr<std::vector<uint8_t>> bytes)
        : bytes_(std::move(bytes)) {}
    void* GetData(uint32_t index) override {
        return index < bytes_->size() ? bytes_->data() + index : nullptr;
    }
    size_t GetSize() const override { return bytes_->size(); }

  private:
    boost::shared_ptr<std::vector<uint8_t>> bytes_;
};

boost::shared_ptr<IPixelBuffer> View(const boost::shared_ptr<std::vector<uint8_t>>& bytes,
                                     bool shared) {
    if (shared) return boost::shared_ptr<IPixelBuffer>(new VectorBuffer(bytes));
    return boost::shared_ptr<IPixelBuffer>(new VectorBuffer(
        boost::shared_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>(*bytes))));
}

}  // namespace

MemoryPixelBlock::MemoryPixelBlock(int32_t width, int32_t height, int32_t pixelType,
                                   std::vector<uint8_t> values, std::vector<uint8_t> mask)
    : width_(width), height_(height), pixelType_(pixelType) {
    int32_t bpp = BytesPerPixel(pixelType);
    if (width < 0 || height < 0 || bpp == 0) {
        throw std::invalid_argument("pixel block: bad size or pixel type");
    }
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (values.size() != pixels * static_cast<size_t>(bpp) || mask.size() != pixels) {
        throw std::invalid_argument("pixel block: " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels do not match " +
                                    std::to_string(values.size()) + " value bytes and " +
                                    std::to_string(mask.size()) + " mask bytes");
    }
    values_.reset(new std::vector<uint8_t>(std::move(values)));
    mask_.reset(new std::vector<uint8_t>(std::move(mask)));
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
