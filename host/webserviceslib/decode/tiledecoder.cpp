// Tile decoding by encoding: RGB images and LERC blobs to float32 metres, raw grids and GeoTIFF
// tiles in their own sample type, each with its validity mask.
#include "tiledecoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "imagedecoder.h"
#include "lercdecoder.h"
#include "rowkernels.h"
#include "tiffdecoder.h"
#ifdef ZTS_HAVE_LIBDEFLATE
#include "pngfast.h"
#endif

namespace kaldo {
namespace webserviceslib {

DecodeSettings DecodeSettings::FromDescriptor(const ServiceDescriptor& d) {
    DecodeSettings s;
    s.encoding = d.encoding;
    s.tileSize = d.tileSize;
    s.redFactor = d.redFactor;
    s.greenFactor = d.greenFactor;
    s.blueFactor = d.blueFactor;
    s.baseShift = d.baseShift;
    s.pixelType = d.pixelType;
    s.nodata = d.nodata;
    return s;
}

std::string DecodeSettings::Signature() const {
    char text[256];
    std::snprintf(text, sizeof text, "%s/%u/%d/%.17g", EncodingName(encoding), tileSize, pixelType,
                  nodata);
    std::string s = text;
    if (encoding == Encoding::Custom) {
        std::snprintf(text, sizeof text, "/%.17g/%.17g/%.17g/%.17g", redFactor, greenFactor,
                      blueFactor, baseShift);
        s += text;
    }
    return s;
}

/// Room for a tile's headers and ancillary data beside its samples.
const size_t kHeaderRoom = size_t{1} << 20;

size_t DecodeSettings::MaxEncodedBytes() const {
    size_t pixels = static_cast<size_t>(tileSize) * tileSize;
    switch (encoding) {
        case Encoding::Int16LE:
        case Encoding::Int16BE:
            return pixels * 2;
        case Encoding::Float32LE:
        case Encoding::Float32BE:
            return pixels * 4;
        case Encoding::Lerc:
            // A blob of doubles stored as they are, with its mask and headers.
            return pixels * 9 + kHeaderRoom;
        case Encoding::GeoTIFF:
            // LZW, the worst of the usual codecs, grows incompressible samples by at most half.
            return pixels * static_cast<size_t>(kpxm::BytesPerPixel(pixelType)) * 3 / 2 +
                   kHeaderRoom;
        default:
            // 8-bit RGBA (16-bit PNG samples are refused), with the filter byte of each row,
            // the headers of stored DEFLATE blocks and of the image-data chunks.
            return pixels * 4 + pixels / 16 + kHeaderRoom;
    }
}

size_t DecodeSettings::MaxDecodeBytes() const {
    size_t pixels = static_cast<size_t>(tileSize) * tileSize;
    size_t values = pixels * static_cast<size_t>(kpxm::BytesPerPixel(pixelType));
    switch (encoding) {
        case Encoding::Int16LE:
        case Encoding::Int16BE:
        case Encoding::Float32LE:
        case Encoding::Float32BE:
            return values + pixels;
        case Encoding::GeoTIFF:
            return values * 2 + pixels;  // and one internal tile of about the tile's size
        case Encoding::Lerc:
            return values + pixels + pixels * 8;  // and the doubles of a blob of another type
        default:
            return values + pixels + pixels * 4;  // and a whole RGBA image (WebP, interlaced)
    }
}

namespace {

bool NativeLittleEndian() {
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

/// Converts RGB rows to metres and mask as the rows come out of the image decoder. Terrarium
/// rows go through the vectorised row kernel; the other encodings are done in two passes: the
/// interleaved bytes into 24-bit integers (and alpha into the mask), then the integers into
/// heights, a loop without strides that the compiler turns into vector code.
class ElevationSink : public RgbRowSink {
  public:
    ElevationSink(const DecodeSettings& s, float* values, uint8_t* mask)
        : s_(s),
          values_(values),
          mask_(mask),
          nodata_(static_cast<float>(s.nodata)),
          raw_(s.tileSize) {}

    void Row(uint32_t y, const uint8_t* px, int channels) override {
        size_t offset = static_cast<size_t>(y) * s_.tileSize;
        float* v = values_ + offset;
        uint8_t* m = mask_ + offset;
        if (s_.encoding == Encoding::Terrarium) {
            TerrariumRow(px, channels, s_.tileSize, nodata_, v, m);
        } else if (channels == 4) {
            Unpack<4>(px, m);
            Convert<true>(v, m);
        } else {
            Unpack<3>(px, m);
            Convert<false>(v, m);
        }
    }

  private:
    template <int C>
    void Unpack(const uint8_t* px, uint8_t* m) {
        const uint32_t n = s_.tileSize;
        int32_t* raw = raw_.data();
        for (uint32_t x = 0; x < n; ++x, px += C) {
            raw[x] = (px[0] << 16) | (px[1] << 8) | px[2];
            if (C == 4) m[x] = px[3] != 0 ? 1 : 0;
        }
    }

    /// alpha: the mask holds whether each pixel is opaque enough to count.
    template <bool alpha>
    void Convert(float* v, uint8_t* m) const {
        const uint32_t n = s_.tileSize;
        const int32_t* raw = raw_.data();
        const float nodata = nodata_;
        switch (s_.encoding) {
            case Encoding::Mapbox:
                for (uint32_t x = 0; x < n; ++x) {
                    float h = static_cast<float>(-10000.0 + raw[x] * 0.1);
                    int valid = (alpha ? m[x] : 1) & (h != nodata);
                    v[x] = valid ? h : nodata;
                    m[x] = static_cast<uint8_t>(valid);
                }
                break;
            default:
                for (uint32_t x = 0; x < n; ++x) {
                    const double d = (raw[x] >> 16) * s_.redFactor +
                                     ((raw[x] >> 8) & 255) * s_.greenFactor +
                                     (raw[x] & 255) * s_.blueFactor - s_.baseShift;
                    // Factors are the descriptor's: a height beyond the float range (or not a
                    // number) is invalid, never converted.
                    const bool representable = std::fabs(d) <= std::numeric_limits<float>::max();
                    float h = representable ? static_cast<float>(d) : nodata;
                    int valid = (alpha ? m[x] : 1) & (h != nodata) & representable;
                    v[x] = valid ? h : nodata;
                    m[x] = static_cast<uint8_t>(valid);
                }
                break;
        }
    }

    const DecodeSettings& s_;
    float* values_;
    uint8_t* mask_;
    float nodata_;
    std::vector<int32_t> raw_;  // one row
};

/// The fast path when the build has it and the image suits it, libpng otherwise.
void DecodeAnyPng(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                  RgbRowSink& sink) {
#ifdef ZTS_HAVE_LIBDEFLATE
    if (DecodePngFast(data, size, width, height, sink)) return;
#endif
    DecodePng(data, size, width, height, sink);
}

boost::shared_ptr<kpxm::MemoryPixelBlock> DecodeRgb(const DecodeSettings& s, const uint8_t* data,
                                                    size_t size) {
    bool png = IsPng(data, size);
    if (!png && !IsWebP(data, size)) {
        throw std::runtime_error("not a PNG or WebP image (the " +
                                 std::string(EncodingName(s.encoding)) + " encoding needs one)");
    }
    // Every value and mask byte is written by the sink: the block's bytes start unfilled.
    boost::shared_ptr<kpxm::MemoryPixelBlock> block(new kpxm::MemoryPixelBlock(
        static_cast<int32_t>(s.tileSize), static_cast<int32_t>(s.tileSize), kpxm::PT_F32));
    ElevationSink sink(s, reinterpret_cast<float*>(block->MutableValues()), block->MutableMask());
    if (png) {
        DecodeAnyPng(data, size, s.tileSize, s.tileSize, sink);
    } else {
        DecodeWebP(data, size, s.tileSize, s.tileSize, sink);
    }
    return block;
}

/// Whether value is one of T's values (so that converting it is defined and exact).
template <typename T>
bool Representable(double value) {
    if (std::is_floating_point<T>::value) {
        return !(std::fabs(value) > static_cast<double>(std::numeric_limits<T>::max()));
    }
    return value >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
           value <= static_cast<double>(std::numeric_limits<T>::max()) &&
           value == std::floor(value);
}

/// Masks values equal to the no-data value (or the tile's own, or NaN) and writes the
/// service's no-data value into them. The descriptor's no-data value was checked to be a T.
template <typename T>
void MaskValues(uint8_t* bytes, uint8_t* mask, size_t pixels, double nodata, bool hasTileNodata,
                double tileNodata) {
    T* v = reinterpret_cast<T*>(bytes);
    const T fill = static_cast<T>(nodata);
    const T other =
        hasTileNodata && Representable<T>(tileNodata) ? static_cast<T>(tileNodata) : fill;
    for (size_t k = 0; k < pixels; ++k) {
        T x = v[k];
        bool valid = x == x && x != fill && x != other;  // x != x only for NaN
        v[k] = valid ? x : fill;
        mask[k] = valid ? 1 : 0;
    }
}

/// Calls f with a value of the C++ type of the pixel type (one of those tiles hold), so that
/// one template serves every type.
template <typename F>
void ForValueType(int32_t pixelType, F&& f) {
    switch (pixelType) {
        case kpxm::PT_U8:
            return f(uint8_t{});
        case kpxm::PT_S8:
            return f(int8_t{});
        case kpxm::PT_U16:
            return f(uint16_t{});
        case kpxm::PT_S16:
            return f(int16_t{});
        case kpxm::PT_U32:
            return f(uint32_t{});
        case kpxm::PT_S32:
            return f(int32_t{});
        case kpxm::PT_F32:
            return f(float{});
        case kpxm::PT_F64:
            return f(double{});
        default:
            throw std::logic_error("tile decoder: unsupported pixel type");
    }
}

void MaskByType(int32_t pixelType, uint8_t* bytes, uint8_t* mask, size_t pixels, double nodata,
                bool hasTileNodata, double tileNodata) {
    ForValueType(pixelType, [&](auto type) {
        MaskValues<decltype(type)>(bytes, mask, pixels, nodata, hasTileNodata, tileNodata);
    });
}

boost::shared_ptr<kpxm::MemoryPixelBlock> DecodeRaw(const DecodeSettings& s, const uint8_t* data,
                                                    size_t size) {
    size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    size_t bpp = static_cast<size_t>(kpxm::BytesPerPixel(s.pixelType));
    bool little = s.encoding == Encoding::Int16LE || s.encoding == Encoding::Float32LE;
    if (size != pixels * bpp) {
        throw std::runtime_error("raw " + std::string(EncodingName(s.encoding)) + " tile has " +
                                 std::to_string(size) + " bytes, a " + std::to_string(s.tileSize) +
                                 " x " + std::to_string(s.tileSize) + " tile has " +
                                 std::to_string(pixels * bpp));
    }
    boost::shared_ptr<kpxm::MemoryPixelBlock> block(new kpxm::MemoryPixelBlock(
        static_cast<int32_t>(s.tileSize), static_cast<int32_t>(s.tileSize), s.pixelType));
    uint8_t* values = block->MutableValues();
    std::memcpy(values, data, size);
    if (little != NativeLittleEndian()) {
        for (size_t k = 0; k < size; k += bpp) {
            for (size_t a = 0, b = bpp - 1; a < b; ++a, --b)
                std::swap(values[k + a], values[k + b]);
        }
    }
    MaskByType(s.pixelType, values, block->MutableMask(), pixels, s.nodata, false, 0.0);
    return block;
}

boost::shared_ptr<kpxm::MemoryPixelBlock> DecodeGeoTiffTile(const DecodeSettings& s,
                                                            const uint8_t* data, size_t size) {
    size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    TiffTile tile = DecodeGeoTiff(data, size, s.tileSize, s.tileSize, s.pixelType);
    std::vector<uint8_t> mask(pixels);
    MaskByType(s.pixelType, tile.values.data(), mask.data(), pixels, s.nodata, tile.hasNodata,
               tile.nodata);
    return boost::shared_ptr<kpxm::MemoryPixelBlock>(new kpxm::MemoryPixelBlock(
        static_cast<int32_t>(s.tileSize), static_cast<int32_t>(s.tileSize), s.pixelType,
        std::move(tile.values), std::move(mask)));
}

/// A LERC tile: the blob's mask, and besides it the no-data value, NaN and infinities, masked.
boost::shared_ptr<kpxm::MemoryPixelBlock> DecodeLercTile(const DecodeSettings& s,
                                                         const uint8_t* data, size_t size) {
    const size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    boost::shared_ptr<kpxm::MemoryPixelBlock> block(new kpxm::MemoryPixelBlock(
        static_cast<int32_t>(s.tileSize), static_cast<int32_t>(s.tileSize), kpxm::PT_F32));
    float* v = reinterpret_cast<float*>(block->MutableValues());
    uint8_t* mask = block->MutableMask();
    DecodeLerc(data, size, s.tileSize, s.tileSize, v, mask);
    const float fill = static_cast<float>(s.nodata);
    for (size_t k = 0; k < pixels; ++k) {
        const bool valid = mask[k] != 0 && std::isfinite(v[k]) && v[k] != fill;
        v[k] = valid ? v[k] : fill;
        mask[k] = valid ? 1 : 0;
    }
    return block;
}

template <typename T>
void Fill(std::vector<uint8_t>& bytes, double value) {
    T v = static_cast<T>(value);
    T* out = reinterpret_cast<T*>(bytes.data());
    for (size_t k = 0; k < bytes.size() / sizeof(T); ++k) out[k] = v;
}

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

TileSizeError::TileSizeError(const char* format, uint32_t w, uint32_t h, uint32_t tileSize)
    : std::runtime_error(std::string(format) + " is " + std::to_string(w) + " x " +
                         std::to_string(h) + " pixels, the service's tiles are " +
                         std::to_string(tileSize) + " x " + std::to_string(tileSize)),
      width(w),
      height(h) {}

bool EncodedTileSize(const DecodeSettings& s, const uint8_t* data, size_t size, uint32_t& width,
                     uint32_t& height, const char*& format) {
    switch (s.encoding) {
        case Encoding::Mapbox:
        case Encoding::Terrarium:
        case Encoding::Custom:
            // The image header (IHDR) is the first chunk of every PNG file.
            if (IsPng(data, size) && size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
                width = BigEndian32(data + 16);
                height = BigEndian32(data + 20);
                format = "PNG image";
                return true;
            }
            format = "WebP image";
            return IsWebP(data, size) && WebPSize(data, size, width, height);
        case Encoding::Int16LE:
        case Encoding::Int16BE:
        case Encoding::Float32LE:
        case Encoding::Float32BE: {
            const size_t bpp = static_cast<size_t>(kpxm::BytesPerPixel(s.pixelType));
            if (bpp == 0 || size % bpp != 0) return false;
            const size_t values = size / bpp;
            size_t side = static_cast<size_t>(std::sqrt(static_cast<double>(values)));
            while (side * side > values) --side;
            while ((side + 1) * (side + 1) <= values) ++side;
            if (side * side != values || side > UINT32_MAX) return false;
            width = height = static_cast<uint32_t>(side);
            format = "raw grid";
            return true;
        }
        case Encoding::GeoTIFF:
            format = "TIFF image";
            return GeoTiffSize(data, size, width, height);
        case Encoding::Lerc:
            format = "LERC blob";
            return LercSize(data, size, width, height);
    }
    return false;
}

boost::shared_ptr<kpxm::MemoryPixelBlock> DecodeTile(const DecodeSettings& s, const uint8_t* data,
                                                     size_t size) {
    if (size == 0) throw std::runtime_error("the tile is empty (0 bytes)");
    uint32_t width = 0, height = 0;
    const char* format = nullptr;
    if (EncodedTileSize(s, data, size, width, height, format) &&
        (width != s.tileSize || height != s.tileSize)) {
        throw TileSizeError(format, width, height, s.tileSize);
    }
    switch (s.encoding) {
        case Encoding::Mapbox:
        case Encoding::Terrarium:
        case Encoding::Custom:
            return DecodeRgb(s, data, size);
        case Encoding::Int16LE:
        case Encoding::Int16BE:
        case Encoding::Float32LE:
        case Encoding::Float32BE:
            return DecodeRaw(s, data, size);
        case Encoding::GeoTIFF:
            return DecodeGeoTiffTile(s, data, size);
        case Encoding::Lerc:
            return DecodeLercTile(s, data, size);
    }
    throw std::logic_error("tile decoder: unknown encoding");
}

boost::shared_ptr<kpxm::MemoryPixelBlock> MakeMissingTile(const DecodeSettings& s) {
    size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    std::vector<uint8_t> values(pixels * static_cast<size_t>(kpxm::BytesPerPixel(s.pixelType)));
    ForValueType(s.pixelType, [&](auto type) { Fill<decltype(type)>(values, s.nodata); });
    return boost::shared_ptr<kpxm::MemoryPixelBlock>(new kpxm::MemoryPixelBlock(
        static_cast<int32_t>(s.tileSize), static_cast<int32_t>(s.tileSize), s.pixelType,
        std::move(values), std::vector<uint8_t>(pixels, 0)));
}

}  // namespace webserviceslib
}  // namespace kaldo
