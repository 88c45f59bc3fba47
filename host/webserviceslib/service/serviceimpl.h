// What a loaded service holds: its descriptor, its decoding settings, its coverage grid and
// the sources of its `tiles` entries (mirrors of one another).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "descriptor.h"
#include "tiledecoder.h"
#include "tilematrixset.h"
#include "tilesource.h"
#include "webserviceslib.h"

namespace kaldo {
namespace webserviceslib {

class ServiceImpl {
  public:
    /// Loads and checks the descriptor and makes its sources. Throws DescriptorError with the
    /// whole reason for the user.
    static boost::shared_ptr<Service> Open(const std::string& path);

    ServiceDescriptor descriptor;
    DecodeSettings settings;
    std::shared_ptr<CoverageGrid> grid;
    std::vector<std::shared_ptr<TileSource>> sources;
    /// The memory-cache identity of the service's tiles: decoding settings and store.
    std::string storeKey;
    bool cacheable = true;
    bool readAhead = false;  ///< the first source's tiles each cost a round trip
    /// The first source is local and the process has cores to decode ahead of its reads.
    bool decodeAhead = false;
    /// The cores of the process's affinity mask when the service was loaded.
    unsigned cores = 1;
    /// What the load found out beyond the descriptor, for the user (Service::GetNotes), but
    /// for the heights of the probe's tile (Notes).
    std::vector<ServiceNote> notes;
    /// When the tile size was taken from a tile: that tile ("the tile at zoom 0, x 0, y 0 from
    /// file ..."), for the message of a tile that contradicts it; empty otherwise.
    std::string tileSizeFrom;
    /// When the tile size is the default: why no tile gave it ("no tile was found to take it
    /// from"), for the message of a tile that contradicts it.
    std::string tileSizeDefault;
    /// The most bytes a tile of the sources may have, as they were made.
    size_t sourceMaxBytes = 0;
    /// Where minzoom and maxzoom came from when the descriptor does not write them ("the
    /// metadata of the MBTiles archive ...", "the zoom folders of ..."); empty when written or
    /// left at their defaults.
    std::string minzoomFrom;
    std::string maxzoomFrom;

    /// The message of a tile that is not of the service's tile size: the descriptor, the key
    /// or the tile the size came from, the tile (`where`) and both sizes, in one line.
    std::string TileSizeMessage(const std::string& where, uint32_t width, uint32_t height) const;

    /// The notes, with heights beyond the Earth's in the tile the probe found: that tile is
    /// decoded for them on the first call, not when the service is opened, which needs only
    /// its size (a host that opens a file and reads it never asks). Safe from several threads.
    const std::vector<ServiceNote>& Notes();

  private:
    /// Takes from the metadata of the first local MBTiles archive of `tiles` what the
    /// descriptor does not say (archivemetadata.cpp).
    void ApplyArchiveMetadata();
    /// Takes what the zoom range the descriptor and the archive metadata leave unsaid from the
    /// first local store: a tile tree's zoom folders, an archive's tiles (storezooms.cpp).
    void ApplyStoreZooms();
    /// The zooms the first `tiles` entry holds when it is a local store that tells them
    /// without reading a tile, and what told them; false otherwise. Looked up once.
    bool StoreZooms(uint32_t& low, uint32_t& high, std::string& from);
    void MakeGrid(const TileMatrixSet& tms);
    void MakeSources(size_t maxTileBytes);
    /// Looks for the first tile of the coarsest level (a bounded number of them): its size
    /// becomes the tile size when the descriptor gives none, and must be the descriptor's when
    /// it gives one (DescriptorError otherwise). Notes where the tile size came from, and that
    /// the coarsest level has no tile when none is found. False when no source may be asked
    /// at open (TileSource::ProbedAtOpen): nothing was looked at.
    bool ProbeCoarsestLevel();
    /// Notes heights beyond the Earth's in the tile the probe found (heightcheck.h).
    void NoteImplausibleHeights(const std::string& where, TileFetch& fetch);

    /// The tile the probe found, kept undecoded until Notes looks at its heights once.
    std::string probedWhere_;
    TileFetch probed_;
    std::once_flag heightsLooked_;

    struct StoreZoomRange {
        bool looked = false;
        bool known = false;
        uint32_t low = 0;
        uint32_t high = 0;
        std::string from;
    } storeZooms_;
};

/// What TakeArchiveMetadata took: "name, bounds, maxzoom 9" (empty for nothing), and whether
/// the zooms were among it.
struct ArchiveMetadataTaken {
    std::string taken;
    bool minzoom = false;
    bool maxzoom = false;
};
/// Takes from the metadata rows (name, value) of the archive of `tiles[entry]` (`kind`:
/// "MBTiles" or "PMTiles", for messages) what the descriptor does not say: zooms, bounds, name,
/// attribution, encoding (and those of an MBTiles `json` row). Throws DescriptorError for
/// metadata that cannot be used.
ArchiveMetadataTaken TakeArchiveMetadata(ServiceDescriptor& d,
                                         std::vector<std::pair<std::string, std::string>> rows,
                                         size_t entry, const std::string& archive,
                                         const std::string& kind = "MBTiles");

/// The most tiles of the coarsest level looked at when a service is opened.
constexpr uint32_t kProbedTiles = 16;

/// Records why a load failed for the calling thread (empty: it did not).
void SetLastLoadError(const std::string& reason);

}  // namespace webserviceslib
}  // namespace kaldo
