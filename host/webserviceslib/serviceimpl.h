// What a loaded service holds: its descriptor, its decoding settings, its coverage grid and
// the sources of its `tiles` entries (mirrors of one another).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "descriptor.h"
#include "tiledecoder.h"
#include "tilematrixset.h"
#include "tilesource.h"
#include "webserviceslib.h"

namespace kaldo {
namespace webserviceslib {

class ServiceImpl {
  public:
    /// Loads and checks the descriptor and makes its sources. Throws DescriptorError with the
    /// whole reason for the user.
    static boost::shared_ptr<Service> Open(const std::string& path);

    ServiceDescriptor descriptor;
    DecodeSettings settings;
    std::shared_ptr<CoverageGrid> grid;
    std::vector<std::shared_ptr<TileSource>> sources;
    /// The memory-cache identity of the service's tiles: decoding settings and store.
    std::string storeKey;
    bool cacheable = true;
    bool readAhead = false;  ///< the first source's tiles each cost a round trip
};

/// Records why a load failed for the calling thread (empty: it did not).
void SetLastLoadError(const std::string& reason);

}  // namespace webserviceslib
}  // namespace kaldo
