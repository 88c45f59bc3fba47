// TIFF images in memory through libtiff's client interface.
#include "tiffmemory.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kaldo {
namespace webserviceslib {

namespace {

using File = MemoryTiff::File;

/// GDAL's tag for a raster's no-data value, as text.
const ttag_t kGdalNodataTag = 42113;

// Copies at most what is left after the offset, so a read across the end comes back short. The
// offset may lie beyond the end after a seek; testing that first keeps the subtraction from
// wrapping around.
tmsize_t OnRead(thandle_t h, void* out, tmsize_t n) {
    File* f = static_cast<File*>(h);
    if (n <= 0 || f->offset >= f->size) return 0;
    toff_t count = std::min<toff_t>(static_cast<toff_t>(n), f->size - f->offset);
    std::memcpy(out, f->data + f->offset, static_cast<size_t>(count));
    f->offset += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t OnWrite(thandle_t, void*, tmsize_t) {
    return 0;
}

// Any whence other than SEEK_CUR and SEEK_END counts from the start. The offset is not clamped
// here; OnRead checks it against the size.
toff_t OnSeek(thandle_t h, toff_t offset, int whence) {
    File* f = static_cast<File*>(h);
    toff_t base = whence == SEEK_CUR ? f->offset : whence == SEEK_END ? f->size : 0;
    f->offset = base + offset;
    return f->offset;
}

// Nothing to release: the bytes belong to the caller and the File to the MemoryTiff.
int OnClose(thandle_t) {
    return 0;
}
toff_t OnSize(thandle_t h) {
    return static_cast<File*>(h)->size;
}

// Returning 1 tells libtiff that the file is mapped, so it can use the caller's bytes directly
// instead of copying them through OnRead.
int OnMap(thandle_t h, void** base, toff_t* size) {
    File* f = static_cast<File*>(h);
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}

void OnUnmap(thandle_t, void*, toff_t) {}

// Keeps the first message, as later ones are often only consequences of it, cut to 511 characters.
// Returning 1 marks the error as handled, so libtiff's global handler does not print it.
int OnError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    File* f = static_cast<File*>(user);
    if (f->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        f->error = text;
    }
    return 1;
}

// Dropped without a record, so a warning does not make the decoder refuse a tile.
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct OptionsFreer {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

MemoryTiff::MemoryTiff(const uint8_t* data, size_t size, size_t maxSingleAlloc)
    : file_{data, static_cast<toff_t>(size), 0, std::string()} {
    // The handlers and the bound go in before opening because libtiff already reads the header and
    // first directory while it opens. The options are needed only for that call.
    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::runtime_error("TIFF decoder: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &file_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &file_);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(maxSingleAlloc));
    // libtiff keeps the address of file_ for its callbacks, so the object must stay where it is;
    // this is why copying is deleted.
    tif_ = TIFFClientOpenExt("tile", "r", &file_, OnRead, OnWrite, OnSeek, OnClose, OnSize, OnMap,
                             OnUnmap, options.get());
}

MemoryTiff::~MemoryTiff() {
    // Closing still goes through the callbacks, and file_ is alive until this body ends.
    if (tif_ != nullptr) TIFFClose(tif_);
}

bool ReadGdalNodata(TIFF* tif, double& value) {
    const TIFFField* field = TIFFFindField(tif, kGdalNodataTag, TIFF_ANY);
    if (field == nullptr) return false;
    char* text = nullptr;
    // The field's definition decides whether libtiff also hands back a count. The variable
    // arguments must match it, or the pointer would be stored in the wrong place.
    if (TIFFFieldPassCount(field)) {
        uint32_t count = 0;
        if (TIFFGetField(tif, kGdalNodataTag, &count, &text) != 1 || count == 0) return false;
    } else if (TIFFGetField(tif, kGdalNodataTag, &text) != 1) {
        return false;
    }
    if (text == nullptr) return false;
    char* end = nullptr;
    // Text after the number is ignored. When no number is found, value becomes 0 and the result is
    // false, so callers must test the result first.
    value = std::strtod(text, &end);
    return end != text;
}

void InflateWithZlib(TIFF* tif) {
#ifdef TIFFTAG_DEFLATE_SUBCODEC
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // The subcodec tag belongs to the DEFLATE codec, so it is set only for its two compression
    // codes.
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) {
        TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    }
#else
    (void)tif;
#endif
}

}  // namespace webserviceslib
}  // namespace kaldo
