// LERC tiles made by the LERC library's Python module (LERC2) and GDAL's MRF driver (LERC1)
// from known heights with holes (make_lerc_fixtures.py): read back exactly, holes masked,
// other sample types converted to float32; blobs that cannot be elevation tiles refused.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "tiledecoder.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

const std::string kDir = ZTS_LERC_FIXTURES;
constexpr uint32_t kSide = 8;

std::vector<uint8_t> Fixture(const std::string& name) {
    std::ifstream in(kDir + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

ws::DecodeSettings Lerc() {
    ws::DecodeSettings s;
    s.encoding = ws::Encoding::Lerc;
    s.tileSize = kSide;
    s.pixelType = kpxm::PT_F32;
    return s;
}

bool Hole(uint32_t row, uint32_t col) {
    return (row * kSide + col) % 7 == 3;
}

TEST(LercTiles, HeightsComeBackExactlyWithTheBlobsHolesMasked) {
    struct Case {
        const char* file;
        double (*height)(uint32_t row, uint32_t col);
        bool holes;
    };
    auto real = [](uint32_t r, uint32_t c) { return -50.25 + 3.5 * r + 0.125 * c; };
    const Case cases[] = {
        {"float32.lerc", real, true},
        {"float64.lerc", real, true},
        {"whole.lerc", real, false},
        {"int16.lerc", [](uint32_t r, uint32_t c) { return 100.0 * r - c; }, true},
        {"uint8.lerc", [](uint32_t r, uint32_t c) { return 10.0 * r + c; }, true},
        {"lerc1.lerc", real, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> blob = Fixture(c.file);
        if (blob.empty() && std::string(c.file) == "lerc1.lerc") {
            std::printf("no LERC1 fixture (GDAL without its MRF driver): skipped\n");
            continue;
        }
        ASSERT_FALSE(blob.empty());
        auto tile = ws::DecodeTile(Lerc(), blob.data(), blob.size());
        ASSERT_EQ(tile->GetPixelType(), kpxm::PT_F32);
        const float* values = static_cast<const float*>(tile->GetBandData(0, true)->GetData(0));
        const uint8_t* mask = static_cast<const uint8_t*>(tile->GetBandMask(0, true)->GetData(0));
        for (uint32_t r = 0; r < kSide; ++r) {
            for (uint32_t col = 0; col < kSide; ++col) {
                const size_t k = r * kSide + col;
                const bool hole = c.holes && Hole(r, col);
                ASSERT_EQ(mask[k], hole ? 0 : 1) << r << ", " << col;
                ASSERT_EQ(values[k], hole ? -32768.0f : static_cast<float>(c.height(r, col)))
                    << r << ", " << col;
            }
        }
    }
}

TEST(LercTiles, BlobsThatAreNoElevationTileAreRefused) {
    const std::vector<uint8_t> whole = Fixture("float32.lerc");
    struct Bad {
        std::vector<uint8_t> bytes;
        std::string reason;
    };
    const Bad bad[] = {
        {Fixture("two-bands.lerc"),
         "LERC blob has 2 bands of 1 values a pixel; elevations need one band of one value"},
        {Fixture("small.lerc"), "LERC blob is 4 x 4 pixels, the service's tiles are 8 x 8"},
        {std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2), "not a LERC blob"},
        {{'L', 'e', 'r', 'c', '2', ' ', 1, 2, 3}, "not a LERC blob"},
    };
    for (const Bad& b : bad) {
        try {
            ws::DecodeTile(Lerc(), b.bytes.data(), b.bytes.size());
            ADD_FAILURE() << "decoded: " << b.reason;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.reason);
        }
    }
}

TEST(LercTiles, AServiceOfLercTilesTakesItsTileSizeFromTheBlobs) {
    zts_test::ScratchDir dir;
    const std::vector<uint8_t> blob = Fixture("float32.lerc");
    dir.Write("t/0/0/0.lerc", blob);
    dir.Write("t/1/1/0.lerc", blob);  // {z}/{y}/{x}: row 1, column 0
    auto service = ws::Service::LoadFromFile(zts_test::Wide(dir.Write(
        "l.zts", R"({"tiles": ["t/{z}/{y}/{x}.lerc"], "encoding": "lerc", "maxzoom": 1})")));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    EXPECT_EQ(service->GetDescriptor().tileSize, kSide);
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    auto tile = coverage->GetTileInPixelBlock(0, 0, 1);
    ASSERT_TRUE(tile);
    float first;
    std::memcpy(&first, tile->GetBandData(0, true)->GetData(0), 4);
    EXPECT_EQ(first, -50.25f);
    EXPECT_EQ(*static_cast<uint8_t*>(
                  coverage->GetTileInPixelBlock(0, 1, 0)->GetBandMask(0, true)->GetData(0)),
              0);  // no such file: a missing tile
}

}  // namespace
