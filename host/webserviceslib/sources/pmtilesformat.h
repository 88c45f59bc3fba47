// The PMTiles archive format (version 3), read from bytes in memory: the 127-byte header, the
// directories (root and leaves) with their tile IDs, run lengths, lengths and offsets, the
// tile IDs of the Hilbert curve, and the compressions of directories, metadata and tiles.
// Nothing here reads a file or the network: the sources hand in the bytes they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kaldo {
namespace webserviceslib {

/// Bytes of the header, and of the first read of an archive (header and root directory).
constexpr size_t kPmtilesHeaderBytes = 127;
constexpr size_t kPmtilesFirstRead = 16384;
/// The most bytes a directory or the metadata may have, compressed or not.
constexpr uint64_t kPmtilesMaxDirectoryBytes = uint64_t{64} << 20;
/// The deepest zoom a tile ID can address (4^z tiles at zoom z in 64 bits).
constexpr uint32_t kPmtilesMaxZoom = 31;
/// How many directories a lookup passes through at most: the root and its leaves.
constexpr int kPmtilesMaxDepth = 4;

enum class PmtilesCompression : uint8_t { Unknown = 0, None = 1, Gzip = 2, Brotli = 3, Zstd = 4 };
enum class PmtilesTileType : uint8_t {
    Unknown = 0,
    Mvt = 1,
    Png = 2,
    Jpeg = 3,
    Webp = 4,
    Avif = 5
};

struct PmtilesHeader {
    uint64_t rootOffset = 0, rootLength = 0;
    uint64_t metadataOffset = 0, metadataLength = 0;
    uint64_t leafOffset = 0, leafLength = 0;
    uint64_t tileDataOffset = 0, tileDataLength = 0;
    uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
    bool clustered = false;
    PmtilesCompression internalCompression = PmtilesCompression::Unknown;
    PmtilesCompression tileCompression = PmtilesCompression::Unknown;
    PmtilesTileType tileType = PmtilesTileType::Unknown;
    uint32_t minZoom = 0, maxZoom = 0;
    /// West, south, east, north in degrees.
    double bounds[4] = {0, 0, 0, 0};
    uint32_t centerZoom = 0;
    double center[2] = {0, 0};  ///< longitude, latitude
};

/// One directory entry: a run of runLength tiles with the same bytes, from tileId on, at
/// offset (from the start of the tile data) with length bytes; runLength 0: a leaf directory
/// at offset from the start of the leaf directories.
struct PmtilesEntry {
    uint64_t tileId = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t runLength = 0;
};

/// A broken or unreadable archive; what() says what is wrong, without naming the archive.
class PmtilesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Whether the bytes start with the archive's magic ("PMTiles").
bool IsPmtiles(const uint8_t* data, size_t size);

/// The header from the first bytes of an archive. `fileSize` (0: not known) bounds every
/// section. Throws PmtilesError for another version, sections beyond the file or overlapping
/// the header, unknown compressions, zooms beyond kPmtilesMaxZoom.
PmtilesHeader ParsePmtilesHeader(const uint8_t* data, size_t size, uint64_t fileSize);

/// A name for messages ("gzip", "brotli", "png", "mvt (vector tiles)").
const char* PmtilesCompressionName(PmtilesCompression c);
const char* PmtilesTileTypeName(PmtilesTileType t);

/// Whether this build can undo the compression (none and gzip always; brotli and zstd when the
/// library was built with them).
bool PmtilesCanDecompress(PmtilesCompression c);

/// The bytes undone from the compression, at most maxBytes of them. Throws PmtilesError when
/// the data is corrupt, larger than maxBytes or of a compression this build cannot undo.
std::vector<uint8_t> PmtilesDecompress(PmtilesCompression c, const uint8_t* data, size_t size,
                                       uint64_t maxBytes);

/// The entries of an uncompressed directory, their tile IDs ascending. Throws PmtilesError for
/// a truncated or inconsistent directory (tile IDs not ascending, an offset of "right after the
/// last one" in the first entry, lengths beyond 32 bits).
std::vector<PmtilesEntry> ParsePmtilesDirectory(const uint8_t* data, size_t size);

/// The tile ID of zoom z, column x, row y (from the top) on the Hilbert curve; x and y must be
/// below 2^z and z at most kPmtilesMaxZoom.
uint64_t PmtilesTileId(uint32_t z, uint32_t x, uint32_t y);
/// The inverse: zoom, column and row of a tile ID.
void PmtilesTileZxy(uint64_t tileId, uint32_t& z, uint32_t& x, uint32_t& y);

/// The entry of a directory that holds tileId: a run that covers it, or the leaf directory
/// whose range it falls in (runLength 0); null when the directory does not address it.
const PmtilesEntry* FindPmtilesEntry(const std::vector<PmtilesEntry>& entries, uint64_t tileId);

}  // namespace webserviceslib
}  // namespace kaldo
