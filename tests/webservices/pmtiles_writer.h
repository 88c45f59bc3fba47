// A PMTiles (version 3) writer of the tests' own, written from the format's published text and
// not from the library's reader, so that the two check each other; the archives it writes are
// also read by the format's JavaScript reader (pmtiles_check.mjs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zts_test {

struct PmtilesTile {
    uint32_t z, x, y;  ///< y counted from the top
    std::vector<uint8_t> data;
};

struct PmtilesLayout {
    /// Tile data in tile-ID order (the header's clustered flag); otherwise in the reverse order,
    /// every offset written out.
    bool clustered = true;
    bool gzipDirectories = true;  ///< otherwise uncompressed (compression "none")
    bool runLengths = true;       ///< neighbours on the curve with the same bytes as one entry
    size_t leafEntries = 0;       ///< entries per leaf directory; 0: all in the root
    std::string metadata = "{}";  ///< the metadata JSON
    uint8_t tileType = 2;         ///< png
    uint8_t tileCompression = 1;  ///< none
};

/// The tile ID of a tile on the Hilbert curve, computed quadrant by quadrant.
uint64_t HilbertTileId(uint32_t z, uint32_t x, uint32_t y);

/// The bytes of an archive of these tiles (in any order; equal bytes are stored once).
std::vector<uint8_t> BuildPmtiles(std::vector<PmtilesTile> tiles, const PmtilesLayout& layout);

/// The gzip stream of bytes.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& bytes);

}  // namespace zts_test
