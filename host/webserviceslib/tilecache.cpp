// The process-wide memory cache: one lock around a hash map and a use-ordered list. The lock
// is held only to look up, link or unlink entries; blocks are never copied under it.
#include "tilecache.h"

#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kaldo {
namespace webserviceslib {

namespace {

// Keeps decoded blocks in memory up to a limit in bytes and gives up the least recently used
// first. Find moves a hit to the front of the list, Insert adds at the front, and Trim takes
// entries from the back until the total fits. The hash here serves the index, which leads from a
// key to its list entry. Entries change place only by splicing, which keeps list iterators valid,
// so the index needs no update when the order changes.
struct KeyHash {
    size_t operator()(const TileCacheKey& k) const {
        size_t h = std::hash<std::string>()(k.store);
        auto mix = [&h](uint32_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(k.zoom);
        mix(k.column);
        mix(k.row);
        return h;
    }
};

// The key is held here as well as in the index, so that Trim can find the index entry from the
// list's end.
struct Entry {
    TileCacheKey key;
    boost::shared_ptr<kpxm::IPixelBlock> block;
    size_t bytes;
};

}  // namespace

// Under the mutex, the list and the index hold the same keys, one entry each, and `bytes` is the
// sum of the entries' costs; every change must update all three.
struct TileCache::Impl {
    mutable std::mutex mutex;
    std::list<Entry> entries;  // most recently used first
    std::unordered_map<TileCacheKey, std::list<Entry>::iterator, KeyHash> index;
    size_t bytes = 0;
    size_t limit = kDefaultLimit;

    /// Moves the least recently used entries into `dropped` until the bound holds.
    void Trim(std::list<Entry>& dropped) {
        // The caller holds the mutex. With a limit of 100 and three entries of 40, the total of
        // 120 drops to 80 after one step.
        while (bytes > limit && !entries.empty()) {
            auto last = std::prev(entries.end());
            bytes -= last->bytes;
            index.erase(last->key);
            dropped.splice(dropped.end(), entries, last);
        }
    }
};

TileCache::TileCache() : impl_(new Impl) {
    impl_->limit = LimitFromEnvironment();
}

TileCache::~TileCache() {
    delete impl_;
}

TileCache& TileCache::Instance() {
    static TileCache cache;
    return cache;
}

size_t TileCache::LimitFromEnvironment() {
    const char* text = std::getenv("ZTS_TILE_CACHE_MB");
    if (text == nullptr || *text == 0) return kDefaultLimit;
    char* end = nullptr;
    unsigned long long mb = std::strtoull(text, &end, 10);
    // Trailing text such as "64MB" gives the default, as does a leading minus, which strtoull
    // would accept and wrap to a huge number.
    if (end == text || *end != 0 || text[0] == '-') return kDefaultLimit;
    const unsigned long long maxMb = static_cast<unsigned long long>(SIZE_MAX >> 20);
    // Keeps the shift below from overflowing size_t; "64" gives 67108864 bytes.
    if (mb > maxMb) mb = maxMb;
    return static_cast<size_t>(mb) << 20;
}

boost::shared_ptr<kpxm::IPixelBlock> TileCache::Find(const TileCacheKey& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->index.find(key);
    if (it == impl_->index.end()) return {};
    impl_->entries.splice(impl_->entries.begin(), impl_->entries, it->second);
    // The caller shares ownership, so the block outlives a later eviction.
    return it->second->block;
}

void TileCache::Insert(const TileCacheKey& key, const boost::shared_ptr<kpxm::IPixelBlock>& block,
                       size_t bytes) {
    if (!block) return;
    // The block that an insert replaces or drops is released after the lock.
    std::list<Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->index.find(key);
        if (it != impl_->index.end()) {
            impl_->bytes -= it->second->bytes;
            dropped.splice(dropped.end(), impl_->entries, it->second);
            impl_->index.erase(it);
        }
        // Checked after the old entry is unlinked: a block too large to keep still removes the one
        // it was to replace, and evicts no others.
        if (bytes > impl_->limit) return;
        impl_->entries.push_front(Entry{key, block, bytes});
        impl_->index.emplace(key, impl_->entries.begin());
        impl_->bytes += bytes;
        impl_->Trim(dropped);
    }
}

void TileCache::SetLimit(size_t bytes) {
    // Declared before the lock and so destroyed after it: the blocks are released with the mutex
    // free.
    std::list<Entry> dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->limit = bytes;
    impl_->Trim(dropped);
}

size_t TileCache::GetLimit() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->limit;
}

size_t TileCache::GetBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->bytes;
}

size_t TileCache::GetCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entries.size();
}

void TileCache::Clear() {
    std::list<Entry> dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    dropped.swap(impl_->entries);
    impl_->index.clear();
    impl_->bytes = 0;
}

size_t CacheCost(kpxm::IPixelBlock& block) {
    size_t pixels = static_cast<size_t>(block.GetWidth() > 0 ? block.GetWidth() : 0) *
                    static_cast<size_t>(block.GetHeight() > 0 ? block.GetHeight() : 0);
    size_t perPixel =
        static_cast<size_t>(block.GetBytesPerPixel() > 0 ? block.GetBytesPerPixel() : 0);
    size_t bands = static_cast<size_t>(block.GetBandCount() > 0 ? block.GetBandCount() : 1);
    // A 256 x 256 block of one band and 4 bytes a pixel costs 65536 * 5 + 256 = 327936; one
    // without pixels still costs 256.
    return pixels * (perPixel + 1) * bands + 256;
}

}  // namespace webserviceslib
}  // namespace kaldo
