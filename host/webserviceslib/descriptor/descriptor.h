// The service descriptor (".zts"): a TileJSON 3.0.0 document with the elevation keys of
// raster-dem sources and a few keys of our own. A user can save a service's TileJSON, give it
// the extension ".zts" and open it.
//
// Keys (every key but `tiles` is optional). Other keys are ignored, as TileJSON allows, but a
// key that is a near miss of one of ours (case, or one or two letters off) is refused with
// "did you mean", and so is any key given twice in one object:
//   tilejson     text, the TileJSON version ("3.0.0"); not checked beyond its type.
//   tiles        list of URL templates with {z}, {x} and {y} ({-y}: the row counted from the
//                bottom; other placeholders are refused); several entries are mirrors of one
//                another. Local entries take no query or fragment. A relative path or a
//                "file:" URL is a local tile tree (relative to the descriptor's folder), an entry
//                ending in ".mbtiles" a local MBTiles archive (its metadata table gives the
//                zooms, bounds, name and attribution that the descriptor does not); other schemes
//                are those registered with RegisterTileSourceScheme. An entry ending in ".pmtiles"
//                is a PMTiles archive (its header and metadata give the zooms, bounds, name,
//                attribution and encoding that the descriptor does not).
//   minzoom      integer 0..30, default 0.
//   maxzoom      integer minzoom..30, default 30 (as in TileJSON). A zoom not written is taken
//                from an MBTiles archive's metadata, else from a local store's zoom folders or
//                tiles when the service is loaded.
//   bounds       [west, south, east, north] in WGS 84 degrees, default the whole world
//                (-180, -85.051128779806604, 180, 85.051128779806604).
//   scheme       "xyz" (default) or "tms": rows counted from the bottom in the URL.
//   name, attribution   texts, kept for the user.
//   tileSize     integer 1..4096, pixels of a tile's side. When it is not given, the size of
//                the first tile found at the coarsest level, else 512 (as for raster-dem).
//   encoding     "mapbox" (default; Terrain-RGB: -10000 + (R·65536 + G·256 + B) · 0.1),
//                "terrarium" (R·256 + G + B/256 − 32768), "custom" (R·redFactor + G·greenFactor
//                + B·blueFactor − baseShift, factors default 1, baseShift 0); these are PNG or
//                WebP images and give float32 metres. Our own: "int16le", "int16be",
//                "float32le", "float32be" (raw grids of tileSize² values, rows from the top),
//                "geotiff" (single-band GeoTIFF tiles) and "lerc" (LERC blobs, float32 with
//                the blob's own validity mask).
//   dataType     for "geotiff": the tiles' sample type, "uint8", "int8", "uint16",
//                "int16" (default), "uint32", "int32", "float32" or "float64".
//   nodata       number, the value that marks a pixel without elevation, default -32768
//                (a GeoTIFF tile's own no-data value is masked as well). Masked pixels
//                hold this value; a tile the store lacks is all of it.
//   tileMatrixSet  "WebMercatorQuad" (default) or "WorldCRS84Quad".
//   pmtiles      true: every `tiles` entry is a PMTiles archive, whatever its name ends in (a
//                signed URL, an archive served under another name); default false.
//   A style document (an object of "sources", no "tiles") stands for its "raster-dem" source,
//   or for the one its key "source" names when it has several.
//   For http and https services (docs/descriptor.md): url (the TileJSON document to read, whose
//   keys the descriptor's own override), headers, query ("${NAME}" values from the
//   environment, kept secret; sent only to the origins the descriptor names: its `url`, its
//   own `tiles` and credentialOrigins), credentialOrigins, timeout, retries, maxConnections,
//   missingTileStatus, caFile, diskCache, diskCacheMaxMB, offline.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

enum class Encoding {
    Mapbox,
    Terrarium,
    Custom,
    Int16LE,
    Int16BE,
    Float32LE,
    Float32BE,
    GeoTIFF,
    Lerc,
};

/// Whether the encoding is an RGB image (PNG or WebP) that gives float32 metres.
inline bool IsRgbEncoding(Encoding e) {
    return e == Encoding::Mapbox || e == Encoding::Terrarium || e == Encoding::Custom;
}

enum class TileScheme { XYZ, TMS };

/// The most connections open at once to one server unless `maxConnections` says otherwise:
/// as many as a browser opens, few enough for a small server's queue.
constexpr uint32_t kDefaultMaxConnections = 6;

/// A descriptor as loaded, with every default filled in.
struct ServiceDescriptor {
    std::string path;       ///< the descriptor file (UTF-8)
    std::string directory;  ///< its folder (UTF-8), against which relative entries resolve
    std::string tilejson;
    std::vector<std::string> tiles;
    uint32_t minzoom = 0;
    uint32_t maxzoom = 30;
    bool minzoomGiven = false;
    bool maxzoomGiven = false;  ///< whether maxzoom was written or is TileJSON's default
    double bounds[4] = {-180.0, -85.051128779806604, 180.0, 85.051128779806604};
    bool boundsGiven = false;
    TileScheme scheme = TileScheme::XYZ;
    std::string name;
    std::string attribution;
    uint32_t tileSize = 512;
    bool tileSizeGiven = false;  ///< whether tileSize was written or is to come from the tiles
    Encoding encoding = Encoding::Mapbox;
    bool encodingGiven = false;  ///< whether encoding was written or is the default
    double redFactor = 1.0;
    double greenFactor = 1.0;
    double blueFactor = 1.0;
    double baseShift = 0.0;
    int32_t pixelType = kpxm::PT_F32;  ///< the host code of the tiles' values
    double nodata = -32768.0;
    std::string tileMatrixSet = "WebMercatorQuad";
    /// The raster-dem source taken from a style document (the descriptor was one); empty when
    /// the descriptor is no style document.
    std::string styleSource;
    bool pmtiles = false;  ///< every `tiles` entry is a PMTiles archive

    // HTTP(S) services.
    std::string url;  ///< where the TileJSON document was fetched from; empty: not fetched
    /// Request headers and query parameters as written; "${NAME}" in a value is taken from
    /// the environment when the service loads, and is a secret from then on.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> query;
    /// Whether `tiles` came from the document at `url`: its entries get the headers and query
    /// only on url's own origin and on those of credentialOrigins.
    bool tilesFetched = false;
    /// Further origins ("https://host:443") that get the headers and query.
    std::vector<std::string> credentialOrigins;
    double timeout = 30.0;  ///< seconds a request may take, redirects and retries apart
    uint32_t retries = 3;   ///< how often a 429, a 5xx or a broken connection is tried again
    /// the most connections open at once to one server (scheme, host and port) over HTTP/1
    uint32_t maxConnections = kDefaultMaxConnections;
    std::vector<int> missingTileStatus = {404, 204};  ///< statuses that mean "no tile here"
    std::string caFile;  ///< a PEM bundle trusted besides the system's (absolute)
    /// The disk cache: its folder (absolute; empty: none), its bound and whether only it is
    /// read.
    std::string diskCache;
    uint64_t diskCacheMaxMB = 1024;
    bool offline = false;
};

/// A descriptor that cannot be loaded; what() is the whole reason for the user: the file,
/// where in it and what is wrong ("/data/a.zts: key \"maxzoom\": ...").
class DescriptorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The TileJSON document at a descriptor's `url` as the service load fetched it: its text, and
/// its URL as it may be shown in messages (empty: `url` with its secrets masked).
struct FetchedTileJson {
    FetchedTileJson(std::string text, std::string shownUrl = std::string())
        : text(std::move(text)), shownUrl(std::move(shownUrl)) {}
    std::string text;
    std::string shownUrl;
};

/// What gives the TileJSON document at a descriptor's `url` (with the descriptor's request
/// keys read), or a std::runtime_error that says why not, without secrets.
using TileJsonFetcher = std::function<FetchedTileJson(const ServiceDescriptor&)>;

/// Parses descriptor text; a descriptor with a `url` gets the document there from fetch, whose
/// keys fill in those it does not give. `path` names the file in messages and gives the folder
/// of relative entries. Reads no file and no network itself (descriptorload.h does). Throws
/// DescriptorError.
ServiceDescriptor ParseDescriptor(const std::string& text, const std::string& path,
                                  const TileJsonFetcher& fetch);

/// Refuses a tile archive given where a descriptor belongs, told by its first bytes (an SQLite
/// file, a PMTiles archive), with a DescriptorError that says how to describe it.
void RefuseArchive(const std::string& head, const std::string& path);
/// How many first bytes of a file RefuseArchive needs.
constexpr size_t kArchiveHeadBytes = 16;

/// The encoding's name as written in a descriptor ("terrarium").
const char* EncodingName(Encoding e);

/// Whether a `tiles` entry (or the path of a "file:" URL) names an MBTiles archive: it ends in
/// ".mbtiles", in any case.
bool IsMbtilesEntry(const std::string& entry);
/// Whether a `tiles` entry names a PMTiles archive: it ends in ".pmtiles", in any case, before
/// any query or fragment (a local path, a file: URL, an http or https URL).
bool IsPmtilesEntry(const std::string& entry);

/// The largest descriptor file read, in bytes.
constexpr size_t kMaxDescriptorBytes = 1 << 20;
/// The largest tile side accepted.
constexpr uint32_t kMaxTileSize = 4096;

}  // namespace webserviceslib
}  // namespace kaldo
