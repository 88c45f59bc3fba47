// The fast PNG path: chunks walked by hand, the zlib stream inflated by libdeflate, rows
// unfiltered by the row kernels.
//
// What libpng does with the chunks, and so what is left to it here: chunks before the image
// data that are ancillary are skipped (libpng only warns about their faults, and none of them
// but tRNS changes the pixels libpng gives us); a critical chunk other than IHDR and IDAT, a
// tRNS chunk, a name that is not four letters, a chunk longer than libpng accepts, a bad CRC
// of IHDR or of an IDAT chunk that the zlib stream reaches, a damaged zlib header or deflate
// stream, or a filter type beyond 4 all go to libpng, which then refuses or decodes the image
// as it always has. IDAT chunks past the end of the zlib stream are not looked at, as libpng
// does not read them either.
#include "pngfast.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/thread/tss.hpp>
#include <libdeflate.h>

#include "rowkernels.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The longest ancillary chunk the libpng path accepts (its chunk allocation limit).
const uint32_t kMaxAncillaryBytes = 256 * 1024;

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool IsType(const uint8_t* type, const char* name) {
    return std::memcmp(type, name, 4) == 0;
}

bool IsLetter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// A chunk's CRC covers its type and data; `chunk` points at its length field.
bool CrcHolds(const uint8_t* chunk, uint32_t length) {
    const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, chunk + 4, size_t{length} + 4));
    return crc == Be32(chunk + 8 + length);
}

struct IdatChunk {
    const uint8_t* chunk;  // at its length field
    uint32_t length;
    size_t offset;  // of its data within the zlib stream
};

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

/// A thread's working memory, kept between tiles so that a tile costs no fresh pages: the
/// inflater, the joined image data and the rows. Buffers for tiles larger than 512² are not
/// kept.
struct Scratch {
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater;
    std::vector<uint8_t> joined;
    std::vector<uint8_t> rows;
};

const size_t kMaxKeptBytes = size_t{1} << 20;

// boost::thread_specific_ptr, not thread_local: MinGW's emulated TLS frees a thread's block
// before the thread's thread_local destructors run.
boost::thread_specific_ptr<Scratch> gScratch;

Scratch& ThreadScratch() {
    Scratch* s = gScratch.get();
    if (s == nullptr) {
        s = new Scratch;
        gScratch.reset(s);
    }
    if (!s->inflater) {
        s->inflater.reset(libdeflate_alloc_decompressor());
        if (!s->inflater) throw std::bad_alloc();
    }
    return *s;
}

/// Gives the scratch's large buffers back when a tile needed more than is kept.
struct TrimOnExit {
    Scratch& s;
    ~TrimOnExit() {
        if (s.joined.capacity() > kMaxKeptBytes) std::vector<uint8_t>().swap(s.joined);
        if (s.rows.capacity() > kMaxKeptBytes) std::vector<uint8_t>().swap(s.rows);
    }
};

[[noreturn]] void Refuse(const char* what) {
    throw std::runtime_error(std::string("corrupt PNG data: ") + what);
}

}  // namespace

bool DecodePngFast(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                   RgbRowSink& sink) {
    if (!IsPng(data, size) || width == 0 || height == 0) return false;
    size_t pos = 8;

    // IHDR, first and whole.
    if (size - pos < 25 || Be32(data + pos) != 13 || !IsType(data + pos + 4, "IHDR") ||
        !CrcHolds(data + pos, 13)) {
        return false;
    }
    const uint8_t* ihdr = data + pos + 8;
    const int depth = ihdr[8], color = ihdr[9];
    if (Be32(ihdr) != width || Be32(ihdr + 4) != height || depth != 8 ||
        (color != 2 && color != 6) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) {
        return false;
    }
    const int channels = color == 6 ? 4 : 3;
    const size_t rowBytes = static_cast<size_t>(width) * channels;
    const size_t stride = rowBytes + 1;
    const size_t imageBytes = stride * height;
    pos += 25;

    // The chunks up to the first IDAT, then the run of IDAT chunks.
    std::vector<IdatChunk> idat;
    size_t streamBytes = 0;
    for (;;) {
        if (size - pos < 12) {
            if (!idat.empty()) break;
            return false;
        }
        const uint8_t* chunk = data + pos;
        const uint32_t length = Be32(chunk);
        const uint8_t* type = chunk + 4;
        if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3]) ||
            length > 0x7FFFFFFFu || size - pos - 12 < length) {
            if (!idat.empty()) break;  // a chunk after the image data that may not be needed
            return false;
        }
        if (IsType(type, "IDAT")) {
            idat.push_back(IdatChunk{chunk, length, streamBytes});
            streamBytes += length;
        } else if (!idat.empty()) {
            break;
        } else if ((type[0] & 0x20) == 0 || IsType(type, "tRNS") || length > kMaxAncillaryBytes) {
            return false;  // critical (PLTE, IEND, unknown), transparency, or too long
        }
        pos += 12 + size_t{length};
    }

    // The zlib stream, contiguous: the one chunk's data, or the chunks' data joined.
    Scratch& scratch = ThreadScratch();
    TrimOnExit trim{scratch};
    const uint8_t* stream = nullptr;
    if (idat.size() == 1) {
        stream = idat[0].chunk + 8;
    } else {
        // resize() fills only what the buffer never held; the copy overwrites it anyway.
        scratch.joined.resize(streamBytes);
        for (const IdatChunk& c : idat) {
            if (c.length > 0) std::memcpy(scratch.joined.data() + c.offset, c.chunk + 8, c.length);
        }
        stream = scratch.joined.data();
    }
    // The zlib header: deflate with a window of at most 32 KiB, no preset dictionary.
    if (streamBytes < 2 || (stream[0] & 0x0F) != 8 || (stream[0] >> 4) > 7 ||
        ((stream[0] << 8) | stream[1]) % 31 != 0 || (stream[1] & 0x20) != 0) {
        return false;
    }

    // The rows, after one row of zeros that stands for the row above the first.
    scratch.rows.resize(stride + imageBytes);
    std::memset(scratch.rows.data(), 0, stride);
    uint8_t* image = scratch.rows.data() + stride;
    size_t deflateBytes = 0, produced = 0;
    // The output holds exactly the image: inflating stops at its end, however much follows.
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(scratch.inflater.get(), stream + 2, streamBytes - 2, image,
                                         imageBytes, &deflateBytes, &produced);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) Refuse("the image data goes on past the last row");
    if (result != LIBDEFLATE_SUCCESS) return false;
    const size_t end = 2 + deflateBytes + 4;  // with the Adler-32 trailer
    if (end > streamBytes) return false;      // libpng looks for the trailer in what follows

    // CRCs of the chunks that the stream reaches, as libpng reads them.
    for (const IdatChunk& c : idat) {
        if (c.offset >= end) break;
        if (!CrcHolds(c.chunk, c.length)) return false;
    }
    if (produced < imageBytes) Refuse("the image data ends before the last row");
    const uint32_t adler = static_cast<uint32_t>(libdeflate_adler32(1, image, imageBytes));
    if (adler != Be32(stream + end - 4)) Refuse("the image data fails its Adler-32 check");

    for (uint32_t y = 0; y < height; ++y) {
        if (image[y * stride] > 4) return false;  // libpng names the bad filter type
    }
    // A run of Paeth rows (most rows of a terrain tile) is undone several rows at once, the
    // run short enough that its rows are still in the cache when they reach the sink.
    const uint32_t kMaxRun = 16;
    for (uint32_t y = 0; y < height;) {
        uint8_t* row = image + y * stride;
        uint32_t run = 1;
        if (row[0] == 4) {
            while (run < kMaxRun && y + run < height && row[run * stride] == 4) ++run;
            UnfilterPaethRows(row + 1, stride, run, rowBytes, channels);
        } else {
            UnfilterRow(row[0], row + 1, row + 1 - stride, rowBytes, channels);
        }
        for (uint32_t k = 0; k < run; ++k, ++y) sink.Row(y, image + y * stride + 1, channels);
    }
    return true;
}

}  // namespace webserviceslib
}  // namespace kaldo
