// TIFF images held in memory, read through libtiff: the client callbacks, a handler that keeps
// libtiff's first error instead of writing it to the console, a bound on each of libtiff's
// allocations, GDAL's no-data tag, and zlib for DEFLATE data. The GeoTIFF decoder reads tiles
// with them, and so does the reference reader of its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tiffio.h>

namespace kaldo {
namespace webserviceslib {

/// A TIFF opened from bytes that the caller keeps for the object's life.
class MemoryTiff {
  public:
    /// Opens the TIFF; Get() is null when it does not open (Error() may say why). No single
    /// allocation of libtiff's may have more than maxSingleAlloc bytes.
    MemoryTiff(const uint8_t* data, size_t size, size_t maxSingleAlloc);
    ~MemoryTiff();
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;

    TIFF* Get() const { return tif_; }
    /// libtiff's first error message since the TIFF was opened; empty when there was none.
    const std::string& Error() const { return file_.error; }

    /// What libtiff reads through: the bytes, the read offset and the first error.
    struct File {
        const uint8_t* data;
        toff_t size;
        toff_t offset;
        std::string error;
    };

  private:
    File file_;
    TIFF* tif_ = nullptr;
};

/// The TIFF's no-data value from GDAL's tag (42113, a number as text); false when it has none.
bool ReadGdalNodata(TIFF* tif, double& value);

/// Makes libtiff inflate DEFLATE data with zlib: its libdeflate path accepts a stream that
/// decodes to more bytes than the strip or tile holds without a word, and may leave the end of
/// the output unwritten then; zlib's streaming decoder writes every byte the stream gives up to
/// the strip's end.
void InflateWithZlib(TIFF* tif);

}  // namespace webserviceslib
}  // namespace kaldo
