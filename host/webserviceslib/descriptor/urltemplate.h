// Tile URL templates and the forms of a `tiles` entry. A template names a tile with the
// placeholders {z}, {x}, {y} and {-y} (the row counted from the bottom, as TMS stores count
// it). An entry is local (a plain path or a "file:" URL: a tile folder template or an MBTiles
// archive) or remote (http, https, and the schemes registered with RegisterTileSourceScheme).
// Shared by the descriptor's checks, the local tile tree and network sources.
#pragma once

#include <string>
#include <vector>

#include "tilekey.h"

namespace kaldo {
namespace webserviceslib {

/// The URL scheme of an entry in lower case ("https" of "HTTPS://a"), or empty for a plain
/// path. One letter before the colon is a Windows drive, not a scheme.
std::string TileEntryScheme(const std::string& entry);

/// Whether the entry is local: a plain path or a "file:" URL. Local entries take no query or
/// fragment; remote entries keep theirs as part of the URL.
bool IsLocalTileEntry(const std::string& entry);

/// The placeholders of the template ("{ratio}", "{s}") that entries of its form do not fill
/// in, each once, in the order they first appear. A placeholder is "{", a name without braces,
/// "}".
std::vector<std::string> UnknownPlaceholders(const std::string& tmpl, bool local);

/// The placeholders entries of a form fill in, for messages: "{z}, {x}, {y} and {-y}".
std::string KnownPlaceholderList(bool local);

/// The template with the key's numbers in place. With `tmsRows`, {y} is the row counted from
/// the bottom; {-y} always is. Unknown placeholders stay as they are written.
std::string ExpandTileTemplate(const std::string& tmpl, const TileKey& key, bool tmsRows);

/// The part of the template before its first placeholder ("tiles/" of "tiles/{z}/{x}/{y}.png").
std::string TemplatePrefix(const std::string& tmpl);

}  // namespace webserviceslib
}  // namespace kaldo
