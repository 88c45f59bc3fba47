// An in-process tile source for tests: put it behind a descriptor whose `tiles` entry uses a
// registered scheme, then count its requests, read back their keys, hand out chosen tiles or
// make it throw.
//
//   auto fake = std::make_shared<FakeTileSource>();
//   fake->SetHandler([](const TileKey& k) { return FakeTileSource::MissingTile(); });
//   ScopedTileScheme scheme("test", fake);   // "test://anything/{z}/{x}/{y}" now reaches fake
//   ... Service::LoadFromFile(u"a.zts") ...
//   EXPECT_EQ(fake->Requests().size(), 1u);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tilesource.h"

namespace kaldo {
namespace webserviceslib {

class FakeTileSource : public TileSource {
  public:
    using Handler = std::function<TileFetch(const TileKey&)>;

    /// Without a handler, every tile is missing.
    FakeTileSource() = default;
    explicit FakeTileSource(Handler handler) : handler_(std::move(handler)) {}

    /// What the source answers from now on (called outside the source's lock; may throw).
    void SetHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
    }
    /// Whether the memory cache may keep the tiles (default false, so that every read of the
    /// coverage reaches the source and can be counted).
    void SetCacheable(bool cacheable) { cacheable_ = cacheable; }
    /// What the memory cache knows the source by: with one, every service loaded on it shares
    /// its cached tiles, as those of one tile folder do (default none: a number per service).
    void SetIdentity(std::string identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        identity_ = std::move(identity);
    }
    std::string Identity() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_;
    }
    /// Makes the coverage use this grid boundary (also an empty one) instead of its own.
    void SetGridBoundary(boost::shared_ptr<kaldo::raster::GridBoundary> boundary) {
        std::lock_guard<std::mutex> lock(mutex_);
        override_ = true;
        boundary_ = std::move(boundary);
    }

    /// Every key asked for so far, in order.
    std::vector<TileKey> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t RequestCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    void ClearRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }
    /// The entries and folders the factory of ScopedTileScheme was called with.
    std::vector<std::pair<std::string, std::string>> Entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    void RecordEntry(const std::string& entry, const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(entry, folder);
    }

    TileFetch Fetch(const TileKey& key) override {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(key);
            handler = handler_;
        }
        return handler ? handler(key) : MissingTile();
    }
    std::string Describe(const TileKey& key) const override {
        return "test source (zoom " + std::to_string(key.zoom) + ", x " +
               std::to_string(key.column) + ", y " + std::to_string(key.row) + ")";
    }
    bool Cacheable() const override { return cacheable_; }
    bool ProbedAtOpen() const override { return false; }
    bool OverrideGridBoundary(
        boost::shared_ptr<kaldo::raster::GridBoundary>& boundary) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (override_) boundary = boundary_;
        return override_;
    }

    /// Answers for handlers.
    static TileFetch MissingTile() { return TileFetch(); }
    static TileFetch NoTile() {
        TileFetch f;
        f.kind = TileFetch::Kind::None;
        return f;
    }
    static TileFetch BlockTile(boost::shared_ptr<kpxm::IPixelBlock> block) {
        TileFetch f;
        f.kind = TileFetch::Kind::Block;
        f.block = std::move(block);
        return f;
    }
    static TileFetch BytesTile(std::vector<uint8_t> bytes) {
        TileFetch f;
        f.kind = TileFetch::Kind::Bytes;
        f.bytes = std::move(bytes);
        return f;
    }

  private:
    mutable std::mutex mutex_;
    Handler handler_;
    bool cacheable_ = false;
    std::string identity_;
    bool override_ = false;
    boost::shared_ptr<kaldo::raster::GridBoundary> boundary_;
    std::vector<TileKey> requests_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

/// Registers a scheme whose every entry is served by one source, for the life of the object.
class ScopedTileScheme {
  public:
    ScopedTileScheme(std::string scheme, std::shared_ptr<FakeTileSource> source)
        : scheme_(std::move(scheme)) {
        RegisterTileSourceScheme(scheme_,
                                 [source](const std::string& entry, const std::string& folder) {
                                     source->RecordEntry(entry, folder);
                                     return std::shared_ptr<TileSource>(source);
                                 });
    }
    ~ScopedTileScheme() { UnregisterTileSourceScheme(scheme_); }
    ScopedTileScheme(const ScopedTileScheme&) = delete;
    ScopedTileScheme& operator=(const ScopedTileScheme&) = delete;

  private:
    std::string scheme_;
};

}  // namespace webserviceslib
}  // namespace kaldo
