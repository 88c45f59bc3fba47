// The PMTiles source: tiles of one PMTiles archive (version 3), found through its root
// directory and the leaf directories it points to, read from a local file or, by ranges, from
// any other store of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pmtilesformat.h"
#include "tilesource.h"

namespace kaldo {
namespace webserviceslib {

/// Where an archive's bytes come from. Called from many threads at once.
class PmtilesBytes {
  public:
    virtual ~PmtilesBytes();
    /// The bytes from offset on: length of them, or fewer only where the archive ends (a
    /// first read asks for more than a small archive has). Throws std::runtime_error saying
    /// why they cannot be read.
    virtual std::vector<uint8_t> Read(uint64_t offset, uint64_t length) = 0;
    /// The archive's size in bytes; 0 when it is not known.
    virtual uint64_t Size() const = 0;
    /// The archive for messages ("PMTiles archive /srv/dem.pmtiles").
    virtual std::string Name() const = 0;
    /// What identifies the archive in the memory cache.
    virtual std::string Identity() const = 0;
};

/// The bytes of a local archive (UTF-8 path). Throws std::runtime_error when it does not
/// exist, is not a file or cannot be opened.
std::unique_ptr<PmtilesBytes> OpenLocalPmtiles(const std::string& path);

/// What an archive says of itself: its header and its metadata (JSON text, undone from its
/// compression; empty when it has none).
struct PmtilesInfo {
    PmtilesHeader header;
    std::string metadata;
};

/// Reads the header and the metadata. Throws std::runtime_error naming the archive.
PmtilesInfo ReadPmtilesInfo(PmtilesBytes& bytes);

/// The source of an archive's tiles. Reads the header and the root directory at once and
/// refuses (std::runtime_error naming the archive) a broken header or root directory, tiles of
/// a type no elevation encoding reads (mvt, jpeg, avif) and compressions this build cannot
/// undo. Leaf directories are read when first needed and kept, a bounded number of them.
std::shared_ptr<TileSource> MakePmtilesSource(std::unique_ptr<PmtilesBytes> bytes,
                                              size_t maxTileBytes);

/// How many leaf directories a source keeps.
constexpr size_t kPmtilesLeafCacheEntries = 64;

}  // namespace webserviceslib
}  // namespace kaldo
