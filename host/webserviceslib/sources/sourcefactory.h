// Making the tile source of one `tiles` entry of a descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "descriptor.h"
#include "tilesource.h"

namespace kaldo {
namespace webserviceslib {

/// The source of a `tiles` entry: a registered scheme's, a local tile tree's or an MBTiles
/// archive's. Throws std::runtime_error with the reason (the entry, what is wrong).
/// The absolute, normal path of a local `tiles` entry (a plain path, relative to the
/// descriptor's folder, or a "file:" URL); false for an entry of another scheme. Throws
/// std::runtime_error for a "file:" URL that names no local file.
bool LocalEntryPath(const std::string& entry, const ServiceDescriptor& d, std::string& path);

std::shared_ptr<TileSource> MakeTileSource(const std::string& entry, const ServiceDescriptor& d,
                                           size_t maxTileBytes);

}  // namespace webserviceslib
}  // namespace kaldo
