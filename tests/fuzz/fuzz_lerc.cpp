// The LERC tile decoder: a blob of any size up to 512 x 512 decoded as a tile of its own size.
// Every pixel must come out valid with its value or masked with the no-data value; a blob
// that is no elevation tile ends in a message.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fuzz_support.h"
#include "lercdecoder.h"

namespace ws = kaldo::webserviceslib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t width = 0, height = 0;
    ws::DecodeSettings s;
    s.encoding = ws::Encoding::Lerc;
    s.pixelType = kpxm::PT_F32;
    s.tileSize =
        ws::LercSize(data, size, width, height) && width == height && width >= 1 && width <= 512
            ? width
            : 8;
    if (size > s.MaxEncodedBytes()) return 0;
    boost::shared_ptr<kpxm::MemoryPixelBlock> tile;
    try {
        tile = ws::DecodeTile(s, data, size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    const auto& values = tile->Values();
    const auto& mask = tile->Mask();
    if (values.size() != pixels * 4 || mask.size() != pixels) {
        zts_fuzz::Finding("tile of the wrong size");
    }
    for (size_t k = 0; k < pixels; ++k) {
        float v;
        std::memcpy(&v, values.data() + 4 * k, 4);
        if (mask[k] > 1) zts_fuzz::Finding("mask value " + std::to_string(mask[k]));
        if (mask[k] == 0 && v != static_cast<float>(s.nodata)) {
            zts_fuzz::Finding("a masked pixel holds " + std::to_string(v));
        }
        if (mask[k] == 1 && (!std::isfinite(v) || v == static_cast<float>(s.nodata))) {
            zts_fuzz::Finding("a valid pixel holds " + std::to_string(v));
        }
    }
    return 0;
}
