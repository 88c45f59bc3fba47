// The file handle: one opened descriptor in one thread, bound to the service and coverage
// that the web-services library gives for it, with the one tile fetched last.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "filehandlecache.h"
#include "gridboundary.h"
#include "kpxm.h"
#include "webserviceslib.h"

namespace zts {

using kaldo::webserviceslib::ZTSCoverage;

/// The record behind a file handle. Fields are destroyed in reverse order: the tile, the
/// coverage, the service, the path, and last the share of the cache.
struct ZTSFileHandleImpl {
    boost::shared_ptr<kaldo::filehandlecache::Cache> cache;
    std::u16string path;
    boost::shared_ptr<kaldo::webserviceslib::Service> service;
    boost::shared_ptr<ZTSCoverage> coverage;
    boost::shared_ptr<kpxm::IPixelBlock> tile;
    int32_t tileLevel;
    int32_t tileFirstIndex;
    int32_t tileSecondIndex;
};

class ZTSFileHandle {
  public:
    ZTSFileHandle();
    ~ZTSFileHandle();

    /// Binds path to its service and coverage; true when bound. Library exceptions pass through.
    bool Open(const std::u16string& path);
    void SetCache(const boost::shared_ptr<kaldo::filehandlecache::Cache>& cache);
    /// Releases the handle in its cache, which may destroy it before this returns.
    void ReleaseFromCache();

    uint32_t GetNumLevels() const;
    uint32_t GetWidth(uint32_t level) const;
    uint32_t GetHeight(uint32_t level) const;
    uint32_t GetBlockWidth(uint32_t level) const;
    uint32_t GetBlockHeight(uint32_t level) const;
    boost::shared_ptr<kaldo::raster::GridBoundary> GetGridBoundary() const;
    int32_t GetPixelType();

    /// Layer naming (accepts or rejects a layer name; makes a reduced level's full name).
    bool DecodeLayerName(const std::u16string& name, int32_t& band, uint32_t& level, bool& mask);
    std::u16string GetRRDLayerName(uint32_t level) const;
    /// The name of the file's one layer, "Elevation".
    std::u16string GetLayerName() const;

    /// Copies the values or the mask of block (first, second) of a level into *buffer.
    void ReadBlock(int32_t band, uint32_t level, bool mask, int32_t firstIndex, int32_t secondIndex,
                   void** buffer);

  private:
    boost::shared_ptr<ZTSFileHandleImpl> impl_;
};

/// The deleter under which file handles are registered in the handle cache.
void DeleteFileHandle(void* handle);

}  // namespace zts
