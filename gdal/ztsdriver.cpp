// The GDAL driver ZTS: opens a ".zts" descriptor through the zts module, loaded by the host's
// loader and driven through its exported functions only, as the command-line host drives it.
//
// The dataset is the layer "Elevation" (one band of the module's pixel type, a tile a block),
// its "Mask" layer as the dataset's mask band (0/255) and every reduced level of the module as
// an overview of the band and of the mask. The module's contract gives a file handle (and its
// layers) to the thread that opened it: every thread that reads a dataset reads through its own
// file handle, opened on the thread's first read and closed on that thread, at its first call
// into the driver after the dataset closed or at its end, whichever comes first.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "descriptor.h"
#include "hostheap.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "session.h"
#include "webserviceslib.h"

namespace {

using zts_cli::BlockReader;
using zts_cli::OpenFile;

/// The format's title, as the module's format description gives it.
constexpr const char kLongName[] = "Zorvan Terrain Service";

/// What the dataset and every thread's handles share: the module (loaded while one of them
/// lives), the descriptor, the block layout and whether the dataset is closed.
struct DatasetState {
    std::shared_ptr<krf::FormatModule> module;
    std::string path;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;
    uint32_t pixelBytes = 0;
    std::vector<uint8_t> fill;  ///< one pixel: what a pixel the service does not have holds
    std::atomic<bool> closed{false};
};

/// One thread's file handle for one dataset, with its layers (in the block reader) and the
/// buffers of one block's values and mask: the part of a block the caller did not ask for, or
/// the whole block of which a window takes a part. Members end in reverse: the
/// layers are closed before the file, the file before the module goes.
struct ThreadHandles {
    std::shared_ptr<DatasetState> state;
    std::unique_ptr<OpenFile> file;
    std::unique_ptr<BlockReader> reader;
    std::vector<uint8_t> values;
    std::vector<uint8_t> mask;

    ThreadHandles(std::shared_ptr<DatasetState> s, std::unique_ptr<OpenFile> f)
        : state(std::move(s)), file(std::move(f)) {
        const krf::FormatFunctions& fn = state->module->Fn();
        reader = std::make_unique<BlockReader>(fn, file->Get(), state->blockWidth,
                                               state->blockHeight, state->fill);
        const size_t count = size_t{state->blockWidth} * state->blockHeight;
        values.resize(count * state->pixelBytes);
        mask.resize(count);
    }
};

/// The handles of the calling thread, one entry a dataset it read.
class ThreadRegistry {
  public:
    ~ThreadRegistry() {
        while (!entries_.empty()) entries_.pop_back();
    }

    /// Closes the handles of datasets that were closed.
    void Sweep() {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [](const std::unique_ptr<ThreadHandles>& entry) {
                                          return entry->state->closed.load();
                                      }),
                       entries_.end());
    }

    /// The thread's handles of a dataset, opened on first use; throws std::runtime_error with
    /// the reason the descriptor does not open on this thread.
    ThreadHandles& Of(const std::shared_ptr<DatasetState>& state) {
        Sweep();
        for (const std::unique_ptr<ThreadHandles>& entry : entries_) {
            if (entry->state == state) return *entry;
        }
        std::ostringstream err;
        std::unique_ptr<OpenFile> file =
            zts_cli::OpenDescriptor(state->module->Fn(), state->path, "ZTS", err);
        if (!file) throw std::runtime_error(OneLine(err.str()));
        return Add(state, std::move(file));
    }

    /// Takes a file handle the calling thread opened for a dataset.
    ThreadHandles& Add(const std::shared_ptr<DatasetState>& state, std::unique_ptr<OpenFile> file) {
        entries_.push_back(std::make_unique<ThreadHandles>(state, std::move(file)));
        return *entries_.back();
    }

    /// A message line of the session without its command and line break.
    static std::string OneLine(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::string prefix = "zts ZTS: ";
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
        return text;
    }

  private:
    std::vector<std::unique_ptr<ThreadHandles>> entries_;
};

thread_local ThreadRegistry threadHandles;

/// The module's reports are kept per thread for the messages of the driver instead of being
/// printed; one keeper for the process, from the first use of the driver on.
void KeepReports() {
    static zts_cli::ReportKeeper keeper;
}

/// The bound of the module's memory cache of decoded tiles in a GDAL process. GDAL keeps the
/// blocks read through it in its own block cache (GDAL_CACHEMAX); beside it the module's cache
/// holds the tiles decoded ahead of the reads and those read again soon, for which 96 MB of the
/// library's 256 MB is room enough: its share of tiles decoded ahead (an eighth, 12 MB) holds
/// 36 tiles of 256 x 256 float32 with their masks, more than the band of 8192 x 256 pixels that
/// GDAL's copy of such a level reads at once (the decoding ahead falls behind a reader when the
/// share holds fewer tiles than such a read takes: at 64 MB, 24 tiles, that copy is slower by
/// more than a quarter), and the tiles read once (a sixteenth) hold 6 MB instead of 16.
constexpr size_t kTileCacheBytes = size_t{96} << 20;

/// Bounds the module's cache at kTileCacheBytes, once for the process, unless the user chose a
/// bound with ZTS_TILE_CACHE_MB.
void BoundTileCache() {
    static std::once_flag once;
    std::call_once(once, [] { kaldo::webserviceslib::SetDefaultTileCacheLimit(kTileCacheBytes); });
}

/// The GDAL type of a module pixel-type code; GDT_Unknown for one GDAL has no type of.
GDALDataType GdalType(int32_t pixelType) {
    switch (pixelType) {
        case 3:
            return GDT_Byte;
        case 5:
            return GDT_UInt16;
        case 6:
            return GDT_Int16;
        case 7:
            return GDT_UInt32;
        case 8:
            return GDT_Int32;
        case 9:
            return GDT_Float32;
        case 10:
            return GDT_Float64;
        default:
            return GDT_Unknown;
    }
}

/// The short form of the elevation units of the elevation information.
std::string UnitSymbol(const std::string& units) {
    if (units == "meters" || units == "metres" || units == "metre" || units == "meter") return "m";
    if (units == "feet" || units == "foot") return "ft";
    return units;
}

/// The extension test of Identify and Open.
bool HasZtsExtension(const char* path) {
    return EQUAL(CPLGetExtension(path), "zts");
}

/// True when the count bytes at bytes are all 0.
bool AllZero(const uint8_t* bytes, size_t count) {
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i) any |= bytes[i];
    return any == 0;
}

/// The masks of the blocks the band read, so that a copy of the mask after the values (GDAL's
/// GeoTIFF writer copies the mask in a pass of its own) does not have the module fetch and
/// decode every tile again. A block whose pixels are all valid, or none, is kept as that;
/// another block's mask as bits. Bounded: beyond kMaxBlocks blocks or kMaxBits bytes of bits no
/// more blocks are kept, and their masks are read through the module again.
class MaskMemo {
  public:
    void Keep(uint32_t level, int row, int column, const uint8_t* valid, size_t count) {
        Kept kept;
        // (No pixel count: a block is nearly always all valid, which one search for a 0 says.)
        kept.allValid = std::memchr(valid, 0, count) == nullptr;
        if (!kept.allValid && !AllZero(valid, count)) {
            kept.bits.assign((count + 7) / 8, 0);
            for (size_t i = 0; i < count; ++i) {
                if (valid[i] != 0) kept.bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            }
        }
        std::lock_guard<std::mutex> lock(lock_);
        if (blocks_.size() >= kMaxBlocks || bits_ + kept.bits.size() > kMaxBits) return;
        bits_ += kept.bits.size();
        blocks_.emplace(Key(level, row, column), std::move(kept));
    }

    /// The mask of a kept block as 0/255 into out; false when the block was not kept.
    bool Give(uint32_t level, int row, int column, uint8_t* out, size_t count) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = blocks_.find(Key(level, row, column));
        if (found == blocks_.end()) return false;
        const Kept& kept = found->second;
        if (kept.bits.empty()) {
            std::memset(out, kept.allValid ? 255 : 0, count);
        } else {
            for (size_t i = 0; i < count; ++i) {
                out[i] = (kept.bits[i / 8] >> (i % 8)) & 1 ? 255 : 0;
            }
        }
        return true;
    }

  private:
    static constexpr size_t kMaxBlocks = size_t{1} << 16;
    static constexpr size_t kMaxBits = size_t{16} << 20;
    static uint64_t Key(uint32_t level, int row, int column) {
        return (uint64_t{level} << 56) | (uint64_t(static_cast<uint32_t>(row)) << 28) |
               static_cast<uint32_t>(column);
    }
    /// A block all valid or none (no bits), or the bits of its pixels' validity.
    struct Kept {
        bool allValid = false;
        std::vector<uint8_t> bits;
    };
    std::mutex lock_;
    std::unordered_map<uint64_t, Kept> blocks_;
    size_t bits_ = 0;
};

class ZTSDataset;

/// One level the dataset shows: its elevation values, or its mask (255 valid, 0 not). The
/// opened level's bands have the reduced levels' bands of the same kind as overviews.
class ZTSBand final : public GDALRasterBand {
  public:
    ZTSBand(ZTSDataset* dataset, uint32_t level, const zts_cli::LevelInfo& info, GDALDataType type,
            bool mask);
    CPLErr IReadBlock(int blockX, int blockY, void* image) override;
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* buffer,
                     int bufferWidth, int bufferHeight, GDALDataType type, GSpacing pixelSpace,
                     GSpacing lineSpace, GDALRasterIOExtraArg* extra) override;
    int GetOverviewCount() override;
    GDALRasterBand* GetOverview(int index) override;
    int GetMaskFlags() override;
    GDALRasterBand* GetMaskBand() override;
    const char* GetUnitType() override;
    double GetNoDataValue(int* hasNoData) override;

  private:
    /// True when the window is made of whole blocks (cut only by the level's edges).
    bool WholeBlocks(int x, int y, int width, int height) const;
    ZTSDataset* dataset_;
    uint32_t level_;  ///< the module's level
    bool mask_;
};

class ZTSDataset final : public GDALDataset {
  public:
    ~ZTSDataset() override;

    static int Identify(GDALOpenInfo* openInfo);
    static GDALDataset* Open(GDALOpenInfo* openInfo);

    CPLErr GetGeoTransform(double* transform) override;
    const OGRSpatialReference* GetSpatialRef() const override;

    /// Reads block (row, column) of a module level into image: the values, or the mask as
    /// 0/255. A failure is a CPLError naming the descriptor, the block and the module's reason.
    CPLErr ReadBlock(uint32_t level, int row, int column, void* image, bool mask);
    /// Reads a window of whole blocks of a module level into buffer (GDAL's layout), block
    /// after block, each read into the buffer itself where its rows follow one another there.
    CPLErr ReadWindow(uint32_t level, bool mask, int x, int y, int width, int height,
                      uint8_t* buffer, GDALDataType type, GSpacing pixelSpace, GSpacing lineSpace);

    /// The band of a module level the dataset shows, its values or its mask.
    GDALRasterBand* Band(uint32_t level, bool mask);
    uint32_t BaseLevel() const { return baseLevel_; }
    int OverviewCount() const { return static_cast<int>(masks_.size()) - 1; }

    bool hasNoData = false;
    double noData = 0;
    std::string unit;
    /// Held by every read of a band of the dataset through GDAL's block cache. The block cache
    /// of a band hands a block to a second reader while the first is still reading it, so
    /// those reads are one thread's at a time; each reading thread still reads through its own
    /// handles. (A band's read may read an overview's: the lock is taken again by the same
    /// thread.) Windows of whole blocks are read past the cache, by every thread at once.
    std::recursive_mutex readLock;

  private:
    /// ReadBlock() through the calling thread's handles.
    CPLErr ReadBlockWith(ThreadHandles& handles, uint32_t level, int row, int column,
                         uint8_t* image, bool mask);
    /// The calling thread's handles, or nullptr after a CPLError.
    ThreadHandles* Handles();
    /// The CPLError of a failed read of the descriptor.
    CPLErr Failed(const char* reason) const;

    std::shared_ptr<DatasetState> state_;
    MaskMemo readMasks_;
    uint32_t baseLevel_ = 0;
    GDALDataType type_ = GDT_Unknown;
    bool hasGeoTransform_ = false;
    double geoTransform_[6] = {0, 1, 0, 0, 0, 1};
    OGRSpatialReference srs_;
    std::vector<std::unique_ptr<ZTSBand>> overviews_;  ///< the values of the reduced levels
    std::vector<std::unique_ptr<ZTSBand>> masks_;      ///< one a level from the opened one on
};

ZTSBand::ZTSBand(ZTSDataset* dataset, uint32_t level, const zts_cli::LevelInfo& info,
                 GDALDataType type, bool mask)
    : dataset_(dataset), level_(level), mask_(mask) {
    poDS = dataset;
    nBand = mask ? 0 : 1;
    eDataType = mask ? GDT_Byte : type;
    nRasterXSize = static_cast<int>(info.width);
    nRasterYSize = static_cast<int>(info.height);
    nBlockXSize = static_cast<int>(info.blockWidth);
    nBlockYSize = static_cast<int>(info.blockHeight);
}

CPLErr ZTSBand::IReadBlock(int blockX, int blockY, void* image) {
    return dataset_->ReadBlock(level_, blockY, blockX, image, mask_);
}

bool ZTSBand::WholeBlocks(int x, int y, int width, int height) const {
    return x % nBlockXSize == 0 && y % nBlockYSize == 0 &&
           ((x + width) % nBlockXSize == 0 || x + width == nRasterXSize) &&
           ((y + height) % nBlockYSize == 0 || y + height == nRasterYSize);
}

CPLErr ZTSBand::IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* buffer,
                          int bufferWidth, int bufferHeight, GDALDataType type, GSpacing pixelSpace,
                          GSpacing lineSpace, GDALRasterIOExtraArg* extra) {
    // Whole blocks at their own size (a copy of the level, a reader's chunks) go straight from
    // the module into the caller's buffer: no block of the cache is filled and copied again,
    // and no other thread waits. Anything else is read through GDAL's block cache.
    if (flag == GF_Read && bufferWidth == width && bufferHeight == height &&
        WholeBlocks(x, y, width, height)) {
        return dataset_->ReadWindow(level_, mask_, x, y, width, height,
                                    static_cast<uint8_t*>(buffer), type, pixelSpace, lineSpace);
    }
    std::lock_guard<std::recursive_mutex> lock(dataset_->readLock);
    return GDALRasterBand::IRasterIO(flag, x, y, width, height, buffer, bufferWidth, bufferHeight,
                                     type, pixelSpace, lineSpace, extra);
}

int ZTSBand::GetOverviewCount() {
    return level_ == dataset_->BaseLevel() ? dataset_->OverviewCount() : 0;
}

GDALRasterBand* ZTSBand::GetOverview(int index) {
    if (level_ != dataset_->BaseLevel() || index < 0 || index >= dataset_->OverviewCount()) {
        return nullptr;
    }
    return dataset_->Band(level_ + 1 + static_cast<uint32_t>(index), mask_);
}

int ZTSBand::GetMaskFlags() {
    if (mask_) return GDALRasterBand::GetMaskFlags();
    // With a no-data value the value says what is valid, for tools that read no masks.
    return dataset_->hasNoData ? GMF_NODATA : GMF_PER_DATASET;
}

GDALRasterBand* ZTSBand::GetMaskBand() {
    if (mask_ || dataset_->hasNoData) return GDALRasterBand::GetMaskBand();
    return dataset_->Band(level_, true);
}

const char* ZTSBand::GetUnitType() {
    return mask_ ? "" : dataset_->unit.c_str();
}

double ZTSBand::GetNoDataValue(int* hasNoData) {
    const bool has = !mask_ && dataset_->hasNoData;
    if (hasNoData != nullptr) *hasNoData = has ? TRUE : FALSE;
    return has ? dataset_->noData : 0;
}

ZTSDataset::~ZTSDataset() {
    FlushCache(true);
    overviews_.clear();
    masks_.clear();
    // This thread's handles close now, every other thread's at its next call or its end.
    if (state_) state_->closed = true;
    threadHandles.Sweep();
}

GDALRasterBand* ZTSDataset::Band(uint32_t level, bool mask) {
    if (level < baseLevel_ || level - baseLevel_ >= masks_.size()) return nullptr;
    const size_t at = level - baseLevel_;
    if (mask) return masks_[at].get();
    return at == 0 ? GetRasterBand(1) : overviews_[at - 1].get();
}

CPLErr ZTSDataset::Failed(const char* reason) const {
    CPLError(CE_Failure, CPLE_AppDefined, "ZTS: \"%s\": %s", state_->path.c_str(), reason);
    return CE_Failure;
}

ThreadHandles* ZTSDataset::Handles() {
    try {
        return &threadHandles.Of(state_);
    } catch (const std::exception& e) {
        Failed(e.what());
        return nullptr;
    }
}

CPLErr ZTSDataset::ReadBlock(uint32_t level, int row, int column, void* image, bool mask) {
    ThreadHandles* handles = Handles();
    return handles != nullptr
               ? ReadBlockWith(*handles, level, row, column, static_cast<uint8_t*>(image), mask)
               : CE_Failure;
}

CPLErr ZTSDataset::ReadBlockWith(ThreadHandles& handles, uint32_t level, int row, int column,
                                 uint8_t* image, bool mask) {
    const size_t count = size_t{state_->blockWidth} * state_->blockHeight;
    if (mask && readMasks_.Give(level, row, column, image, count)) return CE_None;
    uint8_t* pixels = mask ? handles.values.data() : image;
    uint8_t* valid = mask ? image : handles.mask.data();
    try {
        handles.reader->ReadInto(level, static_cast<uint32_t>(row), static_cast<uint32_t>(column),
                                 pixels, valid);
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
    if (mask) {
        for (size_t i = 0; i < count; ++i) valid[i] = valid[i] != 0 ? 255 : 0;
    } else if (!hasNoData) {
        readMasks_.Keep(level, row, column, valid, count);
    } else {
        const size_t bpp = state_->pixelBytes;
        for (size_t i = 0; i < count; ++i) {
            if (valid[i] == 0) std::memcpy(pixels + i * bpp, state_->fill.data(), bpp);
        }
    }
    return CE_None;
}

CPLErr ZTSDataset::ReadWindow(uint32_t level, bool mask, int x, int y, int width, int height,
                              uint8_t* buffer, GDALDataType type, GSpacing pixelSpace,
                              GSpacing lineSpace) {
    ThreadHandles* handles = Handles();
    if (handles == nullptr) return CE_Failure;
    const int bw = static_cast<int>(state_->blockWidth);
    const int bh = static_cast<int>(state_->blockHeight);
    const GDALDataType own = mask ? GDT_Byte : type_;
    const int bytes = GDALGetDataTypeSizeBytes(own);
    const GSpacing blockLine = GSpacing{bw} * bytes;
    for (int top = y; top < y + height; top += bh) {
        for (int left = x; left < x + width; left += bw) {
            const int columns = std::min(bw, x + width - left);
            const int rows = std::min(bh, y + height - top);
            uint8_t* to = buffer + (top - y) * lineSpace + (left - x) * pixelSpace;
            // A whole block of GDAL's own layout in the buffer is read in place.
            const bool inPlace = type == own && pixelSpace == bytes && lineSpace == blockLine &&
                                 columns == bw && rows == bh;
            // Else into the buffer of its own kind, which a read of that kind leaves free.
            uint8_t* image = inPlace ? to : (mask ? handles->mask.data() : handles->values.data());
            if (ReadBlockWith(*handles, level, top / bh, left / bw, image, mask) != CE_None) {
                return CE_Failure;
            }
            if (inPlace) continue;
            for (int r = 0; r < rows; ++r) {
                GDALCopyWords64(image + r * blockLine, own, bytes, to + r * lineSpace, type,
                                static_cast<int>(pixelSpace), columns);
            }
        }
    }
    return CE_None;
}

CPLErr ZTSDataset::GetGeoTransform(double* transform) {
    std::copy(geoTransform_, geoTransform_ + 6, transform);
    return hasGeoTransform_ ? CE_None : CE_Failure;
}

const OGRSpatialReference* ZTSDataset::GetSpatialRef() const {
    return srs_.IsEmpty() ? nullptr : &srs_;
}

int ZTSDataset::Identify(GDALOpenInfo* openInfo) {
    if (!HasZtsExtension(openInfo->pszFilename)) return FALSE;
    // The module's own identification; it says nothing of a file it does not take.
    KeepReports();
    try {
        const std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
        const std::u16string path = ktxt::twiden(openInfo->pszFilename);
        return module->Fn().FileTitleIdentify(path.c_str()) == 0 ? TRUE : FALSE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

/// An open option of the user; false after a CPLError when it has no value of its kind.
bool ReadOption(GDALOpenInfo* openInfo, const char* name, bool integer, double& value,
                bool& given) {
    const char* text = CSLFetchNameValue(openInfo->papszOpenOptions, name);
    given = text != nullptr;
    if (!given) return true;
    char* end = nullptr;
    value = CPLStrtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) ||
        (integer && (value != std::floor(value) || value < 0 || value > 31))) {
        CPLError(CE_Failure, CPLE_IllegalArg, "ZTS: the open option %s=%s is not %s", name, text,
                 integer ? "a level (0, 1, 2, ...)" : "a number");
        return false;
    }
    return true;
}

GDALDataset* ZTSDataset::Open(GDALOpenInfo* openInfo) {
    if (!HasZtsExtension(openInfo->pszFilename)) return nullptr;
    if (openInfo->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "ZTS: \"%s\" opens read-only",
                 openInfo->pszFilename);
        return nullptr;
    }
    double level = 0, noData = 0;
    bool levelGiven = false, noDataGiven = false;
    if (!ReadOption(openInfo, "LEVEL", true, level, levelGiven) ||
        !ReadOption(openInfo, "NODATA", false, noData, noDataGiven)) {
        return nullptr;
    }
    KeepReports();
    BoundTileCache();
    auto state = std::make_shared<DatasetState>();
    state->path = openInfo->pszFilename;
    std::ostringstream err;
    state->module = zts_cli::LoadModule("ZTS", err);
    if (!state->module) {
        CPLError(CE_Failure, CPLE_OpenFailed, "ZTS: %s",
                 ThreadRegistry::OneLine(err.str()).c_str());
        return nullptr;
    }
    const krf::FormatFunctions& fn = state->module->Fn();
    // The same message as zts info gives for a descriptor that does not open.
    std::unique_ptr<OpenFile> file = zts_cli::OpenDescriptor(fn, state->path, "ZTS", err);
    if (!file) {
        CPLError(CE_Failure, CPLE_OpenFailed, "ZTS: %s",
                 ThreadRegistry::OneLine(err.str()).c_str());
        return nullptr;
    }
    zts_cli::ReportKeeper::Clear();
    const std::vector<zts_cli::LevelInfo> levels = zts_cli::ReadLevels(fn, file->Get());
    if (levels.empty()) {
        CPLError(CE_Failure, CPLE_OpenFailed, "ZTS: %s",
                 zts_cli::NoLevelMessage(state->path).c_str());
        return nullptr;
    }
    const uint32_t baseLevel = static_cast<uint32_t>(level);
    if (baseLevel >= levels.size()) {
        CPLError(CE_Failure, CPLE_IllegalArg,
                 "ZTS: the open option LEVEL=%u names no level of \"%s\", which has levels 0 to "
                 "%zu",
                 baseLevel, state->path.c_str(), levels.size() - 1);
        return nullptr;
    }
    const GDALDataType type = GdalType(levels[0].pixelType);
    if (type == GDT_Unknown) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "ZTS: \"%s\" has values of the module's pixel type %d, which GDAL has no type of",
                 state->path.c_str(), levels[0].pixelType);
        return nullptr;
    }
    state->blockWidth = levels[0].blockWidth;
    state->blockHeight = levels[0].blockHeight;
    state->pixelBytes = zts_cli::PixelBytes(levels[0].pixelType);
    state->fill.assign(state->pixelBytes, 0);
    if (noDataGiven) {
        GDALCopyWords(&noData, GDT_Float64, 0, state->fill.data(), type, 0, 1);
    }

    auto dataset = std::make_unique<ZTSDataset>();
    dataset->state_ = state;
    dataset->baseLevel_ = baseLevel;
    dataset->hasNoData = noDataGiven;
    dataset->noData = noData;
    dataset->nRasterXSize = static_cast<int>(levels[baseLevel].width);
    dataset->nRasterYSize = static_cast<int>(levels[baseLevel].height);
    dataset->eAccess = GA_ReadOnly;
    dataset->SetDescription(openInfo->pszFilename);

    // The map information holds the centre of the upper-left pixel; GDAL's geotransform its
    // outer corner (the session's georeference has the corner already). Every level has the
    // full resolution's map information; a reduced level's pixels are 2^level as large.
    {
        zts_cli::OpenLayer layer(fn);
        if (layer.Open(file->Get(), zts_cli::LevelLayerName(0, false)) == 0 &&
            layer.handle != nullptr) {
            const zts_cli::Georeference geo = zts_cli::ReadGeoreference(fn, layer.handle);
            if (geo.known) {
                dataset->hasGeoTransform_ = true;
                const double scale = std::ldexp(1.0, static_cast<int>(baseLevel));
                const double transform[6] = {geo.west, geo.pixelWidth * scale,  0, geo.north,
                                             0,        -geo.pixelHeight * scale};
                std::copy(transform, transform + 6, dataset->geoTransform_);
                // The EPSG definition where PROJ finds one, so that the authority goes along.
                if (geo.epsg == 0 || dataset->srs_.importFromEPSG(geo.epsg) != OGRERR_NONE) {
                    dataset->srs_.Clear();
                    dataset->srs_.importFromWkt(geo.wkt.c_str());
                }
                dataset->srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            }
        }
    }
    const zts_cli::ElevationInfo elevation = zts_cli::ReadElevationInfo(fn, file->Get());
    if (elevation.state == zts_cli::ElevationInfo::State::kRead) {
        dataset->unit = UnitSymbol(elevation.units);
    }
    // The descriptor's own texts, as zts info reads them.
    try {
        const auto service = zts_cli::ServiceOf(state->path);
        const kaldo::webserviceslib::ServiceDescriptor& descriptor = service->GetDescriptor();
        dataset->SetMetadataItem("NAME", descriptor.name.c_str());
        dataset->SetMetadataItem("ATTRIBUTION", descriptor.attribution.c_str());
        dataset->SetMetadataItem("ENCODING",
                                 kaldo::webserviceslib::EncodingName(descriptor.encoding));
    } catch (const std::exception&) {
    }

    ZTSDataset* ds = dataset.get();
    ds->type_ = type;
    ds->SetBand(1, new ZTSBand(ds, baseLevel, levels[baseLevel], type, false));
    for (uint32_t k = baseLevel; k < levels.size(); ++k) {
        ds->masks_.push_back(std::make_unique<ZTSBand>(ds, k, levels[k], type, true));
        if (k > baseLevel) {
            ds->overviews_.push_back(std::make_unique<ZTSBand>(ds, k, levels[k], type, false));
        }
    }
    // The file opened here is the opening thread's handle for its reads.
    threadHandles.Sweep();
    threadHandles.Add(state, std::move(file));
    return dataset.release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GDALRegister_ZTS() {
    if (!GDAL_CHECK_VERSION("ZTS")) return;
    if (GDALGetDriverByName("ZTS") != nullptr) return;
    auto* driver = new GDALDriver();
    driver->SetDescription("ZTS");
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, kLongName);
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "zts");
    driver->SetMetadataItem(
        GDAL_DMD_OPENOPTIONLIST,
        "<OpenOptionList>"
        "  <Option name='LEVEL' type='int' min='0' default='0' description='The level to open: "
        "0 the full resolution, k reduced by 2^k'/>"
        "  <Option name='NODATA' type='float' description='A value for the pixels the mask "
        "says are not valid, reported as the no-data value'/>"
        "</OpenOptionList>");
    driver->pfnIdentify = ZTSDataset::Identify;
    driver->pfnOpen = ZTSDataset::Open;
    GetGDALDriverManager()->RegisterDriver(driver);
}
