// The plan of zts export, made before a tile is read.

#include "exportplan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <type_traits>
#include <utility>

#include "boxwindow.h"
#include "descriptor.h"

namespace zts_cli {

namespace {

/// The value of one pixel of the type as bytes; false when the value does not fit the type.
bool PixelOf(int32_t pixelType, double value, std::vector<uint8_t>& bytes) {
    bool fits = false;
    WithPixelType(pixelType, [&](auto typed) {
        using T = decltype(typed);
        const double low = static_cast<double>(std::numeric_limits<T>::lowest());
        const double high = static_cast<double>(std::numeric_limits<T>::max());
        fits = value >= low && value <= high &&
               (!std::is_integral<T>::value || std::floor(value) == value);
        if (!fits) return;
        typed = static_cast<T>(value);
        bytes.resize(sizeof typed);
        std::memcpy(bytes.data(), &typed, sizeof typed);
    });
    return fits;
}

/// TIFF bits per sample and sample format (1 unsigned, 2 signed, 3 floating point) of a type.
bool SampleOf(int32_t pixelType, uint16_t& bits, uint16_t& format) {
    return WithPixelType(pixelType, [&](auto typed) {
        using T = decltype(typed);
        bits = static_cast<uint16_t>(sizeof(T) * 8);
        format = std::is_floating_point<T>::value ? 3 : std::is_signed<T>::value ? 2 : 1;
    });
}

std::string Number(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << value;
    return text.str();
}

/// Widths and heights of the levels the file has, from the full resolution down.
using LevelSizes = std::vector<std::pair<uint32_t, uint32_t>>;

/// The levels the file has, from the full resolution down, and the pixel type and block size of
/// the full resolution; false with the reason when there is none, --level is not among them or
/// the file cannot hold their pixels. The georeferencing (PROJ's database, some milliseconds) is
/// read here only when the box needs it, else while the workers read the first tiles
/// (Georeferencing()).
bool ReadPlanLevels(const krf::FormatFunctions& fn, KrfFileHandle file,
                    const ExportOptions& options, Plan& plan, LevelSizes& sizes,
                    std::string& failure) {
    const bool box = !options.bbox.empty();
    const std::vector<LevelInfo> levels = ReadLevels(fn, file, box ? &plan.geo : nullptr);
    plan.geoRead = box;
    for (const LevelInfo& level : levels) sizes.emplace_back(level.width, level.height);
    if (!levels.empty()) {
        plan.pixelType = levels[0].pixelType;
        plan.blockWidth = levels[0].blockWidth;
        plan.blockHeight = levels[0].blockHeight;
    }
    if (sizes.empty()) {
        failure = NoLevelMessage(options.path);
        return false;
    }
    if (options.level >= sizes.size()) {
        failure = "--level " + std::to_string(options.level) + ": \"" + options.path +
                  "\" has levels 0 to " + std::to_string(sizes.size() - 1);
        return false;
    }
    plan.pixelBytes = PixelBytes(plan.pixelType);
    CogLayout& layout = plan.layout;
    if (!SampleOf(plan.pixelType, layout.bitsPerSample, layout.sampleFormat) ||
        plan.blockWidth == 0 || plan.blockHeight == 0 || plan.blockWidth > 8192 ||
        plan.blockHeight > 8192) {
        failure = "\"" + options.path + "\" has pixels of type " + std::to_string(plan.pixelType) +
                  " in blocks of " + std::to_string(plan.blockWidth) + " x " +
                  std::to_string(plan.blockHeight) + ", which a GeoTIFF of this tool does not hold";
        return false;
    }
    return true;
}

/// The exported level k (its window), then every coarser level the file has, down to the first
/// that fits in one tile; each covers the window of the exported level. A window across the
/// antimeridian goes on past the level's width (its columns from there on are column 0's).
void AddOutputLevels(Plan& plan, const Window& window, uint32_t k, const LevelSizes& sizes) {
    CogLayout& layout = plan.layout;
    const bool wraps = uint64_t{window.x0} + window.width > sizes[k].first;
    for (uint32_t level = k; level < sizes.size(); ++level) {
        const uint32_t shift = level - k;
        OutputLevel out;
        out.serviceLevel = level;
        const uint64_t x1 =
            (uint64_t{window.x0} + window.width + (uint64_t{1} << shift) - 1) >> shift;
        const uint64_t y1 =
            (uint64_t{window.y0} + window.height + (uint64_t{1} << shift) - 1) >> shift;
        out.window.x0 = window.x0 >> shift;
        out.window.y0 = window.y0 >> shift;
        out.window.width = static_cast<uint32_t>(
            wraps ? std::min<uint64_t>(x1 - out.window.x0, sizes[level].first)
                  : std::min<uint64_t>(x1, sizes[level].first) - out.window.x0);
        out.window.height =
            static_cast<uint32_t>(std::min<uint64_t>(y1, sizes[level].second) - out.window.y0);
        if (out.window.width == 0 || out.window.height == 0) break;
        out.tilesAcross = (out.window.width + layout.tileWidth - 1) / layout.tileWidth;
        out.tilesDown = (out.window.height + layout.tileHeight - 1) / layout.tileHeight;
        plan.levels.push_back(out);
        layout.levels.emplace_back(out.window.width, out.window.height);
        if (out.tilesAcross == 1 && out.tilesDown == 1) break;
    }
    plan.Count();
}

/// Masked pixels: an internal mask, or the no-data value with --nodata (the descriptor's,
/// `descriptorNodata`, when --nodata has no value); false with the reason for a value the
/// pixel type does not hold.
bool SetMasking(Plan& plan, const ExportOptions& options, double descriptorNodata,
                std::string& failure) {
    if (!options.nodata) {
        PixelOf(plan.pixelType, 0, plan.fill);
        return true;
    }
    CogLayout& layout = plan.layout;
    double nodata = 0;
    plan.nodata = true;
    layout.mask = false;
    if (options.nodata->empty()) {
        nodata = descriptorNodata;
    } else {
        char* end = nullptr;
        nodata = std::strtod(options.nodata->c_str(), &end);
        if (end == options.nodata->c_str() || *end != 0) {
            failure = "--nodata \"" + *options.nodata + "\" is not a number";
            return false;
        }
    }
    if (!PixelOf(plan.pixelType, nodata, plan.fill)) {
        failure = "--nodata " + Number(nodata) + " is no value of the file's pixel type";
        return false;
    }
    layout.nodata = Number(nodata);
    return true;
}

}  // namespace

/// NAME or NAME:LEVEL of --compress; level 0 when none is given. False for anything else.
bool ParseCompression(const std::string& text, Compression& compression, int& level) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::map<std::string, std::pair<Compression, int>> names = {
        {"none", {Compression::kNone, 0}},
        {"deflate", {Compression::kDeflate, 12}},
        {"zstd", {Compression::kZstd, 22}},
        {"lzw", {Compression::kLzw, 0}}};
    const auto found = names.find(name);
    if (found == names.end()) return false;
    compression = found->second.first;
    level = 0;
    if (colon == std::string::npos) return true;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    level = std::stoi(digits);
    return level >= 1 && level <= found->second.second;
}

bool MakePlan(const krf::FormatFunctions& fn, KrfFileHandle file, const ExportOptions& options,
              const kaldo::webserviceslib::ServiceDescriptor* d, Plan& plan, std::string& failure) {
    plan.path = options.path;
    LevelSizes sizes;
    if (!ReadPlanLevels(fn, file, options, plan, sizes, failure)) return false;
    CogLayout& layout = plan.layout;
    // TIFF tiles are multiples of 16 pixels: the service's block size when it is one.
    layout.tileWidth = plan.blockWidth % 16 == 0 ? plan.blockWidth : 256;
    layout.tileHeight = plan.blockHeight % 16 == 0 ? plan.blockHeight : 256;

    const uint32_t k = options.level;
    Window window{0, 0, sizes[k].first, sizes[k].second};
    if (!options.bbox.empty() && !BoxWindow(options.bbox, options.bboxCrs, plan.geo, k,
                                            sizes[k].first, sizes[k].second, window, failure)) {
        return false;
    }
    AddOutputLevels(plan, window, k, sizes);

    // The descriptor's texts, and its no-data value for --nodata without a value.
    if (d != nullptr) {
        plan.name = d->name;
        plan.attribution = d->attribution;
    }
    layout.unit = "m";
    layout.name = plan.name;
    layout.attribution = plan.attribution;
    if (!SetMasking(plan, options, d != nullptr ? d->nodata : -32768, failure)) return false;
    ParseCompression(options.compress, layout.compression, layout.compressionLevel);

    plan.window = window;
    return true;
}

CogLayout Georeferencing(const krf::FormatFunctions& fn, KrfFileHandle file, const Plan& plan,
                         uint32_t k, std::ostream& err) {
    CogLayout layout = plan.layout;
    Georeference geo = plan.geo;
    if (!plan.geoRead) {
        OpenLayer level0(fn);
        if (level0.Open(file, LevelLayerName(0, false)) == 0 && level0.handle != nullptr) {
            geo = ReadGeoreference(fn, level0.handle);
        }
    }
    if (!geo.known) return layout;
    const double scale = std::ldexp(1.0, static_cast<int>(k));
    layout.georeferenced = true;
    layout.pixelWidth = geo.pixelWidth * scale;
    layout.pixelHeight = geo.pixelHeight * scale;
    layout.west = geo.west + plan.window.x0 * layout.pixelWidth;
    layout.north = geo.north - plan.window.y0 * layout.pixelHeight;
    layout.epsg = geo.epsg;
    layout.geographic = geo.geographic;
    layout.citation = geo.projectionName;
    if (geo.epsg == 0) {
        err << "zts export: PROJ finds no EPSG code for the CRS \"" << geo.projectionName
            << "\"; the GeoTIFF gets its geotransform but no CRS\n";
    }
    return layout;
}

}  // namespace zts_cli
