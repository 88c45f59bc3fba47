// The fast PNG path at each SIMD level the processor runs: when it takes an image, its rows at
// every level are the same bytes, and they are the pixels libpng (the library's own path)
// and libspng give; the tiles decoded at each level match the references too.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "pngfast.h"
#include "png_reference.h"
#include "rowkernels.h"

namespace ws = kaldo::webserviceslib;

namespace {

/// The fast path's rows as RGBA.
class FastRows : public ws::RgbRowSink {
  public:
    FastRows(uint32_t side, std::vector<uint8_t>& rgba) : rows_(side, rgba) {}
    void Row(uint32_t y, const uint8_t* px, int channels) override {
        if (channels != 3 && channels != 4) zts_fuzz::Finding("a row of neither RGB nor RGBA");
        rows_.Row(y, px, channels);
    }

  private:
    zts_fuzz::RgbaRows rows_;
};

/// The first pixel where two RGBA images differ, as a finding.
void Compare(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& reference,
             const char* what, ws::SimdLevel level) {
    if (rgba.size() != reference.size()) {
        zts_fuzz::Finding(std::string("the fast path at ") + ws::SimdLevelName(level) +
                          " gives another size than " + what);
    }
    for (size_t k = 0; k < rgba.size(); ++k) {
        if (rgba[k] != reference[k]) {
            zts_fuzz::Finding(std::string("the fast path at ") + ws::SimdLevelName(level) +
                              " differs from " + what + " at pixel " + std::to_string(k / 4));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t side = zts_fuzz::SquareSide(data, size);
    if (side == 0) return 0;
    std::vector<uint8_t> libpng, spng;
    const bool haveLibpng = zts_fuzz::LibpngDecode(data, size, side, libpng);
    const bool haveSpng = zts_fuzz::SpngDecode(data, size, spng);
    const int detected = static_cast<int>(ws::DetectedSimdLevel());
    for (int l = 0; l <= detected; ++l) {
        const ws::SimdLevel level = static_cast<ws::SimdLevel>(l);
        ws::LimitSimdLevel(level);
        std::vector<uint8_t> rgba;
        FastRows rows(side, rgba);
        bool taken = false;
        try {
            taken = ws::DecodePngFast(data, size, side, side, rows);
        } catch (const std::runtime_error&) {
            taken = false;  // damage the fast path refuses itself
        }
        if (taken) {
            if (haveLibpng) Compare(rgba, libpng, "libpng", level);
            if (haveSpng) Compare(rgba, spng, "libspng", level);
        }
        // The whole tile decoder at this level: row filters and Terrarium kernels.
        for (const auto& t : zts_fuzz::DecodeRgbTiles(data, size, side)) {
            if (haveLibpng) zts_fuzz::CompareWithReference(t.settings, *t.tile, libpng, "libpng");
            if (haveSpng) zts_fuzz::CompareWithReference(t.settings, *t.tile, spng, "libspng");
        }
    }
    ws::LimitSimdLevel(ws::DetectedSimdLevel());
    return 0;
}
