// The tile key and what a tile source gives for it: the words that the descriptor's templates,
// the tile matrix sets, the sources, the decoders and the coverage share.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/shared_ptr.hpp>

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
        Block,    ///< an already decoded tile (in-process sources), handed out as it is
        None,     ///< no tile at all: the coverage answers an empty pixel block
    };
    Kind kind = Kind::Missing;
    std::vector<uint8_t> bytes;
    boost::shared_ptr<kpxm::IPixelBlock> block;
    /// Called by the coverage once the bytes decoded (a source keeps only tiles that do).
    std::function<void()> decoded;
};

/// Where a source should put a TMS-ordered store's rows: the row counted from the bottom.
inline uint32_t FlipRow(const TileKey& key) {
    return static_cast<uint32_t>((uint64_t{1} << key.zoom) - 1 - key.row);
}

}  // namespace webserviceslib
}  // namespace kaldo
