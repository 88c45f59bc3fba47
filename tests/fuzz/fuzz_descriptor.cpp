// The descriptor parser: any text either loads into a descriptor whose values are in range or
// is refused with a DescriptorError; nothing else may come out of it.
#include <cmath>
#include <string>

#include "descriptor.h"
#include "descriptorload.h"
#include "fuzz_support.h"

namespace ws = kaldo::webserviceslib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ws::ServiceDescriptor d;
    try {
        d = ws::ParseDescriptor(text, "/fuzz/service.zts");
    } catch (const ws::DescriptorError& e) {
        if (std::string(e.what()).rfind("/fuzz/service.zts: ", 0) != 0) {
            zts_fuzz::Finding(std::string("a refusal that does not name the file: ") + e.what());
        }
        return 0;
    }
    if (d.tiles.empty() || d.minzoom > d.maxzoom || d.maxzoom > 30 || d.tileSize < 1 ||
        d.tileSize > ws::kMaxTileSize || !std::isfinite(d.nodata)) {
        zts_fuzz::Finding("a descriptor with values out of range was accepted");
    }
    for (double b : d.bounds) {
        if (!std::isfinite(b)) zts_fuzz::Finding("bounds that are not finite were accepted");
    }
    return 0;
}
