// The PMTiles header and directories: an archive held in memory opened as a source and asked
// for tiles of every zoom it addresses and some it does not, and the bytes read as one
// directory. Whatever the bytes, a read ends in tile bytes within the service's bound, a tile
// without data or a message; never a crash, a hang or an allocation beyond the bounds.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "fuzz_support.h"
#include "pmtilesformat.h"
#include "pmtilessource.h"

namespace ws = kaldo::webserviceslib;

namespace {

class MemoryArchive : public ws::PmtilesBytes {
  public:
    MemoryArchive(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    std::vector<uint8_t> Read(uint64_t offset, uint64_t length, std::string&) override {
        const uint64_t at = std::min<uint64_t>(offset, size_);
        const uint64_t n = std::min<uint64_t>(length, size_ - at);
        return std::vector<uint8_t>(data_ + at, data_ + at + n);
    }
    uint64_t Size() const override { return size_; }
    std::string Where() const override { return "fuzz input"; }
    std::string Identity() const override { return std::string(); }

  private:
    const uint8_t* data_;
    size_t size_;
};

constexpr size_t kMaxTileBytes = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        ws::ParsePmtilesDirectory(data, size);
    } catch (const ws::PmtilesError&) {
    }
    std::shared_ptr<ws::TileSource> source;
    try {
        source = ws::MakePmtilesSource(std::make_unique<MemoryArchive>(data, size), kMaxTileBytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (uint32_t z = 0; z <= 3; ++z) {
        for (uint32_t x = 0; x < (1u << z); ++x) {
            for (uint32_t y = 0; y < (1u << z); ++y) {
                try {
                    ws::TileFetch fetch = source->Fetch({z, x, y});
                    if (fetch.bytes.size() > kMaxTileBytes) {
                        zts_fuzz::Finding("a tile of " + std::to_string(fetch.bytes.size()) +
                                          " bytes, beyond the bound");
                    }
                    if (fetch.kind == ws::TileFetch::Kind::Missing && !fetch.bytes.empty()) {
                        zts_fuzz::Finding("a missing tile with bytes");
                    }
                } catch (const std::runtime_error&) {
                }
            }
        }
    }
    // Deep tiles: IDs far along the curve.
    for (uint32_t z : {12u, 20u, 30u}) {
        try {
            source->Fetch({z, (1u << z) - 1, 0});
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
