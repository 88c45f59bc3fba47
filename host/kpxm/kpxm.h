// Pixel blocks of the host: one tile's pixel values and validity masks, band by band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace kpxm {

/// The host's pixel-type codes: the index of the type in the raster-format pixel-type list
/// ("u1", "u2", "u4", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64").
enum PixelType : int32_t {
    PT_U1 = 0,
    PT_U2 = 1,
    PT_U4 = 2,
    PT_U8 = 3,
    PT_S8 = 4,
    PT_U16 = 5,
    PT_S16 = 6,
    PT_U32 = 7,
    PT_S32 = 8,
    PT_F32 = 9,
    PT_F64 = 10,
};

/// Bytes of one value of a pixel type as held in a buffer (the sub-byte types take one byte a
/// value); 0 for an unknown code.
int32_t BytesPerPixel(int32_t pixelType);

/// A contiguous run of bytes: a band's values or its mask.
class IPixelBuffer {
  public:
    virtual ~IPixelBuffer();
    /// Address of the byte at index (0: the first); the bytes are contiguous.
    virtual void* GetData(uint32_t index) = 0;
    /// Number of bytes in the buffer.
    virtual size_t GetSize() const = 0;
};

/// One tile: width x height pixels of one pixel type, in one or more bands, each band with
/// its values (row by row, native byte order) and its mask (one byte a pixel, 1 valid, 0 not).
class IPixelBlock {
  public:
    virtual ~IPixelBlock();
    virtual int32_t GetWidth() const = 0;
    virtual int32_t GetHeight() const = 0;
    virtual int32_t GetPixelType() const = 0;
    virtual int32_t GetBytesPerPixel() const = 0;
    virtual int32_t GetBandCount() const = 0;
    /// The values of a band, or empty for a band the block does not have. `shared` true asks
    /// for a view of the block's own bytes (no copy); false for a private copy.
    virtual boost::shared_ptr<IPixelBuffer> GetBandData(int32_t band, bool shared) = 0;
    /// The mask of a band, or empty; `shared` as for GetBandData.
    virtual boost::shared_ptr<IPixelBuffer> GetBandMask(int32_t band, bool shared) = 0;
};

/// The bytes of a band held in memory: taken over from a vector, or allocated without being
/// filled for a maker that writes every byte itself.
class PixelBytes {
  public:
    using value_type = uint8_t;
    using iterator = const uint8_t*;
    using const_iterator = const uint8_t*;

    explicit PixelBytes(std::vector<uint8_t> bytes);
    /// size bytes, not initialised: a buffer of that size that an earlier block released, or a
    /// new one (see the .cpp: buffers of tile sizes are carved from larger chunks).
    explicit PixelBytes(size_t size);
    ~PixelBytes();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t operator[](size_t k) const { return data_[k]; }

    PixelBytes(const PixelBytes&) = delete;
    PixelBytes& operator=(const PixelBytes&) = delete;

  private:
    std::vector<uint8_t> vector_;
    uint8_t* data_;
    size_t size_;
    bool pooled_ = false;    // data_ came from the buffer pool (PixelBytes(size))
    void* chunk_ = nullptr;  // the pool's chunk that holds data_, if any
};

/// The buffers of pixel blocks made by PixelBytes(size) that the process holds: the bytes of
/// the chunks they are carved from (of about kPixelBufferChunkBytes each), the bytes of the
/// buffers that blocks use, and the bytes of free buffers whose memory is kept for the next
/// blocks (spare, at most kSparePixelBufferBytes). The other free buffers of the chunks hold no
/// memory: the pool's memory is that of its blocks and at most kSparePixelBufferBytes more.
constexpr size_t kSparePixelBufferBytes = size_t{4} << 20;
constexpr size_t kPixelBufferChunkBytes = size_t{2} << 20;
struct PixelBufferStats {
    size_t chunkBytes = 0;
    size_t usedBytes = 0;
    size_t spareBytes = 0;
};
PixelBufferStats GetPixelBufferStats();

bool operator==(const PixelBytes& a, const std::vector<uint8_t>& b);
inline bool operator==(const std::vector<uint8_t>& a, const PixelBytes& b) {
    return b == a;
}

/// A pixel block held in memory. Its bytes never change once it is made, so one block may be
/// shared by every thread and every service that reads the same tile.
class MemoryPixelBlock : public IPixelBlock {
  public:
    /// One band: values must hold width * height * BytesPerPixel(pixelType) bytes and mask
    /// width * height bytes (throws std::invalid_argument otherwise).
    MemoryPixelBlock(int32_t width, int32_t height, int32_t pixelType, std::vector<uint8_t> values,
                     std::vector<uint8_t> mask);
    /// One band whose values and mask are allocated but not filled: the maker writes every
    /// byte through MutableValues and MutableMask before it hands the block to anyone.
    MemoryPixelBlock(int32_t width, int32_t height, int32_t pixelType);
    ~MemoryPixelBlock() override;

    int32_t GetWidth() const override { return width_; }
    int32_t GetHeight() const override { return height_; }
    int32_t GetPixelType() const override { return pixelType_; }
    int32_t GetBytesPerPixel() const override { return BytesPerPixel(pixelType_); }
    int32_t GetBandCount() const override { return 1; }
    boost::shared_ptr<IPixelBuffer> GetBandData(int32_t band, bool shared) override;
    boost::shared_ptr<IPixelBuffer> GetBandMask(int32_t band, bool shared) override;

    const PixelBytes& Values() const { return *values_; }
    const PixelBytes& Mask() const { return *mask_; }
    uint8_t* MutableValues() { return values_->data(); }
    uint8_t* MutableMask() { return mask_->data(); }
    /// Bytes the block holds, for cache accounting.
    size_t ByteSize() const { return values_->size() + mask_->size(); }

  private:
    int32_t width_;
    int32_t height_;
    int32_t pixelType_;
    boost::shared_ptr<PixelBytes> values_;
    boost::shared_ptr<PixelBytes> mask_;
};

}  // namespace kpxm
