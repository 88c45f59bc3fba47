// The PMTiles source: a tile's ID on the Hilbert curve looked up in the root directory, then
// in the leaf directories it leads to (read once and kept, the most recently used of them),
// and the tile's bytes read from the tile data and undone from their compression. What was
// read of one version of the archive (header, directories, runs of tiles read ahead) is held
// together, so that a replaced archive is read anew as a whole, never mixed with the old.
#include "pmtilessource.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "localfile.h"

namespace kaldo {
namespace webserviceslib {

PmtilesBytes::~PmtilesBytes() = default;

namespace {

class LocalPmtiles : public PmtilesBytes {
  public:
    LocalPmtiles(std::string path, std::unique_ptr<LocalFileRanges> file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::vector<uint8_t> Read(uint64_t offset, uint64_t length, std::string&) override {
        uint64_t size = file_->Size();
        if (offset > size) offset = size;
        length = std::min(length, size - offset);
        std::vector<uint8_t> out(static_cast<size_t>(length));
        std::string why;
        if (!file_->ReadAt(offset, out.size(), out.data(), why)) {
            throw std::runtime_error("cannot be read at byte " + std::to_string(offset) + ": " +
                                     why);
        }
        return out;
    }
    uint64_t Size() const override { return file_->Size(); }
    std::string Where() const override { return path_; }
    std::string Identity() const override { return "pmtiles:" + path_; }

  private:
    std::string path_;
    std::unique_ptr<LocalFileRanges> file_;
};

using Directory = std::vector<PmtilesEntry>;

/// The bytes of [offset, offset + length), from `first` (the first read) when they lie in it.
std::vector<uint8_t> ReadSection(PmtilesBytes& bytes, const std::vector<uint8_t>* first,
                                 uint64_t offset, uint64_t length, std::string& version,
                                 const char* what) {
    if (first != nullptr && offset <= first->size() && length <= first->size() - offset) {
        return std::vector<uint8_t>(first->begin() + static_cast<ptrdiff_t>(offset),
                                    first->begin() + static_cast<ptrdiff_t>(offset + length));
    }
    std::vector<uint8_t> out = bytes.Read(offset, length, version);
    if (out.size() != length) {
        throw PmtilesError(std::string("its ") + what + " (bytes " + std::to_string(offset) +
                           " to " + std::to_string(offset + length) + ") ends beyond the archive");
    }
    return out;
}

std::shared_ptr<const Directory> ParseDirectory(const PmtilesHeader& h,
                                                const std::vector<uint8_t>& packed, uint64_t offset,
                                                const char* what) {
    try {
        std::vector<uint8_t> plain = PmtilesDecompress(h.internalCompression, packed.data(),
                                                       packed.size(), kPmtilesMaxDirectoryBytes);
        return std::make_shared<const Directory>(ParsePmtilesDirectory(plain.data(), plain.size()));
    } catch (const PmtilesError& e) {
        throw PmtilesError(std::string("its ") + what + " at byte " + std::to_string(offset) +
                           " cannot be read: " + e.what());
    }
}

/// The most recently used leaf directories, by their offset in the archive.
class LeafCache {
  public:
    std::shared_ptr<const Directory> Find(uint64_t offset) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(offset);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void Put(uint64_t offset, std::shared_ptr<const Directory> directory) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index_.count(offset) != 0) return;
        order_.emplace_front(offset, std::move(directory));
        index_[offset] = order_.begin();
        if (order_.size() > kPmtilesLeafCacheEntries) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

  private:
    using Item = std::pair<uint64_t, std::shared_ptr<const Directory>>;
    std::mutex mutex_;
    std::list<Item> order_;
    std::unordered_map<uint64_t, std::list<Item>::iterator> index_;
};

/// A tile's bytes in the archive.
struct TileRange {
    uint64_t offset = 0;  ///< from the start of the archive
    uint32_t length = 0;
};

/// A tile read ahead, waiting for the span that holds it.
struct Waiter {
    TileRange range;
    TileSource::FetchDone done;
};

/// The spans of a remote archive read ahead: those in flight, with the tiles that wait for
/// them, and the most recent that came, kept (kPmtilesSpanBytes at most) for the tiles in them
/// that are read next.
class SpanTable {
  public:
    enum class Found { Kept, Joined, None };

    /// A tile's bytes from a kept span (Kept), or the waiter joined to a span in flight that
    /// holds the tile (Joined; it is called when the span comes).
    Found Lookup(const TileRange& r, Waiter* waiter, std::vector<uint8_t>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Kept& k : kept_) {
            if (r.offset >= k.offset && r.offset + r.length <= k.offset + k.bytes->size()) {
                const auto from = k.bytes->begin() + static_cast<ptrdiff_t>(r.offset - k.offset);
                out.assign(from, from + r.length);
                return Found::Kept;
            }
        }
        for (auto& f : flying_) {
            if (r.offset >= f.second.offset && r.offset + r.length <= f.second.end) {
                if (waiter == nullptr) return Found::Joined;
                f.second.waiters.push_back(std::move(*waiter));
                return Found::Joined;
            }
        }
        return Found::None;
    }

    /// Registers a span in flight with its first waiters; answers its number.
    uint64_t Start(uint64_t offset, uint64_t end, std::vector<Waiter> waiters) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t id = ++last_;
        flying_[id] = Flying{offset, end, std::move(waiters)};
        return id;
    }

    /// The span came (bytes, kept) or failed (null): answers the tiles that waited for it.
    std::vector<Waiter> Finish(uint64_t id, std::shared_ptr<const std::vector<uint8_t>> bytes) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = flying_.find(id);
            if (it == flying_.end()) return waiters;
            if (bytes) {
                kept_.push_back(Kept{it->second.offset, bytes});
                keptBytes_ += bytes->size();
                while (keptBytes_ > kPmtilesSpanBytes && kept_.size() > 1) {
                    keptBytes_ -= kept_.front().bytes->size();
                    kept_.pop_front();
                }
            }
            waiters = std::move(it->second.waiters);
            flying_.erase(it);
        }
        landed_.notify_all();
        return waiters;
    }

    /// Waits while a span in flight holds the tile (a read that would ask for it again).
    void WaitFor(const TileRange& r) {
        std::unique_lock<std::mutex> lock(mutex_);
        landed_.wait(lock, [&] {
            for (const auto& f : flying_) {
                if (r.offset >= f.second.offset && r.offset + r.length <= f.second.end) {
                    return false;
                }
            }
            return true;
        });
    }

  private:
    struct Kept {
        uint64_t offset;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
    };
    struct Flying {
        uint64_t offset = 0, end = 0;
        std::vector<Waiter> waiters;
    };
    std::mutex mutex_;
    std::condition_variable landed_;
    std::deque<Kept> kept_;
    size_t keptBytes_ = 0;
    std::map<uint64_t, Flying> flying_;
    uint64_t last_ = 0;
};

/// One version of the archive as read: its header, its root directory, the leaf directories
/// met so far, the spans read ahead and the version all of them are of.
struct ArchiveState {
    PmtilesHeader header;
    std::shared_ptr<const Directory> root;
    std::string version;
    LeafCache leaves;
    SpanTable spans;
};

class PmtilesSource : public TileSource, public std::enable_shared_from_this<PmtilesSource> {
  public:
    PmtilesSource(std::unique_ptr<PmtilesBytes> bytes, size_t maxTileBytes)
        : bytes_(std::move(bytes)), maxTileBytes_(maxTileBytes), state_(Load()) {}

    TileFetch Fetch(const TileKey& key) override {
        std::shared_ptr<ArchiveState> state = State();
        try {
            return FetchFrom(*state, key);
        } catch (const PmtilesChanged&) {
            // Replaced since its directories were read: read them anew, once.
        }
        state = Reload(state);
        try {
            return FetchFrom(*state, key);
        } catch (const PmtilesChanged& e) {
            throw std::runtime_error(
                std::string("the archive was replaced while it was read, and again after its "
                            "header and directories were read anew (") +
                e.what() + ")");
        }
    }

    bool FetchAsync(const TileKey& key, FetchDone done) override {
        if (!bytes_->Remote()) return false;
        std::shared_ptr<ArchiveState> state = State();
        TileRange range;
        bool found = false;
        try {
            found = Locate(*state, key, range);
        } catch (const std::exception& e) {
            TileFetch fetch;
            done(fetch, e.what());
            return true;
        }
        if (!found) {
            TileFetch fetch;
            done(fetch, std::string());
            return true;
        }
        ReadBlocksAhead(state, key);
        std::vector<uint8_t> kept;
        Waiter waiter{range, std::move(done)};
        switch (state->spans.Lookup(range, &waiter, kept)) {
            case SpanTable::Found::Kept:
                Deliver(*state, waiter, range.offset, kept, std::string());
                return true;
            case SpanTable::Found::Joined:
                return true;
            case SpanTable::Found::None:
                break;
        }
        ReadSpan(state, key, std::move(waiter));
        return true;
    }

    std::string Describe(const TileKey& key) const override {
        std::string where = "PMTiles archive " + bytes_->Where() + " (zoom " +
                            std::to_string(key.zoom) + ", x " + std::to_string(key.column) +
                            ", y " + std::to_string(key.row);
        if (key.zoom <= kPmtilesMaxZoom) {
            where += ", tile ID " + std::to_string(PmtilesTileId(key.zoom, key.column, key.row));
        }
        return where + ")";
    }

    std::string Identity() const override { return bytes_->Identity(); }
    bool WantsReadAhead() const override { return bytes_->Remote(); }
    bool DecodesAheadLocally() const override { return !bytes_->Remote(); }

  private:
    /// Reads the header and the root directory (one first read for both, where the root lies
    /// in it), learning the archive's version.
    std::shared_ptr<ArchiveState> Load() {
        auto state = std::make_shared<ArchiveState>();
        std::vector<uint8_t> first = bytes_->Read(0, kPmtilesFirstRead, state->version);
        state->header = ParsePmtilesHeader(first.data(), first.size(), bytes_->Size());
        const PmtilesHeader& h = state->header;
        CheckReadable(h);
        state->root = ParseDirectory(h,
                                     ReadSection(*bytes_, &first, h.rootOffset, h.rootLength,
                                                 state->version, "root directory"),
                                     h.rootOffset, "root directory");
        return state;
    }

    std::shared_ptr<ArchiveState> State() const {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return state_;
    }

    /// The state after `seen`: read anew unless another thread did so already.
    std::shared_ptr<ArchiveState> Reload(const std::shared_ptr<ArchiveState>& seen) {
        std::lock_guard<std::mutex> reload(reloadMutex_);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (state_ != seen) return state_;
        }
        std::shared_ptr<ArchiveState> fresh = Load();
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = fresh;
        return fresh;
    }

    static void CheckReadable(const PmtilesHeader& h) {
        switch (h.tileType) {
            case PmtilesTileType::Mvt:
            case PmtilesTileType::Jpeg:
            case PmtilesTileType::Avif:
                throw PmtilesError(std::string("it holds ") + PmtilesTileTypeName(h.tileType) +
                                   " tiles, which no elevation encoding reads: elevations need "
                                   "PNG or WebP images (or raw grids, GeoTIFF or LERC tiles)");
            default:
                break;
        }
        for (auto c : {std::make_pair(h.internalCompression, "directories"),
                       std::make_pair(h.tileCompression, "tiles")}) {
            if (!PmtilesCanDecompress(c.first)) {
                throw PmtilesError(std::string("its ") + c.second + " are compressed with " +
                                   PmtilesCompressionName(c.first) +
                                   ", which this build cannot undo");
            }
        }
    }

    /// Checks that an entry lies in its section of sectionLength bytes.
    static void CheckInSection(const PmtilesEntry& e, uint64_t sectionLength, const char* what) {
        if (e.offset > sectionLength || e.length > sectionLength - e.offset) {
            throw PmtilesError(
                std::string("its directory entry of tile ID ") + std::to_string(e.tileId) +
                " points beyond its " + what + " (bytes " + std::to_string(e.offset) + " to " +
                std::to_string(e.offset + e.length) + " of " + std::to_string(sectionLength) + ")");
        }
    }

    /// Where the tile at key lies; false when the directories do not address it.
    bool Locate(ArchiveState& state, const TileKey& key, TileRange& range) {
        if (key.zoom > kPmtilesMaxZoom) return false;
        const uint64_t id = PmtilesTileId(key.zoom, key.column, key.row);
        std::shared_ptr<const Directory> directory = state.root;
        const PmtilesHeader& h = state.header;
        for (int depth = 0; depth < kPmtilesMaxDepth; ++depth) {
            const PmtilesEntry* e = FindPmtilesEntry(*directory, id);
            if (e == nullptr) return false;
            if (e->runLength > 0) {
                if (e->length == 0) return false;
                CheckInSection(*e, h.tileDataLength, "tile data");
                if (e->length > maxTileBytes_) {
                    throw std::runtime_error(
                        "the tile is " + std::to_string(e->length) +
                        " bytes long, more than a tile of this service can have (" +
                        std::to_string(maxTileBytes_) + ")");
                }
                range.offset = h.tileDataOffset + e->offset;
                range.length = e->length;
                return true;
            }
            CheckInSection(*e, h.leafLength, "leaf directories");
            const uint64_t offset = h.leafOffset + e->offset;
            std::shared_ptr<const Directory> leaf = state.leaves.Find(offset);
            if (!leaf) {
                std::string version = state.version;  // shared: read, never learnt again
                leaf = ParseDirectory(
                    h, ReadSection(*bytes_, nullptr, offset, e->length, version, "leaf directory"),
                    offset, "leaf directory");
                state.leaves.Put(offset, leaf);
            }
            directory = leaf;
        }
        throw std::runtime_error("its directories nest deeper than " +
                                 std::to_string(kPmtilesMaxDepth) + " levels");
    }

    /// The tile's bytes, undone from the tiles' compression.
    std::vector<uint8_t> Unpack(const ArchiveState& state, std::vector<uint8_t> bytes) const {
        const PmtilesCompression c = state.header.tileCompression;
        if (c == PmtilesCompression::None || c == PmtilesCompression::Unknown) return bytes;
        return PmtilesDecompress(c, bytes.data(), bytes.size(), maxTileBytes_);
    }

    TileFetch FetchFrom(ArchiveState& state, const TileKey& key) {
        TileFetch fetch;
        fetch.kind = TileFetch::Kind::Missing;
        TileRange range;
        if (!Locate(state, key, range)) return fetch;
        if (bytes_->Remote()) {
            // A span read ahead may hold the tile, or be on its way with it.
            state.spans.WaitFor(range);
            std::vector<uint8_t> kept;
            if (state.spans.Lookup(range, nullptr, kept) == SpanTable::Found::Kept) {
                fetch.bytes = Unpack(state, std::move(kept));
                fetch.kind = TileFetch::Kind::Bytes;
                return fetch;
            }
        }
        std::string version = state.version;
        fetch.bytes = Unpack(
            state, ReadSection(*bytes_, nullptr, range.offset, range.length, version, "tile"));
        fetch.kind = TileFetch::Kind::Bytes;
        return fetch;
    }

    /// The run of bytes of the aligned block of 4 x 4 tiles at (x0, y0) of a zoom: false when
    /// it holds no tile, or its tiles lie too far apart (tiles stored once for many places).
    bool BlockSpan(ArchiveState& state, uint32_t zoom, uint32_t x0, uint32_t y0, uint64_t& low,
                   uint64_t& high) {
        uint64_t useful = 0;
        bool any = false;
        for (uint32_t y = y0; y < y0 + 4; ++y) {
            for (uint32_t x = x0; x < x0 + 4; ++x) {
                TileRange r;
                if (!Locate(state, {zoom, x, y}, r)) continue;
                low = any ? std::min(low, r.offset) : r.offset;
                high = any ? std::max(high, r.offset + r.length) : r.offset + r.length;
                useful += r.length;
                any = true;
            }
        }
        return any && high - low <= kPmtilesMaxSpan && high - low <= useful + 16 * kPmtilesGapBytes;
    }

    /// Reads a tile read ahead: in a clustered archive with the block of 4 x 4 tiles around it
    /// (its neighbours on the curve, one run of bytes); else the tile alone.
    void ReadSpan(const std::shared_ptr<ArchiveState>& state, const TileKey& key, Waiter waiter) {
        uint64_t start = waiter.range.offset, end = start + waiter.range.length;
        const bool blocks = state->header.clustered && key.zoom >= 2;
        const uint32_t x0 = key.column & ~3u, y0 = key.row & ~3u;
        try {
            uint64_t low = 0, high = 0;
            if (blocks && BlockSpan(*state, key.zoom, x0, y0, low, high) && low <= start &&
                end <= high) {
                start = low;
                end = high;
            }
        } catch (const std::exception&) {
            // A neighbour's directory fails: the tile alone.
        }
        std::vector<Waiter> first;
        first.push_back(std::move(waiter));
        StartSpan(state, start, end, std::move(first));
    }

    /// Starts the blocks of the kPmtilesTilesAhead tiles that follow `key` along the line the
    /// reads ahead follow (rows or columns, forwards, going on at the start of the next one),
    /// those not kept nor on their way: a block must come before the read reaches it, and the
    /// first tiles of the next band of blocks are asked ahead too late by themselves.
    void ReadBlocksAhead(const std::shared_ptr<ArchiveState>& state, const TileKey& key) {
        if (!state->header.clustered || key.zoom < 2) return;
        bool rows = false, columns = false;
        {
            std::lock_guard<std::mutex> lock(aheadMutex_);
            if (haveAhead_ && lastAhead_.zoom == key.zoom) {
                rows = lastAhead_.row == key.row && lastAhead_.column < key.column;
                columns = lastAhead_.column == key.column && lastAhead_.row < key.row;
            }
            lastAhead_ = key;
            haveAhead_ = true;
        }
        if (!rows && !columns) return;
        const uint64_t side = uint64_t{1} << key.zoom;
        const uint64_t along = rows ? key.column : key.row, across = rows ? key.row : key.column;
        const uint64_t at = across * side + along;
        for (uint64_t n = 4; n <= kPmtilesTilesAhead; n += 4) {
            const uint64_t p = at + n;
            if (p >= side * side) break;
            const uint32_t a = static_cast<uint32_t>(p % side) & ~3u;
            const uint32_t c = static_cast<uint32_t>(p / side) & ~3u;
            const uint32_t x0 = rows ? a : c, y0 = rows ? c : a;
            try {
                uint64_t low = 0, high = 0;
                if (!BlockSpan(*state, key.zoom, x0, y0, low, high)) continue;
                std::vector<uint8_t> none;
                const TileRange whole{low, static_cast<uint32_t>(high - low)};
                if (state->spans.Lookup(whole, nullptr, none) != SpanTable::Found::None) continue;
                StartSpan(state, low, high, {});
            } catch (const std::exception&) {
                return;  // a directory that fails: the tiles' own reads say why
            }
        }
    }

    /// Reads [start, end) of the archive as a span that the waiters (and the tiles that join
    /// while it is on its way) are answered from.
    void StartSpan(const std::shared_ptr<ArchiveState>& state, uint64_t start, uint64_t end,
                   std::vector<Waiter> waiters) {
        const uint64_t id = state->spans.Start(start, end, std::move(waiters));
        std::shared_ptr<PmtilesSource> self = shared_from_this();
        auto landed = [self, state, id, start](std::vector<uint8_t>& bytes,
                                               const std::string& error) {
            auto kept = error.empty()
                            ? std::make_shared<const std::vector<uint8_t>>(std::move(bytes))
                            : nullptr;
            for (Waiter& w : state->spans.Finish(id, kept)) {
                self->Deliver(*state, w, start, kept ? *kept : std::vector<uint8_t>(), error);
            }
        };
        bool started = false;
        std::string why = "the archive cannot be read ahead";
        try {
            started = bytes_->ReadAsync(start, end - start, state->version, landed);
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (!started) {
            std::vector<uint8_t> none;
            landed(none, why);
        }
    }

    /// Answers a tile read ahead from the bytes of the span from `start`.
    void Deliver(const ArchiveState& state, Waiter& w, uint64_t start,
                 const std::vector<uint8_t>& bytes, const std::string& error) const {
        TileFetch fetch;
        std::string why = error;
        const uint64_t at = w.range.offset - start;
        if (why.empty() && (at > bytes.size() || w.range.length > bytes.size() - at)) {
            why = "the archive ends before the tile";
        }
        if (why.empty()) {
            try {
                const auto from = bytes.begin() + static_cast<ptrdiff_t>(at);
                fetch.bytes = Unpack(state, std::vector<uint8_t>(from, from + w.range.length));
                fetch.kind = TileFetch::Kind::Bytes;
            } catch (const std::exception& e) {
                why = e.what();
            }
        }
        w.done(fetch, why);
    }

    std::unique_ptr<PmtilesBytes> bytes_;
    size_t maxTileBytes_;
    mutable std::mutex stateMutex_;
    std::mutex reloadMutex_;
    std::mutex aheadMutex_;
    TileKey lastAhead_;  ///< the last tile read ahead
    bool haveAhead_ = false;
    std::shared_ptr<ArchiveState> state_;
};

}  // namespace

std::unique_ptr<PmtilesBytes> OpenLocalPmtiles(const std::string& path) {
    LocalFileRead answer;
    std::unique_ptr<LocalFileRanges> file = LocalFileRanges::Open(path, answer);
    if (file) return std::make_unique<LocalPmtiles>(path, std::move(file));
    const std::string name = "the PMTiles archive " + path;
    switch (answer.result) {
        case LocalFileRead::Result::NotFound:
            throw std::runtime_error(name + " does not exist");
        case LocalFileRead::Result::Folder:
            throw std::runtime_error(name + " is a folder, not a file");
        case LocalFileRead::Result::NotAFile:
            throw std::runtime_error(name + " is " + answer.what + ", not a file");
        default:
            throw std::runtime_error(name + " cannot be opened: " + answer.what);
    }
}

PmtilesInfo ReadPmtilesInfo(PmtilesBytes& bytes) {
    try {
        std::string version;
        std::vector<uint8_t> first = bytes.Read(0, kPmtilesFirstRead, version);
        PmtilesInfo info;
        info.header = ParsePmtilesHeader(first.data(), first.size(), bytes.Size());
        const PmtilesHeader& h = info.header;
        if (h.metadataLength > 0) {
            std::vector<uint8_t> packed =
                ReadSection(bytes, &first, h.metadataOffset, h.metadataLength, version, "metadata");
            std::vector<uint8_t> plain;
            try {
                plain = PmtilesDecompress(h.internalCompression, packed.data(), packed.size(),
                                          kPmtilesMaxDirectoryBytes);
            } catch (const PmtilesError& e) {
                throw PmtilesError(std::string("its metadata cannot be read: ") + e.what());
            }
            info.metadata.assign(plain.begin(), plain.end());
        }
        return info;
    } catch (const std::exception& e) {
        throw std::runtime_error("the PMTiles archive " + bytes.Where() + ": " + e.what());
    }
}

std::shared_ptr<TileSource> MakePmtilesSource(std::unique_ptr<PmtilesBytes> bytes,
                                              size_t maxTileBytes) {
    const std::string where = bytes->Where();
    try {
        return std::make_shared<PmtilesSource>(std::move(bytes), maxTileBytes);
    } catch (const std::exception& e) {
        throw std::runtime_error("the PMTiles archive " + where + ": " + e.what());
    }
}

}  // namespace webserviceslib
}  // namespace kaldo
