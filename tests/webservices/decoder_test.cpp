// Tile decoding against known pixels for every encoding, and what is said of bad tiles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "tile_writers.h"
#include "tiledecoder.h"

namespace ws = kaldo::webserviceslib;
using ws::Encoding;
using zts_test::EncodePng;
using zts_test::Repeat;

namespace {

// The pixel type follows the encoding: int16 samples for the two raw int16 forms, float32 for the
// rest. GeoTIFF can hold either, so tests with int16 TIFFs set pixelType themselves. The no-data
// value stays at its default, which the tests expect to be kNo. Size 2 suits the tables of four
// pixels.
ws::DecodeSettings Settings(Encoding e, uint32_t size = 2) {
    ws::DecodeSettings s;
    s.encoding = e;
    s.tileSize = size;
    s.pixelType = e == Encoding::Int16LE || e == Encoding::Int16BE ? kpxm::PT_S16 : kpxm::PT_F32;
    return s;
}

// Only for blocks of float32 pixels: the stored bytes are taken four at a time, in the machine's
// own byte order.
std::vector<float> Floats(const kpxm::MemoryPixelBlock& b) {
    std::vector<float> v(b.Values().size() / 4);
    std::memcpy(v.data(), b.Values().data(), b.Values().size());
    return v;
}

boost::shared_ptr<kpxm::MemoryPixelBlock> Decode(const ws::DecodeSettings& s,
                                                 const std::vector<uint8_t>& bytes) {
    return ws::DecodeTile(s, bytes.data(), bytes.size());
}

// Catches runtime_error only, so an exception of another kind fails the test by itself. A tile
// that decodes after all yields a text that matches none of the expected messages.
std::string DecodeError(const ws::DecodeSettings& s, const std::vector<uint8_t>& bytes) {
    try {
        Decode(s, bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

/// Four RGBA pixels, one 2 x 2 tile, with their expected heights and masks.
struct RgbCase {
    const char* name;
    Encoding encoding;
    // For Custom the height is red * R + green * G + blue * B - shift; the other encodings have
    // fixed factors and leave these at 0.
    double red, green, blue, shift;  // custom factors
    // One row per pixel, as R, G, B, A. An alpha of 0 masks the pixel whatever its colour.
    uint8_t px[4][4];
    float heights[4];
    uint8_t mask[4];
};

// What a masked pixel holds when the settings name no other no-data value. Both int16 and float32
// represent it exactly, so it can be compared with ==.
const float kNo = -32768.0f;

// Terrarium is R * 256 + G + B / 256 - 32768: 162, 144, 0 gives 41472 + 144 - 32768 = 8848. Mapbox
// is (R * 65536 + G * 256 + B) / 10 - 10000: 2, 224, 64 gives 188480 / 10 - 10000 = 8848. Opaque
// black is a hole in Terrarium only; Mapbox and Custom compute a height from it. In the last case
// a red of 35 gives 3.5e38, just above the largest float (about 3.4e38), so it is masked as 255
// is.
const RgbCase kRgbCases[] = {
    {"terrarium: 128,0,0 is 0 m; all black and transparent are masked",
     Encoding::Terrarium,
     0,
     0,
     0,
     0,
     {{128, 0, 0, 255}, {0, 0, 0, 255}, {1, 2, 3, 255}, {200, 0, 0, 0}},
     {0.0f, kNo, 256 + 2 + 3 / 256.0f - 32768, kNo},
     {1, 0, 1, 0}},
    {"terrarium: fractions of a metre and heights above the sea",
     Encoding::Terrarium,
     0,
     0,
     0,
     0,
     {{127, 255, 128, 255}, {162, 144, 0, 255}, {128, 1, 64, 255}, {87, 200, 0, 255}},
     {-0.5f, 8848.0f, 1.25f, -10296.0f},
     {1, 1, 1, 1}},
    {"mapbox: 1,134,160 is 0 m; black is -10000 m and valid",
     Encoding::Mapbox,
     0,
     0,
     0,
     0,
     {{1, 134, 160, 255}, {0, 0, 0, 255}, {2, 224, 64, 255}, {1, 134, 160, 0}},
     {0.0f, -10000.0f, 8848.0f, kNo},
     {1, 1, 1, 0}},
    {"custom: baseShift is subtracted",
     Encoding::Custom,
     1.0,
     0.0,
     0.0,
     100.0,
     {{1, 0, 0, 255}, {250, 9, 9, 255}, {100, 0, 0, 255}, {0, 0, 0, 255}},
     {-99.0f, 150.0f, 0.0f, -100.0f},
     {1, 1, 1, 1}},
    {"custom: Terrarium written as factors",
     Encoding::Custom,
     256.0,
     1.0,
     1 / 256.0,
     32768.0,
     {{128, 0, 0, 255}, {127, 255, 128, 255}, {128, 10, 0, 255}, {128, 0, 0, 0}},
     {0.0f, -0.5f, 10.0f, kNo},
     {1, 1, 1, 0}},
    {"custom: heights beyond the float range are masked, never converted",
     Encoding::Custom,
     1e37,
     0.0,
     0.0,
     0.0,
     {{0, 0, 0, 255}, {255, 0, 0, 255}, {1, 0, 0, 255}, {35, 0, 0, 255}},
     {0.0f, kNo, 1e37f, kNo},
     {1, 0, 1, 0}},
};

TEST(RgbDecoding, KnownPixelsInPngAndWebP) {
    for (const RgbCase& c : kRgbCases) {
        SCOPED_TRACE(c.name);
        // The factors are set for every case. The Terrarium and Mapbox rows pass zeros and still
        // expect real heights, which shows that those encodings do not read them.
        ws::DecodeSettings s = Settings(c.encoding);
        s.redFactor = c.red;
        s.greenFactor = c.green;
        s.blueFactor = c.blue;
        s.baseShift = c.shift;
        std::vector<uint8_t> rgba(&c.px[0][0], &c.px[0][0] + 16);
        // Both formats have to carry the colour bytes unchanged: one step of red in Terrarium is
        // already 256 m.
        for (bool webp : {false, true}) {
            SCOPED_TRACE(webp ? "WebP" : "PNG");
            auto bytes = webp ? zts_test::EncodeWebP(rgba, 2, 2, 4) : EncodePng(rgba, 2, 2, 4);
            auto block = Decode(s, bytes);
            EXPECT_EQ(block->GetPixelType(), kpxm::PT_F32);
            EXPECT_EQ(block->GetWidth(), 2);
            std::vector<float> h = Floats(*block);
            for (int k = 0; k < 4; ++k) {
                // Compared within a few float steps, since the expected heights are rounded on
                // their own path; the masks must match exactly.
                EXPECT_FLOAT_EQ(h[k], c.heights[k]) << "pixel " << k;
                EXPECT_EQ(block->Mask()[k], c.mask[k]) << "pixel " << k;
            }
        }
    }
}

TEST(RgbDecoding, PngLayoutsGiveTheSameHeights) {
    // At 8 x 8 pixels each of the seven passes of PNG interlacing holds some pixels; a 2 x 2 image
    // would leave several empty.
    ws::DecodeSettings s = Settings(Encoding::Terrarium, 8);
    // 8 x 8 RGB with a gradient; the same as RGBA, interlaced, and gray (R = G = B).
    std::vector<uint8_t> rgb, rgba, gray;
    for (int k = 0; k < 64; ++k) {
        // Equal channels let a one-channel image stand for the same colours. The values run from
        // 100 to 163, so no pixel is black and none is masked.
        uint8_t v = static_cast<uint8_t>(100 + k);
        rgb.insert(rgb.end(), {v, v, v});
        rgba.insert(rgba.end(), {v, v, v, 255});
        gray.push_back(v);
    }
    std::vector<float> expected = Floats(*Decode(s, EncodePng(rgb, 8, 8, 3)));
    // Pixel 9 is row 1, column 1, with the value 100 + 9 = 109. Checking it against the formula
    // anchors the other layouts, which are only compared with this result.
    EXPECT_FLOAT_EQ(expected[9], 109 * 256 + 109 + 109 / 256.0f - 32768);
    EXPECT_EQ(Floats(*Decode(s, EncodePng(rgba, 8, 8, 4))), expected);
    EXPECT_EQ(Floats(*Decode(s, EncodePng(rgb, 8, 8, 3, true))), expected);
    EXPECT_EQ(Floats(*Decode(s, EncodePng(gray, 8, 8, 1))), expected);
}

TEST(RgbDecoding, NodataValueIsMaskedToo) {
    ws::DecodeSettings s = Settings(Encoding::Terrarium);
    s.nodata = 0.0;  // a service that marks holes with 0 m
    // 128, 0, 0 is exactly 0 m, so the computed height equals the no-data value and all four
    // pixels are masked.
    auto block = Decode(s, EncodePng(Repeat({128, 0, 0, 255}, 4), 2, 2, 4));
    EXPECT_EQ(block->Mask(), std::vector<uint8_t>(4, 0));
    // Black would compute to -32768 m. It is masked as a Terrarium hole, and its pixels then take
    // the no-data value set here, 0, and not the default.
    auto black = Decode(s, EncodePng(Repeat({0, 0, 0}, 4), 2, 2, 3));
    EXPECT_EQ(Floats(*black), std::vector<float>(4, 0.0f));  // masked pixels hold no-data
    EXPECT_EQ(black->Mask(), std::vector<uint8_t>(4, 0));
}

// Lays the values out as a raw tile. The copy has the machine's byte order, so the big-endian form
// comes from reversing each sample by itself; this holds on a little-endian machine only.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values, bool bigEndian) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    if (bigEndian) {
        for (size_t k = 0; k < out.size(); k += sizeof(T)) {
            std::reverse(out.begin() + k, out.begin() + k + sizeof(T));
        }
    }
    return out;
}

TEST(RawDecoding, Int16AndFloat32InBothByteOrders) {
    // These tests run on a little-endian machine.
    std::vector<int16_t> ints = {-32768, 0, 8848, -11000};
    for (Encoding e : {Encoding::Int16LE, Encoding::Int16BE}) {
        // The flag follows the encoding under test, so both rounds start from the same numbers and
        // must end with them.
        auto block = Decode(Settings(e), Bytes(ints, e == Encoding::Int16BE));
        EXPECT_EQ(block->GetPixelType(), kpxm::PT_S16);
        std::vector<int16_t> got(4);
        std::memcpy(got.data(), block->Values().data(), 8);
        EXPECT_EQ(got, ints);
        // The first value, -32768, is the default no-data value and so is masked; the other three
        // are plain heights.
        EXPECT_EQ(block->Mask(), (std::vector<uint8_t>{0, 1, 1, 1}));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> floats = {1.5f, nan, -32768.0f, -0.25f};
    for (Encoding e : {Encoding::Float32LE, Encoding::Float32BE}) {
        auto block = Decode(Settings(e), Bytes(floats, e == Encoding::Float32BE));
        // NaN is masked and replaced by no-data, just as a stored no-data value is. The
        // replacement also lets the vectors be compared, as NaN equals nothing, itself included.
        EXPECT_EQ(Floats(*block), (std::vector<float>{1.5f, kNo, kNo, -0.25f}));
        EXPECT_EQ(block->Mask(), (std::vector<uint8_t>{1, 0, 0, 1}));
    }
}

TEST(GeoTiffDecoding, StripsTilesAndTheTilesOwnNodata) {
    ws::DecodeSettings s = Settings(Encoding::GeoTIFF, 20);
    s.pixelType = kpxm::PT_S16;
    std::vector<int16_t> values(400);
    // A ramp from -1000 to 1793, different at every pixel, so a misplaced strip or tile shows up.
    // It never meets either no-data value; those are planted at pixels 3 and 5 below.
    for (int k = 0; k < 400; ++k) values[k] = static_cast<int16_t>(k * 7 - 1000);
    values[3] = -32768;
    values[5] = -9999;
    auto bytes = Bytes(values, false);
    auto stripped = Decode(s, zts_test::EncodeTiff(bytes, 20, 20, 16, SAMPLEFORMAT_INT));
    // The bytes can match in full because the one masked pixel, 3, already holds the service's
    // no-data value.
    EXPECT_EQ(stripped->Values(), bytes);
    EXPECT_EQ(stripped->Mask()[3], 0);
    // This file names no no-data value of its own, so -9999 is an ordinary height here.
    EXPECT_EQ(stripped->Mask()[5], 1);

    // Tiled (16 x 16 inside a 20 x 20 image) and with its own no-data value.
    auto tiled = Decode(s, zts_test::EncodeTiff(bytes, 20, 20, 16, SAMPLEFORMAT_INT, 16, "-9999"));
    std::vector<int16_t> got(400);
    std::memcpy(got.data(), tiled->Values().data(), 800);
    // Tiles of 16 cut the image into four, the last covering only rows and columns 16 to 19. Pixel
    // 399 is its last image pixel (row 19, column 19); the next check takes index 336, its first
    // (row 16, column 16).
    EXPECT_EQ(got[399], values[399]);
    EXPECT_EQ(got[21 * 16 % 400], values[21 * 16 % 400]);
    EXPECT_EQ(got[5], -32768);  // the tile's no-data becomes the service's
    EXPECT_EQ(tiled->Mask()[5], 0);
    // Pixel 3 holds the service's no-data value and stays masked although the file names another:
    // either value makes a hole.
    EXPECT_EQ(tiled->Mask()[3], 0);
    EXPECT_EQ(tiled->Mask()[4], 1);

    ws::DecodeSettings f = Settings(Encoding::GeoTIFF, 2);
    std::vector<float> floats = {1.0f, 2.5f, -3.0f, 7.0f};
    auto fblock =
        Decode(f, zts_test::EncodeTiff(Bytes(floats, false), 2, 2, 32, SAMPLEFORMAT_IEEEFP));
    EXPECT_EQ(Floats(*fblock), floats);
}

struct BadTile {
    const char* name;
    ws::DecodeSettings settings;
    std::vector<uint8_t> bytes;
    std::string message;  // the whole message, or its start when it ends in "*"
};

TEST(BadTiles, SayWhatIsWrong) {
    auto png = EncodePng(Repeat({128, 0, 0}, 4), 2, 2, 3);
    // The first half still has the PNG signature, so the tile is recognised as a PNG and fails as
    // corrupt, not as an unknown format.
    auto truncated = std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2);
    auto flipped = png;
    // The closing IEND chunk takes the last 12 bytes of a PNG and the checksum of the chunk before
    // it 4 more, so the byte 20 from the end belongs to that chunk's data.
    flipped[png.size() - 20] ^= 0xFF;  // inside the image data
    auto webp = zts_test::EncodeWebP(Repeat({128, 0, 0, 255}, 4), 2, 2, 4);
    ws::DecodeSettings tiff = Settings(Encoding::GeoTIFF);
    // The settings of the int16 TIFF cases must match their samples, or the complaint would be
    // about the type and not about bands or size.
    ws::DecodeSettings tiff16 = tiff;
    tiff16.pixelType = kpxm::PT_S16;
    std::vector<uint8_t> samples(16);
    const std::vector<BadTile> cases = {
        {"empty", Settings(Encoding::Terrarium), {}, "the tile is empty (0 bytes)"},
        {"not an image",
         Settings(Encoding::Terrarium),
         {'<', 'h', 't', 'm', 'l', '>'},
         "not a PNG or WebP image (the terrarium encoding needs one)"},
        {"PNG of another size", Settings(Encoding::Terrarium, 4), png,
         "PNG image is 2 x 2 pixels, the service's tiles are 4 x 4"},
        {"PNG larger than the tiles", Settings(Encoding::Terrarium, 1), png,
         "PNG image is 2 x 2 pixels, the service's tiles are 1 x 1"},
        {"truncated PNG", Settings(Encoding::Terrarium), truncated, "corrupt PNG data: *"},
        {"damaged PNG", Settings(Encoding::Terrarium), flipped, "corrupt PNG data: *"},
        {"WebP of another size", Settings(Encoding::Mapbox, 3), webp,
         "WebP image is 2 x 2 pixels, the service's tiles are 3 x 3"},
        {"truncated WebP", Settings(Encoding::Mapbox),
         std::vector<uint8_t>(webp.begin(), webp.begin() + 20), "corrupt WebP data: *"},
        {"raw of another size", Settings(Encoding::Int16LE), std::vector<uint8_t>(7),
         "raw int16le tile has 7 bytes, a 2 x 2 tile has 8"},
        {"TIFF of another type", tiff,
         zts_test::EncodeTiff(std::vector<uint8_t>(8), 2, 2, 16, SAMPLEFORMAT_INT),
         "TIFF samples are int16, the descriptor's dataType is float32"},
        {"TIFF of three bands", tiff16,
         zts_test::EncodeTiff(std::vector<uint8_t>(24), 2, 2, 16, SAMPLEFORMAT_INT, 0, "", 3),
         "TIFF image has 3 bands; elevation tiles have one"},
        {"TIFF of another size", tiff16, zts_test::EncodeTiff(samples, 4, 2, 16, SAMPLEFORMAT_INT),
         "TIFF image is 4 x 2 pixels, the service's tiles are 2 x 2"},
        {"not a TIFF", tiff, png, "not a TIFF image"},
        {"truncated TIFF", tiff16, std::vector<uint8_t>(8, 'I'), "corrupt TIFF data: *"},
    };
    for (const BadTile& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = DecodeError(c.settings, c.bytes);
        // A star stands for the image library's own wording, which is not pinned down here; only
        // the text in front of it is compared.
        if (!c.message.empty() && c.message.back() == '*') {
            EXPECT_EQ(got.substr(0, c.message.size() - 1),
                      c.message.substr(0, c.message.size() - 1));
            // The pattern's length counts the star, so at least two characters of detail must
            // follow the fixed start.
            EXPECT_GT(got.size(), c.message.size());
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
}

TEST(MissingTiles, FullyMaskedNodataOfThePixelType) {
    ws::DecodeSettings s = Settings(Encoding::Int16BE, 3);
    s.nodata = -500;
    auto tile = ws::MakeMissingTile(s);
    EXPECT_EQ(tile->GetPixelType(), kpxm::PT_S16);
    std::vector<int16_t> v(9);
    // The samples are in the machine's byte order although the encoding is big-endian: the
    // encoding describes tiles as they arrive, not the pixels of a block. 3 x 3 samples of 2 bytes
    // make the 18.
    std::memcpy(v.data(), tile->Values().data(), 18);
    EXPECT_EQ(v, std::vector<int16_t>(9, -500));
    EXPECT_EQ(tile->Mask(), std::vector<uint8_t>(9, 0));
}

}  // namespace
