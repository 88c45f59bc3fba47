// The metadata rows of an MBTiles archive, as any bytes: the first byte says which of the
// zooms, bounds and name the descriptor gives itself, each further line is a row "name<TAB>
// value". They either fill in a descriptor whose zooms and bounds are in range, leaving what
// the descriptor gave as it was, or are refused with a DescriptorError that names the file,
// the entry and the archive and is printable.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "fuzz_support.h"
#include "ktxt.h"
#include "serviceimpl.h"

namespace ws = kaldo::webserviceslib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ws::ServiceDescriptor d;
    d.path = "/fuzz/m.zts";
    d.tiles = {"m.mbtiles"};
    d.encoding = ws::Encoding::Terrarium;
    const uint8_t given = data[0];
    if (given & 1) d.minzoom = 2, d.minzoomGiven = true;
    if (given & 2) d.maxzoom = 5, d.maxzoomGiven = true;
    if (given & 4) d.bounds[0] = -10, d.bounds[2] = 10, d.boundsGiven = true;
    if (given & 8) d.name = "given";
    const ws::ServiceDescriptor before = d;

    std::vector<std::pair<std::string, std::string>> rows;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t tab = line.find('\t');
        rows.emplace_back(line.substr(0, tab),
                          tab == std::string::npos ? "" : line.substr(tab + 1));
        at = end + 1;
    }
    try {
        ws::TakeArchiveMetadata(d, rows, 0, "/fuzz/m.mbtiles");
    } catch (const ws::DescriptorError& e) {
        const std::string what = e.what();
        if (what.rfind("/fuzz/m.zts: key \"tiles[0]\": the MBTiles archive /fuzz/m.mbtiles ", 0) !=
                0 &&
            what.rfind("/fuzz/m.zts: key \"maxzoom\": ", 0) != 0) {
            zts_fuzz::Finding("a refusal that does not name the entry and archive: " + what);
        }
        if (ktxt::tprintable(what) != what) zts_fuzz::Finding("a refusal that is not printable");
        return 0;
    }
    if (d.minzoom > d.maxzoom || d.maxzoom > 30) zts_fuzz::Finding("zooms out of range");
    if (!(d.bounds[0] < d.bounds[2] && d.bounds[1] < d.bounds[3])) {
        zts_fuzz::Finding("bounds that enclose nothing");
    }
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(d.bounds[k]) || std::fabs(d.bounds[k]) > (k % 2 ? 90 : 180)) {
            zts_fuzz::Finding("bounds beyond the world");
        }
    }
    if ((before.minzoomGiven && d.minzoom != before.minzoom) ||
        (before.maxzoomGiven && d.maxzoom != before.maxzoom) ||
        (before.boundsGiven && d.bounds[0] != before.bounds[0]) ||
        (!before.name.empty() && d.name != before.name)) {
        zts_fuzz::Finding("the metadata overrode what the descriptor gave");
    }
    return 0;
}
