// The process-wide memory cache: one lock around a hash map and three use-ordered lists (the
// probation and protected segments, and the keys dropped from probation). The lock is held
// only to look up, link or unlink entries; blocks are never copied under it, and the blocks
// that leave the cache are released after it.
#include "tilecache.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kaldo {
namespace webserviceslib {

namespace {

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

struct Entry {
    TileCacheKey key;
    boost::shared_ptr<kpxm::IPixelBlock> block;  // empty for a remembered key
    size_t bytes;
    uint64_t stamp = 0;  // the lookup count when a prefetched tile was stored
};

using EntryList = std::list<Entry>;

enum class Segment { Prefetched, Probation, Protected, Remembered };

struct Place {
    Segment segment;
    EntryList::iterator entry;
};

}  // namespace

struct TileCache::Impl {
    mutable std::mutex mutex;
    EntryList prefetched;  // fetched ahead, not asked for yet; newest first
    EntryList probation;   // newest first
    EntryList protect;     // most recently used first
    EntryList remembered;  // keys dropped from probation, newest first
    std::unordered_map<TileCacheKey, Place, KeyHash> index;
    size_t prefetchedBytes = 0;
    size_t probationBytes = 0;
    size_t protectedBytes = 0;
    size_t prefetchReserved = 0;  // room held for read-ahead fetches under way
    uint64_t finds = 0;
    size_t limit = kDefaultLimit;

    EntryList& List(Segment s) {
        switch (s) {
            case Segment::Prefetched:
                return prefetched;
            case Segment::Probation:
                return probation;
            case Segment::Protected:
                return protect;
            default:
                return remembered;
        }
    }

    size_t* Bytes(Segment s) {
        switch (s) {
            case Segment::Prefetched:
                return &prefetchedBytes;
            case Segment::Probation:
                return &probationBytes;
            case Segment::Protected:
                return &protectedBytes;
            default:
                return nullptr;
        }
    }

    size_t ProbationLimit() const { return limit / kProbationShare; }

    /// Moves an entry to the front of another segment (or of its own).
    void MoveTo(Place& place, Segment to) {
        if (size_t* from = Bytes(place.segment)) *from -= place.entry->bytes;
        EntryList& target = List(to);
        target.splice(target.begin(), List(place.segment), place.entry);
        place.segment = to;
        if (size_t* into = Bytes(to)) *into += place.entry->bytes;
    }

    /// Prefetched overflow is dropped and forgotten (nobody asked for it), protected overflow
    /// goes back to probation, probation overflow is dropped (its key remembered, its block
    /// moved into `dropped`), and the oldest remembered keys are forgotten.
    void Trim(EntryList& dropped) {
        while (prefetchedBytes > limit / kPrefetchShare && !prefetched.empty()) {
            prefetchedBytes -= prefetched.back().bytes;
            index.erase(prefetched.back().key);
            dropped.splice(dropped.end(), prefetched, std::prev(prefetched.end()));
        }
        const size_t probationLimit = ProbationLimit();
        const size_t protectedLimit = limit - probationLimit;
        while (protectedBytes > protectedLimit && !protect.empty()) {
            MoveTo(index.find(protect.back().key)->second, Segment::Probation);
        }
        while (probationBytes > probationLimit && !probation.empty()) {
            Entry& last = probation.back();
            dropped.push_back(Entry{last.key, std::move(last.block), 0});
            MoveTo(index.find(last.key)->second, Segment::Remembered);
            remembered.front().bytes = 0;
        }
        while (remembered.size() > kRememberedKeys) {
            index.erase(remembered.back().key);
            remembered.pop_back();
        }
    }

    void Forget(EntryList& dropped) {
        dropped.splice(dropped.end(), prefetched);
        dropped.splice(dropped.end(), probation);
        dropped.splice(dropped.end(), protect);
        remembered.clear();
        index.clear();
        prefetchedBytes = probationBytes = protectedBytes = 0;
    }
};

TileCache::TileCache() : impl_(new Impl) {
    impl_->limit = LimitFromEnvironment();
}

TileCache::~TileCache() {
    delete impl_;
}

size_t TileCache::LimitFromEnvironment() {
    const char* text = std::getenv("ZTS_TILE_CACHE_MB");
    if (text == nullptr || *text == 0) return kDefaultLimit;
    char* end = nullptr;
    unsigned long long mb = std::strtoull(text, &end, 10);
    if (end == text || *end != 0 || text[0] == '-') return kDefaultLimit;
    const unsigned long long maxMb = static_cast<unsigned long long>(SIZE_MAX >> 20);
    if (mb > maxMb) mb = maxMb;
    return static_cast<size_t>(mb) << 20;
}

boost::shared_ptr<kpxm::IPixelBlock> TileCache::Find(const TileCacheKey& key, bool said) {
    EntryList dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->finds;
    auto it = impl_->index.find(key);
    if (it == impl_->index.end() || it->second.segment == Segment::Remembered) return {};
    boost::shared_ptr<kpxm::IPixelBlock> block = it->second.entry->block;
    const Segment was = it->second.segment;
    // A prefetched tile's first request puts it in probation (protected, in a window said);
    // a second request protects.
    impl_->MoveTo(it->second,
                  was == Segment::Prefetched && !said ? Segment::Probation : Segment::Protected);
    if (was != Segment::Protected) impl_->Trim(dropped);
    return block;
}

bool TileCache::Contains(const TileCacheKey& key) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->index.find(key);
    return it != impl_->index.end() && it->second.segment != Segment::Remembered;
}

void TileCache::Insert(const TileCacheKey& key, const boost::shared_ptr<kpxm::IPixelBlock>& block,
                       size_t bytes, Origin origin) {
    if (!block) return;
    // The block that an insert replaces or drops is released after the lock.
    EntryList dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    if (bytes > d.limit) {
        auto it = d.index.find(key);
        if (it != d.index.end()) {
            d.MoveTo(it->second, Segment::Remembered);
            dropped.push_back(Entry{key, std::move(it->second.entry->block), 0});
            it->second.entry->bytes = 0;
        }
        return;
    }
    auto it = d.index.find(key);
    const bool prefetched = origin == Origin::Prefetched;
    if (it == d.index.end()) {
        const Segment to = prefetched               ? Segment::Prefetched
                           : origin == Origin::Said ? Segment::Protected
                                                    : Segment::Probation;
        EntryList& list = d.List(to);
        list.push_front(Entry{key, block, bytes, d.finds});
        d.index.emplace(key, Place{to, list.begin()});
        *d.Bytes(to) += bytes;
    } else {
        // Stored before: the block is replaced at its new cost. A reader's store protects it;
        // a read-ahead's leaves it where it was, or (a key probation dropped) prefetched.
        Place& place = it->second;
        const Segment was = place.segment;
        d.MoveTo(place, Segment::Remembered);
        dropped.push_back(Entry{key, std::move(place.entry->block), 0});
        place.entry->block = block;
        place.entry->bytes = bytes;
        if (!prefetched) {
            d.MoveTo(place, Segment::Protected);
        } else {
            d.MoveTo(place, was == Segment::Remembered ? Segment::Prefetched : was);
        }
    }
    d.Trim(dropped);
}

bool TileCache::ReservePrefetch(size_t bytes) {
    EntryList dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    const size_t share = d.limit / kPrefetchShare;
    while (d.prefetchedBytes + d.prefetchReserved + bytes > share && !d.prefetched.empty() &&
           d.finds - d.prefetched.back().stamp > kStaleFinds) {
        d.prefetchedBytes -= d.prefetched.back().bytes;
        d.index.erase(d.prefetched.back().key);
        dropped.splice(dropped.end(), d.prefetched, std::prev(d.prefetched.end()));
    }
    if (d.prefetchedBytes + d.prefetchReserved + bytes > share) return false;
    d.prefetchReserved += bytes;
    return true;
}

void TileCache::ReleasePrefetch(size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->prefetchReserved -= std::min(bytes, impl_->prefetchReserved);
}

size_t TileCache::PrefetchCapacity(size_t bytes) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return bytes > 0 ? impl_->limit / kPrefetchShare / bytes : 0;
}

void TileCache::SetLimit(size_t bytes) {
    EntryList dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->limit = bytes;
    if (bytes == 0) {
        impl_->Forget(dropped);
    } else {
        impl_->Trim(dropped);
    }
}

size_t TileCache::GetLimit() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->limit;
}

size_t TileCache::GetBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->prefetchedBytes + impl_->probationBytes + impl_->protectedBytes;
}

size_t TileCache::GetCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->prefetched.size() + impl_->probation.size() + impl_->protect.size();
}

size_t TileCache::GetProbationBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->probationBytes;
}

void TileCache::Clear() {
    EntryList dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Forget(dropped);
}

size_t CacheCostOf(size_t width, size_t height, size_t bytesPerPixel, size_t bands) {
    return width * height * (bytesPerPixel + 1) * bands + 256;
}

size_t CacheCost(kpxm::IPixelBlock& block) {
    return CacheCostOf(
        static_cast<size_t>(block.GetWidth() > 0 ? block.GetWidth() : 0),
        static_cast<size_t>(block.GetHeight() > 0 ? block.GetHeight() : 0),
        static_cast<size_t>(block.GetBytesPerPixel() > 0 ? block.GetBytesPerPixel() : 0),
        static_cast<size_t>(block.GetBandCount() > 0 ? block.GetBandCount() : 1));
}

}  // namespace webserviceslib
}  // namespace kaldo
