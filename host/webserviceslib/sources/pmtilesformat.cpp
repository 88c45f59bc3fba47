// The PMTiles format from bytes in memory: header, directories, Hilbert tile IDs and the
// compressions (zlib for gzip; brotli and zstd when the build has them).
#include "pmtilesformat.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>
#ifdef ZTS_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef ZTS_HAVE_ZSTD
#include <zstd.h>
#endif

namespace kaldo {
namespace webserviceslib {

namespace {

// Decodes the parts of a PMTiles archive from buffers the caller has already read; nothing here
// opens a file or keeps state between calls. ParsePmtilesHeader gives the places and compressions
// of the sections, PmtilesDecompress unpacks a directory, and ParsePmtilesDirectory turns it into
// entries in ascending order of tile ID. PmtilesTileId maps zoom, column and row to such an ID,
// and FindPmtilesEntry looks it up in the entries. When the entry found has a run length of zero
// it stands for a leaf directory, and the same steps are repeated on that. Bad input is reported
// by throwing PmtilesError.
uint64_t U64(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

// Little-endian like U64. The bits are copied rather than converted, so FF FF FF FF becomes -1;
// widening each byte first keeps the shift by 24 out of a signed int's sign bit.
int32_t I32(const uint8_t* p) {
    uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

/// Checks that [offset, offset + length) lies in the file, after the header.
void CheckSection(const char* name, uint64_t offset, uint64_t length, uint64_t fileSize) {
    // An empty section may give any offset, even 0, because nothing is read from it.
    if (length == 0) return;
    if (offset < kPmtilesHeaderBytes) {
        throw PmtilesError(std::string("its ") + name + " starts at byte " +
                           std::to_string(offset) + ", inside the header");
    }
    // A fileSize of 0 means the size is not known and skips this test. Subtracting instead of
    // adding keeps it from wrapping: in a file of 1000 bytes, offset 900 with length 200 fails
    // because 200 > 100.
    if (fileSize != 0 && (offset > fileSize || length > fileSize - offset)) {
        throw PmtilesError(std::string("its ") + name + " (bytes " + std::to_string(offset) +
                           " to " + std::to_string(offset + length) + ") ends beyond the file (" +
                           std::to_string(fileSize) + " bytes)");
    }
    // Matters when the file size is unknown, as the test above already catches such sections
    // otherwise. An unsigned sum smaller than one of its terms has wrapped.
    if (offset + length < offset) {
        throw PmtilesError(std::string("its ") + name + " ends beyond 2^64 bytes");
    }
}

// The range is checked before the cast, so the switches over the enumeration do not meet a foreign
// value from a header.
PmtilesCompression Compression(uint8_t v, const char* what) {
    if (v > 4) {
        throw PmtilesError(std::string("its ") + what + " compression is " + std::to_string(v) +
                           ", not one of PMTiles' (0 to 4)");
    }
    return static_cast<PmtilesCompression>(v);
}

/// Reads varints, failing with the directory's own words.
class VarintReader {
  public:
    VarintReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    // Seven bits a byte, lowest first, with the top bit set while more follow: AC 02 gives 0x2C +
    // (2 << 7) = 44 + 256 = 300.
    uint64_t Next() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) throw PmtilesError("the directory is truncated");
            uint8_t b = *p_++;
            // The tenth byte has room for bit 63 alone. A larger value, or a set continuation bit,
            // would not fit in 64 bits and ends in the error below.
            if (shift == 63 && b > 1) break;
            v |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
        throw PmtilesError("the directory has a number longer than 64 bits");
    }
    size_t Left() const { return static_cast<size_t>(end_ - p_); }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

/// The tile IDs before zoom z: (4^z - 1) / 3.
uint64_t FirstIdOfZoom(uint32_t z) {
    // Gives 0, 1, 5 and 21 for zooms 0 to 3. The shift has to stay below 64, so z may be at most
    // 31.
    return ((uint64_t{1} << (2 * z)) - 1) / 3;
}

// Inflates into a buffer that grows as needed, because the size of the result is not known
// beforehand, and gives up once maxBytes is reached without the end of the stream.
std::vector<uint8_t> Inflate(const uint8_t* data, size_t size, uint64_t maxBytes) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // 15 + 32: gzip or zlib header, told apart by the stream itself.
    if (inflateInit2(&z, 15 + 32) != Z_OK) throw PmtilesError("zlib cannot start");
    std::vector<uint8_t> out;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (out.size() >= maxBytes) break;
        size_t had = out.size();
        // The first step is four times the input plus 1024 bytes, later ones at least double the
        // buffer, and none goes past maxBytes: 100 bytes of input get 1424 bytes, then 2848, then
        // 5696.
        size_t grow = static_cast<size_t>(
            std::min<uint64_t>(maxBytes - had, std::max<size_t>(had, size * 4 + 1024)));
        out.resize(had + grow);
        z.next_out = out.data() + had;
        z.avail_out = static_cast<uInt>(grow);
        rc = inflate(&z, Z_NO_FLUSH);
        // Cuts off the part zlib did not fill, so out.size() is the number of bytes produced so
        // far, which the bound and the next step rely on.
        out.resize(had + grow - z.avail_out);
        // No progress with all input used up means that the data is cut short. This is reported as
        // corrupt data below.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return out;
    if (out.size() >= maxBytes) {
        throw PmtilesError("gzip data inflates to more than " + std::to_string(maxBytes) +
                           " bytes");
    }
    throw PmtilesError(std::string("corrupt gzip data") +
                       (z.msg != nullptr ? std::string(": ") + z.msg : std::string()));
}

#ifdef ZTS_HAVE_BROTLI
// Works like Inflate. The whole input is handed over in the first call, so a wish for more input
// can only mean truncated data.
std::vector<uint8_t> Unbrotli(const uint8_t* data, size_t size, uint64_t maxBytes) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (s == nullptr) throw PmtilesError("brotli cannot start");
    std::vector<uint8_t> out;
    size_t availIn = size;
    const uint8_t* in = data;
    // This start value lets the loop begin. With a maxBytes of 0 the loop does not run, and the
    // value then leads to the "more than" error.
    BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < maxBytes) {
        size_t had = out.size();
        size_t grow = static_cast<size_t>(
            std::min<uint64_t>(maxBytes - had, std::max<size_t>(had, size * 4 + 1024)));
        out.resize(had + grow);
        size_t availOut = grow;
        uint8_t* next = out.data() + had;
        rc = BrotliDecoderDecompressStream(s, &availIn, &in, &availOut, &next, nullptr);
        out.resize(had + grow - availOut);
    }
    BrotliDecoderDestroyInstance(s);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        throw PmtilesError("brotli data decompresses to more than " + std::to_string(maxBytes) +
                           " bytes");
    }
    throw PmtilesError(rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "truncated brotli data"
                                                                    : "corrupt brotli data");
}
#endif

#ifdef ZTS_HAVE_ZSTD
// Grows its buffer as Inflate does. ZSTD_decompressStream returns 0 once a frame is completely
// decoded and written out, an error code, or another value while there is more to do.
std::vector<uint8_t> Unzstd(const uint8_t* data, size_t size, uint64_t maxBytes) {
    ZSTD_DStream* s = ZSTD_createDStream();
    if (s == nullptr) throw PmtilesError("zstd cannot start");
    std::vector<uint8_t> out;
    ZSTD_inBuffer in = {data, size, 0};
    size_t rc = 1;
    while (rc != 0 && out.size() < maxBytes) {
        size_t had = out.size();
        size_t grow = static_cast<size_t>(
            std::min<uint64_t>(maxBytes - had, std::max<size_t>(had, size * 4 + 1024)));
        out.resize(had + grow);
        ZSTD_outBuffer o = {out.data() + had, grow, 0};
        rc = ZSTD_decompressStream(s, &o, &in);
        out.resize(had + o.pos);
        if (ZSTD_isError(rc)) break;
        // Room left in the output rules out that zstd was waiting for space, so with the input
        // used up the frame is incomplete. Without this exit the loop would go on with nothing to
        // feed it.
        if (rc != 0 && in.pos == in.size && o.pos < o.size) break;  // wants input it lacks
    }
    ZSTD_freeDStream(s);
    if (rc == 0) return out;
    if (ZSTD_isError(rc)) {
        throw PmtilesError(std::string("corrupt zstd data: ") + ZSTD_getErrorName(rc));
    }
    if (out.size() >= maxBytes) {
        throw PmtilesError("zstd data decompresses to more than " + std::to_string(maxBytes) +
                           " bytes");
    }
    throw PmtilesError("truncated zstd data");
}
#endif

}  // namespace

bool IsPmtiles(const uint8_t* data, size_t size) {
    return size >= 7 && std::memcmp(data, "PMTiles", 7) == 0;
}

// Checks the signature before the length, so a short file of another kind is named as such and not
// as truncated. The last field ends at byte 127, so the one length check covers all the reads
// below.
PmtilesHeader ParsePmtilesHeader(const uint8_t* data, size_t size, uint64_t fileSize) {
    if (!IsPmtiles(data, size)) throw PmtilesError("it does not start with \"PMTiles\"");
    if (size < kPmtilesHeaderBytes) {
        throw PmtilesError("its header is truncated (" + std::to_string(size) + " of 127 bytes)");
    }
    if (data[7] != 3) {
        throw PmtilesError("it is of version " + std::to_string(data[7]) +
                           "; only version 3 is read");
    }
    PmtilesHeader h;
    h.rootOffset = U64(data + 8);
    h.rootLength = U64(data + 16);
    h.metadataOffset = U64(data + 24);
    h.metadataLength = U64(data + 32);
    h.leafOffset = U64(data + 40);
    h.leafLength = U64(data + 48);
    h.tileDataOffset = U64(data + 56);
    h.tileDataLength = U64(data + 64);
    h.addressedTiles = U64(data + 72);
    h.tileEntries = U64(data + 80);
    h.tileContents = U64(data + 88);
    h.clustered = data[96] == 1;
    h.internalCompression = Compression(data[97], "directories'");
    h.tileCompression = Compression(data[98], "tiles'");
    if (data[99] > 5) {
        throw PmtilesError("its tile type is " + std::to_string(data[99]) +
                           ", not one of PMTiles' (0 to 5)");
    }
    h.tileType = static_cast<PmtilesTileType>(data[99]);
    h.minZoom = data[100];
    h.maxZoom = data[101];
    if (h.maxZoom > kPmtilesMaxZoom || h.minZoom > h.maxZoom) {
        throw PmtilesError("its zooms run from " + std::to_string(h.minZoom) + " to " +
                           std::to_string(h.maxZoom) + "; a tile ID addresses zooms 0 to " +
                           std::to_string(kPmtilesMaxZoom));
    }
    // Coordinates are stored as whole numbers of 1e-7 degrees: 134000000 is 13.4. The four bounds
    // take bytes 102 to 117.
    for (int k = 0; k < 4; ++k) h.bounds[k] = I32(data + 102 + 4 * k) / 1e7;
    h.centerZoom = data[118];
    h.center[0] = I32(data + 119) / 1e7;
    h.center[1] = I32(data + 123) / 1e7;
    // Needs its own test because CheckSection accepts empty sections, while every lookup starts at
    // the root directory.
    if (h.rootLength == 0) throw PmtilesError("it has no root directory");
    // PmtilesDecompress passes bytes of unknown compression through unchanged. That is accepted
    // for tiles, but directories that are really compressed would be parsed as nonsense.
    if (h.internalCompression == PmtilesCompression::Unknown) {
        throw PmtilesError("its directories' compression is unknown (0)");
    }
    // Bounds the sections that hold directories and metadata. The tile data is left out and is
    // only checked for its place in the file.
    for (uint64_t length : {h.rootLength, h.metadataLength, h.leafLength}) {
        if (length > kPmtilesMaxDirectoryBytes) {
            throw PmtilesError("it has a directory or metadata of " + std::to_string(length) +
                               " bytes, more than " + std::to_string(kPmtilesMaxDirectoryBytes) +
                               " read");
        }
    }
    CheckSection("root directory", h.rootOffset, h.rootLength, fileSize);
    CheckSection("metadata", h.metadataOffset, h.metadataLength, fileSize);
    CheckSection("leaf directories", h.leafOffset, h.leafLength, fileSize);
    CheckSection("tile data", h.tileDataOffset, h.tileDataLength, fileSize);
    return h;
}

const char* PmtilesCompressionName(PmtilesCompression c) {
    switch (c) {
        case PmtilesCompression::Unknown:
            return "unknown";
        case PmtilesCompression::None:
            return "none";
        case PmtilesCompression::Gzip:
            return "gzip";
        case PmtilesCompression::Brotli:
            return "brotli";
        case PmtilesCompression::Zstd:
            return "zstd";
    }
    // Reached by a value that is none of the enumerators; the cases have no default, so compilers
    // can warn when a new one is not handled.
    return "?";
}

const char* PmtilesTileTypeName(PmtilesTileType t) {
    switch (t) {
        case PmtilesTileType::Unknown:
            return "unknown";
        case PmtilesTileType::Mvt:
            return "mvt (vector tiles)";
        case PmtilesTileType::Png:
            return "png";
        case PmtilesTileType::Jpeg:
            return "jpeg";
        case PmtilesTileType::Webp:
            return "webp";
        case PmtilesTileType::Avif:
            return "avif";
    }
    return "?";
}

// Has to agree with the switch in PmtilesDecompress, which depends on the same two build macros.
// Unknown counts as possible because its bytes are handed on as they are.
bool PmtilesCanDecompress(PmtilesCompression c) {
    switch (c) {
        case PmtilesCompression::Unknown:
        case PmtilesCompression::None:
        case PmtilesCompression::Gzip:
            return true;
        case PmtilesCompression::Brotli:
#ifdef ZTS_HAVE_BROTLI
            return true;
#else
            return false;
#endif
        case PmtilesCompression::Zstd:
#ifdef ZTS_HAVE_ZSTD
            return true;
#else
            return false;
#endif
    }
    return false;
}

// In all branches maxBytes bounds the result and not the input, so a small input cannot expand
// without limit. Data that is not compressed is copied after the same check.
std::vector<uint8_t> PmtilesDecompress(PmtilesCompression c, const uint8_t* data, size_t size,
                                       uint64_t maxBytes) {
    switch (c) {
        case PmtilesCompression::Unknown:
        case PmtilesCompression::None:
            if (size > maxBytes) {
                throw PmtilesError("it is " + std::to_string(size) + " bytes long, more than " +
                                   std::to_string(maxBytes));
            }
            return std::vector<uint8_t>(data, data + size);
        case PmtilesCompression::Gzip:
            return Inflate(data, size, maxBytes);
        case PmtilesCompression::Brotli:
#ifdef ZTS_HAVE_BROTLI
            return Unbrotli(data, size, maxBytes);
#else
            break;
#endif
        case PmtilesCompression::Zstd:
#ifdef ZTS_HAVE_ZSTD
            return Unzstd(data, size, maxBytes);
#else
            break;
#endif
    }
    // Reached for brotli or zstd when the build lacks the library.
    throw PmtilesError(std::string("this build cannot undo the ") + PmtilesCompressionName(c) +
                       " compression");
}

// The directory is stored by column: the count, then all ID differences, all run lengths, all
// lengths and all offsets. The four loops have to keep this order, since each number's place is
// known only after reading those before it.
std::vector<PmtilesEntry> ParsePmtilesDirectory(const uint8_t* data, size_t size) {
    VarintReader in(data, size);
    uint64_t count = in.Next();
    // Every entry takes at least four bytes: refuse a count the bytes cannot hold before
    // anything is allocated for it.
    if (count > in.Left() / 4) {
        throw PmtilesError("the directory says it has " + std::to_string(count) +
                           " entries, more than its " + std::to_string(size) + " bytes can hold");
    }
    std::vector<PmtilesEntry> entries(static_cast<size_t>(count));
    uint64_t id = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        uint64_t delta = in.Next();
        // IDs are stored as differences, so 5, 2, 3 stand for 5, 7, 10. The first may be 0, the ID
        // of the zoom 0 tile, but a later 0 would repeat an ID and break the binary search in
        // FindPmtilesEntry.
        if (k > 0 && delta == 0) {
            throw PmtilesError("the directory's tile IDs do not ascend (entry " +
                               std::to_string(k) + ")");
        }
        if (id + delta < id) throw PmtilesError("the directory's tile IDs overflow 64 bits");
        id += delta;
        entries[k].tileId = id;
    }
    for (PmtilesEntry& e : entries) {
        uint64_t run = in.Next();
        if (run > UINT32_MAX) throw PmtilesError("the directory has a run longer than 2^32");
        e.runLength = static_cast<uint32_t>(run);
    }
    for (PmtilesEntry& e : entries) {
        uint64_t length = in.Next();
        if (length > UINT32_MAX) {
            throw PmtilesError("the directory has an entry longer than 2^32 bytes");
        }
        e.length = static_cast<uint32_t>(length);
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        uint64_t v = in.Next();
        // Offsets are stored plus one, which frees 0 to mean "directly after the previous entry".
        // After an entry at 100 of length 50, a 0 gives 150, while a 1 gives offset 0.
        if (v == 0) {
            if (k == 0) {
                throw PmtilesError("the directory's first entry says it follows the one before it");
            }
            entries[k].offset = entries[k - 1].offset + entries[k - 1].length;
        } else {
            entries[k].offset = v - 1;
        }
    }
    return entries;
}

// Adds the tile's position on the zoom's Hilbert curve to the number of tiles at lower zooms. At
// zoom 1 the tiles (0,0), (0,1), (1,1), (1,0) get the IDs 1 to 4. x and y must be below 2^z, as
// higher bits are dropped.
uint64_t PmtilesTileId(uint32_t z, uint32_t x, uint32_t y) {
    uint64_t d = 0;
    uint64_t tx = x, ty = y;
    // Goes from the highest bit of the coordinates to the lowest, halving the square each time. At
    // zoom 0 there is no bit to look at, d stays 0 and the ID is 0.
    for (uint64_t s = z == 0 ? 0 : uint64_t{1} << (z - 1); s > 0; s >>= 1) {
        uint64_t rx = (tx & s) != 0 ? 1 : 0;
        uint64_t ry = (ty & s) != 0 ? 1 : 0;
        // A quadrant of side s holds s * s tiles, and the last factor is how many quadrants the
        // curve passes first: 0, 1, 2, 3 for (rx, ry) = (0,0), (0,1), (1,1), (1,0).
        d += s * s * ((3 * rx) ^ ry);
        // Rotates the quadrant so that the curve inside it runs as the whole curve does.
        if (ry == 0) {
            if (rx == 1) {
                tx = s - 1 - (tx & (s - 1));
                ty = s - 1 - (ty & (s - 1));
            }
            std::swap(tx, ty);
        }
        // Leaves the position inside the chosen quadrant for the next, smaller step.
        tx &= s - 1;
        ty &= s - 1;
    }
    return FirstIdOfZoom(z) + d;
}

// Undoes PmtilesTileId. For ID 4 the zoom is 1, as its IDs run from 1 to 4, and d is 3; that gives
// rx = 1 and ry = 0, so the tile is x = 1, y = 0.
void PmtilesTileZxy(uint64_t tileId, uint32_t& z, uint32_t& x, uint32_t& y) {
    z = 0;
    while (z < kPmtilesMaxZoom && tileId >= FirstIdOfZoom(z + 1)) ++z;
    uint64_t d = tileId - FirstIdOfZoom(z);
    uint64_t tx = 0, ty = 0;
    // Builds the coordinates from the smallest square outwards, the reverse of PmtilesTileId. That
    // is why the turn is applied to what has been found so far, before the quadrant's own offset
    // is added.
    for (uint64_t s = 1; s < (uint64_t{1} << z); s <<= 1) {
        uint64_t rx = 1 & (d / 2);
        uint64_t ry = 1 & (d ^ rx);
        if (ry == 0) {
            if (rx == 1) {
                tx = s - 1 - tx;
                ty = s - 1 - ty;
            }
            std::swap(tx, ty);
        }
        tx += s * rx;
        ty += s * ry;
        // Each level uses two bits of d, the quadrant's place on the curve.
        d /= 4;
    }
    x = static_cast<uint32_t>(tx);
    y = static_cast<uint32_t>(ty);
}

// Needs entries in ascending order of ID, which ParsePmtilesDirectory ensures. The result points
// into the caller's vector and is valid while that is neither changed nor destroyed; null means
// there is no such tile.
const PmtilesEntry* FindPmtilesEntry(const std::vector<PmtilesEntry>& entries, uint64_t tileId) {
    auto after = std::upper_bound(entries.begin(), entries.end(), tileId,
                                  [](uint64_t id, const PmtilesEntry& e) { return id < e.tileId; });
    // No entry starts at or before the ID, which also covers an empty directory.
    if (after == entries.begin()) return nullptr;
    const PmtilesEntry& e = *(after - 1);
    // A leaf directory has no run to check against: it answers for any ID from its own up to the
    // next entry's, and whether the tile exists shows only in the leaf.
    if (e.runLength == 0) return &e;
    // A run of equal tiles shares one entry: ID 10 with a run of 3 covers 10, 11 and 12, so 13
    // gives 3 < 3 and null. The difference cannot be negative, as the entry starts at or before
    // the ID.
    return tileId - e.tileId < e.runLength ? &e : nullptr;
}

}  // namespace webserviceslib
}  // namespace kaldo
