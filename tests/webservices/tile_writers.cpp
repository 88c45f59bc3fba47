// Encoders for test tiles through the same libraries the decoders use.
#include "tile_writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <png.h>
#include <sqlite3.h>
#include <tiffio.h>
#include <zlib.h>
#include <webp/encode.h>

namespace zts_test {

namespace {

// Builds test images and tile archives. There are two ways to an image: the Encode functions hand
// raw pixels to libpng, libwebp or libtiff, while AssemblePng and AssembleTiff write headers by
// hand around data given ready-made, for instance by Deflate, and so can state sizes or types that
// do not fit it. Repeat makes pixels of one colour for the encoders. Images come back as bytes in
// memory, where libpng delivers them piece by piece through AppendPng; WriteMbtiles instead leaves
// a SQLite file at a path.
void AppendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// The bytes are already in the vector. The function still has to be given, as libpng would replace
// a null one by its own flush, which takes the pointer for a FILE.
void FlushPng(png_structp) {}

}  // namespace

// Needs width * height * channels bytes, 8 bits a sample, rows from the top without padding.
// Channels other than 1 and 3 are written as RGBA.
std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                               int channels, bool interlaced) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("test PNG encoder failed");
    }
    png_set_write_fn(png, &out, AppendPng, FlushPng);
    int color = channels == 1   ? PNG_COLOR_TYPE_GRAY
                : channels == 3 ? PNG_COLOR_TYPE_RGB
                                : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, width, height, 8, color,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        // Row y starts at y * width * channels: in a 2 x 2 RGB image row 1 starts at byte 6.
        // libpng wants pointers to non-const rows even for writing.
        rows[y] = const_cast<png_bytep>(pixels.data()) + static_cast<size_t>(y) * width * channels;
    }
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Lossless, because elevations are packed into the colour bytes: a change of 1 in red shifts a
// Terrarium height by 256 m. With 4 channels, libwebp may still alter the colour of fully
// transparent pixels.
std::vector<uint8_t> EncodeWebP(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                int channels) {
    uint8_t* data = nullptr;
    size_t size =
        channels == 4
            ? WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(width),
                                     static_cast<int>(height), static_cast<int>(width) * 4, &data)
            : WebPEncodeLosslessRGB(pixels.data(), static_cast<int>(width),
                                    static_cast<int>(height), static_cast<int>(width) * 3, &data);
    if (size == 0) throw std::runtime_error("test WebP encoder failed");
    std::vector<uint8_t> out(data, data + size);
    WebPFree(data);
    return out;
}

// `samples` holds the pixels row by row with their bands side by side, in the byte order of the
// machine. A tileSide of 0 writes strips instead of tiles.
std::vector<uint8_t> EncodeTiff(const std::vector<uint8_t>& samples, uint32_t width,
                                uint32_t height, int bits, int format, uint32_t tileSide,
                                const std::string& nodata, int bands) {
    // libtiff writes to a file most simply; the test reads it back into memory.
    static int counter = 0;
    std::string name = "zts-web-tiff-" + std::to_string(std::random_device()()) + "-" +
                       std::to_string(++counter) + ".tif";
    std::string path = (std::filesystem::temp_directory_path() / name).string();
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("test TIFF encoder cannot open " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bands);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (!nodata.empty()) {
        static const TIFFFieldInfo info[] = {
            {42113, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")}};
        // libtiff refuses to set a tag it does not know, so 42113 has to be registered on this
        // file first.
        TIFFMergeFieldInfo(tif, info, 1);
        TIFFSetField(tif, 42113, nodata.c_str());
    }
    const size_t bpp = static_cast<size_t>(bits / 8) * bands;
    if (tileSide > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSide);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSide);
        std::vector<uint8_t> tile(static_cast<size_t>(tileSide) * tileSide * bpp);
        for (uint32_t y0 = 0; y0 < height; y0 += tileSide) {
            for (uint32_t x0 = 0; x0 < width; x0 += tileSide) {
                // Tiles at the right and bottom edges may be filled only in part; the rest must be
                // 0 and not left over from the tile before. At width 20 and side 16, the second
                // tile gets 4 columns.
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = y0; y < std::min(height, y0 + tileSide); ++y) {
                    for (uint32_t x = x0; x < std::min(width, x0 + tileSide); ++x) {
                        std::memcpy(&tile[((y - y0) * tileSide + (x - x0)) * bpp],
                                    &samples[(static_cast<size_t>(y) * width + x) * bpp], bpp);
                    }
                }
                TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0);
            }
        }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
        for (uint32_t y = 0; y < height; ++y) {
            TIFFWriteScanline(tif, const_cast<uint8_t*>(&samples[y * width * bpp]), y, 0);
        }
    }
    // Closing writes out the last data and the directory, so it has to come before the file is
    // read back.
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return out;
}

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts only the data, while the CRC covers type and data. `start` is an index and not
// a pointer, as the inserts may move the vector's memory.
void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    PutBigEndian(out, static_cast<uint32_t>(size));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    PutBigEndian(out, static_cast<uint32_t>(
                          crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

void PutLittleEndian(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes, int level) {
    // compressBound gives the most that can be needed; compress2 then sets `size` to the bytes
    // written, and the vector is cut to that.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) !=
        Z_OK) {
        throw std::runtime_error("test zlib encoder failed");
    }
    out.resize(size);
    return out;
}

// For a readable image `imageData` has to be a zlib stream of filtered rows. It is split into IDAT
// chunks of idatSize bytes, which must be above 0 for the loop to advance: 10 bytes at 4 give
// chunks of 4, 4 and 2.
std::vector<uint8_t> AssemblePng(uint32_t width, uint32_t height, int depth, int colorType,
                                 int interlace, const std::vector<uint8_t>& imageData,
                                 size_t idatSize) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, width);
    PutBigEndian(header, height);
    header.push_back(static_cast<uint8_t>(depth));
    header.push_back(static_cast<uint8_t>(colorType));
    header.push_back(0);
    header.push_back(0);
    header.push_back(static_cast<uint8_t>(interlace));
    PutChunk(out, "IHDR", header.data(), header.size());
    for (size_t k = 0; k < imageData.size(); k += idatSize) {
        PutChunk(out, "IDAT", imageData.data() + k, std::min(idatSize, imageData.size() - k));
    }
    PutChunk(out, "IEND", nullptr, 0);
    return out;
}

std::vector<uint8_t> AssembleTiff(uint32_t width, uint32_t height, int bits, int format,
                                  int compression, const std::vector<uint8_t>& strip) {
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    const uint32_t stripAt = 8;
    // The directory has to begin at an even offset, so an odd strip gets a byte of padding: 5
    // bytes give 8 + 5 + 1 = 14.
    const uint32_t ifdAt = stripAt + static_cast<uint32_t>(strip.size() + (strip.size() & 1));
    PutLittleEndian(out, ifdAt, 4);
    out.insert(out.end(), strip.begin(), strip.end());
    if (strip.size() & 1) out.push_back(0);
    // Tag, type (3 short, 4 long), value; sorted by tag.
    const uint32_t entries[][3] = {
        {256, 4, width},
        {257, 4, height},
        {258, 3, static_cast<uint32_t>(bits)},
        {259, 3, static_cast<uint32_t>(compression)},
        {262, 3, 1},
        {273, 4, stripAt},
        {277, 3, 1},
        {278, 4, height},
        {279, 4, static_cast<uint32_t>(strip.size())},
        {284, 3, 1},
        {339, 3, static_cast<uint32_t>(format)},
    };
    PutLittleEndian(out, sizeof entries / sizeof entries[0], 2);
    for (const auto& e : entries) {
        PutLittleEndian(out, e[0], 2);
        PutLittleEndian(out, e[1], 2);
        PutLittleEndian(out, 1, 4);
        // The value field is 4 bytes wide for both types. In little-endian order a short's two
        // bytes come first and zeros follow, as the format asks, so one call serves shorts and
        // longs.
        PutLittleEndian(out, e[2], 4);
    }
    PutLittleEndian(out, 0, 4);
    return out;
}

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& pixel, uint32_t count) {
    std::vector<uint8_t> out;
    out.reserve(pixel.size() * count);
    for (uint32_t k = 0; k < count; ++k) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

void WriteMbtiles(const std::string& path, const std::vector<MbtilesRow>& rows,
                  const std::vector<std::pair<std::string, std::string>>& metadata) {
    std::error_code ec;
    // An old archive is deleted so that its tables do not clash with the new ones. A path with no
    // file sets no error; a file still held open may.
    std::filesystem::remove(std::filesystem::u8path(path), ec);
    if (ec) throw std::runtime_error("test MBTiles: " + path + " cannot be replaced (still open?)");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("test MBTiles");
    // One transaction up to COMMIT spares a separate write to disk for each row.
    sqlite3_exec(db,
                 "BEGIN; CREATE TABLE metadata (name TEXT, value TEXT);"
                 "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
                 " tile_data BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &stmt, nullptr);
    for (const MbtilesRow& r : rows) {
        sqlite3_bind_int(stmt, 1, static_cast<int>(r.zoom));
        sqlite3_bind_int(stmt, 2, static_cast<int>(r.column));
        sqlite3_bind_int(stmt, 3, static_cast<int>(r.tmsRow));
        sqlite3_bind_blob(stmt, 4, r.data.data(), static_cast<int>(r.data.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES (?, ?)", -1, &stmt, nullptr);
    for (const auto& row : metadata) {
        sqlite3_bind_text(stmt, 1, row.first.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, row.second.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Both statements are finalized by now, since sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_close(db);
}

}  // namespace zts_test
