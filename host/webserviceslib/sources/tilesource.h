// Tile sources: where a coverage gets the bytes of its tiles. A descriptor's `tiles` entry
// selects one by its form (a local folder template, an ".mbtiles" archive) or by its URL
// scheme; further schemes (HTTP; in-process sources of tests) register a factory.
//
// A source only fetches: it turns a tile key into bytes (or an answer that the tile is not
// there) and does no decoding, so that every source shares the coverage's decoders and cache.
// Sources are called from many threads at once and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "gridboundary.h"
#include "kpxm.h"
#include "tilekey.h"

namespace kaldo {
namespace webserviceslib {

class TileSource {
  public:
    virtual ~TileSource();
    /// The tile at key; throws std::runtime_error on a failure of the store (message says what).
    virtual TileFetch Fetch(const TileKey& key) = 0;
    /// Where the tile at key comes from, for messages ("file /srv/t/3/2/1.png").
    virtual std::string Describe(const TileKey& key) const = 0;
    /// Whether the process-wide memory cache may keep this source's tiles.
    virtual bool Cacheable() const { return true; }
    /// Whether the service may fetch a tile of the coarsest level when it is opened, to learn
    /// the tile size and whether the level has tiles (a source that wants read-ahead is asked
    /// only when the descriptor gives no tile size). In-process sources of tests, which hand
    /// out decoded blocks and count every request, answer false.
    virtual bool ProbedAtOpen() const { return true; }
    /// What identifies the store across services and threads in the memory cache (a canonical
    /// path, a URL template). Two sources with the same identity must give the same bytes for
    /// the same key. Empty: the tiles are shared with no other service (the cache keys them by
    /// a number that is unique to the loaded service).
    virtual std::string Identity() const { return std::string(); }
    /// Whether the coverage should read ahead along rows and columns: for stores where every
    /// tile costs a round trip.
    virtual bool WantsReadAhead() const { return false; }
    /// Whether the coverage should decode ahead along rows and columns with Fetch on its
    /// decoding threads: for local stores, where the decoding is the cost.
    virtual bool DecodesAheadLocally() const { return false; }
    /// Starts fetching a tile without waiting, for reading ahead, as Fetch would fetch it; done
    /// is called once, from any thread, with the fetch or a non-empty error text. False when
    /// the source cannot (done is then not called).
    using FetchDone = std::function<void(TileFetch& fetch, const std::string& error)>;
    virtual bool FetchAsync(const TileKey& key, FetchDone done) {
        (void)key;
        (void)done;
        return false;
    }
    /// A source may replace the coverage's grid boundary (also by an empty one); answer true
    /// and set `boundary` to do so.
    virtual bool OverrideGridBoundary(
        boost::shared_ptr<kaldo::raster::GridBoundary>& boundary) const {
        (void)boundary;
        return false;
    }
};

/// Makes the source of a `tiles` entry whose URL scheme it was registered for. `entry` is the
/// entry as written; `descriptorDir` the folder of the descriptor (UTF-8). The factory may
/// throw std::runtime_error; the descriptor then does not load and the message is its reason.
using TileSourceFactory = std::function<std::shared_ptr<TileSource>(
    const std::string& entry, const std::string& descriptorDir)>;

/// Registers a factory for a URL scheme ("test" for "test://..."); replaces an earlier one.
/// Scheme names compare without regard to case. Safe from any thread.
void RegisterTileSourceScheme(const std::string& scheme, TileSourceFactory factory);
void UnregisterTileSourceScheme(const std::string& scheme);

}  // namespace webserviceslib
}  // namespace kaldo
