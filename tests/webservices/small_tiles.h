// Tiny Terrarium tiles for store and service tests, the first pixel of a tile read back, and
// texts quoted for the JSON of descriptors and server scripts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kpxm.h"
#include "tile_writers.h"

namespace zts_test {

/// A text as a JSON string, quotes and backslashes escaped.
inline std::string Js(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

/// A 2 x 2 Terrarium PNG whose every pixel is `metres` (a whole number).
inline std::vector<uint8_t> TerrariumTile(int metres) {
    int v = metres + 32768;
    return EncodePng(Repeat({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 255), 0}, 4), 2,
                     2, 3);
}

/// The first value of a float32 tile.
inline float FirstValue(const boost::shared_ptr<kpxm::IPixelBlock>& tile) {
    float v = 0;
    std::memcpy(&v, tile->GetBandData(0, true)->GetData(0), 4);
    return v;
}

/// The mask of a tile's first pixel.
inline uint8_t FirstMask(const boost::shared_ptr<kpxm::IPixelBlock>& tile) {
    return *static_cast<uint8_t*>(tile->GetBandMask(0, true)->GetData(0));
}

}  // namespace zts_test
