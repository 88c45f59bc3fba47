// Choosing the source of a `tiles` entry: registered URL schemes, http and https services,
// "file:" URLs and plain paths (folder trees, MBTiles or PMTiles archives); and the registry of
// schemes.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "httpsource.h"
#include "ktxt.h"
#include "localsources.h"
#include "pmtilessource.h"
#include "sourcefactory.h"
#include "urlparts.h"
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

// Turns a `tiles` entry into the object that fetches its tiles, and keeps the process-wide table
// of factories by URL scheme. MakeTileSource branches on the scheme: an entry with one other than
// "file" goes to a registered factory or, failing that, to the http and https sources. Other
// entries pass through LocalEntryPath, which makes one absolute path of them; the descriptor and
// the form of that path then choose the kind of store. A scheme must be registered before an entry
// that uses it is made into a source.
TileSource::~TileSource() = default;

namespace {

// Keys are stored in lower case, while MakeTileSource looks a scheme up just as TileEntryScheme
// returns it. The map is touched only with the mutex held.
struct Registry {
    std::mutex mutex;
    std::map<std::string, TileSourceFactory> factories;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

/// The local path of a "file:" URL: "file:///srv/t" and "file://localhost/srv/t" are
/// absolute, "file:t/{z}" relative; "%20" and the like are decoded.
std::string PathOfFileUrl(const std::string& url) {
    std::string rest = url.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        // For "///srv/t" the slash is at 2, so the host is empty and rest becomes "/srv/t". With
        // no slash the whole remainder is the host; if it is accepted, rest becomes empty and the
        // check at the end throws.
        std::string host =
            rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && ktxt::tlowerascii(host) != "localhost") {
            throw std::runtime_error("\"" + url + "\" names the host \"" + host +
                                     "\"; a file URL must name a local file");
        }
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        // "/C:/tiles" is the Windows path "C:/tiles".
        if (rest.size() >= 3 && rest[0] == '/' &&
            std::isalpha(static_cast<unsigned char>(rest[1])) && rest[2] == ':') {
            rest = rest.substr(1);
        }
    }
    // Decoded only after the host is split off, so that an encoded slash cannot move the end of
    // the host.
    std::string path = PercentDecode(rest);
    if (path.empty()) throw std::runtime_error("\"" + url + "\" names no file");
    return path;
}

}  // namespace

void RegisterTileSourceScheme(const std::string& scheme, TileSourceFactory factory) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories[ktxt::tlowerascii(scheme)] = std::move(factory);
}

void UnregisterTileSourceScheme(const std::string& scheme) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories.erase(ktxt::tlowerascii(scheme));
}

std::shared_ptr<TileSource> MakeTileSource(const std::string& entry, const ServiceDescriptor& d,
                                           size_t maxTileBytes) {
    std::string scheme = TileEntryScheme(entry);
    if (!scheme.empty() && scheme != "file") {
        // The factory is copied under the lock and called after it: one that registers a scheme
        // itself would otherwise lock the same mutex twice, and a concurrent unregister cannot
        // destroy the copy.
        TileSourceFactory factory;
        {
            Registry& r = TheRegistry();
            std::lock_guard<std::mutex> lock(r.mutex);
            auto it = r.factories.find(scheme);
            if (it != r.factories.end()) factory = it->second;
        }
        // A factory registered for http or https takes precedence over the sources built in here.
        if (!factory && (scheme == "http" || scheme == "https")) {
            if (d.pmtiles || IsPmtilesEntry(entry)) {
                return MakePmtilesSource(OpenHttpPmtiles(entry, d), maxTileBytes);
            }
            return MakeHttpSource(entry, d, maxTileBytes);
        }
        if (!factory) {
            throw std::runtime_error(
                "\"" + entry + "\": tiles by \"" + scheme +
                ":\" are not supported; use an http or https URL, a local "
                "folder template, a file: URL, an .mbtiles or a .pmtiles archive");
        }
        std::shared_ptr<TileSource> source = factory(entry, d.directory);
        if (!source) throw std::runtime_error("\"" + entry + "\": no tile source for it");
        return source;
    }

    std::string path;
    // The result needs no check: only entries without a scheme or with "file" get here, and for
    // those it is true.
    LocalEntryPath(entry, d, path);
    if (d.pmtiles || IsPmtilesEntry(path)) {
        return MakePmtilesSource(OpenLocalPmtiles(path), maxTileBytes);
    }
    if (IsMbtilesEntry(path)) return MakeMbtilesSource(path, maxTileBytes);
    return MakeFolderSource(path, d.scheme == TileScheme::TMS, maxTileBytes);
}

bool LocalEntryPath(const std::string& entry, const ServiceDescriptor& d, std::string& path) {
    namespace fs = std::filesystem;
    const std::string scheme = TileEntryScheme(entry);
    if (!scheme.empty() && scheme != "file") return false;
    std::string local = scheme == "file" ? PathOfFileUrl(entry) : entry;
    fs::path p = fs::u8path(local);
    // With the descriptor in "/srv/d", the entry "../t/{z}.png" becomes "/srv/d/../t/{z}.png" here
    // and "/srv/t/{z}.png" once normalized.
    if (p.is_relative()) p = fs::u8path(d.directory) / p;
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (!ec) p = absolute;
    // Works on the text alone, so a template whose placeholders name no existing file passes, and
    // symbolic links stay unresolved.
    path = p.lexically_normal().u8string();
    return true;
}

}  // namespace webserviceslib
}  // namespace kaldo
