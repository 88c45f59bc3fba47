// The PMTiles source: tiles of one PMTiles archive (version 3), found through its root
// directory and the leaf directories it points to, read from a local file or, by ranges, from
// any other store of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    /// first read asks for more than a small archive has). `version` names the archive's
    /// version (an ETag): empty, the read learns it and sets it; given, the bytes must be of
    /// that version, else PmtilesChanged. Throws std::runtime_error saying why they cannot be
    /// read.
    virtual std::vector<uint8_t> Read(uint64_t offset, uint64_t length, std::string& version) = 0;
    /// The archive's size in bytes; 0 when it is not known.
    virtual uint64_t Size() const = 0;
    /// Where the archive is, for messages: its path or its URL without secrets.
    virtual std::string Where() const = 0;
    /// What identifies the archive in the memory cache.
    virtual std::string Identity() const = 0;
    /// Whether every read costs a round trip (the source then wants read-ahead).
    virtual bool Remote() const { return false; }

    using RangeDone = std::function<void(std::vector<uint8_t>& bytes, const std::string& error)>;
    /// Starts reading one range of `version` without waiting (over HTTP with retries); done is
    /// called once, from any thread, with the bytes or an error text. False when it cannot.
    virtual bool ReadAsync(uint64_t offset, uint64_t length, const std::string& version,
                           RangeDone done) {
        (void)offset;
        (void)length;
        (void)version;
        (void)done;
        return false;
    }
};

/// The archive is no longer the version that was read before (it was replaced).
class PmtilesChanged : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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

/// The bytes of an archive on a web server (an http or https `tiles` entry), read by Range
/// requests with the descriptor's headers, query, time-out and retries; the archive's ETag
/// is sent with If-Match on every read after the first. A server that answers a range with
/// the whole archive is refused unless the archive has at most kPmtilesWholeBytes bytes (then
/// it is kept whole). Throws std::runtime_error when a header or query value names an
/// environment variable that is not set.
struct ServiceDescriptor;
std::unique_ptr<PmtilesBytes> OpenHttpPmtiles(const std::string& url, const ServiceDescriptor& d);

/// The largest archive kept whole when its server does not answer ranges.
constexpr size_t kPmtilesWholeBytes = size_t{1} << 20;
/// A tile of a remote clustered archive read ahead is read with its neighbours of the same
/// aligned block of 4 x 4 tiles (one run of bytes on the curve) when that run has at most
/// kPmtilesGapBytes a tile besides the tiles and at most kPmtilesMaxSpan bytes, and so are the
/// blocks of the next kPmtilesTilesAhead tiles along the line the reads ahead follow (rows or
/// columns, forwards, on at the start of the next one); the tiles that ask
/// while a run is on its way wait for it, and the most recent runs, kPmtilesSpanBytes of them,
/// are kept for the tiles read next.
constexpr uint64_t kPmtilesGapBytes = 4096;
constexpr uint64_t kPmtilesMaxSpan = uint64_t{4} << 20;
constexpr size_t kPmtilesSpanBytes = size_t{32} << 20;
constexpr uint64_t kPmtilesTilesAhead = 64;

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
