// A Cloud Optimized GeoTIFF written tile by tile with libtiff (its georeferencing: geokeys.h),
// in the layout that COG readers and GDAL's validator expect: every IFD at the start of the file
// (the full resolution first, each followed by the IFD of its mask, then the overviews by
// falling size), then the tile arrays, then the tile data from the smallest overview to the
// full resolution.
//
// The IFDs are written first with their tile arrays deferred, so that the file's head is known
// before any tile. Tiles arrive already encoded (TileEncoder, one per thread) and are appended
// in order; the mask tiles of a level are kept in a spill file beside the output until the
// level's image tiles are written, so that memory never holds more than one tile of either.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct tiff;

namespace zts_cli {

/// libtiff's messages about one handle: the first error is kept, warnings are dropped.
struct TiffMessages {
    std::string error;
};

enum class Compression { kNone, kDeflate, kZstd, kLzw };

/// What the file holds: one band of one sample type, tiled, with a level per IFD.
struct CogLayout {
    uint32_t tileWidth = 256;
    uint32_t tileHeight = 256;
    uint16_t bitsPerSample = 32;
    uint16_t sampleFormat = 3;  ///< TIFF SampleFormat: 1 unsigned, 2 signed, 3 IEEE float
    Compression compression = Compression::kDeflate;
    int compressionLevel = 0;  ///< deflate 1 to 12 or zstd 1 to 22; 0 the default of each
    bool mask = true;          ///< an internal 1-bit mask per level
    std::string nodata;        ///< GDAL_NODATA text; "" for none
    /// What GDAL's metadata tag says of the file: the band's unit ("m") and the service's
    /// name and attribution; none of it when all are empty.
    std::string unit;
    std::string name;
    std::string attribution;
    /// Width and height of each level: [0] the full resolution, then the overviews.
    std::vector<std::pair<uint32_t, uint32_t>> levels;
    // Georeferencing of level 0: the upper-left corner and the pixel size (north up).
    bool georeferenced = false;
    double west = 0, north = 0, pixelWidth = 1, pixelHeight = 1;
    int epsg = 0;  ///< 0: no CRS keys
    bool geographic = false;
    std::string citation;

    uint32_t TilesAcross(size_t level) const {
        return (levels[level].first + tileWidth - 1) / tileWidth;
    }
    uint32_t TilesDown(size_t level) const {
        return (levels[level].second + tileHeight - 1) / tileHeight;
    }
    uint64_t TileBytes() const { return uint64_t{tileWidth} * tileHeight * (bitsPerSample / 8); }
    /// Bytes of a 1-bit mask tile: rows padded to whole bytes.
    uint64_t MaskTileBytes() const { return uint64_t{(tileWidth + 7) / 8} * tileHeight; }
};

/// Registers the GeoTIFF tags and GDAL's no-data tag with libtiff for every TIFF opened after.
/// libtiff's tag extender is one global that every TIFF open reads, on any thread: call this
/// before the threads that encode tiles (or decode GeoTIFF tiles) start. Later calls do nothing.
void RegisterTiffTags();

/// The compression level used for deflate and zstd when none is asked for.
int DefaultCompressionLevel(Compression compression);

/// Encodes tiles as a TIFF reader expects them in a file of this layout (predictor,
/// compression); one per thread. Deflate and zstd tiles are compressed with one context of
/// the encoder's own, made at the first tile and reused for every tile after, so that a
/// thread's memory stays that of one context whatever the number of tiles.
class TileEncoder {
  public:
    /// Registers the tags (RegisterTiffTags) if nothing has yet.
    explicit TileEncoder(const CogLayout& layout);
    ~TileEncoder();
    TileEncoder(const TileEncoder&) = delete;
    TileEncoder& operator=(const TileEncoder&) = delete;
    /// Replaces one image tile (TileBytes() bytes) or one mask tile (MaskTileBytes(), 1 bit a
    /// pixel) by its encoded bytes. Throws std::runtime_error.
    void Encode(std::vector<uint8_t>& tile, bool mask) const;

  private:
    struct Contexts;
    /// The tile through libtiff: LZW, and deflate or zstd where the build has no library of
    /// its own for them.
    void EncodeWithLibtiff(std::vector<uint8_t>& tile, bool mask) const;

    const CogLayout& layout_;
    std::unique_ptr<Contexts> contexts_;  ///< the compression contexts and scratch
};

/// The file being written. Levels come from the coarsest (the last) to level 0; the tiles of a
/// level row by row. Throws std::runtime_error naming the file and libtiff's reason.
class CogWriter {
  public:
    /// Writes the file open as `fd` (named path in messages; BigTIFF when it may grow past
    /// 4 GB): every IFD at once. `spill` is the mask tiles' spill file (spillPath), needed for
    /// a layout with a mask. The writer closes both, also when it throws; the caller created and
    /// removes the files.
    CogWriter(const std::string& path, int fd, std::FILE* spill, const std::string& spillPath,
              const CogLayout& layout);
    ~CogWriter();
    CogWriter(const CogWriter&) = delete;
    CogWriter& operator=(const CogWriter&) = delete;

    void BeginLevel(size_t level);
    /// The next tile of the level, encoded; `mask` is ignored without a mask.
    void WriteTile(const std::vector<uint8_t>& image, const std::vector<uint8_t>& mask);
    /// Appends the level's mask tiles.
    void EndLevel();
    /// Writes the last tile arrays and closes the file.
    void Close();

  private:
    /// Throws std::runtime_error: "PATH": what, with libtiff's first error.
    [[noreturn]] void Throw(const std::string& what) const;
    /// The IFDs and tile arrays; `bytes`, the file's size uncompressed.
    void WriteHead(uint64_t bytes);
    /// Closes the file and the spill file.
    void Release();
    /// Flushes what is written and makes IFD `index` libtiff's current directory.
    void FlushAndGoTo(uint16_t index);

    std::string path_;
    std::string spillPath_;
    const CogLayout& layout_;
    std::FILE* spill_ = nullptr;
    tiff* tif_ = nullptr;
    size_t level_ = 0;
    uint32_t next_ = 0;
    std::vector<uint32_t> maskSizes_;
    bool reserved_ = false;  ///< blocks reserved past the end, to give back at Close
    TiffMessages messages_;
};

}  // namespace zts_cli
