// The tests' PMTiles writer: tiles sorted by tile ID, equal contents stored once, entries
// varint-encoded column by column, leaf directories after the metadata.
#include "pmtiles_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include <zlib.h>

namespace zts_test {

namespace {

// One line of a directory. With run at 1 or more it covers that many tiles with consecutive IDs
// sharing one content; run 0 marks a pointer to a leaf directory, whose offset counts from the
// start of the leaf section, not of the tile data.
struct Entry {
    uint64_t id = 0, offset = 0;
    uint32_t length = 0, run = 0;
};

// Seven bits at a time, lowest first, with the high bit set on each byte but the last: 300 gives
// 0xAC 0x02.
void Varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// IDs are written as differences, so entries must come in ascending ID order; a step back would
// wrap around to a huge unsigned number.
std::vector<uint8_t> Directory(const std::vector<Entry>& entries, bool explicitOffsets) {
    std::vector<uint8_t> out;
    Varint(out, entries.size());
    uint64_t last = 0;
    for (const Entry& e : entries) {
        Varint(out, e.id - last);
        last = e.id;
    }
    for (const Entry& e : entries) Varint(out, e.run);
    for (const Entry& e : entries) Varint(out, e.length);
    for (size_t k = 0; k < entries.size(); ++k) {
        const bool follows =
            k > 0 && entries[k].offset == entries[k - 1].offset + entries[k - 1].length;
        // Zero stands for "right after the previous entry", so real offsets are shifted up by one.
        // Entries at offset 0 (length 10) and offset 10 give 1 and then 0.
        Varint(out, follows && !explicitOffsets ? 0 : entries[k].offset + 1);
    }
    return out;
}

void Put64(std::vector<uint8_t>& h, size_t at, uint64_t v) {
    for (int k = 0; k < 8; ++k) h[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The bits are copied to an unsigned value first, so that negative coordinates are written as
// two's complement bytes.
void Put32(std::vector<uint8_t>& h, size_t at, int32_t v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<uint8_t>(u >> (8 * k));
}

}  // namespace

uint64_t HilbertTileId(uint32_t z, uint32_t x, uint32_t y) {
    uint64_t before = 0;
    // Counts the tiles of the zoom levels above this one, where IDs start at 0: for z = 3 that is
    // 1 + 4 + 16 = 21.
    for (uint32_t k = 0; k < z; ++k) before += uint64_t{1} << (2 * k);
    // From the largest quadrant down: which of the four (in the curve's order: lower left,
    // upper left, upper right, lower right in x/y terms), then the point moved into the frame
    // of that quadrant's copy of the curve.
    uint64_t d = 0;
    uint64_t px = x, py = y;
    for (uint32_t level = z; level > 0; --level) {
        const uint64_t half = uint64_t{1} << (level - 1);
        const bool right = px >= half, up = py >= half;
        const uint64_t quadrant = right ? (up ? 2 : 3) : (up ? 1 : 0);
        // Each quadrant passed over holds half * half tiles. For z = 1, x = 1, y = 0 the quadrant
        // is 3, so d = 3 and the ID is 1 + 3 = 4.
        d += quadrant * half * half;
        if (right) px -= half;
        if (up) py -= half;
        if (quadrant == 0) {
            std::swap(px, py);
        } else if (quadrant == 3) {
            // Mirrors the point across the other diagonal. Both coordinates are below half by now,
            // so the unsigned subtractions can't wrap.
            const uint64_t nx = half - 1 - py, ny = half - 1 - px;
            px = nx;
            py = ny;
        }
    }
    return before + d;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& bytes) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives room for the whole result, so one deflate call with Z_FINISH must end the
    // stream; another return value counts as failure.
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> BuildPmtiles(std::vector<PmtilesTile> tiles, const PmtilesLayout& layout) {
    // Holds pointers into the by-value parameter, so tiles must not be resized or reordered while
    // order and placing are in use.
    std::vector<std::pair<uint64_t, const PmtilesTile*>> order;
    for (const PmtilesTile& t : tiles) order.emplace_back(HilbertTileId(t.z, t.x, t.y), &t);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // The tile data: each distinct content once, in tile-ID order or its reverse.
    std::vector<const PmtilesTile*> placing;
    for (const auto& o : order) placing.push_back(o.second);
    if (!layout.clustered) std::reverse(placing.begin(), placing.end());
    std::map<std::vector<uint8_t>, uint64_t> stored;
    std::vector<uint8_t> data;
    for (const PmtilesTile* t : placing) {
        if (stored.count(t->data) != 0) continue;
        stored[t->data] = data.size();
        data.insert(data.end(), t->data.begin(), t->data.end());
    }
    std::vector<Entry> entries;
    for (const auto& o : order) {
        // The loop above stored the content of each tile, so this lookup adds nothing and
        // stored.size() stays the number of distinct contents.
        const uint64_t offset = stored[o.second->data];
        // A run grows only while the IDs have no gap and the offset stays the same: IDs 5, 6 and 7
        // with equal bytes become one entry with run 3.
        if (layout.runLengths && !entries.empty() &&
            entries.back().id + entries.back().run == o.first && entries.back().offset == offset) {
            ++entries.back().run;
            continue;
        }
        entries.push_back({o.first, offset, static_cast<uint32_t>(o.second->data.size()), 1});
    }

    auto pack = [&](const std::vector<uint8_t>& plain) {
        return layout.gzipDirectories ? Gzip(plain) : plain;
    };
    std::vector<uint8_t> root, leaves;
    if (layout.leafEntries == 0) {
        root = pack(Directory(entries, !layout.clustered));
    } else {
        std::vector<Entry> pointers;
        for (size_t k = 0; k < entries.size(); k += layout.leafEntries) {
            std::vector<Entry> part(entries.begin() + static_cast<ptrdiff_t>(k),
                                    entries.begin() + static_cast<ptrdiff_t>(std::min(
                                                          entries.size(), k + layout.leafEntries)));
            std::vector<uint8_t> leaf = pack(Directory(part, !layout.clustered));
            // The pointer carries the first tile ID of the leaf and the leaf's size as packed,
            // because each leaf is compressed on its own and can be read alone.
            pointers.push_back(
                {part.front().id, leaves.size(), static_cast<uint32_t>(leaf.size()), 0});
            leaves.insert(leaves.end(), leaf.begin(), leaf.end());
        }
        // The leaves lie back to back in either layout, so offsets after the first can be written
        // as 0.
        root = pack(Directory(pointers, false));
    }
    std::vector<uint8_t> metadata =
        pack(std::vector<uint8_t>(layout.metadata.begin(), layout.metadata.end()));

    std::vector<uint8_t> h(127, 0);
    std::memcpy(h.data(), "PMTiles", 7);
    h[7] = 3;
    // Running position of the next section. The order root, metadata, leaves, data must match the
    // order in which they are joined at the end.
    uint64_t at = 127;
    Put64(h, 8, at);
    Put64(h, 16, root.size());
    at += root.size();
    Put64(h, 24, at);
    Put64(h, 32, metadata.size());
    at += metadata.size();
    Put64(h, 40, at);
    Put64(h, 48, leaves.size());
    at += leaves.size();
    Put64(h, 56, at);
    Put64(h, 64, data.size());
    // Tiles addressed, directory entries and distinct contents: three neighbours with equal bytes
    // and run lengths on give 3, 1 and 1.
    Put64(h, 72, tiles.size());
    Put64(h, 80, entries.size());
    Put64(h, 88, stored.size());
    h[96] = layout.clustered ? 1 : 0;
    h[97] = layout.gzipDirectories ? 2 : 1;
    h[98] = layout.tileCompression;
    h[99] = layout.tileType;
    uint32_t minZoom = 255, maxZoom = 0;
    for (const PmtilesTile& t : tiles) {
        minZoom = std::min(minZoom, t.z);
        maxZoom = std::max(maxZoom, t.z);
    }
    h[100] = static_cast<uint8_t>(tiles.empty() ? 0 : minZoom);
    h[101] = static_cast<uint8_t>(maxZoom);
    // West, south, east and north bounds in units of 1e-7 degree: -1800000000 is -180 degrees.
    Put32(h, 102, -1800000000);
    Put32(h, 106, -850511287);
    Put32(h, 110, 1800000000);
    Put32(h, 114, 850511287);
    // The centre zoom; the centre position in the eight bytes after it stays zero.
    h[118] = static_cast<uint8_t>(tiles.empty() ? 0 : minZoom);

    std::vector<uint8_t> out = h;
    for (const auto* part : {&root, &metadata, &leaves, &data}) {
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

}  // namespace zts_test
