// The host's web-services library: loads a ".zts" service descriptor and gives the terrain
// coverage of the service, which answers level counts, sizes, block sizes, the grid boundary
// and tiles as pixel blocks.
//
// The plug-facing surface (Service::LoadFromFile, ZTSCoverage and its operations) is fixed;
// the descriptor format and the tile sources behind it are described in descriptor.h and
// tilesource.h.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "gridboundary.h"
#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

class ServiceImpl;
class CoverageImpl;

/// A loaded service descriptor.
class Service {
public:
    /// Loads the descriptor at path. Empty when it cannot be loaded; the reason is then kept
    /// for the calling thread (GetLastLoadError). Failures of the file system or the content
    /// never throw from here.
    static boost::shared_ptr<Service> LoadFromFile(const std::u16string& path);

    /// Like LoadFromFile, but throws std::runtime_error with the reason instead of answering
    /// empty. For host commands that tell the user why a file does not open.
    static boost::shared_ptr<Service> Load(const std::u16string& path);

    /// Why the last LoadFromFile or CreateCoverage of the calling thread gave an empty result
    /// (the file, where in it, what is wrong); empty after a success.
    static std::string GetLastLoadError();

    ~Service();
    const ServiceImpl& Impl() const { return *impl_; }

private:
    explicit Service(boost::shared_ptr<ServiceImpl> impl);
    boost::shared_ptr<ServiceImpl> impl_;
    friend class ServiceImpl;
};

/// The terrain coverage of a service: a tile pyramid seen as a stack of levels.
/// Level 0 is full resolution (the descriptor's maxzoom); level k is reduced by 2^k.
class ZTSCoverage {
public:
    /// The coverage of a service, or empty (reason in Service::GetLastLoadError).
    static boost::shared_ptr<ZTSCoverage> CreateCoverage(boost::shared_ptr<Service> service);

    ~ZTSCoverage();

    uint32_t GetNumLevels() const;
    uint32_t GetWidth(uint32_t level) const;
    uint32_t GetHeight(uint32_t level) const;
    uint32_t GetBlockWidth() const;
    uint32_t GetBlockHeight() const;
    /// The grid boundary of the whole coverage (level 0 grid), or empty.
    boost::shared_ptr<kaldo::raster::GridBoundary> GetGridBoundary() const;

    /// The tile at column i, row j of the level's tile grid (row 0 at the top). Empty outside
    /// the grid. A tile the store does not have comes back fully masked with no-data values.
    /// A corrupt tile or a failing store throws std::runtime_error naming the level, column,
    /// row, where the tile came from and what is wrong.
    boost::shared_ptr<kpxm::IPixelBlock> GetTileInPixelBlock(uint32_t level, uint32_t i,
                                                              uint32_t j) const;

private:
    explicit ZTSCoverage(boost::shared_ptr<CoverageImpl> impl);
    boost::shared_ptr<CoverageImpl> impl_;
};

}  // namespace webserviceslib
}  // namespace kaldo
