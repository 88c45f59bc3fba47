// ZTSFileHandle: binding, the coverage's questions, layer naming and block reads.

// A reduced level's factor is plain digits: the cast reads it without the host locale's digit
// grouping. (This is the module's only use of the cast.)
#define BOOST_LEXICAL_CAST_ASSUME_C_LOCALE

#include "ztsfilehandle.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "kerrexception.h"
#include "kfnp.h"
#include "ktxt.h"

namespace zts {

namespace {

const kchar kLayerName[] = u"Elevation";
const kchar kMaskName[] = u"Mask";
const kchar kReducedPrefix[] = u"_ss_";
const size_t kReducedPrefixLength = 4;

/// The whole part of log2(factor): the position of its highest set bit. A factor of 0 or below
/// has no logarithm and gives a level that no file has.
uint32_t LevelOfFactor(int32_t factor) {
    if (factor <= 0) return static_cast<uint32_t>(INT32_MIN);
    uint32_t level = 0;
    for (uint32_t rest = static_cast<uint32_t>(factor) >> 1; rest != 0; rest >>= 1) ++level;
    return level;
}

/// The reduced-level component of a factor, "_ss_4_". The factor is written in the classic
/// locale, so that a host's locale never groups its digits. The locale has a ctype facet of its
/// own: the format reads its directives through the facet's narrowing cache, which the
/// standard library fills on first use without synchronisation, so threads sharing the
/// process's facet would race on it.
std::string ReducedComponent(int32_t factor) {
    const std::locale locale(std::locale::classic(), new std::ctype<char>());
    return (boost::format("_ss_%1%_", locale) % factor).str();
}

/// "level 2, block (3, 5)": where a block read stands, for its messages.
std::string BlockPlace(uint32_t level, int32_t firstIndex, int32_t secondIndex) {
    return "level " + std::to_string(level) + ", block (" + std::to_string(firstIndex) + ", " +
           std::to_string(secondIndex) + ")";
}

}  // namespace

ZTSFileHandle::ZTSFileHandle() : impl_(boost::make_shared<ZTSFileHandleImpl>()) {}

ZTSFileHandle::~ZTSFileHandle() = default;

bool ZTSFileHandle::Open(const std::u16string& path) {
    ZTSFileHandleImpl& d = *impl_;
    if (&path != &d.path) d.path = path;
    d.service = kaldo::webserviceslib::Service::LoadFromFile(d.path);
    if (!d.service) return false;
    d.coverage = ZTSCoverage::CreateCoverage(d.service);
    return static_cast<bool>(d.coverage);
}

void ZTSFileHandle::SetCache(const boost::shared_ptr<kaldo::filehandlecache::Cache>& cache) {
    impl_->cache = cache;
}

void ZTSFileHandle::ReleaseFromCache() {
    // The cache may destroy this handle, its path and its share of the cache before Release
    // returns; the call runs on copies of both, and nothing of the handle is touched after it.
    boost::shared_ptr<kaldo::filehandlecache::Cache> cache = impl_->cache;
    const std::u16string path = impl_->path;
    if (cache) cache->Release(path.c_str(), nullptr);
}

uint32_t ZTSFileHandle::GetNumLevels() const {
    return impl_->coverage->GetNumLevels();
}

uint32_t ZTSFileHandle::GetWidth(uint32_t level) const {
    return impl_->coverage->GetWidth(level);
}

uint32_t ZTSFileHandle::GetHeight(uint32_t level) const {
    return impl_->coverage->GetHeight(level);
}

uint32_t ZTSFileHandle::GetBlockWidth(uint32_t) const {
    return impl_->coverage->GetBlockWidth();
}

uint32_t ZTSFileHandle::GetBlockHeight(uint32_t) const {
    return impl_->coverage->GetBlockHeight();
}

boost::shared_ptr<kaldo::raster::GridBoundary> ZTSFileHandle::GetGridBoundary() const {
    return impl_->coverage->GetGridBoundary();
}

int32_t ZTSFileHandle::GetPixelType() {
    ZTSFileHandleImpl& d = *impl_;
    if (!d.tile) {
        boost::shared_ptr<kpxm::IPixelBlock> tile = d.coverage->GetTileInPixelBlock(0, 0, 0);
        d.tile = tile;
        d.tileLevel = 0;
        d.tileFirstIndex = 0;
        d.tileSecondIndex = 0;
    }
    // Every layer reports the pixel type of this one tile; without it there is nothing to
    // report, and guessing one would make the host read the file's values as another type.
    if (!d.tile) {
        throw std::runtime_error(
            "the service gives no tile at level 0, block (0, 0), so the pixel type of its values "
            "is unknown");
    }
    return d.tile->GetPixelType();
}

bool ZTSFileHandle::DecodeLayerName(const std::u16string& name, int32_t& band, uint32_t& level,
                                    bool& mask) {
    KerrException err(__FILE__, "ZTSFileHandle::DecodeLayerName");

    const int32_t count = kfnp_NodePathLength(name.c_str(), err.ErrorReport());
    err.Check(__LINE__);
    KtxtTextU first(kfnp_NodePathGet(name.c_str(), 256, 0, err.ErrorReport()));
    err.Check(__LINE__);
    KtxtTextU last(kfnp_NodePathGet(name.c_str(), 256, -1, err.ErrorReport()));
    err.Check(__LINE__);

    mask = ktxt_Text_strcmp(last, kMaskName) == 0;
    if (ktxt_Text_strcmp(first, kLayerName) != 0) return false;
    band = 0;
    level = 0;
    if (count <= 1) return true;

    KtxtTextU secondText(kfnp_NodePathGet(name.c_str(), 256, 1, err.ErrorReport()));
    err.Check(__LINE__);
    const std::u16string second = ktxt::twiden(secondText.c_str());

    // The prefix is compared exactly, whatever the host's comparison of the other literals.
    const bool reduced = second.size() > kReducedPrefixLength &&
                         second.compare(0, kReducedPrefixLength, kReducedPrefix) == 0;
    // Not a reduced level: only the mask of the full-resolution layer remains, whatever stands
    // between the first and the last component.
    if (!reduced) return mask;
    if (count > 3) return false;
    if (count == 3 && !mask) return false;

    // "_ss_4_" splits into "", "ss", "4", "": the factor is the third piece.
    std::vector<std::u16string> pieces;
    boost::algorithm::split(pieces, second, boost::algorithm::is_any_of(u"_"),
                            boost::algorithm::token_compress_off);
    const int32_t factor = boost::lexical_cast<int32_t>(ktxt::tnarrow(pieces.at(2)));
    level = LevelOfFactor(factor);
    return true;
}

std::u16string ZTSFileHandle::GetRRDLayerName(uint32_t level) const {
    KerrException err(__FILE__, "ZTSFileHandle::GetRRDLayerName");

    // 2^level must be a signed 32-bit factor: levels 0 to 30.
    if (level > 30) {
        throw std::out_of_range("level " + std::to_string(level) +
                                " has no reduced-level name: its factor 2^" +
                                std::to_string(level) + " exceeds the 32-bit range");
    }
    const int32_t factor = static_cast<int32_t>(std::pow(2.0, static_cast<double>(level)));

    KtxtTextU nodePath(
        kfnp_NodePathSet(kfnp_NodePathRoot(), kLayerName, 384, 0, err.ErrorReport()));
    err.Check(__LINE__);
    const std::u16string component = ktxt::twiden(ReducedComponent(factor));
    nodePath = kfnp_NodePathSet(nodePath, component.c_str(), 384, 1, err.ErrorReport());
    err.Check(__LINE__);

    KtxtTextU list(kfnp_FileNodeListSet(u"", impl_->path.c_str(), 31, 0, -1, err.ErrorReport()));
    err.Check(__LINE__);
    list = kfnp_FileNodeListSet(list, nodePath, 448, 0, 0, err.ErrorReport());
    err.Check(__LINE__);
    return list.str();
}

std::u16string ZTSFileHandle::GetLayerName() const {
    return kLayerName;
}

void ZTSFileHandle::ReadBlock(int32_t band, uint32_t level, bool mask, int32_t firstIndex,
                              int32_t secondIndex, void** buffer) {
    ZTSFileHandleImpl& d = *impl_;

    const bool hit = d.tile && static_cast<uint32_t>(d.tileLevel) == level &&
                     d.tileFirstIndex == firstIndex && d.tileSecondIndex == secondIndex;
    if (!hit) {
        // The coverage takes the host's indices in reverse order. A fetch that throws leaves
        // the cache as it was.
        boost::shared_ptr<kpxm::IPixelBlock> tile = d.coverage->GetTileInPixelBlock(
            level, static_cast<uint32_t>(secondIndex), static_cast<uint32_t>(firstIndex));
        d.tile = tile;
        d.tileLevel = static_cast<int32_t>(level);
        d.tileFirstIndex = firstIndex;
        d.tileSecondIndex = secondIndex;
    }
    if (!d.tile) return;

    kpxm::IPixelBlock& tile = *d.tile;
    const boost::shared_ptr<kpxm::IPixelBuffer> bandBuffer =
        mask ? tile.GetBandMask(band, true) : tile.GetBandData(band, true);
    const char* what = mask ? "mask" : "values";
    if (!bandBuffer) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) + ": the tile has no " +
                                 what + " for band " + std::to_string(band));
    }

    // The host's buffer holds one block: block width x block height values of the tile's
    // bytes per pixel, or bytes for a mask. Nothing is copied that would run past it.
    const int32_t bytesPerPixel = mask ? 1 : tile.GetBytesPerPixel();
    const int32_t height = tile.GetHeight();
    const int32_t width = tile.GetWidth();
    if (width < 0 || height < 0 || bytesPerPixel <= 0) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) + ": the tile has " +
                                 std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels of " + std::to_string(bytesPerPixel) + " bytes");
    }
    const uint64_t blockWidth = GetBlockWidth(level);
    const uint64_t blockHeight = GetBlockHeight(level);
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels > blockWidth * blockHeight) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) + ": the tile of " +
                                 std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is larger than the block of " +
                                 std::to_string(blockWidth) + " x " + std::to_string(blockHeight));
    }
    // The byte count is a product of signed 32-bit values and must stay one.
    if (pixels > static_cast<uint64_t>(INT32_MAX) / static_cast<uint64_t>(bytesPerPixel)) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) +
                                 ": the byte count of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels of " +
                                 std::to_string(bytesPerPixel) + " bytes overflows 32 bits");
    }
    const size_t byteCount = static_cast<size_t>(pixels) * static_cast<size_t>(bytesPerPixel);
    if (bandBuffer->GetSize() < byteCount) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) + ": the tile's " +
                                 what + " buffer holds " + std::to_string(bandBuffer->GetSize()) +
                                 " bytes, fewer than the " + std::to_string(byteCount) +
                                 " of its " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels");
    }
    if (byteCount == 0) return;
    if (buffer == nullptr || *buffer == nullptr) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) +
                                 ": no buffer to copy the " + what + " into");
    }
    const void* source = bandBuffer->GetData(0);
    if (source == nullptr) {
        throw std::runtime_error(BlockPlace(level, firstIndex, secondIndex) + ": the tile's " +
                                 what + " buffer has no data");
    }
    std::memcpy(*buffer, source, byteCount);
}

void DeleteFileHandle(void* handle) {
    delete static_cast<ZTSFileHandle*>(handle);
}

}  // namespace zts
