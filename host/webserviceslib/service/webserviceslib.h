// The host's web-services library: loads a ".zts" service descriptor and gives the terrain
// coverage of the service, which answers level counts, sizes, block sizes, the grid boundary
// and tiles as pixel blocks.
//
// The descriptor is a TileJSON 3.0.0 document (descriptor.h lists every key and its default):
//
//   {
//     "tilejson": "3.0.0",
//     "tiles": ["world/{z}/{x}/{y}.png"],      // folder tree, "file:" URL or ".mbtiles"
//     "minzoom": 0, "maxzoom": 3,              // level 0 is maxzoom, level k maxzoom − k
//     "bounds": [-180, -85.0511, 180, 85.0511],
//     "scheme": "xyz",                         // or "tms"
//     "tileSize": 256,                         // default 512
//     "encoding": "terrarium",                 // "mapbox" (default), "custom", "int16le",
//                                              // "int16be", "float32le", "float32be", "geotiff"
//     "nodata": -32768,                        // default -32768
//     "tileMatrixSet": "WebMercatorQuad"       // or "WorldCRS84Quad"
//   }
//
// The tile sources behind a descriptor are described in tilesource.h, the process-wide memory
// cache of decoded tiles in tilecache.h. Every object here may be used from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "gridboundary.h"
#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

class ServiceImpl;
class CoverageImpl;
struct ServiceDescriptor;

/// One thing a load found out beyond the descriptor, as a label and a line for the user:
/// {"tile size", "256, taken from the tile at zoom 0, x 0, y 0 from file ..."}.
struct ServiceNote {
    std::string label;
    std::string text;
};

/// A loaded service descriptor.
class Service {
  public:
    /// Loads the descriptor at path. Empty when it cannot be loaded; the reason is then kept
    /// for the calling thread (GetLastLoadError). Failures of the file system or the content
    /// never throw from here.
    static boost::shared_ptr<Service> LoadFromFile(const std::u16string& path);

    /// Like LoadFromFile, but throws std::runtime_error with the reason instead of answering
    /// empty. For host commands that tell the user why a file does not open.
    static boost::shared_ptr<Service> Load(const std::u16string& path);

    /// Why the last LoadFromFile or CreateCoverage of the calling thread gave an empty result
    /// (the file, where in it, what is wrong); empty after a success.
    static std::string GetLastLoadError();
    /// The notes of the last successful load of the calling thread (none after a failure);
    /// the heights of the tile its probe found only while the service is still held.
    static std::vector<ServiceNote> GetLastLoadNotes();
    /// The service the calling thread loaded last, when it was loaded from path (as given)
    /// and is still held (by a host's open file); empty otherwise. A host that describes a
    /// file its module opened takes the module's load instead of loading and probing the
    /// descriptor again (over HTTP for an HTTP service).
    static boost::shared_ptr<Service> FindLoaded(const std::u16string& path);

    ~Service();
    /// The descriptor as loaded, with every default filled in.
    const ServiceDescriptor& GetDescriptor() const;
    /// What the load found out beyond the descriptor: where the tile size came from, a
    /// coarsest level without tiles, and heights beyond the Earth's in the tile the load
    /// found (that tile is decoded for them at the first call, not at the load).
    const std::vector<ServiceNote>& GetNotes() const;
    /// The descriptor's `tiles` entries as they may be shown to a user: an http or https
    /// template with the descriptor's query added where it is sent, every secret (the
    /// password of a user part too) as "***"; local entries as written. Throws std::runtime_error
    /// when a variable the service was loaded with is no longer set.
    std::vector<std::string> GetShownTiles() const;
    /// Where the tile size came from: "descriptor" (its `tileSize`), "tile" (the first tile
    /// found at the coarsest level) or "default" (no tile told it).
    std::string GetTileSizeSource() const;
    const ServiceImpl& Impl() const { return *impl_; }

  private:
    explicit Service(boost::shared_ptr<ServiceImpl> impl);
    boost::shared_ptr<ServiceImpl> impl_;
    friend class ServiceImpl;
};

/// The terrain coverage of a service: a tile pyramid seen as a stack of levels.
/// Level 0 is full resolution (the descriptor's maxzoom); level k is reduced by 2^k.
class ZTSCoverage {
  public:
    /// The coverage of a service, or empty (reason in Service::GetLastLoadError).
    static boost::shared_ptr<ZTSCoverage> CreateCoverage(boost::shared_ptr<Service> service);

    ~ZTSCoverage();

    uint32_t GetNumLevels() const;
    /// A level's size in pixels; 0 for a level the coverage does not have.
    uint32_t GetWidth(uint32_t level) const;
    uint32_t GetHeight(uint32_t level) const;
    uint32_t GetBlockWidth() const;
    uint32_t GetBlockHeight() const;
    /// The host pixel-type code (kpxm::PixelType) of every tile the descriptor's encoding gives.
    int32_t GetPixelType() const;
    /// The service zoom of a level (maxzoom − level).
    uint32_t GetZoom(uint32_t level) const;
    /// The grid boundary of the whole coverage (level 0 grid), or empty.
    boost::shared_ptr<kaldo::raster::GridBoundary> GetGridBoundary() const;

    /// The tile at column i, row j of the level's tile grid (row 0 at the top). Empty outside
    /// the grid. A tile the store does not have comes back fully masked with no-data values.
    /// A corrupt tile or a failing store throws std::runtime_error naming the level, column,
    /// row, where the tile came from and what is wrong. Tiles come from the process-wide
    /// memory cache when it holds them: the same immutable block, never a copy.
    boost::shared_ptr<kpxm::IPixelBlock> GetTileInPixelBlock(uint32_t level, uint32_t i,
                                                             uint32_t j) const;
    /// Where the tile at column i, row j of the level is asked for first: its place in the
    /// level and in the service's zoom, and the source's name for it (a file, an archive
    /// entry, a URL). Empty outside the grid. Fetches nothing.
    std::string DescribeTile(uint32_t level, uint32_t i, uint32_t j) const;

  private:
    explicit ZTSCoverage(boost::shared_ptr<CoverageImpl> impl);
    boost::shared_ptr<CoverageImpl> impl_;
};

/// The bound of the process-wide memory cache of decoded tiles, in bytes (0 turns it off).
/// The first bound comes from the environment variable ZTS_TILE_CACHE_MB, else 256 MB.
void SetTileCacheLimit(size_t bytes);
size_t GetTileCacheLimit();
/// A host's own first bound in place of 256 MB: lowers the bound to bytes unless
/// ZTS_TILE_CACHE_MB chose one.
void SetDefaultTileCacheLimit(size_t bytes);
/// Drops every tile of the memory cache.
void ClearTileCache();

/// A part of a level that a host reads: the blocks of columns i0 to i1 and rows j0 to j1 of
/// the level's tile grid (as GetTileInPixelBlock counts them), the ends excluded.
struct ReadWindow {
    uint32_t level = 0;
    uint32_t i0 = 0;
    uint32_t j0 = 0;
    uint32_t i1 = 0;
    uint32_t j1 = 0;
};
/// Tells the library which parts of its levels the host reads of the descriptor at path (the
/// path as the host loads it), for every coverage of it in the process: read-ahead then fetches
/// only inside them, a row of reads ending where its window ends, and nothing of a level
/// without a window. An empty list forgets what was said: read-ahead then follows the reads
/// over the whole level. A host that reads a window of a service (an export of a box) says so
/// before it reads, and forgets it when it is done.
void SetReadWindows(const std::u16string& path, const std::vector<ReadWindow>& windows);

/// How many distinct tiles of services read with "offline": true were asked for and were not in
/// their disk cache since the last call (the first: since the process started), and forgets
/// them: such a tile has no data (its pixels are masked), which a host that reads many tiles
/// tells its user at the end of its work.
size_t TakeOfflineMissCount();

/// The bound of tile bytes in flight in the whole process: encoded bytes being fetched and the
/// buffers of tiles being decoded, by every service and thread together (default 1 GiB). A
/// tile read waits while its tile would not fit beside the others; a tile larger than the
/// whole bound is read alone.
void SetTileBytesInFlightLimit(size_t bytes);
size_t GetTileBytesInFlightLimit();
/// The bytes reserved by tile reads now.
size_t GetTileBytesInFlight();

}  // namespace webserviceslib
}  // namespace kaldo
