// The zooms a local store holds, told by the store itself without reading a tile: the zoom
// folders of a tile tree, the lowest and highest zoom_level of an MBTiles archive's tiles. They
// fill in the zoom range that neither the descriptor nor the archive's metadata gives, and show
// the probe at open where the tiles begin.
#include "localsources.h"
#include "serviceimpl.h"
#include "sourcefactory.h"

namespace kaldo {
namespace webserviceslib {

bool ServiceImpl::StoreZooms(uint32_t& low, uint32_t& high, std::string& from) {
    StoreZoomRange& z = storeZooms_;
    if (!z.looked) {
        z.looked = true;
        std::string path;
        try {
            if (!descriptor.tiles.empty() &&
                LocalEntryPath(descriptor.tiles[0], descriptor, path)) {
                std::string folder;
                if (IsMbtilesEntry(path)) {
                    z.known = ReadMbtilesZoomRange(path, z.low, z.high);
                    z.from = "the tiles of the MBTiles archive " + path;
                } else if (FolderZoomRange(path, z.low, z.high, folder)) {
                    z.known = true;
                    z.from = "the zoom folders in " + folder;
                }
            }
        } catch (const std::exception&) {
            // An entry that names no local file: its source says so when it is made.
        }
    }
    low = z.low;
    high = z.high;
    from = z.from;
    return z.known;
}

void ServiceImpl::ApplyStoreZooms() {
    ServiceDescriptor& d = descriptor;
    const bool minzoomOpen = !d.minzoomGiven && minzoomFrom.empty();
    const bool maxzoomOpen = !d.maxzoomGiven && maxzoomFrom.empty();
    uint32_t low = 0, high = 0;
    std::string from;
    if ((!minzoomOpen && !maxzoomOpen) || !StoreZooms(low, high, from)) return;
    // A zoom written (or told by the metadata) bounds the other one taken; a minzoom of 0 is
    // the default anyway.
    if (minzoomOpen && low > 0 && low <= d.maxzoom) {
        d.minzoom = low;
        minzoomFrom = from;
    }
    if (maxzoomOpen && high >= d.minzoom) {
        d.maxzoom = high;
        maxzoomFrom = from;
    }
    std::string taken;
    if (!minzoomFrom.empty() && minzoomFrom == from) taken = "minzoom " + std::to_string(low);
    if (!maxzoomFrom.empty() && maxzoomFrom == from) {
        taken += (taken.empty() ? "" : ", ") + std::string("maxzoom ") + std::to_string(high);
    }
    if (!taken.empty()) notes.push_back({"zoom range", taken + ", from " + from});
}

}  // namespace webserviceslib
}  // namespace kaldo
