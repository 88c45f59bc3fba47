// A service's coverage opened from a descriptor file, and the message of a read that fails:
// what the store, service and HTTP tests open and check alike.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "webserviceslib.h"

namespace zts_test {

/// The coverage of the descriptor at path, or null (with a test failure naming the load
/// error) when the descriptor does not load.
inline boost::shared_ptr<kaldo::webserviceslib::ZTSCoverage> OpenCoverage(const std::string& path) {
    namespace ws = kaldo::webserviceslib;
    auto service = ws::Service::LoadFromFile(Wide(path));
    EXPECT_TRUE(service) << ws::Service::GetLastLoadError();
    return service ? ws::ZTSCoverage::CreateCoverage(service) : nullptr;
}

/// The message of the failing read of tile (i, j) of level, or "no exception".
inline std::string ReadFailure(const boost::shared_ptr<kaldo::webserviceslib::ZTSCoverage>& c,
                               uint32_t level, uint32_t i, uint32_t j) {
    try {
        c->GetTileInPixelBlock(level, i, j);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace zts_test
