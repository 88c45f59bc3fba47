// GeoTIFF tiles through libtiff, read from memory with a per-file error handler and a bound on
// libtiff's allocations, so that nothing is written to the console and a hostile tile cannot
// ask for much memory.
#include "tiffdecoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <tiffio.h>

#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// GDAL's tag for a raster's no-data value, as text.
const ttag_t kGdalNodataTag = 42113;

struct MemoryFile {
    const uint8_t* data;
    toff_t size;
    toff_t offset;
    std::string error;
};

tmsize_t OnRead(thandle_t h, void* out, tmsize_t n) {
    MemoryFile* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->offset >= f->size) return 0;
    toff_t count = std::min<toff_t>(static_cast<toff_t>(n), f->size - f->offset);
    std::memcpy(out, f->data + f->offset, static_cast<size_t>(count));
    f->offset += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t OnWrite(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t OnSeek(thandle_t h, toff_t offset, int whence) {
    MemoryFile* f = static_cast<MemoryFile*>(h);
    toff_t base = whence == SEEK_CUR ? f->offset : whence == SEEK_END ? f->size : 0;
    f->offset = base + offset;
    return f->offset;
}

int OnClose(thandle_t) {
    return 0;
}
toff_t OnSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->size;
}

int OnMap(thandle_t h, void** base, toff_t* size) {
    MemoryFile* f = static_cast<MemoryFile*>(h);
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}

void OnUnmap(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    MemoryFile* f = static_cast<MemoryFile*>(user);
    if (f->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        f->error = text;
    }
    return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

struct OptionsFreer {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

const char* TypeName(uint16_t bits, uint16_t format) {
    switch (format) {
        case SAMPLEFORMAT_UINT:
            return bits == 8 ? "uint8" : bits == 16 ? "uint16" : bits == 32 ? "uint32" : "unsigned";
        case SAMPLEFORMAT_INT:
            return bits == 8 ? "int8" : bits == 16 ? "int16" : bits == 32 ? "int32" : "signed";
        case SAMPLEFORMAT_IEEEFP:
            return bits == 32 ? "float32" : bits == 64 ? "float64" : "floating-point";
        default:
            return "unknown";
    }
}

/// BitsPerSample and SampleFormat of a host pixel type.
bool Layout(int32_t pixelType, uint16_t& bits, uint16_t& format) {
    switch (pixelType) {
        case kpxm::PT_U8:
            bits = 8;
            format = SAMPLEFORMAT_UINT;
            return true;
        case kpxm::PT_S8:
            bits = 8;
            format = SAMPLEFORMAT_INT;
            return true;
        case kpxm::PT_U16:
            bits = 16;
            format = SAMPLEFORMAT_UINT;
            return true;
        case kpxm::PT_S16:
            bits = 16;
            format = SAMPLEFORMAT_INT;
            return true;
        case kpxm::PT_U32:
            bits = 32;
            format = SAMPLEFORMAT_UINT;
            return true;
        case kpxm::PT_S32:
            bits = 32;
            format = SAMPLEFORMAT_INT;
            return true;
        case kpxm::PT_F32:
            bits = 32;
            format = SAMPLEFORMAT_IEEEFP;
            return true;
        case kpxm::PT_F64:
            bits = 64;
            format = SAMPLEFORMAT_IEEEFP;
            return true;
        default:
            return false;
    }
}

bool ReadNodata(TIFF* tif, double& value) {
    const TIFFField* field = TIFFFindField(tif, kGdalNodataTag, TIFF_ANY);
    if (field == nullptr) return false;
    char* text = nullptr;
    if (TIFFFieldPassCount(field)) {
        uint32_t count = 0;
        if (TIFFGetField(tif, kGdalNodataTag, &count, &text) != 1 || count == 0) return false;
    } else if (TIFFGetField(tif, kGdalNodataTag, &text) != 1) {
        return false;
    }
    if (text == nullptr) return false;
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text;
}

bool LooksLikeTiff(const uint8_t* data, size_t size) {
    return size >= 8 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
}

/// Opens the TIFF in memory with the file's error handler and a bound on every single
/// allocation of libtiff; null when it does not open (file.error may say why).
std::unique_ptr<TIFF, TiffCloser> OpenInMemory(MemoryFile& file, tmsize_t maxSingleAlloc) {
    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::runtime_error("TIFF decoder: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &file);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), maxSingleAlloc);
    return std::unique_ptr<TIFF, TiffCloser>(TIFFClientOpenExt("tile", "r", &file, OnRead, OnWrite,
                                                               OnSeek, OnClose, OnSize, OnMap,
                                                               OnUnmap, options.get()));
}

}  // namespace

bool GeoTiffSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    if (!LooksLikeTiff(data, size)) return false;
    MemoryFile file{data, static_cast<toff_t>(size), 0, std::string()};
    std::unique_ptr<TIFF, TiffCloser> tif = OpenInMemory(file, 1 << 20);
    uint32_t w = 0, h = 0;
    if (!tif || TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 ||
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) != 1 || w == 0 || h == 0) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

TiffTile DecodeGeoTiff(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                       int32_t pixelType) {
    if (!LooksLikeTiff(data, size)) throw std::runtime_error("not a TIFF image");
    uint16_t wantBits = 0, wantFormat = 0;
    if (!Layout(pixelType, wantBits, wantFormat)) throw std::logic_error("TIFF: bad pixel type");
    const size_t bpp = wantBits / 8;
    const size_t imageBytes = static_cast<size_t>(width) * height * bpp;

    MemoryFile file{data, static_cast<toff_t>(size), 0, std::string()};
    // No single allocation of libtiff's needs more than a few decoded tiles.
    std::unique_ptr<TIFF, TiffCloser> tif =
        OpenInMemory(file, static_cast<tmsize_t>(imageBytes * 2 + (1 << 20)));
    auto fail = [&file](const std::string& what) -> std::runtime_error {
        return std::runtime_error("corrupt TIFF data: " + (file.error.empty() ? what : file.error));
    };
    if (!tif) throw fail("the header cannot be read");

    uint32_t w = 0, h = 0;
    uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (w != width || h != height) {
        throw std::runtime_error("TIFF image is " + std::to_string(w) + " x " + std::to_string(h) +
                                 " pixels, the service's tiles are " + std::to_string(width) +
                                 " x " + std::to_string(height));
    }
    if (samples != 1) {
        throw std::runtime_error("TIFF image has " + std::to_string(samples) +
                                 " bands; elevation tiles have one");
    }
    if (bits != wantBits || format != wantFormat) {
        throw std::runtime_error(std::string("TIFF samples are ") + TypeName(bits, format) +
                                 ", the descriptor's dataType is " +
                                 TypeName(wantBits, wantFormat));
    }

    // libtiff's libdeflate path accepts a DEFLATE stream that decodes to more bytes than the
    // strip or tile holds without a word, and may leave the end of the output unwritten then;
    // zlib's streaming decoder writes every byte the stream gives up to the strip's end.
#ifdef TIFFTAG_DEFLATE_SUBCODEC
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) {
        TIFFSetField(tif.get(), TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    }
#endif

    TiffTile tile;
    tile.hasNodata = ReadNodata(tif.get(), tile.nodata);
    tile.values.resize(imageBytes);
    uint8_t* out = tile.values.data();
    const size_t rowBytes = static_cast<size_t>(width) * bpp;

    if (TIFFIsTiled(tif.get())) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
        tmsize_t tileBytes = TIFFTileSize(tif.get());
        if (tw == 0 || th == 0 || tileBytes <= 0 ||
            static_cast<size_t>(tileBytes) != static_cast<size_t>(tw) * th * bpp ||
            static_cast<size_t>(tileBytes) > imageBytes * 4 + (1 << 20)) {
            throw fail("bad internal tile size");
        }
        std::vector<uint8_t> buffer(static_cast<size_t>(tileBytes));
        for (uint32_t y0 = 0; y0 < height; y0 += th) {
            for (uint32_t x0 = 0; x0 < width; x0 += tw) {
                ttile_t t = TIFFComputeTile(tif.get(), x0, y0, 0, 0);
                // A count is not enough: libtiff may answer the full size and report a fault.
                if (TIFFReadEncodedTile(tif.get(), t, buffer.data(), tileBytes) != tileBytes ||
                    !file.error.empty()) {
                    throw fail("internal tile " + std::to_string(t) + " cannot be read");
                }
                size_t copyBytes = static_cast<size_t>(std::min(tw, width - x0)) * bpp;
                for (uint32_t y = y0; y < std::min(height, y0 + th); ++y) {
                    std::memcpy(out + y * rowBytes + x0 * bpp,
                                buffer.data() + static_cast<size_t>(y - y0) * tw * bpp, copyBytes);
                }
            }
        }
    } else {
        if (static_cast<size_t>(TIFFScanlineSize(tif.get())) != rowBytes) {
            throw fail("bad scanline size");
        }
        uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
        for (uint32_t y0 = 0; y0 < height; y0 += rowsPerStrip) {
            uint32_t rows = std::min(rowsPerStrip, height - y0);
            tstrip_t s = TIFFComputeStrip(tif.get(), y0, 0);
            tmsize_t want = static_cast<tmsize_t>(rows * rowBytes);
            if (TIFFReadEncodedStrip(tif.get(), s, out + y0 * rowBytes, want) != want ||
                !file.error.empty()) {
                throw fail("strip " + std::to_string(s) + " cannot be read");
            }
        }
    }
    if (!file.error.empty()) throw fail(file.error);
    return tile;
}

}  // namespace webserviceslib
}  // namespace kaldo
