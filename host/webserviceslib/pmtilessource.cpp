// The PMTiles source: a tile's ID on the Hilbert curve looked up in the root directory, then
// in the leaf directories it leads to (read once and kept, the most recently used of them),
// and the tile's bytes read from the tile data and undone from their compression.
#include "pmtilessource.h"

#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "localfile.h"

namespace kaldo {
namespace webserviceslib {

// Serves tiles from one archive without loading it whole. Making a source reads the start of the
// archive, checks the header and keeps the root directory. A fetch then turns zoom, column and row
// into a tile ID, walks from the root through leaf directories, and reads and undoes the bytes the
// entry points to. The reading itself goes through a byte store, so the walk does not depend on
// where the archive lies. After construction only the leaf cache changes, under its own lock,
// which lets fetches run side by side.
PmtilesBytes::~PmtilesBytes() = default;

namespace {

class LocalPmtiles : public PmtilesBytes {
  public:
    LocalPmtiles(std::string path, std::unique_ptr<LocalFileRanges> file)
        : path_(std::move(path)), file_(std::move(file)) {}

    // Cuts the range to the archive, so a request past the end gets fewer bytes or none, not an
    // error: of 100 bytes, (90, 50) gives 10 and (120, 5) gives none. Callers that need the full
    // length compare sizes, as ReadSection does.
    std::vector<uint8_t> Read(uint64_t offset, uint64_t length) override {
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
    std::string Name() const override { return "PMTiles archive " + path_; }
    std::string Identity() const override { return "pmtiles:" + path_; }

  private:
    std::string path_;
    std::unique_ptr<LocalFileRanges> file_;
};

using Directory = std::vector<PmtilesEntry>;

/// The bytes of [offset, offset + length), from `first` (the first read) when they lie in it.
std::vector<uint8_t> ReadSection(PmtilesBytes& bytes, const std::vector<uint8_t>* first,
                                 uint64_t offset, uint64_t length, const char* what) {
    // The first read starts at byte 0, so archive offsets index it directly. Comparing with what
    // is left avoids a sum that could overflow: with 1000 bytes in it, 200 bytes at 900 exceed the
    // 100 left and are read from the store.
    if (first != nullptr && offset <= first->size() && length <= first->size() - offset) {
        return std::vector<uint8_t>(first->begin() + static_cast<ptrdiff_t>(offset),
                                    first->begin() + static_cast<ptrdiff_t>(offset + length));
    }
    std::vector<uint8_t> out = bytes.Read(offset, length);
    if (out.size() != length) {
        throw PmtilesError(std::string("its ") + what + " (bytes " + std::to_string(offset) +
                           " to " + std::to_string(offset + length) + ") ends beyond the archive");
    }
    return out;
}

// The result is shared and const, so a fetch can go on searching a directory after the cache has
// dropped it.
std::shared_ptr<const Directory> ReadDirectory(PmtilesBytes& bytes, const PmtilesHeader& h,
                                               const std::vector<uint8_t>* first, uint64_t offset,
                                               uint64_t length, const char* what) {
    std::vector<uint8_t> packed = ReadSection(bytes, first, offset, length, what);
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
        // Moving the node keeps its iterator valid, so index_ needs no update.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void Put(uint64_t offset, std::shared_ptr<const Directory> directory) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Two threads can miss the same leaf and both read it. The second copy is dropped here: a
        // second list item for one offset would, when evicted, erase the index entry of the other.
        if (index_.count(offset) != 0) return;
        order_.emplace_front(offset, std::move(directory));
        index_[offset] = order_.begin();
        if (order_.size() > kPmtilesLeafCacheEntries) {
            // The key is read from the last item, so the index entry has to go before the item
            // does.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        index_.clear();
        order_.clear();
    }

  private:
    using Item = std::pair<uint64_t, std::shared_ptr<const Directory>>;
    std::mutex mutex_;
    std::list<Item> order_;
    std::unordered_map<uint64_t, std::list<Item>::iterator> index_;
};

class PmtilesSource : public TileSource {
  public:
    PmtilesSource(std::unique_ptr<PmtilesBytes> bytes, size_t maxTileBytes)
        : bytes_(std::move(bytes)), maxTileBytes_(maxTileBytes) {
        std::vector<uint8_t> first = bytes_->Read(0, kPmtilesFirstRead);
        header_ = ParsePmtilesHeader(first.data(), first.size(), bytes_->Size());
        // Comes before the root directory, which needs the internal compression: an unsupported
        // one is refused by name here instead of failing while the directory is undone.
        CheckReadable(header_);
        root_ = ReadDirectory(*bytes_, header_, &first, header_.rootOffset, header_.rootLength,
                              "root directory");
    }

    // A tile the archive does not have is an answer, Missing; a broken directory, an oversized
    // tile or a failed read throws.
    TileFetch Fetch(const TileKey& key) override {
        TileFetch fetch;
        fetch.kind = TileFetch::Kind::Missing;
        if (key.zoom > kPmtilesMaxZoom) return fetch;
        const uint64_t id = PmtilesTileId(key.zoom, key.column, key.row);
        std::shared_ptr<const Directory> directory = root_;
        // The depth counts the root, so a limit of 4 would search the root and three levels of
        // leaves. The bound also ends the walk when leaf entries lead back to a directory already
        // visited.
        for (int depth = 0; depth < kPmtilesMaxDepth; ++depth) {
            const PmtilesEntry* e = FindPmtilesEntry(*directory, id);
            if (e == nullptr) return fetch;
            // A run length above zero marks a tile entry, which can stand for several IDs: tile ID
            // 5 with run length 3 serves 5, 6 and 7. Zero marks an entry that leads to a leaf
            // directory.
            if (e->runLength > 0) {
                if (e->length == 0) return fetch;
                ReadTile(*e, fetch.bytes);
                fetch.kind = TileFetch::Kind::Bytes;
                return fetch;
            }
            // The entry points into the current directory, which stays alive until Leaf has
            // returned; e must not be used after this assignment.
            directory = Leaf(*e);
        }
        throw std::runtime_error("its directories nest deeper than " +
                                 std::to_string(kPmtilesMaxDepth) + " levels");
    }

    std::string Describe(const TileKey& key) const override {
        std::string where = bytes_->Name() + " (zoom " + std::to_string(key.zoom) + ", x " +
                            std::to_string(key.column) + ", y " + std::to_string(key.row);
        if (key.zoom <= kPmtilesMaxZoom) {
            where += ", tile ID " + std::to_string(PmtilesTileId(key.zoom, key.column, key.row));
        }
        return where + ")";
    }

    std::string Identity() const override { return bytes_->Identity(); }

  private:
    // Refuses when the source is made what no fetch could serve. Tile types not listed in the
    // switch pass.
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
        // Entry offsets count from the start of the section. In 1000 bytes, offset 900 allows a
        // length of 100 but not 101; subtracting keeps the test right where offset + length would
        // wrap.
        if (e.offset > sectionLength || e.length > sectionLength - e.offset) {
            throw PmtilesError(
                std::string("its directory entry of tile ID ") + std::to_string(e.tileId) +
                " points beyond its " + what + " (bytes " + std::to_string(e.offset) + " to " +
                std::to_string(e.offset + e.length) + " of " + std::to_string(sectionLength) + ")");
        }
    }

    // No lock is held during the read, so a slow store does not hold up fetches that need other
    // leaves. A read that throws leaves nothing in the cache, and the next fetch tries again.
    std::shared_ptr<const Directory> Leaf(const PmtilesEntry& e) {
        CheckInSection(e, header_.leafLength, "leaf directories");
        const uint64_t offset = header_.leafOffset + e.offset;
        std::shared_ptr<const Directory> leaf = leaves_.Find(offset);
        if (leaf) return leaf;
        leaf = ReadDirectory(*bytes_, header_, nullptr, offset, e.length, "leaf directory");
        leaves_.Put(offset, leaf);
        return leaf;
    }

    void ReadTile(const PmtilesEntry& e, std::vector<uint8_t>& out) {
        CheckInSection(e, header_.tileDataLength, "tile data");
        // Tested before the read, so that an oversized entry costs no memory. The same limit is
        // passed on for the undone tile, since a small compressed one can grow past it.
        if (e.length > maxTileBytes_) {
            throw std::runtime_error("the tile is " + std::to_string(e.length) +
                                     " bytes long, more than a tile of this service can have (" +
                                     std::to_string(maxTileBytes_) + ")");
        }
        const uint64_t offset = header_.tileDataOffset + e.offset;
        out = ReadSection(*bytes_, nullptr, offset, e.length, "tile");
        const PmtilesCompression c = header_.tileCompression;
        // None and Unknown both hand the bytes on as stored; Unknown does not tell which method to
        // undo.
        if (c != PmtilesCompression::None && c != PmtilesCompression::Unknown) {
            out = PmtilesDecompress(c, out.data(), out.size(), maxTileBytes_);
        }
    }

    std::unique_ptr<PmtilesBytes> bytes_;
    size_t maxTileBytes_;
    PmtilesHeader header_;
    std::shared_ptr<const Directory> root_;
    LeafCache leaves_;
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

// Reads no directory and does not check the tile type or the tile compression, so it can describe
// an archive that MakePmtilesSource turns down.
PmtilesInfo ReadPmtilesInfo(PmtilesBytes& bytes) {
    try {
        std::vector<uint8_t> first = bytes.Read(0, kPmtilesFirstRead);
        PmtilesInfo info;
        info.header = ParsePmtilesHeader(first.data(), first.size(), bytes.Size());
        const PmtilesHeader& h = info.header;
        if (h.metadataLength > 0) {
            std::vector<uint8_t> packed =
                ReadSection(bytes, &first, h.metadataOffset, h.metadataLength, "metadata");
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
        throw std::runtime_error("the " + bytes.Name() + ": " + e.what());
    }
}

std::shared_ptr<TileSource> MakePmtilesSource(std::unique_ptr<PmtilesBytes> bytes,
                                              size_t maxTileBytes) {
    // Taken before the move, because bytes is empty afterwards and the catch still needs the name.
    const std::string name = bytes->Name();
    try {
        return std::make_shared<PmtilesSource>(std::move(bytes), maxTileBytes);
    } catch (const std::exception& e) {
        throw std::runtime_error("the " + name + ": " + e.what());
    }
}

}  // namespace webserviceslib
}  // namespace kaldo
