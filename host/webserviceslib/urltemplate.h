// Tile URL templates: "{z}/{x}/{y}.png" with {z}, {x}, {y} and {-y} (the row counted from the
// bottom, as TMS stores count it). Shared by the local tile tree and network sources.
#pragma once

#include <string>

#include "tilesource.h"

namespace kaldo {
namespace webserviceslib {

/// The template with the key's numbers in place. With `tmsRows`, {y} is the row counted from
/// the bottom; {-y} always is.
std::string ExpandTileTemplate(const std::string& tmpl, const TileKey& key, bool tmsRows);

/// The part of the template before its first placeholder ("tiles/" of "tiles/{z}/{x}/{y}.png").
std::string TemplatePrefix(const std::string& tmpl);

}  // namespace webserviceslib
}  // namespace kaldo
