// The Cloud Optimized GeoTIFF writer and the per-thread tile encoder.

#include "cogwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <tiffio.h>
#if ZTS_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#if ZTS_HAVE_ZSTD
#include <zstd.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "geokeys.h"

namespace zts_cli {

namespace {

/// GDAL's no-data tag, an ASCII number.
constexpr ttag_t kTagGdalNodata = 42113;
/// GDAL's metadata tag, an XML document of named items.
constexpr ttag_t kTagGdalMetadata = 42112;

TIFFExtendProc gParentExtender = nullptr;

void ExtendTags(TIFF* tif) {
    static const TIFFFieldInfo kFields[] = {
        {kTagGdalNodata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoData")},
        {kTagGdalMetadata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("GDALMetadata")},
    };
    TIFFMergeFieldInfo(tif, kFields, 2);
    MergeGeoTiffFields(tif);
    if (gParentExtender != nullptr) gParentExtender(tif);
}

}  // namespace

void RegisterTiffTags() {
    static std::once_flag once;
    std::call_once(once, [] { gParentExtender = TIFFSetTagExtender(ExtendTags); });
}

namespace {

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        messages->error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

/// Options that send a handle's messages to `messages`.
struct OpenOptions {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    explicit OpenOptions(TiffMessages* messages) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, messages);
    }
    ~OpenOptions() { TIFFOpenOptionsFree(options); }
    OpenOptions(const OpenOptions&) = delete;
    OpenOptions& operator=(const OpenOptions&) = delete;
};

uint16_t TiffCompression(Compression compression) {
    switch (compression) {
        case Compression::kDeflate:
            return COMPRESSION_ADOBE_DEFLATE;
        case Compression::kZstd:
            return COMPRESSION_ZSTD;
        case Compression::kLzw:
            return COMPRESSION_LZW;
        case Compression::kNone:
            break;
    }
    return COMPRESSION_NONE;
}

/// The text as XML character data: markup characters escaped, control characters dropped.
std::string XmlText(const std::string& text) {
    std::string xml;
    for (const char c : text) {
        switch (c) {
            case '&':
                xml += "&amp;";
                break;
            case '<':
                xml += "&lt;";
                break;
            case '>':
                xml += "&gt;";
                break;
            case '"':
                xml += "&quot;";
                break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') xml += c;
        }
    }
    return xml;
}

/// GDAL's metadata document of the layout: the service's texts for the dataset, the unit for
/// the band; "" when there is nothing to say.
std::string GdalMetadata(const CogLayout& layout) {
    std::string items;
    if (!layout.name.empty())
        items += "  <Item name=\"NAME\">" + XmlText(layout.name) + "</Item>\n";
    if (!layout.attribution.empty()) {
        items += "  <Item name=\"ATTRIBUTION\">" + XmlText(layout.attribution) + "</Item>\n";
    }
    if (!layout.unit.empty()) {
        items += "  <Item name=\"UNITTYPE\" sample=\"0\" role=\"unittype\">" +
                 XmlText(layout.unit) + "</Item>\n";
    }
    return items.empty() ? "" : "<GDALMetadata>\n" + items + "</GDALMetadata>";
}

/// The fields every IFD of the layout shares, for an image or a mask IFD of `level`.
void SetFields(TIFF* tif, const CogLayout& layout, size_t level, bool mask) {
    const uint32_t width = layout.levels[level].first;
    const uint32_t height = layout.levels[level].second;
    uint32_t subfile = level > 0 ? FILETYPE_REDUCEDIMAGE : 0;
    if (mask) subfile |= FILETYPE_MASK;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, subfile);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tileWidth);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tileHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const uint16_t compression = TiffCompression(layout.compression);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (mask) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK);
        return;
    }
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (compression != COMPRESSION_NONE) {
        TIFFSetField(tif, TIFFTAG_PREDICTOR,
                     layout.sampleFormat == SAMPLEFORMAT_IEEEFP ? PREDICTOR_FLOATINGPOINT
                                                                : PREDICTOR_HORIZONTAL);
    }
    if (!layout.nodata.empty()) TIFFSetField(tif, kTagGdalNodata, layout.nodata.c_str());
    const std::string metadata = level == 0 ? GdalMetadata(layout) : "";
    if (!metadata.empty()) TIFFSetField(tif, kTagGdalMetadata, metadata.c_str());
}

/// Reserves the disk blocks of a file that will grow to about `bytes`, without changing its
/// size: the file system allocates them once instead of write by write (about a third less
/// time writing an uncompressed export). Nothing where the system has no such call.
void ReserveBlocks(TIFF* tif, uint64_t bytes) {
#ifdef __linux__
    (void)fallocate(TIFFFileno(tif), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#else
    (void)tif;
    (void)bytes;
#endif
}

/// Gives back the reserved blocks past the end of the file.
bool ReleaseReservedBlocks(TIFF* tif) {
#ifdef __linux__
    const int fd = TIFFFileno(tif);
    const off_t end = lseek(fd, 0, SEEK_END);
    return end >= 0 && ftruncate(fd, end) == 0;
#else
    (void)tif;
    return true;
#endif
}

/// The file descriptor of an output TIFF, read and written through libtiff's client calls (the
/// file is created by the caller, exclusively).
struct DescriptorFile {
    static int Of(thandle_t h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
    static tmsize_t Read(thandle_t h, void* data, tmsize_t size) {
        auto* bytes = static_cast<char*>(data);
        tmsize_t done = 0;
        while (done < size) {
            const size_t chunk = static_cast<size_t>(std::min<tmsize_t>(size - done, 1 << 30));
#ifdef _WIN32
            const auto n = _read(Of(h), bytes + done, static_cast<unsigned>(chunk));
#else
            const auto n = read(Of(h), bytes + done, chunk);
#endif
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<tmsize_t>(n);
        }
        return done;
    }
    static tmsize_t Write(thandle_t h, void* data, tmsize_t size) {
        const auto* bytes = static_cast<const char*>(data);
        tmsize_t done = 0;
        while (done < size) {
            const size_t chunk = static_cast<size_t>(std::min<tmsize_t>(size - done, 1 << 30));
#ifdef _WIN32
            const auto n = _write(Of(h), bytes + done, static_cast<unsigned>(chunk));
#else
            const auto n = write(Of(h), bytes + done, chunk);
#endif
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<tmsize_t>(n);
        }
        return done;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
#ifdef _WIN32
        return static_cast<toff_t>(_lseeki64(Of(h), static_cast<__int64>(offset), whence));
#else
        return static_cast<toff_t>(lseek(Of(h), static_cast<off_t>(offset), whence));
#endif
    }
    static int Close(thandle_t h) {
#ifdef _WIN32
        return _close(Of(h));
#else
        return close(Of(h));
#endif
    }
    static toff_t Size(thandle_t h) {
#ifdef _WIN32
        struct _stat64 status;
        return _fstat64(Of(h), &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
#else
        struct stat status;
        return fstat(Of(h), &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
#endif
    }
    static int Map(thandle_t, void**, toff_t*) {
        return 0;
    }
    static void Unmap(thandle_t, void*, toff_t) {}
};

/// A TIFF over the open file descriptor, which it closes at its end (also when it fails to
/// open).
TIFF* OpenTiff(const std::string& path, int fd, const char* mode, TIFFOpenOptions* options) {
    TIFF* tif = TIFFClientOpenExt(
        path.c_str(), mode, reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd)),
        DescriptorFile::Read, DescriptorFile::Write, DescriptorFile::Seek, DescriptorFile::Close,
        DescriptorFile::Size, DescriptorFile::Map, DescriptorFile::Unmap, options);
    if (tif == nullptr) {
        DescriptorFile::Close(reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd)));
    } else {
        TIFFSetFileno(tif, fd);
    }
    return tif;
}

/// A growing file in memory for the encoder's TIFF.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;

    static tmsize_t Read(thandle_t h, void* data, tmsize_t size) {
        auto* f = static_cast<MemoryFile*>(h);
        const uint64_t available =
            f->position < f->bytes.size() ? f->bytes.size() - f->position : 0;
        const tmsize_t n = static_cast<tmsize_t>(std::min<uint64_t>(available, size));
        if (n > 0) std::memcpy(data, f->bytes.data() + f->position, static_cast<size_t>(n));
        f->position += static_cast<uint64_t>(n);
        return n;
    }
    static tmsize_t Write(thandle_t h, void* data, tmsize_t size) {
        auto* f = static_cast<MemoryFile*>(h);
        const uint64_t end = f->position + static_cast<uint64_t>(size);
        if (end > f->bytes.size()) f->bytes.resize(static_cast<size_t>(end));
        std::memcpy(f->bytes.data() + f->position, data, static_cast<size_t>(size));
        f->position = end;
        return size;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        auto* f = static_cast<MemoryFile*>(h);
        if (whence == SEEK_SET) {
            f->position = offset;
        } else if (whence == SEEK_CUR) {
            f->position += offset;
        } else {
            f->position = f->bytes.size() + offset;
        }
        return f->position;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
};

/// The predictor of an image tile, in place, as libtiff applies it row by row: for integers
/// the difference of each sample from the one before it; for floating point (libtiff's
/// floating-point predictor) each row's bytes regrouped by significance, the most
/// significant bytes of the row first, and then each byte's difference from the one before.
void Predict(uint8_t* tile, const CogLayout& layout, std::vector<uint8_t>& scratch) {
    const size_t width = layout.tileWidth, bps = layout.bitsPerSample / 8;
    const size_t rowBytes = width * bps;
    if (layout.sampleFormat == SAMPLEFORMAT_IEEEFP) {
        scratch.resize(rowBytes);
        uint8_t* planes = scratch.data();
        for (uint32_t y = 0; y < layout.tileHeight; ++y) {
            uint8_t* row = tile + y * rowBytes;
            for (size_t b = 0; b < bps; ++b) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                uint8_t* plane = planes + b * width;
#else
                uint8_t* plane = planes + (bps - 1 - b) * width;
#endif
                for (size_t x = 0; x < width; ++x) plane[x] = row[x * bps + b];
            }
            row[0] = planes[0];
            for (size_t i = 1; i < rowBytes; ++i) {
                row[i] = static_cast<uint8_t>(planes[i] - planes[i - 1]);
            }
        }
        return;
    }
    const auto differences = [&](auto sample) {
        using T = decltype(sample);
        for (uint32_t y = 0; y < layout.tileHeight; ++y) {
            uint8_t* row = tile + y * rowBytes;
            T previous = 0;
            for (size_t x = 0; x < width; ++x) {
                T v;
                std::memcpy(&v, row + x * sizeof(T), sizeof(T));
                const T d = static_cast<T>(v - previous);
                previous = v;
                std::memcpy(row + x * sizeof(T), &d, sizeof(T));
            }
        }
    };
    switch (bps) {
        case 1:
            return differences(uint8_t{});
        case 2:
            return differences(uint16_t{});
        case 4:
            return differences(uint32_t{});
        case 8:
            return differences(uint64_t{});
        default:
            throw std::runtime_error("cannot encode a tile of " + std::to_string(bps * 8) +
                                     "-bit samples");
    }
}

}  // namespace

int DefaultCompressionLevel(Compression compression) {
    // Deflate: measured on exports of the example and of a zoom-5 world, each level below 7
    // saves about a tenth of the time for half a percent more bytes; 7 is the smallest file
    // that is no larger than libtiff's own default gave. Zstd: libtiff's default.
    return compression == Compression::kZstd ? 9 : 7;
}

#if ZTS_HAVE_ZSTD
/// The size (log 2) of a zstd context's match tables from level 3 up, where the level's own
/// tables are larger: a context of about 0.8 MB instead of 3.5 MB at level 9. Measured on the
/// zoom-5 world with 8 threads: 47.6 MB peak instead of 81 MB, for 0.2 % more bytes.
const int kZstdTableLog = 15;
#endif

struct TileEncoder::Contexts {
#if ZTS_HAVE_LIBDEFLATE
    struct FreeCompressor {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, FreeCompressor> deflate;
#endif
#if ZTS_HAVE_ZSTD
    struct FreeContext {
        void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
    };
    std::unique_ptr<ZSTD_CCtx, FreeContext> zstd;
#endif
    std::vector<uint8_t> out;      ///< the compressed tile, copied to the caller's
    std::vector<uint8_t> scratch;  ///< a row for the predictor
};

TileEncoder::TileEncoder(const CogLayout& layout)
    : layout_(layout), contexts_(std::make_unique<Contexts>()) {
    RegisterTiffTags();
}

TileEncoder::~TileEncoder() = default;

void TileEncoder::Encode(std::vector<uint8_t>& pixels, bool mask) const {
    const Compression compression = layout_.compression;
    if (compression == Compression::kNone) return;
    const int level = layout_.compressionLevel > 0 ? layout_.compressionLevel
                                                   : DefaultCompressionLevel(compression);
    Contexts& c = *contexts_;
#if ZTS_HAVE_LIBDEFLATE
    if (compression == Compression::kDeflate) {
        if (!c.deflate) {
            c.deflate.reset(libdeflate_alloc_compressor(level));
            if (!c.deflate) throw std::runtime_error("cannot make a deflate compressor");
        }
        if (!mask) Predict(pixels.data(), layout_, c.scratch);
        c.out.resize(libdeflate_zlib_compress_bound(c.deflate.get(), pixels.size()));
        const size_t n = libdeflate_zlib_compress(c.deflate.get(), pixels.data(), pixels.size(),
                                                  c.out.data(), c.out.size());
        if (n == 0) throw std::runtime_error("cannot encode a tile: deflate found no room");
        pixels.assign(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(n));
        return;
    }
#endif
#if ZTS_HAVE_ZSTD
    if (compression == Compression::kZstd) {
        if (!c.zstd) {
            c.zstd.reset(ZSTD_createCCtx());
            if (!c.zstd) throw std::runtime_error("cannot make a zstd compressor");
            ZSTD_CCtx_setParameter(c.zstd.get(), ZSTD_c_compressionLevel, level);
            if (level >= 3) {
                ZSTD_CCtx_setParameter(c.zstd.get(), ZSTD_c_hashLog, kZstdTableLog);
                ZSTD_CCtx_setParameter(c.zstd.get(), ZSTD_c_chainLog, kZstdTableLog);
            }
        }
        if (!mask) Predict(pixels.data(), layout_, c.scratch);
        c.out.resize(ZSTD_compressBound(pixels.size()));
        const size_t n =
            ZSTD_compress2(c.zstd.get(), c.out.data(), c.out.size(), pixels.data(), pixels.size());
        if (ZSTD_isError(n)) {
            throw std::runtime_error(std::string("cannot encode a tile: ") + ZSTD_getErrorName(n));
        }
        pixels.assign(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(n));
        return;
    }
#endif
    EncodeWithLibtiff(pixels, mask);
}

void TileEncoder::EncodeWithLibtiff(std::vector<uint8_t>& pixels, bool mask) const {
    // A TIFF in memory of one tile, written by libtiff with the layout's predictor and
    // compression: the tile's bytes in it are the bytes of the tile in the file.
    TiffMessages messages;
    OpenOptions options(&messages);
    MemoryFile file;
    TIFF* tif = TIFFClientOpenExt("tile", "w", &file, MemoryFile::Read, MemoryFile::Write,
                                  MemoryFile::Seek, MemoryFile::Close, MemoryFile::Size,
                                  MemoryFile::Map, MemoryFile::Unmap, options.options);
    if (tif == nullptr) throw std::runtime_error("cannot encode a tile: " + messages.error);
    CogLayout one = layout_;
    one.levels = {{layout_.tileWidth, layout_.tileHeight}};
    one.nodata.clear();
    one.unit.clear();
    one.name.clear();
    one.attribution.clear();
    SetFields(tif, one, 0, mask);
    if (layout_.compressionLevel > 0 && layout_.compression == Compression::kDeflate) {
        TIFFSetField(tif, TIFFTAG_ZIPQUALITY, layout_.compressionLevel);
    } else if (layout_.compressionLevel > 0 && layout_.compression == Compression::kZstd) {
        TIFFSetField(tif, TIFFTAG_ZSTD_LEVEL, layout_.compressionLevel);
    }
    const tmsize_t written =
        TIFFWriteEncodedTile(tif, 0, pixels.data(), static_cast<tmsize_t>(pixels.size()));
    const uint64_t offset = TIFFGetStrileOffset(tif, 0);
    const uint64_t count = TIFFGetStrileByteCount(tif, 0);
    std::vector<uint8_t> encoded;
    if (written >= 0 && offset + count <= file.bytes.size()) {
        encoded.assign(file.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       file.bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
    }
    TIFFCleanup(tif);
    if (written < 0 || encoded.empty()) {
        throw std::runtime_error("cannot encode a tile: " + (messages.error.empty()
                                                                 ? "libtiff wrote nothing"
                                                                 : messages.error));
    }
    pixels.swap(encoded);
}

CogWriter::CogWriter(const std::string& path, int fd, std::FILE* spill,
                     const std::string& spillPath, const CogLayout& layout)
    : path_(path), spillPath_(spillPath), layout_(layout), spill_(spill) {
    RegisterTiffTags();
    if (layout.compression == Compression::kZstd && !TIFFIsCODECConfigured(COMPRESSION_ZSTD)) {
        DescriptorFile::Close(reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd)));
        Release();
        throw std::runtime_error("this libtiff has no zstd compression");
    }
    // Everything the file may hold without compression decides between TIFF and BigTIFF.
    uint64_t bytes = 4096;
    for (size_t level = 0; level < layout.levels.size(); ++level) {
        const uint64_t tiles = uint64_t{layout.TilesAcross(level)} * layout.TilesDown(level);
        bytes += tiles * (layout.TileBytes() + (layout.mask ? layout.MaskTileBytes() : 0) + 64);
    }
    const bool big = bytes > (uint64_t{4000} << 20);
    OpenOptions options(&messages_);
    tif_ = OpenTiff(path, fd, big ? "w8" : "w", options.options);
    try {
        if (tif_ == nullptr) Throw("cannot create it");
        if (layout.mask && spill_ == nullptr) {
            throw std::runtime_error("cannot create \"" + spillPath + "\" for the mask tiles");
        }
        WriteHead(bytes);
    } catch (...) {
        // No destructor runs for a constructor that throws: the file is closed here, so that
        // the caller can remove it (Windows removes no open file).
        Release();
        throw;
    }
}

void CogWriter::WriteHead(uint64_t bytes) {
    const CogLayout& layout = layout_;
    // Without compression the estimate is the file's size, give or take the IFDs.
    if (layout.compression == Compression::kNone) {
        ReserveBlocks(tif_, bytes);
        reserved_ = true;
    }

    // The IFDs: level 0, its mask, then each overview and its mask, tile arrays deferred.
    for (size_t level = 0; level < layout.levels.size(); ++level) {
        for (int m = 0; m < (layout.mask ? 2 : 1); ++m) {
            SetFields(tif_, layout, level, m == 1);
            if (level == 0 && m == 0) {
                try {
                    SetGeoTags(tif_, layout, DefaultGeoKeyWriter());
                } catch (const std::exception& e) {
                    Throw(std::string("cannot write its georeferencing: ") + e.what());
                }
            }
            if (!TIFFDeferStrileArrayWriting(tif_) || !TIFFWriteCheck(tif_, 1, "zts") ||
                !TIFFWriteDirectory(tif_)) {
                Throw("cannot write its directories");
            }
        }
    }
    // The tile arrays right after the IFDs, zero until the tiles are written.
    const uint16_t directories =
        static_cast<uint16_t>(layout.levels.size() * (layout.mask ? 2 : 1));
    for (uint16_t d = 0; d < directories; ++d) {
        FlushAndGoTo(d);
        if (!TIFFForceStrileArrayWriting(tif_)) Throw("cannot write its tile arrays");
    }
}

CogWriter::~CogWriter() {
    Release();
}

void CogWriter::Release() {
    if (tif_ != nullptr) TIFFClose(tif_);
    tif_ = nullptr;
    if (spill_ != nullptr) std::fclose(spill_);
    spill_ = nullptr;
}

void CogWriter::Throw(const std::string& what) const {
    const std::string reason = messages_.error.empty() ? "" : ": " + messages_.error;
    throw std::runtime_error("\"" + path_ + "\": " + what + reason);
}

void CogWriter::FlushAndGoTo(uint16_t index) {
    if (!TIFFFlush(tif_) || !TIFFSetDirectory(tif_, index)) Throw("cannot go to a directory");
}

void CogWriter::BeginLevel(size_t level) {
    level_ = level;
    next_ = 0;
    maskSizes_.clear();
    FlushAndGoTo(static_cast<uint16_t>(level * (layout_.mask ? 2 : 1)));
    if (spill_ != nullptr) std::rewind(spill_);
}

void CogWriter::WriteTile(const std::vector<uint8_t>& image, const std::vector<uint8_t>& mask) {
    if (TIFFWriteRawTile(tif_, next_, const_cast<uint8_t*>(image.data()),
                         static_cast<tmsize_t>(image.size())) < 0) {
        Throw("cannot write a tile");
    }
    ++next_;
    if (spill_ == nullptr) return;
    if (std::fwrite(mask.data(), 1, mask.size(), spill_) != mask.size()) {
        throw std::runtime_error("cannot write to \"" + spillPath_ + "\"");
    }
    maskSizes_.push_back(static_cast<uint32_t>(mask.size()));
}

void CogWriter::EndLevel() {
    if (spill_ == nullptr) return;
    FlushAndGoTo(static_cast<uint16_t>(level_ * 2 + 1));
    std::rewind(spill_);
    std::vector<uint8_t> tile;
    for (uint32_t t = 0; t < maskSizes_.size(); ++t) {
        tile.resize(maskSizes_[t]);
        if (std::fread(tile.data(), 1, tile.size(), spill_) != tile.size()) {
            throw std::runtime_error("cannot read back \"" + spillPath_ + "\"");
        }
        if (TIFFWriteRawTile(tif_, t, tile.data(), static_cast<tmsize_t>(tile.size())) < 0) {
            Throw("cannot write a mask tile");
        }
    }
    std::rewind(spill_);
}

void CogWriter::Close() {
    if (!TIFFFlush(tif_)) Throw("cannot write its tile arrays");
    if (reserved_ && !ReleaseReservedBlocks(tif_)) {
        Throw(std::string("cannot give back its unused space: ") + std::strerror(errno));
    }
    TIFF* tif = tif_;
    tif_ = nullptr;
    TIFFClose(tif);
    if (!messages_.error.empty()) Throw("cannot close it");
}

}  // namespace zts_cli
