// The local tile stores: a folder tree of tile files and an MBTiles archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tilesource.h"

namespace kaldo {
namespace webserviceslib {

/// How long an MBTiles archive locked by another program is waited for, in milliseconds.
constexpr int kMbtilesLockWaitMs = 5000;

/// A tree of tile files named by a template of an absolute path ("/srv/t/{z}/{x}/{y}.png").
/// A file that does not exist is a missing tile. `tmsRows`: {y} counts rows from the bottom.
/// Throws std::runtime_error when the folder before the first placeholder does not exist.
std::shared_ptr<TileSource> MakeFolderSource(const std::string& pathTemplate, bool tmsRows,
                                             size_t maxTileBytes);

/// An MBTiles archive (SQLite; rows counted from the bottom) at an absolute path. A tile
/// without a row is a missing tile. Throws std::runtime_error when the archive cannot be
/// opened or has no tiles table. An archive locked by another program is waited for
/// lockWaitMs once; while it stays locked, reads fail at once ("is locked by another program").
std::shared_ptr<TileSource> MakeMbtilesSource(const std::string& path, size_t maxTileBytes,
                                              int lockWaitMs = kMbtilesLockWaitMs);

/// The rows of an MBTiles archive's `metadata` table as (name, value) pairs, in the table's
/// order; none when the archive has no such table. Throws std::runtime_error with SQLite's
/// reason when the archive cannot be opened or read.
std::vector<std::pair<std::string, std::string>> ReadMbtilesMetadata(const std::string& path);

/// The lowest and highest zoom_level of an MBTiles archive's `tiles` table; false when the
/// archive cannot be read or has no tiles. Reads no tile.
bool ReadMbtilesZoomRange(const std::string& path, uint32_t& low, uint32_t& high);

/// The lowest and highest zoom of a tile tree whose template names the zoom in a folder of its
/// own ("/srv/t/{z}/{x}/{y}.png", "/srv/t/z{z}/..."): the folders beside one another whose
/// names are such zooms (0 to 30). `folder` is where they are. False when the template names
/// no zoom folder or none is there. Reads no tile.
bool FolderZoomRange(const std::string& pathTemplate, uint32_t& low, uint32_t& high,
                     std::string& folder);

/// Reads a whole local file (UTF-8 path) into out. False when there is no such file; throws
/// std::runtime_error when it cannot be read or is larger than maxBytes (checked before
/// anything is read).
bool ReadLocalFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out);

}  // namespace webserviceslib
}  // namespace kaldo
