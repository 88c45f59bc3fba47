// The fast PNG path against libpng over real tiles and damaged copies of them: whenever the
// fast path decodes an image, libpng decodes it to the same bytes; whenever it leaves an image
// to libpng, it has handed out nothing; it refuses on its own only the damage that libpng lets
// pass (image data past the last row, a failed Adler-32 check) or refuses too. Every vector
// version of the row kernels gives the same bytes as the portable one.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "imagedecoder.h"
#include "pngfast.h"
#include "rowkernels.h"
#include "tile_writers.h"
#include "tiledecoder.h"

namespace ws = kaldo::webserviceslib;

namespace {

using Bytes = std::vector<uint8_t>;

/// Keeps the rows a decoder hands out, and whether they came once each, top to bottom.
class CaptureSink : public ws::RgbRowSink {
  public:
    void Row(uint32_t y, const uint8_t* px, int channels) override {
        // rows still holds the number of rows seen before this one, which is the y expected next;
        // a repeated, skipped or early row clears the flag for good.
        if (y != rows) inOrder = false;
        ++rows;
        this->channels = channels;
        pixels.insert(pixels.end(), px, px + static_cast<size_t>(width) * channels);
    }
    // Must be set before decoding starts, since Row is not told the width and copies width *
    // channels bytes.
    uint32_t width = 0;
    uint32_t rows = 0;
    int channels = 0;
    bool inOrder = true;
    Bytes pixels;
};

struct Outcome {
    // LeftToLibpng means the decoder returned false without an exception; message is filled only
    // for Refused.
    enum Kind { Decoded, LeftToLibpng, Refused } kind;
    std::string message;
    CaptureSink sink;
};

Outcome Fast(const Bytes& png, uint32_t side) {
    // Starts as LeftToLibpng, so a plain false return needs no branch of its own. The sink is kept
    // in each case, which lets the test see rows handed out before a refusal.
    Outcome o{Outcome::LeftToLibpng, {}, {}};
    o.sink.width = side;
    try {
        if (ws::DecodePngFast(png.data(), png.size(), side, side, o.sink))
            o.kind = Outcome::Decoded;
    } catch (const std::runtime_error& e) {
        o.kind = Outcome::Refused;
        o.message = e.what();
    }
    return o;
}

Outcome Libpng(const Bytes& png, uint32_t side) {
    // libpng has nobody to pass an image on to, so the result is Decoded unless an exception says
    // otherwise. Exceptions other than runtime_error are not caught and fail the test.
    Outcome o{Outcome::Decoded, {}, {}};
    o.sink.width = side;
    try {
        ws::DecodePng(png.data(), png.size(), side, side, o.sink);
    } catch (const std::runtime_error& e) {
        o.kind = Outcome::Refused;
        o.message = e.what();
    }
    return o;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- taking PNG files apart and putting them together ----

struct Chunk {
    // Only the type and data are kept; ChunkBytes works out the length and CRC again, so edited
    // chunks come out consistent.
    std::string type;
    Bytes data;
};

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Expects a whole, sound PNG: the signature's 8 bytes are passed over, the stored length is taken
// as it stands and the CRC is not checked.
std::vector<Chunk> Chunks(const Bytes& png) {
    std::vector<Chunk> chunks;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        uint32_t n = Be32(&png[pos]);
        chunks.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                          Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + n)});
        // Length, type and CRC take 4 bytes each around the data, so an IHDR with 13 data bytes
        // moves the position by 25.
        pos += 12 + n;
    }
    return chunks;
}

Bytes ChunkBytes(const Chunk& c) {
    Bytes out;
    PutBe32(out, static_cast<uint32_t>(c.data.size()));
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    // The CRC covers the type and the data but not the length. Damage made to a Chunk therefore
    // gets a matching CRC here; damage meant to break the CRC has to be done on the assembled
    // bytes.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.type.data()), 4);
    crc = crc32(crc, c.data.data(), static_cast<uInt>(c.data.size()));
    PutBe32(out, static_cast<uint32_t>(crc));
    return out;
}

Bytes Assemble(const std::vector<Chunk>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Chunk& c : chunks) {
        Bytes b = ChunkBytes(c);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

/// The zlib stream of the image: every IDAT's data joined.
Bytes Stream(const std::vector<Chunk>& chunks) {
    Bytes z;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    }
    return z;
}

/// The chunks with the image data replaced by `z`, cut into IDAT chunks of `piece` bytes.
std::vector<Chunk> WithStream(const std::vector<Chunk>& chunks, const Bytes& z, size_t piece) {
    std::vector<Chunk> out;
    bool done = false;
    for (const Chunk& c : chunks) {
        if (c.type != "IDAT") {
            out.push_back(c);
            continue;
        }
        // The new IDATs all go where the first old one stood, and the later old ones are dropped.
        // Other chunks keep their order.
        if (done) continue;
        done = true;
        // piece must not be 0, or the loop would not advance. 250 bytes in pieces of 100 give
        // chunks of 100, 100 and 50; an empty z gives no IDAT at all.
        for (size_t k = 0; k < z.size(); k += piece) {
            out.push_back(
                {"IDAT", Bytes(z.begin() + k, z.begin() + std::min(z.size(), k + piece))});
        }
    }
    return out;
}

Bytes Inflate(const Bytes& z, size_t expected) {
    // One byte of room beyond the expected size; the result is then cut to the number of bytes
    // zlib wrote.
    Bytes out(expected + 1);
    uLongf n = static_cast<uLongf>(out.size());
    uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size()));
    out.resize(n);
    return out;
}

/// raw, then `zeros` zero bytes, deflated without ever holding the zeros whole.
Bytes DeflateWithZeros(const Bytes& raw, size_t zeros) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    deflateInit(&zs, 1);
    Bytes out, buffer(1 << 16);
    // One block of zeros is fed again and again, so memory use depends on the compressed size and
    // not on the number of zeros.
    const Bytes block(1 << 20, 0);
    auto pump = [&](const uint8_t* in, size_t n, int flush) {
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(n);
        // A completely filled buffer may mean that more output is waiting, so deflate is called
        // again until it leaves room; by then it has also taken all the input.
        do {
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            deflate(&zs, flush);
            out.insert(out.end(), buffer.data(), zs.next_out);
        } while (zs.avail_out == 0);
    };
    pump(raw.data(), raw.size(), Z_NO_FLUSH);
    // The min keeps the last step from taking left below zero, which would wrap around.
    for (size_t left = zeros; left > 0; left -= std::min(left, block.size())) {
        pump(block.data(), std::min(left, block.size()), Z_NO_FLUSH);
    }
    // Without this last call the data zlib still holds and the closing Adler-32 would be missing.
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// ---- the corpus ----

struct Case {
    std::string name;
    Bytes png;
};

/// Smooth heights with noise and transparent holes, so that every filter type is chosen.
Bytes SyntheticPixels(uint32_t side, int channels, uint32_t seed) {
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes px(static_cast<size_t>(side) * side * channels);
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * side + x) * channels];
            // Changes slowly: for a side of 256 the values run from 128 to 128 + 510 / 64 = 135.
            // The second channel is a slope with slight noise, the third pure noise.
            p[0] = static_cast<uint8_t>(128 + (x + y) / 64);
            p[1] = static_cast<uint8_t>(x * 3 + y + (rng() % 3));
            p[2] = static_cast<uint8_t>(rng());
            // Holes are blocks of 16 by 16 pixels whose block column and row add up to a multiple
            // of 7, such as the one at the top left.
            if (channels == 4) p[3] = (x / 16 + y / 16) % 7 == 0 ? 0 : 255;
        }
    }
    return px;
}

// The undamaged images come first, then the variants of each. One generator with a fixed seed
// drives all the random damage, so adding or removing a draw changes the damage in the cases after
// it.
std::vector<Case> Corpus() {
    std::vector<Case> bases;
    for (const char* t : {"3/2/3", "2/1/1", "0/0/0"}) {
        bases.push_back({std::string("world ") + t,
                         ReadFile(std::string(ZTS_SOURCE_DIR "/examples/world/") + t + ".png")});
    }
    bases.push_back(
        {"synthetic RGBA", zts_test::EncodePng(SyntheticPixels(256, 4, 1), 256, 256, 4)});
    bases.push_back(
        {"synthetic RGB", zts_test::EncodePng(SyntheticPixels(256, 3, 2), 256, 256, 3)});

    std::vector<Case> cases = bases;
    std::mt19937 rng(12345);
    for (const Case& base : bases) {
        const std::vector<Chunk> chunks = Chunks(base.png);
        const Bytes z = Stream(chunks);
        // Byte 9 of the IHDR data is the colour type, 6 for RGBA. Anything else is taken as RGB,
        // so a new base image must be one of these two, with 8 bits per channel and 256 pixels a
        // side.
        const int channels = chunks[0].data[9] == 6 ? 4 : 3;
        // A row is its filter byte and then its pixels: 1025 bytes for RGBA, 769 for RGB.
        const size_t stride = 256 * static_cast<size_t>(channels) + 1;
        const Bytes raw = Inflate(z, stride * 256);
        auto add = [&](const std::string& what, Bytes png) {
            cases.push_back({base.name + ", " + what, std::move(png)});
        };
        auto addChunks = [&](const std::string& what, const std::vector<Chunk>& c) {
            add(what, Assemble(c));
        };

        // Cut short anywhere, from the signature to the end.
        for (int k = 0; k < 16; ++k) {
            // May be 0, which gives an empty file, but is never the full size.
            size_t at = rng() % base.png.size();
            add("cut at " + std::to_string(at), Bytes(base.png.begin(), base.png.begin() + at));
        }
        // An IEND chunk has no data, so it is exactly the last 12 bytes.
        add("no IEND", Bytes(base.png.begin(), base.png.end() - 12));
        // Bytes changed, the CRC left as it was (caught by the CRC) or made to match again
        // (caught by the zlib stream, the filter types, the header's checks, or nothing).
        for (int k = 0; k < 30; ++k) {
            Bytes damaged = base.png;
            // The signature is spared. The XOR value lies between 1 and 255, never 0, so the byte
            // really changes.
            damaged[8 + rng() % (damaged.size() - 8)] ^= static_cast<uint8_t>(1 + rng() % 255);
            add("byte changed " + std::to_string(k), damaged);
        }
        for (int k = 0; k < 30; ++k) {
            std::vector<Chunk> c = chunks;
            // The last chunk, IEND, is left out of the draw because it has no data to change.
            Chunk& victim = c[rng() % (c.size() - 1)];
            if (victim.data.empty()) continue;
            victim.data[rng() % victim.data.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            addChunks("byte changed under a sound CRC " + std::to_string(k), c);
        }
        // Other layouts of sound data.
        addChunks("one IDAT", WithStream(chunks, z, z.size()));
        addChunks("IDATs of 100 bytes", WithStream(chunks, z, 100));
        addChunks("stored blocks", WithStream(chunks, zts_test::Deflate(raw, 0), 65536));
        addChunks("level 9", WithStream(chunks, zts_test::Deflate(raw, 9), 8192));
        {
            std::vector<Chunk> c = WithStream(chunks, z, 1000);
            // Done before the other inserts, which move the positions behind them. If the image
            // data directly follows the header, the empty IDAT lands after the first piece.
            c.insert(c.begin() + 2, Chunk{"IDAT", {}});
            c.insert(c.begin() + 1, Chunk{"tEXt", Bytes{'a', 0, 'b'}});
            c.insert(c.begin() + 1, Chunk{"pHYs", Bytes(9, 1)});
            c.insert(c.begin() + 1, Chunk{"gAMA", Bytes(3, 0)});  // wrong length: a warning
            addChunks("ancillary chunks and an empty IDAT", c);
        }
        // Chunks the fast path leaves to libpng.
        for (const char* type : {"tRNS", "PLTE", "ABCD", "IEND", "IHDR", "a1cd"}) {
            std::vector<Chunk> c = chunks;
            // The types break different rules: an uppercase first letter as in ABCD marks an
            // unknown chunk as critical, a1cd holds a digit where only letters are allowed, and
            // IEND and IHDR are known types in the wrong place.
            c.insert(c.begin() + 1, Chunk{type, Bytes(6, 0)});
            addChunks(std::string("a ") + type + " chunk before the image data", c);
        }
        {
            std::vector<Chunk> c = chunks;
            c.insert(c.begin() + 1, Chunk{"zTXt", Bytes(300 * 1024, 0)});
            addChunks("an ancillary chunk past libpng's limit", c);
        }
        // After the zlib stream.
        {
            std::vector<Chunk> c = chunks;
            // Goes in just ahead of IEND, so the zlib stream is already complete when this chunk
            // is reached.
            c.insert(c.end() - 1, Chunk{"IDAT", Bytes(50, 7)});
            addChunks("an IDAT after the end of the stream", c);
            Bytes png = Assemble(c);
            // Counting back from the end, 12 bytes of IEND and 4 of the CRC lead to the first CRC
            // byte.
            png[png.size() - 12 - 4] ^= 1;  // that IDAT's CRC
            add("an IDAT with a bad CRC after the end of the stream", png);
        }
        {
            Bytes extra = z;
            extra.insert(extra.end(), 20, 0);
            addChunks("bytes after the zlib stream", WithStream(chunks, extra, 8192));
            Bytes adler = z;
            // The stream ends with its Adler-32, so the rows still inflate correctly and only the
            // checksum disagrees.
            adler[adler.size() - 1] ^= 0x40;
            addChunks("Adler-32 wrong", WithStream(chunks, adler, 8192));
            addChunks("no Adler-32", WithStream(chunks, Bytes(z.begin(), z.end() - 4), 8192));
        }
        // The image data does not fit the image.
        {
            Bytes more = raw;
            more.insert(more.end(), 100000, 0);
            addChunks("image data past the last row",
                      WithStream(chunks, zts_test::Deflate(more, 6), 8192));
            // Takes off one whole row and 5 bytes more: row 255 is missing and row 254 lacks its
            // last 5 bytes.
            Bytes less(raw.begin(), raw.end() - static_cast<long>(stride) - 5);
            addChunks("image data ending early",
                      WithStream(chunks, zts_test::Deflate(less, 6), 8192));
            Bytes filter = raw;
            // The first byte of row 100 is its filter type, and PNG defines only 0 to 4.
            filter[stride * 100] = 5;
            addChunks("filter type 5", WithStream(chunks, zts_test::Deflate(filter, 6), 8192));
            for (int f = 0; f <= 4; ++f) {
                Bytes all = raw;
                // Only the filter bytes are overwritten. Any bytes are valid input to a filter, so
                // the image stays decodable while each filter gets to run on all the rows.
                for (size_t y = 0; y < 256; ++y) all[y * stride] = static_cast<uint8_t>(f);
                // Reinterpreted bytes: other pixels, the same in both decoders.
                addChunks("every row filter " + std::to_string(f),
                          WithStream(chunks, zts_test::Deflate(all, 1), 8192));
            }
        }
        {
            std::vector<Chunk> c = chunks;
            c[0].data[12] = 1;  // interlaced flag on data that is not interlaced
            addChunks("interlace flag", c);
            c = chunks;
            // The low byte of the width: 256 is stored as 0, 0, 1, 0 and becomes 0, 0, 1, 255,
            // which is 511.
            c[0].data[3] = 255;  // another width
            addChunks("wrong width", c);
        }
    }
    // Added after the loop, so these two layouts are tested only as they are, without damaged
    // variants.
    cases.push_back(
        {"interlaced RGB", zts_test::EncodePng(SyntheticPixels(256, 3, 3), 256, 256, 3, true)});
    cases.push_back({"gray", zts_test::EncodePng(Bytes(256 * 256, 9), 256, 256, 1)});
    return cases;
}

// Goes by the wording of the decoder's messages, so rewording either of them means changing this
// as well.
bool StricterThanLibpng(const std::string& message) {
    return message.find("past the last row") != std::string::npos ||
           message.find("Adler-32") != std::string::npos;
}

class LevelGuard {
  public:
    // Runs also when an ASSERT leaves the test early, so a level limit set in a loop does not
    // carry over to the tests that follow.
    ~LevelGuard() { ws::LimitSimdLevel(ws::SimdLevel::Avx2); }
};

std::vector<ws::SimdLevel> Levels() {
    std::vector<ws::SimdLevel> levels;
    // Relies on the levels being numbered from 0 without gaps, in rising order. Stopping at the
    // detected level keeps the tests from running instructions the processor lacks.
    for (int k = 0; k <= static_cast<int>(ws::DetectedSimdLevel()); ++k) {
        levels.push_back(static_cast<ws::SimdLevel>(k));
    }
    return levels;
}

TEST(FastPng, AgreesWithLibpngOnRealAndDamagedTiles) {
    LevelGuard guard;
    const std::vector<Case> corpus = Corpus();
    std::vector<Outcome> refs;
    // libpng's results are worked out once, ahead of the loop, and serve as the reference for each
    // level.
    for (const Case& c : corpus) refs.push_back(Libpng(c.png, 256));
    for (ws::SimdLevel level : Levels()) {
        ws::LimitSimdLevel(level);
        size_t decoded = 0, stricter = 0;
        for (size_t k = 0; k < corpus.size(); ++k) {
            const Case& c = corpus[k];
            const Outcome& ref = refs[k];
            SCOPED_TRACE(c.name + " (" + ws::SimdLevelName(level) + ")");
            Outcome fast = Fast(c.png, 256);
            if (fast.kind != Outcome::Decoded) {
                // An image can only be passed on to libpng if the sink is still untouched; rows
                // already handed out would arrive twice.
                EXPECT_EQ(fast.sink.rows, 0u) << "rows handed out before giving up";
            }
            if (fast.kind == Outcome::Decoded) {
                ++decoded;
                // Ends the whole test on a mismatch, since without a reference image the
                // comparisons below mean nothing.
                ASSERT_EQ(ref.kind, Outcome::Decoded) << ref.message;
                EXPECT_TRUE(fast.sink.inOrder);
                EXPECT_EQ(fast.sink.rows, 256u);
                EXPECT_EQ(fast.sink.channels, ref.sink.channels);
                // Compared inside EXPECT_TRUE, so a failure prints a short message and not the
                // contents of the pixel vectors.
                EXPECT_TRUE(fast.sink.pixels == ref.sink.pixels) << "pixels differ";
            } else if (fast.kind == Outcome::Refused && ref.kind == Outcome::Decoded) {
                // Only this pairing needs a look at the message. A refusal that libpng shares is
                // fine whatever its wording, and an image left to libpng may turn out either way.
                ++stricter;
                EXPECT_TRUE(StricterThanLibpng(fast.message)) << fast.message;
            }
        }
        // The real tiles, their sound re-layouts and the reinterpreted ones go the fast way.
        EXPECT_GE(decoded, 60u);
        // The two lower limits keep the test from passing emptily: a fast path that left each
        // image to libpng would meet all the checks inside the loop.
        EXPECT_GE(stricter, 12u);
        std::printf("%s: %zu of %zu decoded by the fast path, %zu refused that libpng passes\n",
                    ws::SimdLevelName(level), decoded, corpus.size(), stricter);
    }
}

TEST(FastPng, RefusesABombOfZerosAfterTheLastRow) {
    // 100 MB of zeros after the rows, 400 kB compressed: refused once the image is full.
    const Bytes tile = ReadFile(ZTS_SOURCE_DIR "/examples/world/3/2/3.png");
    const std::vector<Chunk> chunks = Chunks(tile);
    // 769 is 256 * 3 + 1, so this tile has to be RGB.
    const Bytes raw = Inflate(Stream(chunks), 769 * 256);
    // The tile's own rows stay in front of the zeros, so the image is complete and sound up to the
    // point where the surplus starts.
    const Bytes bomb = Assemble(WithStream(chunks, DeflateWithZeros(raw, size_t{100} << 20), 8192));
    ws::DecodeSettings s;
    s.encoding = ws::Encoding::Terrarium;
    s.tileSize = 256;
    try {
        ws::DecodeTile(s, bomb.data(), bomb.size());
        FAIL() << "the bomb was accepted";
    } catch (const std::runtime_error& e) {
        // The exact text matters: a refusal for some other reason would not show that decoding
        // stopped at the last row.
        EXPECT_STREQ(e.what(), "corrupt PNG data: the image data goes on past the last row");
    }
}

TEST(RowKernels, EveryLevelGivesThePortableBytes) {
    LevelGuard guard;
    std::mt19937 rng(7);
    for (int bpp : {3, 4}) {
        const size_t pixel = static_cast<size_t>(bpp);
        // 12 bytes are whole pixels for both formats, four RGB or three RGBA. 257 pixels leave a
        // remainder after 16-byte steps (771 = 48 * 16 + 3, 1028 = 64 * 16 + 4), while 256 pixels
        // leave none.
        for (size_t bytes : {size_t{12}, pixel, pixel * 257, pixel * 256}) {
            Bytes prev(bytes), row(bytes);
            for (auto& b : prev) b = static_cast<uint8_t>(rng());
            for (auto& b : row) b = static_cast<uint8_t>(rng());
            for (int filter = 0; filter <= 4; ++filter) {
                ws::LimitSimdLevel(ws::SimdLevel::Portable);
                // Rows are unfiltered in place, so each run starts from a fresh copy of the same
                // filtered bytes.
                Bytes want = row;
                ws::UnfilterRow(filter, want.data(), prev.data(), bytes, bpp);
                for (ws::SimdLevel level : Levels()) {
                    ws::LimitSimdLevel(level);
                    Bytes got = row;
                    ws::UnfilterRow(filter, got.data(), prev.data(), bytes, bpp);
                    EXPECT_EQ(got, want) << "filter " << filter << ", bpp " << bpp << ", " << bytes
                                         << " bytes, " << ws::SimdLevelName(level);
                }
            }
        }
    }
    // Runs of Paeth rows, undone as a wavefront: every run length up to past two groups, rows
    // narrower than the wavefront's lag, and a stride with bytes between the rows.
    for (int bpp : {3, 4}) {
        const size_t pixel = static_cast<size_t>(bpp);
        for (size_t bytes : {pixel, pixel * 2, pixel * 3, pixel * 5, pixel * 256}) {
            for (size_t count = 1; count <= 11; ++count) {
                const size_t stride = bytes + 1;
                // One row more than count: row 0 stands for the finished row above the run, which
                // the first Paeth row needs.
                Bytes image(stride * (count + 1));
                for (auto& b : image) b = static_cast<uint8_t>(rng());
                ws::LimitSimdLevel(ws::SimdLevel::Portable);
                Bytes want = image;
                // Has to go from top to bottom, because each row is predicted from the finished
                // bytes of the row above.
                for (size_t r = 1; r <= count; ++r) {
                    ws::UnfilterRow(4, &want[r * stride], &want[(r - 1) * stride], bytes, bpp);
                }
                for (ws::SimdLevel level : Levels()) {
                    ws::LimitSimdLevel(level);
                    Bytes got = image;
                    ws::UnfilterPaethRows(&got[stride], stride, count, bytes, bpp);
                    // Compares the whole buffer, so a write to row 0 or to the spare byte between
                    // rows fails too.
                    EXPECT_EQ(got, want) << count << " rows of " << bytes << " bytes, bpp " << bpp
                                         << ", " << ws::SimdLevelName(level);
                }
            }
        }
    }
    // Terrarium: every corner of the byte range, transparent pixels, a height equal to nodata,
    // and rows whose length is no multiple of the vector width.
    for (int channels : {3, 4}) {
        for (uint32_t n : {1u, 5u, 13u, 256u}) {
            Bytes px(static_cast<size_t>(n) * channels);
            // About a quarter of the bytes are forced to 0; with evenly random bytes only one
            // alpha value in 256 would be fully transparent.
            for (auto& b : px) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
            // Pixels 2 and 3 exist only in rows longer than 3. Terrarium height is R * 256 + G + B
            // / 256 - 32768, so 0x80, 0, 0 gives 0 and 0x7F, 0xFF, 0 gives 32767 - 32768 = -1.
            // With four channels their alpha stays random.
            if (n > 3) {
                px[channels * 2 + 0] = 0x80;  // exactly 0 m
                px[channels * 2 + 1] = 0;
                px[channels * 2 + 2] = 0;
                px[channels * 3 + 0] = 0x7F;  // -1 m, the nodata value below
                px[channels * 3 + 1] = 0xFF;
                px[channels * 3 + 2] = 0;
            }
            // -32768 is the height of a pixel whose three colour bytes are 0, the lowest the
            // encoding can hold; -1 is the height put into pixel 3 above.
            for (float nodata : {-32768.0f, -1.0f}) {
                ws::LimitSimdLevel(ws::SimdLevel::Portable);
                std::vector<float> wantV(n);
                Bytes wantM(n);
                ws::TerrariumRow(px.data(), channels, n, nodata, wantV.data(), wantM.data());
                for (ws::SimdLevel level : Levels()) {
                    ws::LimitSimdLevel(level);
                    std::vector<float> v(n);
                    Bytes m(n);
                    ws::TerrariumRow(px.data(), channels, n, nodata, v.data(), m.data());
                    // Compares bits and not values, so 0 and -0 count as different and a NaN would
                    // match itself.
                    EXPECT_EQ(std::memcmp(v.data(), wantV.data(), n * 4), 0)
                        << channels << " channels, " << n << " pixels, "
                        << ws::SimdLevelName(level);
                    EXPECT_EQ(m, wantM);
                }
            }
        }
    }
}

}  // namespace
