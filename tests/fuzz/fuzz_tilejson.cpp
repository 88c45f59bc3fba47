// A TileJSON document fetched by a descriptor's `url`, as any text: it either merges into a
// descriptor whose values are in range, whose fetched tiles are on the web, ask for no value
// of the environment and get the descriptor's headers and query only on url's origin, and
// whose request settings are the descriptor's own; or it is refused with a DescriptorError
// that names the file and is printable.
#include <cmath>
#include <string>

#include "descriptor.h"
#include "fuzz_support.h"
#include "httprequest.h"
#include "httpsource.h"
#include "ktxt.h"
#include "urltemplate.h"

namespace ws = kaldo::webserviceslib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string document(reinterpret_cast<const char*>(data), size);
    const std::string descriptor =
        R"({"url": "https://tiles.example/v1/tiles.json", "headers": {"X-Key": "k-1"},
            "query": {"token": "t-1"}})";
    ws::ServiceDescriptor d;
    try {
        d = ws::ParseDescriptor(descriptor, "/fuzz/service.zts",
                                [&document](const ws::ServiceDescriptor&) { return document; });
    } catch (const ws::DescriptorError& e) {
        const std::string what = e.what();
        if (what.rfind("/fuzz/service.zts: ", 0) != 0) {
            zts_fuzz::Finding("a refusal that does not name the file: " + what);
        }
        if (ktxt::tprintable(what) != what) zts_fuzz::Finding("a refusal that is not printable");
        return 0;
    }
    if (d.tiles.empty() || d.minzoom > d.maxzoom || d.maxzoom > 30 || d.tileSize < 1 ||
        d.tileSize > ws::kMaxTileSize || !std::isfinite(d.nodata)) {
        zts_fuzz::Finding("a descriptor with values out of range was accepted");
    }
    for (double b : d.bounds) {
        if (!std::isfinite(b)) zts_fuzz::Finding("bounds that are not finite were accepted");
    }
    if (d.timeout != 30.0 || d.retries != 3 || !d.diskCache.empty() || d.offline ||
        d.headers.size() != 1 || d.query.size() != 1 || !d.credentialOrigins.empty() ||
        d.url != "https://tiles.example/v1/tiles.json") {
        zts_fuzz::Finding("a fetched document changed the request settings");
    }
    if (!d.tilesFetched) zts_fuzz::Finding("the tiles were not taken from the document");
    for (const std::string& t : d.tiles) {
        const std::string scheme = ws::TileEntryScheme(t);
        if (scheme != "http" && scheme != "https") {
            zts_fuzz::Finding("a fetched tile address that is not on the web: " + t);
        }
        if (t.find("${") != std::string::npos) {
            zts_fuzz::Finding("a fetched tile address that asks for the environment: " + t);
        }
        if (ws::SendsCredentials(t, d) != (ws::UrlOrigin(t) == "https://tiles.example:443")) {
            zts_fuzz::Finding("the descriptor's secrets go to another origin: " + t);
        }
    }
    return 0;
}
