// Helpers of the plug-in suite: the loaded module as the host sees it, an in-process tile store
// behind descriptors of the "test" scheme, descriptor files in a scratch folder, and holders
// that close what a test opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "krf_loader.h"
#include "kpxm.h"
#include "tilesource.h"

namespace zts_plugin_test {

/// The entry points of the loaded "zts" module, loaded once for the process.
const krf::FormatFunctions& Zts();

/// A tile store that a descriptor reaches with "test://<name>/{z}/{x}/{y}". It counts how
/// often a descriptor bound it (the loads), the sources alive, and records every request.
class FakeStore {
  public:
    using Answer =
        std::function<kaldo::webserviceslib::TileFetch(const kaldo::webserviceslib::TileKey&)>;

    /// A store with a name unique to the process; answers DefaultTile for every key.
    static std::shared_ptr<FakeStore> Make(uint32_t tileSize = 256);

    const std::string& Name() const { return name_; }
    uint32_t TileSize() const { return tileSize_; }
    /// The tiles entry of a descriptor for this store.
    std::string TilesEntry() const { return "test://" + name_ + "/{z}/{x}/{y}"; }

    /// Replaces the answer for every later request (called on any thread).
    void SetAnswer(Answer answer);
    kaldo::webserviceslib::TileFetch Fetch(const kaldo::webserviceslib::TileKey& key);

    std::vector<kaldo::webserviceslib::TileKey> Requests() const;
    size_t RequestCount() const;
    void ClearRequests();

    int Loads() const { return loads_.load(); }
    int LiveSources() const { return liveSources_.load(); }

    /// A float32 tile of tileSize x tileSize whose values tell its key and pixel apart, with a
    /// mask of alternating 1 and 0.
    static boost::shared_ptr<kpxm::MemoryPixelBlock> DefaultTile(
        const kaldo::webserviceslib::TileKey& key, uint32_t tileSize);

  private:
    friend class FakeSource;
    friend std::shared_ptr<kaldo::webserviceslib::TileSource> MakeFakeSource(const std::string&,
                                                                             const std::string&);
    FakeStore(std::string name, uint32_t tileSize);

    std::string name_;
    uint32_t tileSize_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<kaldo::webserviceslib::TileKey> requests_;
    std::atomic<int> loads_{0};
    std::atomic<int> liveSources_{0};
};

/// A fetch that hands out this block.
kaldo::webserviceslib::TileFetch BlockFetch(boost::shared_ptr<kpxm::IPixelBlock> block);
/// A fetch of no tile at all (the coverage answers an empty block).
kaldo::webserviceslib::TileFetch NoTile();

/// A scratch folder of the process, removed at its end.
std::string ScratchDir();
/// Writes text to a new file of the scratch folder and answers its path.
std::string WriteScratchFile(const std::string& name, const std::string& text);

/// A descriptor for a store: tileSize of the store, the levels minzoom..maxzoom.
struct DescriptorFields {
    std::string tiles;
    uint32_t minzoom = 0;
    uint32_t maxzoom = 3;
    uint32_t tileSize = 256;
    std::string tileMatrixSet = "WorldCRS84Quad";
    std::string encoding;  ///< empty: not written
    std::string bounds = "[-180, -90, 180, 90]";
};
/// Writes the descriptor to a new ".zts" file of the scratch folder; answers its path (wide).
std::u16string WriteDescriptor(const DescriptorFields& fields);
/// The four-level file: 4096 x 2048, 2048 x 1024, 1024 x 512, 512 x 256 in 256-pixel tiles.
std::u16string FourLevelDescriptor(const FakeStore& store);

/// A host file handle that the holder closes at its end.
class OpenFile {
  public:
    explicit OpenFile(const std::u16string& path) : file_(Zts().FileOpen(path.c_str(), u"r")) {}
    ~OpenFile() {
        if (file_ != nullptr) Zts().FileClose(file_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    KrfFileHandle get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

  private:
    KrfFileHandle file_;
};

/// What ztsLayerOpen wrote; the outputs start as sentinels so that a test sees what was
/// written.
struct OpenedLayer {
    int32_t result = 12345;
    int32_t pixelType = -7;
    uint32_t width = 777, height = 777, reserved = 777, blockWidth = 777, blockHeight = 777;
    KrfLayerHandle layer = reinterpret_cast<KrfLayerHandle>(0x1);

    OpenedLayer(KrfFileHandle file, const std::u16string& name);
    ~OpenedLayer();
    OpenedLayer(const OpenedLayer&) = delete;
    OpenedLayer& operator=(const OpenedLayer&) = delete;
};

}  // namespace zts_plugin_test
