/*
 * Gives the fuzz targets their common set-up and a check of decoded RGB elevation tiles.
 * DecodeRgbTiles runs the library's decoder on an image once per encoding, and a target passes
 * each result to CompareWithReference with another decoder's RGBA pixels. That works out each
 * pixel's height and mask through ExpectedRgbPixel and ends in Finding at the first difference.
 * Finding never returns, so code after a check can rely on it. The scratch folder and the log sink
 * are set up once per process, on the first call.
 */
#include "fuzz_support.h"

#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "kaldolog.h"

namespace ws = kaldo::webserviceslib;

namespace zts_fuzz {

namespace {

struct Folder {
    Folder() {
        std::random_device random;
        path = (std::filesystem::temp_directory_path() /
                ("zts-fuzz-" + std::to_string(random()) + "-" + std::to_string(random())))
                   .string();
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
    static Folder folder;
    return folder.path;
}

void SilenceHostLog() {
    static bool done = false;
    if (!done) KaldoLog::SetSink([](const KaldoLog::Report&) {});
    done = true;
}

void Finding(const std::string& what) {
    std::fprintf(stderr, "zts fuzz finding: %s\n", what.c_str());
    std::abort();
}

void ExpectedRgbPixel(const ws::DecodeSettings& s, const uint8_t* px, float& height, bool& valid) {
    const int32_t raw = (px[0] << 16) | (px[1] << 8) | px[2];
    const float nodata = static_cast<float>(s.nodata);
    // For example, 128, 0, 0 gives raw 8388608, divided by 256 is 32768, so the height is 0. Every
    // step is exact in a float, as raw has 24 bits and the scale is a power of two.
    if (s.encoding == ws::Encoding::Terrarium) {
        // R * 256 + G + B / 256 - 32768; all black is no data.
        height = static_cast<float>(raw) * (1.0f / 256.0f) - 32768.0f;
        valid = px[3] != 0 && raw != 0 && height != nodata;
    } else {
        // -10000 + (R * 65536 + G * 256 + B) * 0.1
        height = static_cast<float>(-10000.0 + raw * 0.1);
        // Black stays valid here at -10000, unless that is the no-data value itself.
        valid = px[3] != 0 && height != nodata;
    }
    if (!valid) height = nodata;
}

void CompareWithReference(const ws::DecodeSettings& s, const kpxm::MemoryPixelBlock& tile,
                          const std::vector<uint8_t>& rgba, const char* reference) {
    const size_t pixels = static_cast<size_t>(s.tileSize) * s.tileSize;
    if (rgba.size() != pixels * 4 || tile.Mask().size() != pixels ||
        tile.Values().size() != pixels * 4) {
        Finding(std::string("tile and ") + reference + " differ in size");
    }
    for (size_t k = 0; k < pixels; ++k) {
        float want = 0;
        bool valid = false;
        ExpectedRgbPixel(s, &rgba[k * 4], want, valid);
        float got = 0;
        std::memcpy(&got, tile.Values().data() + k * 4, 4);
        // Comparing bytes tells 0.0 from -0.0 and lets a NaN equal itself; masked pixels are held
        // to the no-data value this way too.
        if (tile.Mask()[k] != (valid ? 1 : 0) || std::memcmp(&got, &want, 4) != 0) {
            Finding(std::string("pixel ") + std::to_string(k) + " is " + std::to_string(got) +
                    " (mask " + std::to_string(tile.Mask()[k]) + "), " + reference + " gives " +
                    std::to_string(want) + " (mask " + std::to_string(valid) + ")");
        }
    }
}

std::vector<DecodedTile> DecodeRgbTiles(const uint8_t* data, size_t size, uint32_t side) {
    std::vector<DecodedTile> tiles;
    for (ws::Encoding encoding : {ws::Encoding::Terrarium, ws::Encoding::Mapbox}) {
        DecodedTile t;
        t.settings.encoding = encoding;
        t.settings.tileSize = side;
        t.settings.pixelType = kpxm::PT_F32;
        if (size > t.settings.MaxEncodedBytes()) return {};  // refused before decoding
        try {
            t.tile = ws::DecodeTile(t.settings, data, size);
        } catch (const std::runtime_error&) {
            // Also drops a tile already decoded with the first encoding, so callers get both tiles
            // or none.
            return {};
        }
        tiles.push_back(t);
    }
    return tiles;
}

}  // namespace zts_fuzz
