/*
 * Gives the plug-in tests tile stores that live in the test process and descriptor files that lead
 * to them. Making a store registers the "test" scheme and enters the store by name in a registry
 * guarded by a mutex. The scheme's factory later finds the store from the descriptor's tiles entry
 * and returns a source that forwards each fetch to it. The registry holds weak references, so a
 * test must keep its store alive until the factory has bound it. Files go to one scratch folder,
 * under counted names for descriptors.
 */
#include "plugin_support.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "scratch_dir.h"
#include "ktxt.h"

namespace zts_plugin_test {

using kaldo::webserviceslib::TileFetch;
using kaldo::webserviceslib::TileKey;

namespace {

std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

// Callers hold RegistryMutex() while they use the map. An entry does not keep its store alive, and
// it stays behind expired when the store is gone.
std::map<std::string, std::weak_ptr<FakeStore>>& Registry() {
    static std::map<std::string, std::weak_ptr<FakeStore>> stores;
    return stores;
}

}  // namespace

/// The source a descriptor's "test://" entry makes: it forwards to its store and keeps the
/// store's count of live sources.
class FakeSource : public kaldo::webserviceslib::TileSource {
  public:
    explicit FakeSource(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {
        ++store_->liveSources_;
    }
    // store_ is released only after this body, so the counter still exists here even when the
    // source holds the last reference.
    ~FakeSource() override { --store_->liveSources_; }
    TileFetch Fetch(const TileKey& key) override { return store_->Fetch(key); }
    std::string Describe(const TileKey& key) const override {
        return "test store " + store_->Name() + " " + std::to_string(key.zoom) + "/" +
               std::to_string(key.column) + "/" + std::to_string(key.row);
    }
    // Every request must reach the store, so that the tests count them.
    bool Cacheable() const override { return false; }
    bool ProbedAtOpen() const override { return false; }

  private:
    std::shared_ptr<FakeStore> store_;
};

std::shared_ptr<kaldo::webserviceslib::TileSource> MakeFakeSource(const std::string& entry,
                                                                  const std::string&) {
    const std::string prefix = "test://";
    if (entry.compare(0, prefix.size(), prefix) != 0) {
        throw std::runtime_error("not a test entry: " + entry);
    }
    const std::string name =
        entry.substr(prefix.size(), entry.find('/', prefix.size()) - prefix.size());
    std::shared_ptr<FakeStore> store;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto it = Registry().find(name);
        // lock() gives a strong reference, or null for a store that has died, which then fails
        // like an unknown name.
        if (it != Registry().end()) store = it->second.lock();
    }
    if (!store) throw std::runtime_error("no test store named " + name);
    ++store->loads_;
    return std::make_shared<FakeSource>(store);
}

namespace {

void RegisterSchemeOnce() {
    // The initializer of a local static runs once, even with concurrent callers, so making many
    // stores registers the scheme a single time.
    static const bool registered = [] {
        kaldo::webserviceslib::RegisterTileSourceScheme("test", MakeFakeSource);
        return true;
    }();
    (void)registered;
}

}  // namespace

const krf::FormatFunctions& Zts() {
    static const std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    return module->Fn();
}

FakeStore::FakeStore(std::string name, uint32_t tileSize)
    : name_(std::move(name)), tileSize_(tileSize) {
    answer_ = [tileSize](const TileKey& key) { return BlockFetch(DefaultTile(key, tileSize)); };
}

std::shared_ptr<FakeStore> FakeStore::Make(uint32_t tileSize) {
    RegisterSchemeOnce();
    static std::atomic<int> counter{0};
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<FakeStore> store(new FakeStore("store" + std::to_string(++counter), tileSize));
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[store->name_] = store;
    return store;
}

void FakeStore::SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
}

// Records the key and copies the answer under the lock, then runs the copy outside it. An answer
// may thus block or call back into the store without a deadlock, and a request counts even when
// its answer throws.
TileFetch FakeStore::Fetch(const TileKey& key) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(key);
        answer = answer_;
    }
    return answer(key);
}

std::vector<TileKey> FakeStore::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeStore::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void FakeStore::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

boost::shared_ptr<kpxm::MemoryPixelBlock> FakeStore::DefaultTile(const TileKey& key,
                                                                 uint32_t tileSize) {
    const size_t pixels = static_cast<size_t>(tileSize) * tileSize;
    std::vector<uint8_t> values(pixels * sizeof(float));
    std::vector<uint8_t> mask(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        // Key 3/5/3 gives 3050300 at pixel 0 and 3050303 at pixel 100 (100 % 97 = 3). Columns and
        // rows below 100 do not run into each other, and at the zooms used here a float holds the
        // sums exactly.
        const float v = static_cast<float>(key.zoom * 1000000.0 + key.column * 10000.0 +
                                           key.row * 100.0 + static_cast<double>(i % 97));
        std::memcpy(&values[i * sizeof(float)], &v, sizeof v);
        // The parity of column + row decides whether the mask starts with 0 or 1, so neighbouring
        // tiles have opposite masks.
        mask[i] = static_cast<uint8_t>((i + key.column + key.row) % 2);
    }
    return boost::shared_ptr<kpxm::MemoryPixelBlock>(
        new kpxm::MemoryPixelBlock(static_cast<int32_t>(tileSize), static_cast<int32_t>(tileSize),
                                   kpxm::PT_F32, std::move(values), std::move(mask)));
}

TileFetch BlockFetch(boost::shared_ptr<kpxm::IPixelBlock> block) {
    TileFetch fetch;
    fetch.kind = TileFetch::Kind::Block;
    fetch.block = std::move(block);
    return fetch;
}

TileFetch NoTile() {
    TileFetch fetch;
    fetch.kind = TileFetch::Kind::None;
    return fetch;
}

std::string ScratchDir() {
    // One folder for the whole test program, removed when it ends.
    static const zts_test::ScratchDir dir;
    return dir.Str();
}

std::string WriteScratchFile(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(ScratchDir()) / name;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps newline bytes as they are; tile data is written through here too.
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path.string();
}

std::u16string WriteDescriptor(const DescriptorFields& fields) {
    static std::atomic<int> counter{0};
    std::ostringstream text;
    // The fields go in unescaped: strings must already be valid inside JSON quotes, and bounds
    // must be a complete JSON array.
    text << "{\"tilejson\": \"3.0.0\", \"tiles\": [\"" << fields.tiles << "\"], "
         << "\"minzoom\": " << fields.minzoom << ", \"maxzoom\": " << fields.maxzoom << ", "
         << "\"tileSize\": " << fields.tileSize << ", \"tileMatrixSet\": \"" << fields.tileMatrixSet
         << "\", \"bounds\": " << fields.bounds;
    if (!fields.encoding.empty()) text << ", \"encoding\": \"" << fields.encoding << "\"";
    text << "}\n";
    return ktxt::twiden(
        WriteScratchFile("service" + std::to_string(++counter) + ".zts", text.str()));
}

std::u16string FourLevelDescriptor(const FakeStore& store) {
    DescriptorFields fields;
    fields.tiles = store.TilesEntry();
    fields.tileSize = store.TileSize();
    return WriteDescriptor(fields);
}

OpenedLayer::OpenedLayer(KrfFileHandle file, const std::u16string& name) {
    result = Zts().LayerOpen(file, name.c_str(), &pixelType, &width, &height, &reserved,
                             &blockWidth, &blockHeight, &layer);
}

OpenedLayer::~OpenedLayer() {
    // 0x1 is the sentinel the member starts with, so it means that LayerOpen never wrote a handle;
    // neither it nor null may be closed.
    if (layer != nullptr && layer != reinterpret_cast<KrfLayerHandle>(0x1)) {
        Zts().LayerClose(layer);
    }
}

}  // namespace zts_plugin_test
