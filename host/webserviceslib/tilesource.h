// Tile sources: where a coverage gets the bytes of its tiles. A descriptor's `tiles` entry
// selects one by its form (a local folder template, an ".mbtiles" archive) or by its URL
// scheme; further schemes (HTTP; in-process sources of tests) register a factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "gridboundary.h"
#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

/// A tile in the service's own addressing: zoom, column, row with row 0 at the top (XYZ);
/// sources that store TMS rows flip them themselves.
struct TileKey {
    uint32_t zoom = 0;
    uint32_t column = 0;
    uint32_t row = 0;
};

/// What a source gives for one tile.
struct TileFetch {
    enum class Kind {
        Bytes,    ///< encoded tile bytes, decoded by the coverage with the descriptor's encoding
        Missing,  ///< the source has no such tile: a fully masked tile of no-data values
        Block,    ///< an already decoded tile (in-process sources)
        None,     ///< no tile at all: the coverage answers an empty pixel block
    };
    Kind kind = Kind::Missing;
    std::vector<uint8_t> bytes;
    boost::shared_ptr<kpxm::IPixelBlock> block;
};

class TileSource {
public:
    virtual ~TileSource();
    /// The tile at key; throws std::runtime_error on a failure of the store (message says what).
    virtual TileFetch Fetch(const TileKey& key) = 0;
    /// Where the tile at key comes from, for messages ("file /srv/t/3/2/1.png").
    virtual std::string Describe(const TileKey& key) const = 0;
    /// Whether the process-wide memory cache may keep this source's tiles.
    virtual bool Cacheable() const { return true; }
    /// A source may replace the coverage's grid boundary (also by an empty one); answer true
    /// and set `boundary` to do so.
    virtual bool OverrideGridBoundary(boost::shared_ptr<kaldo::raster::GridBoundary>& boundary) const {
        (void)boundary;
        return false;
    }
};

/// Makes the source of a `tiles` entry whose URL scheme it was registered for. `entry` is the
/// entry as written; `descriptorDir` the folder of the descriptor (UTF-8).
using TileSourceFactory =
    std::function<std::shared_ptr<TileSource>(const std::string& entry, const std::string& descriptorDir)>;

/// Registers a factory for a URL scheme ("test" for "test://..."); replaces an earlier one.
void RegisterTileSourceScheme(const std::string& scheme, TileSourceFactory factory);
void UnregisterTileSourceScheme(const std::string& scheme);

}  // namespace webserviceslib
}  // namespace kaldo
