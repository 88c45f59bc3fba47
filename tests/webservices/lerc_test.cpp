// LERC tiles made by the LERC library's Python module (LERC2) and GDAL's MRF driver (LERC1)
// from known heights with holes (make_lerc_fixtures.py): read back exactly, holes masked,
// other sample types converted to float32; blobs that cannot be elevation tiles refused, and
// blobs that would stop the LERC library or make it read past them refused before it sees
// them.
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

// A file that cannot be opened gives an empty vector, just as an empty file does. Nothing is
// thrown here, so callers test for empty: the LERC1 fixture may be absent and is skipped, and
// other tests assert that the blob is there.
std::vector<uint8_t> Fixture(const std::string& name) {
    std::ifstream in(kDir + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Only encoding, tile size and pixel type are set; nodata keeps its default, which the first test
// expects to be -32768 under the holes.
ws::DecodeSettings Lerc(uint32_t side = kSide) {
    ws::DecodeSettings s;
    s.encoding = ws::Encoding::Lerc;
    s.tileSize = side;
    s.pixelType = kpxm::PT_F32;
    return s;
}

// Row-major index of an 8 x 8 tile: pixels 3, 10, 17 and so on to 59 are holes. That makes 9 holes
// and 55 valid pixels, the count the mask test below expects in a refusal. Larger tiles need their
// own side in the index, so ExpectTile works it out itself.
bool Hole(uint32_t row, uint32_t col) {
    return (row * kSide + col) % 7 == 3;
}

TEST(LercTiles, HeightsComeBackExactlyWithTheBlobsHolesMasked) {
    struct Case {
        const char* file;
        // A plain function pointer, so the lambdas given for it must capture nothing.
        double (*height)(uint32_t row, uint32_t col);
        bool holes;
    };
    // Steps of 3.5 and 0.125 are sums of powers of two, so float32 holds these heights without
    // rounding and they can be compared with equality. The corner pixel is -50.25.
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
        // Only the LERC1 blob may be absent, since it depends on a driver GDAL can be built
        // without. Any other empty fixture fails the assertion below.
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
                // The mask holds 1 for a valid pixel and 0 for a hole.
                ASSERT_EQ(mask[k], hole ? 0 : 1) << r << ", " << col;
                ASSERT_EQ(values[k], hole ? -32768.0f : static_cast<float>(c.height(r, col)))
                    << r << ", " << col;
            }
        }
    }
}

TEST(LercTiles, BlobsThatAreNoElevationTileAreRefused) {
    // The complete blob of float32.lerc, holes included, not the fixture whole.lerc. Its first
    // half keeps a proper start but loses the end.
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
            // Reached only if nothing was thrown. An exception that is no std::runtime_error
            // passes the handler below and fails the test through GoogleTest.
            ADD_FAILURE() << "decoded: " << b.reason;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.reason);
        }
    }
}

// The heights of the tiles of versions/ (make_lerc_fixtures.py says them).
double Wiggle(uint32_t r, uint32_t c) {
    // Computed in unsigned integers and kept within 0 to 996, so neighbouring pixels differ
    // irregularly. For row 2, column 3 it is 52 + 21 + 6 = 79.
    return (13 * r * r + 7 * c + r * c) % 997;
}

// Decodes a square tile and checks mask and value of each pixel. An error of 0 demands equality
// after conversion to float32; a larger one is the tolerance of a lossy blob. A fatal failure
// leaves only this function, so a caller's loop goes on to its next tile.
void ExpectTile(const std::vector<uint8_t>& blob, uint32_t side,
                double (*height)(uint32_t, uint32_t), bool holes, double error,
                double nodata = -32768) {
    ASSERT_FALSE(blob.empty());
    ws::DecodeSettings s = Lerc(side);
    s.nodata = nodata;
    auto tile = ws::DecodeTile(s, blob.data(), blob.size());
    const float* values = static_cast<const float*>(tile->GetBandData(0, true)->GetData(0));
    const uint8_t* mask = static_cast<const uint8_t*>(tile->GetBandMask(0, true)->GetData(0));
    for (uint32_t r = 0; r < side; ++r) {
        for (uint32_t c = 0; c < side; ++c) {
            // Holes follow the index in a tile of this side: with 64 pixels a row, row 1 starts at
            // 64, and its first hole is column 2, as 66 % 7 is 3.
            const size_t k = static_cast<size_t>(r) * side + c;
            const bool hole = holes && k % 7 == 3;
            ASSERT_EQ(mask[k], hole ? 0 : 1) << r << ", " << c;
            if (hole) {
                ASSERT_EQ(values[k], static_cast<float>(nodata));
            } else if (error == 0) {
                ASSERT_EQ(values[k], static_cast<float>(height(r, c))) << r << ", " << c;
            } else {
                // The error the blob allows, from the heights as float32 samples, and one
                // rounding to float32 back.
                const double h = height(r, c);
                // Rounding to float32 is an error relative to the height, so the allowance grows
                // with it: at a height of 1000 it adds 0.0003 to the blob's own error.
                ASSERT_NEAR(values[k], h, error + 3e-7 * std::abs(h)) << r << ", " << c;
            }
        }
    }
}

// The thousandths have mostly no exact binary form, so the low bits of the samples vary. Row 0,
// column 1 gives -50.25 + 0.125 + 0.007 = -50.118. Lossless tiles are therefore compared after the
// same cast to float32.
double Real(uint32_t r, uint32_t c) {
    return -50.25 + 3.5 * r + 0.125 * c + Wiggle(r, c) * 0.001;
}

TEST(LercTiles, EveryVersionSampleTypeAndQualityTheLibraryWritesDecodes) {
    struct Type {
        const char* name;
        double (*height)(uint32_t, uint32_t);
        // Largest error accepted for the lossy tiles of this type, in height units; lossless tiles
        // are checked with 0 instead.
        double lossy;
    };
    // The heights must fit the sample type: the int16 ones stay below 7300, and fmod brings the
    // uint8 ones into 0 to 255. Both are whole numbers, so the lossless tiles can match exactly.
    const Type types[] = {
        {"float32", Real, 0.01},
        {"float64", Real, 0.01},
        {"int16", [](uint32_t r, uint32_t c) { return 100.0 * r - c + Wiggle(r, c); }, 2},
        {"uint8",
         [](uint32_t r, uint32_t c) { return std::fmod(3.0 * r + 2.0 * c + Wiggle(r, c), 256); },
         2},
    };
    // Five versions, four types, two qualities and two mask states make 80 tiles. The first name
    // built is versions/v2-float32-lossless-mask.lerc.
    for (int version = 2; version <= 6; ++version) {
        for (const Type& t : types) {
            for (bool lossy : {false, true}) {
                for (bool holes : {true, false}) {
                    const std::string name = "versions/v" + std::to_string(version) + "-" + t.name +
                                             (lossy ? "-lossy" : "-lossless") +
                                             (holes ? "-mask" : "-whole") + ".lerc";
                    SCOPED_TRACE(name);
                    ExpectTile(Fixture(name), 64, t.height, holes, lossy ? t.lossy : 0);
                }
            }
        }
    }
    // Lossless float tiles whose byte planes are Huffman codes, PackBits, plain bytes and one
    // byte repeated.
    ExpectTile(Fixture("huffman-float32.lerc"), 256, Real, true, 0);
    ExpectTile(Fixture("huffman-float64.lerc"), 256, Real, true, 0);
    // Quarter steps between 1000.5 and 1249.5 are exact in float32 and leave the lowest byte of
    // each sample zero, which suits a plane stored as one repeated byte.
    ExpectTile(
        Fixture("run-float32.lerc"), 64,
        [](uint32_t r, uint32_t c) { return 1000.5 + 0.25 * Wiggle(r, c); }, false, 0);
}

// The byte planes of a lossless float blob of version 6 (float32, one band): where each plane's
// header (index, delta order, size) starts.
std::vector<size_t> Planes(const std::vector<uint8_t>& blob) {
    int32_t ints[8], maskBytes;
    // Copied with memcpy because the fields lie at unaligned offsets. Used here are ints[0] and
    // ints[1], whose product is the pixel count, and ints[3], the number of valid pixels.
    std::memcpy(ints, blob.data() + 14, sizeof ints);
    size_t pos = 14 + 32 + 4 + 40;
    std::memcpy(&maskBytes, blob.data() + pos, 4);
    pos += 4;
    // Mask bytes are skipped only if some pixels are invalid and a mask is stored.
    if (ints[3] < ints[0] * ints[1] && maskBytes > 0) pos += maskBytes;
    pos += 2 * 4;  // the ranges
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(blob[pos + 1], 3) << "not lossless float data";
    pos += 3;  // one sweep, mode, predictor
    std::vector<size_t> planes;
    for (int p = 0; p < 4; ++p) {
        planes.push_back(pos);
        uint32_t size;
        std::memcpy(&size, blob.data() + pos + 2, 4);
        // Six bytes of plane header, then the stated size; the compression byte is the first of
        // those, at offset 6 from the header.
        pos += 6 + size;
    }
    return planes;
}

// The blob's checksum made right again, so that only the checks before the library refuse it.
void Reseal(std::vector<uint8_t>& blob) {
    int32_t blobSize;
    std::memcpy(&blobSize, blob.data() + 14 + 5 * 4, 4);
    const uint8_t* p = blob.data() + 14;
    size_t len = static_cast<size_t>(blobSize) - 14;
    uint32_t sum1 = 0xffff, sum2 = 0xffff;
    for (size_t words = len / 2; words;) {
        // At most 359 words are added between folds so that sum2 stays within 32 bits: words of
        // 0xffff add 65535 * 359 * 360 / 2 = 4234871700, just under 2^32.
        size_t n = std::min<size_t>(words, 359);
        words -= n;
        for (; n; --n, p += 2) {
            sum1 += static_cast<uint32_t>(p[0]) << 8;
            // The assignments run from right to left: sum1 takes the low byte first, then sum2
            // takes the new sum1.
            sum2 += sum1 += p[1];
        }
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    // A last odd byte counts as the high half of a word whose low half is zero.
    if (len & 1) sum2 += sum1 += static_cast<uint32_t>(*p) << 8;
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    const uint32_t checksum = sum2 << 16 | sum1;
    std::memcpy(blob.data() + 10, &checksum, 4);
}

// Gives the text of the refusal, or "decoded" if the tile was accepted, so one string comparison
// covers both outcomes. Only std::runtime_error is caught; another exception fails the calling
// test.
std::string Refusal(const std::vector<uint8_t>& blob, uint32_t side) {
    try {
        ws::DecodeTile(Lerc(side), blob.data(), blob.size());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "decoded";
}

// Handed to the LERC library, these end the process on an assertion (or an exception nothing
// catches), make it read and write past its buffers, or fill pixels from undefined memory.
TEST(LercTiles, LosslessFloatPlanesTheLibraryCannotDecodeAreRefusedBeforeIt) {
    const std::string refused = "LERC blob refused before decoding: its lossless float data holds ";
    const std::vector<uint8_t> huffman = Fixture("huffman-float32.lerc");
    const std::vector<uint8_t> run = Fixture("run-float32.lerc");
    // The cases below overwrite bytes whose meaning depends on how a plane is compressed. If
    // regenerated fixtures chose other methods, the edits would hit something else, so this is
    // checked first.
    ASSERT_EQ(huffman[Planes(huffman)[0] + 6], 0) << "plane 0 holds no Huffman codes";
    ASSERT_EQ(huffman[Planes(huffman)[3] + 6], 3) << "plane 3 holds no PackBits";
    ASSERT_EQ(run[Planes(run)[0] + 6], 1) << "plane 0 is no run";
    struct Case {
        const char* what;
        // A reference to one of the two fixtures above, which must outlive the table; each case
        // edits its own copy.
        const std::vector<uint8_t>& blob;
        int plane;
        size_t at;  // from the plane's header
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // Offsets 0 and 6 hit the plane's index and its compression byte, later ones the data after
    // it. The run's length becomes 256 where a 64 x 64 tile needs 4096, and a PackBits control
    // byte of 127 announces 128 literal bytes.
    const Case cases[] = {
        {"unknown compression",
         huffman,
         0,
         6,
         {9},
         "a byte plane of unknown compression 9 (byte 0)"},
        {"a run of the wrong length",
         run,
         0,
         8,
         {0, 1, 0, 0},
         "a byte plane of the wrong size (byte 0)"},
        {"a PackBits literal past the plane's end",
         huffman,
         3,
         7,
         {127},
         "a corrupt PackBits byte plane (byte 3)"},
        {"a Huffman table too large",
         huffman,
         0,
         7 + 4,
         {0, 0x80, 0, 0},
         "a corrupt Huffman byte plane (byte 0)"},
        {"the same plane twice", huffman, 1, 0, {0}, "byte plane 0 out of place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> blob = c.blob;
        // Planes reads the copy while it is still undamaged, before the bytes are written.
        std::copy(c.bytes.begin(), c.bytes.end(), blob.begin() + Planes(blob)[c.plane] + c.at);
        Reseal(blob);
        // The untouched fixture in the case, not the edited copy, tells which side to ask for.
        EXPECT_EQ(Refusal(blob, c.blob == run ? 64 : 256), refused + c.message);
    }
    // What the fuzz target found: a Huffman plane whose codes run out.
    std::ifstream in(std::string(ZTS_LERC_REGRESSIONS) +
                         "/lossless-float-v6-huffman-assertion-aborts-the-process.lerc",
                     std::ios::binary);
    const std::vector<uint8_t> found((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    ASSERT_FALSE(found.empty());
    // rfind from position 0 can match only at the start, so this checks the common prefix and
    // leaves open which defect is named.
    EXPECT_EQ(Refusal(found, 8).rfind(refused, 0), 0u) << Refusal(found, 8);
}

// A LERC2 mask that leaves pixels out: the library keeps the undefined bytes it allocated.
TEST(LercTiles, Lerc2MasksThatLeavePixelsOutAreRefused) {
    const std::vector<uint8_t> holes = Fixture("float32.lerc");
    // This is byte 90, where the size of the mask stands; the mask's own data starts four bytes
    // later.
    const size_t mask = 6 + 4 + 4 + 32 + 4 + 40;  // after the header of version 6
    std::vector<uint8_t> none = holes, short_ = holes;
    // A mask size of 0 while the header still counts 55 valid pixels of 64.
    std::memset(none.data() + mask, 0, 4);
    const uint8_t four[] = {4, 0}, end[] = {0, 0x80};
    // The mask data now begins with a count of 4, keeps the four bytes after it and then ends with
    // the marker. At one bit a pixel that covers 32 of the 64 pixels.
    std::copy(std::begin(four), std::end(four), short_.begin() + mask + 4);
    std::copy(std::begin(end), std::end(end), short_.begin() + mask + 4 + 2 + 4);
    for (std::vector<uint8_t>* blob : {&none, &short_}) Reseal(*blob);
    EXPECT_EQ(Refusal(none, kSide),
              "LERC blob refused before decoding: it has 55 valid pixels of 64 and no mask");
    EXPECT_EQ(Refusal(short_, kSide),
              "LERC blob refused before decoding: it holds a mask smaller than the tile");
}

// LERC1 blobs whose counts the library's reader would follow out of the blob, or divide by.
TEST(LercTiles, Lerc1BlobsWhoseCountsLeaveTheBlobAreRefused) {
    const std::vector<uint8_t> lerc1 = Fixture("lerc1.lerc");
    if (lerc1.empty()) GTEST_SKIP() << "no LERC1 fixture (GDAL without its MRF driver)";
    int32_t countBytes;
    std::memcpy(&countBytes, lerc1.data() + 34 + 8, 4);
    // The first part starts at byte 34 with 16 bytes of header, its data size 8 bytes in. The
    // heights' part follows that data and has the same layout.
    const size_t heights = 34 + 16 + static_cast<size_t>(countBytes);  // the heights' part
    struct Case {
        const char* what;
        size_t at;
        int32_t value;
        std::string message;
    };
    const Case cases[] = {
        {"no rows of height tiles", heights, 0, "band at byte 0 holds a grid of 0 x 1 tiles"},
        {"a part past the blob's end", 34 + 8, 1 << 30,
         "band at byte 0 holds a part of 1073741824 bytes"},
        {"a negative part", 34 + 8, -100, "band at byte 0 holds a part of -100 bytes"},
        {"a size no tile has", 18, 20000, "blob of 8 x 20000 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> blob = lerc1;
        // Each case overwrites one 32-bit field in a fresh copy. No Reseal is needed, as LERC1
        // carries no checksum.
        std::memcpy(blob.data() + c.at, &c.value, 4);
        EXPECT_EQ(Refusal(blob, kSide), "LERC blob refused before decoding: LERC1 " + c.message);
    }
    // The library would read every further band as it reads the first.
    int32_t heightBytes;
    std::memcpy(&heightBytes, lerc1.data() + heights + 8, 4);
    // Cut right after the heights of the first band, so that the complete blob appended next
    // starts where a second band would.
    std::vector<uint8_t> two(lerc1.begin(), lerc1.begin() + heights + 16 + heightBytes);
    two.insert(two.end(), lerc1.begin(), lerc1.end());
    EXPECT_EQ(Refusal(two, kSide),
              "LERC blob refused before decoding: LERC1 blob of more than one band");
}

TEST(LercTiles, AServiceOfLercTilesTakesItsTileSizeFromTheBlobs) {
    zts_test::ScratchDir dir;
    const std::vector<uint8_t> blob = Fixture("float32.lerc");
    dir.Write("t/0/0/0.lerc", blob);
    dir.Write("t/1/1/0.lerc", blob);  // {z}/{y}/{x}: row 1, column 0
    // The JSON gives no tile size, so the 8 checked below has to come from the blobs.
    auto service = ws::Service::LoadFromFile(zts_test::Wide(dir.Write(
        "l.zts", R"({"tiles": ["t/{z}/{y}/{x}.lerc"], "encoding": "lerc", "maxzoom": 1})")));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    EXPECT_EQ(service->GetDescriptor().tileSize, kSide);
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    auto tile = coverage->GetTileInPixelBlock(0, 0, 1);
    ASSERT_TRUE(tile);
    float first;
    std::memcpy(&first, tile->GetBandData(0, true)->GetData(0), 4);
    // Both files hold the same blob, whose corner pixel is no hole and has the height -50.25.
    EXPECT_EQ(first, -50.25f);
    // A missing tile still comes back as a pixel block, with its first pixel masked out, and not
    // as a null pointer.
    EXPECT_EQ(*static_cast<uint8_t*>(
                  coverage->GetTileInPixelBlock(0, 1, 0)->GetBandMask(0, true)->GetData(0)),
              0);  // no such file: a missing tile
}

}  // namespace
