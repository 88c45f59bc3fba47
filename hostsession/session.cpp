// Loading the module, opening descriptors and layers, keeping the module's reports, reading
// the georeferencing and placing a box of degrees on a level's pixels.

#include "session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include <proj.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "hostheap.h"
#include "kerrexception.h"
#include "kmif.h"
#include "kprj.h"
#include "kaldolog.h"
#include "kthreadslot.h"
#include "ktxt.h"
#include "webserviceslib.h"

namespace zts_cli {

std::shared_ptr<krf::FormatModule> LoadModule(const std::string& command, std::ostream& err) {
    try {
        return krf::FormatModule::Load("zts");
    } catch (const krf::LoadError& e) {
        err << "zts " << command << ": " << e.what() << "\n";
        return nullptr;
    }
}

std::unique_ptr<OpenFile> OpenDescriptor(const krf::FormatFunctions& fn, const std::string& path,
                                         const std::string& command, std::ostream& err) {
    // Opened as the host opens a file it identifies; the web-services library keeps the reason
    // of a failed load for this thread.
    const std::u16string widePath = ktxt::twiden(path);
    int32_t status = -1;
    auto file =
        std::make_unique<OpenFile>(fn, fn.FileTitleIdentifyAndOpen(widePath.c_str(), &status, 1));
    if (status == 0 && file->Get() != nullptr) return file;
    std::string reason = kaldo::webserviceslib::Service::GetLastLoadError();
    // The library's reason starts with the file it read; the message names it once.
    const std::string named = ktxt::tprintable(path) + ": ";
    if (reason.compare(0, named.size(), named) == 0) reason.erase(0, named.size());
    if (reason.empty()) reason = "the zts module does not open it";
    err << "zts " << command << ": cannot open \"" << ktxt::tprintable(path) << "\": " << reason
        << "\n";
    return nullptr;
}

int32_t OpenLayer::Open(KrfFileHandle file, const std::u16string& name) {
    uint32_t reserved = 0;
    return fn_.LayerOpen(file, name.c_str(), &pixelType, &width, &height, &reserved, &blockWidth,
                         &blockHeight, &handle);
}

std::u16string LevelLayerName(uint32_t level, bool mask) {
    std::u16string name = u"Elevation";
    if (level > 0) {
        name += u":_ss_" + ktxt::twiden(std::to_string(uint64_t{1} << level)) + u"_";
    }
    if (mask) name += u":Mask";
    return name;
}

uint32_t PixelBytes(int32_t pixelType) {
    uint32_t bytes = 0;
    WithPixelType(pixelType, [&bytes](auto zero) { bytes = sizeof zero; });
    return bytes;
}

double PixelValue(const uint8_t* p, int32_t pixelType) {
    double value = std::numeric_limits<double>::quiet_NaN();
    WithPixelType(pixelType, [&](auto typed) {
        std::memcpy(&typed, p, sizeof typed);
        value = static_cast<double>(typed);
    });
    return value;
}

bool OpenedDescriptor::Open(const std::string& command, const std::string& path,
                            std::ostream& err) {
    module = LoadModule(command, err);
    if (!module) return false;
    reports = std::make_unique<ReportKeeper>();
    file = OpenDescriptor(module->Fn(), path, command, err);
    return file != nullptr;
}

boost::shared_ptr<kaldo::webserviceslib::Service> LoadService(const std::string& path) {
    try {
        return kaldo::webserviceslib::Service::Load(ktxt::twiden(path));
    } catch (const std::exception&) {
        return {};
    }
}

KrfFileHandle OpenedDescriptor::File() const {
    return file->Get();
}

std::vector<LevelInfo> ReadLevels(const krf::FormatFunctions& fn, KrfFileHandle file,
                                  Georeference* geo) {
    std::vector<LevelInfo> levels;
    for (uint32_t level = 0; level < 32; ++level) {
        OpenLayer layer(fn);
        if (layer.Open(file, LevelLayerName(level, false)) != 0 || layer.handle == nullptr) break;
        if (level == 0 && geo != nullptr) *geo = ReadGeoreference(fn, layer.handle);
        levels.push_back(LevelInfo{layer.width, layer.height, layer.blockWidth, layer.blockHeight,
                                   layer.pixelType});
    }
    return levels;
}

namespace {

/// The calling thread's last report of the host's log.
std::string& LastReport() {
    static boost::thread_specific_ptr<std::string> slot;
    return kthread::ValueOfThisThread(slot);
}

}  // namespace

std::string PixelTypeWords(const std::string& name) {
    static const char* const kWords[][2] = {
        {"u1", "1-bit"},  {"u2", "2-bit"},    {"u4", "4-bit"},    {"u8", "Byte"},
        {"s8", "Int8"},   {"u16", "UInt16"},  {"s16", "Int16"},   {"u32", "UInt32"},
        {"s32", "Int32"}, {"f32", "Float32"}, {"f64", "Float64"},
    };
    for (const auto& words : kWords) {
        if (name == words[0]) return words[1];
    }
    return name;
}

std::string LayerTypeWords(const std::string& name) {
    return name == "athematic" ? "continuous" : name;
}

std::string TileFailure(const std::string& reason) {
    // The web-services library names the HTTP status and curl's text of a failed connection.
    const auto has = [&reason](const char* words) {
        return reason.find(words) != std::string::npos;
    };
    const char* lead = "a tile does not read";
    if (has("HTTP status 401") || has("HTTP status 403")) {
        lead = "the service refused";
    } else if (has("Couldn't connect to server") || has("Could not resolve host")) {
        lead = "the service cannot be reached";
    } else if (has("HTTP status 200 but no tile came")) {
        lead = "the service answered without a tile";
    }
    return std::string(lead) + ": " + reason;
}

std::string NoLevelMessage(const std::string& path) {
    const std::string reason = ReportKeeper::Last();
    return "the zts module opens no level of \"" + path + "\"" +
           (reason.empty() ? std::string() : ": " + reason);
}

ReportKeeper::ReportKeeper() {
    previous_ = KaldoLog::SetSink([](const KaldoLog::Report& report) {
        LastReport() = report.message.empty() ? report.function + " failed" : report.message;
    });
}

ReportKeeper::~ReportKeeper() {
    KaldoLog::SetSink(previous_);
}

void ReportKeeper::Clear() {
    LastReport().clear();
}

std::string ReportKeeper::Last() {
    return LastReport();
}

namespace {

/// A wide text of the module as UTF-8; "" for a null text.
std::string Narrow(const kchar* text) {
    return text != nullptr ? ktxt::tnarrow(text) : std::string();
}

/// A PROJ object freed at the end of its scope.
struct ProjObject {
    PJ* pj;
    explicit ProjObject(PJ* p) : pj(p) {}
    ~ProjObject() { proj_destroy(pj); }
    ProjObject(const ProjObject&) = delete;
    ProjObject& operator=(const ProjObject&) = delete;
};

bool IsGeographic(PJ* crs) {
    const PJ_TYPE type = proj_get_type(crs);
    return type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS ||
           type == PJ_TYPE_GEOGRAPHIC_CRS;
}

}  // namespace

int IdentifyEpsg(const std::string& text, bool* geographic) {
    if (text.empty()) return 0;
    ProjObject crs(proj_create(PJ_DEFAULT_CTX, text.c_str()));
    if (crs.pj == nullptr) return 0;
    if (geographic != nullptr) *geographic = IsGeographic(crs.pj);
    const char* authority = proj_get_id_auth_name(crs.pj, 0);
    const char* code = proj_get_id_code(crs.pj, 0);
    if (authority != nullptr && code != nullptr) {
        if (std::string(authority) == "EPSG") return std::atoi(code);
        // OGC's CRS84 is EPSG:4326 with the longitude first, as GeoTIFF has it anyway.
        if (std::string(authority) == "OGC" && std::string(code) == "CRS84") return 4326;
    }
    int* confidence = nullptr;
    PJ_OBJ_LIST* candidates = proj_identify(PJ_DEFAULT_CTX, crs.pj, "EPSG", nullptr, &confidence);
    int epsg = 0;
    if (candidates != nullptr && proj_list_get_count(candidates) > 0 && confidence[0] >= 70) {
        ProjObject best(proj_list_get(PJ_DEFAULT_CTX, candidates, 0));
        const char* bestCode = proj_get_id_code(best.pj, 0);
        if (bestCode != nullptr) epsg = std::atoi(bestCode);
    }
    proj_int_list_destroy(confidence);
    proj_list_destroy(candidates);
    return epsg;
}

namespace {

/// A wide text of the module as UTF-8; "(none)" for a null text.
std::string TextOrNone(const kchar* text) {
    return text != nullptr ? ktxt::tnarrow(text) : std::string("(none)");
}

}  // namespace

ElevationInfo ReadElevationInfo(const krf::FormatFunctions& fn, KrfFileHandle file) {
    ElevationInfo info;
    HostBytes data, design;
    HostText typeName;
    uint32_t size = 0;
    if (fn.FileDataRead(file, kElevationInfoName, data.Out(), &size, design.Out(),
                        typeName.Out()) != 0) {
        return info;
    }
    info.state = ElevationInfo::State::kNone;
    if (data.Get() == nullptr) return info;
    info.state = ElevationInfo::State::kNoDesign;
    info.size = size;
    info.typeName = TextOrNone(typeName.Get());
    if (design.Get() == nullptr) return info;
    // The design's bytes carry their own size in their header.
    KerrException context(__FILE__, "ReadElevationInfo");
    _kprj_ElevationInfoKtxt_TextU* read = kprj_ElevationInfoCreateFromMIF(
        data.Get(), size, design.Get(), kmif_MIFSize(design.Get()), context.ErrorReport());
    if (read == nullptr || kerr_HasError(context.ErrorReport())) {
        kprj_ElevationInfoFree(&read);
        info.state = ElevationInfo::State::kUnreadable;
        return info;
    }
    info.state = ElevationInfo::State::kRead;
    info.spheroid = TextOrNone(read->spheroidName);
    info.datum = TextOrNone(read->datumName);
    info.units = TextOrNone(read->elevationUnits);
    info.elevationType = TextOrNone(read->elevationType);
    kprj_ElevationInfoFree(&read);
    return info;
}

Georeference ReadGeoreference(const krf::FormatFunctions& fn, KrfLayerHandle layer) {
    Georeference geo;
    HostText projectionName, units;
    const double unset = std::numeric_limits<double>::quiet_NaN();
    double upperLeftX = unset, upperLeftY = unset, pixelWidth = unset, pixelHeight = unset;
    if (fn.LayerMapInfoRead(layer, projectionName.Out(), &upperLeftX, &upperLeftY, &pixelWidth,
                            &pixelHeight, units.Out()) != 0 ||
        !std::isfinite(upperLeftX) || !std::isfinite(upperLeftY) || !(pixelWidth > 0) ||
        !(pixelHeight > 0)) {
        return geo;
    }
    HostBytes mif, design;
    uint32_t mifSize = 0, designSize = 0;
    HostText typeName, crsWkt, projection, spheroid, datum;
    if (fn.LayerMapProjectionRead(layer, mif.Out(), &mifSize, design.Out(), &designSize,
                                  typeName.Out(), crsWkt.Out(), projection.Out(), spheroid.Out(),
                                  datum.Out()) != 0) {
        return geo;
    }
    // The map information holds the centre of the upper-left pixel.
    geo.known = true;
    geo.pixelWidth = pixelWidth;
    geo.pixelHeight = pixelHeight;
    geo.west = upperLeftX - pixelWidth / 2;
    geo.north = upperLeftY + pixelHeight / 2;
    geo.projectionName = Narrow(projectionName.Get());
    geo.units = Narrow(units.Get());
    geo.wkt = Narrow(crsWkt.Get());
    geo.epsg = IdentifyEpsg(geo.wkt, &geo.geographic);
    return geo;
}

namespace {

bool ParseBox(const std::string& text, double box[4]) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        while (p < end && *p == ' ') ++p;
        const std::from_chars_result r = std::from_chars(p, end, box[i]);
        if (r.ec != std::errc() || !std::isfinite(box[i])) return false;
        p = r.ptr;
        while (p < end && *p == ' ') ++p;
        if (i < 3) {
            if (p == end || *p != ',') return false;
            ++p;
        }
    }
    return p == end;
}

}  // namespace

namespace {

/// The pixel columns [x0, x1) and rows [y0, y1) of a level that a box of the file's CRS
/// touches, cut to the level; a box edge on a pixel edge does not take the next pixel.
struct PixelSpan {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool Empty() const { return !(x0 < x1) || !(y0 < y1); }
};

PixelSpan SpanOf(const Georeference& geo, double scale, uint32_t levelWidth, uint32_t levelHeight,
                 double minX, double minY, double maxX, double maxY) {
    const double pixelWidth = geo.pixelWidth * scale;
    const double pixelHeight = geo.pixelHeight * scale;
    const double slack = 1e-6;
    PixelSpan span;
    span.x0 = std::max(0.0, std::floor((minX - geo.west) / pixelWidth + slack));
    span.x1 = std::min<double>(levelWidth, std::ceil((maxX - geo.west) / pixelWidth - slack));
    span.y0 = std::max(0.0, std::floor((geo.north - maxY) / pixelHeight + slack));
    span.y1 = std::min<double>(levelHeight, std::ceil((geo.north - minY) / pixelHeight - slack));
    return span;
}

/// Takes a box of the box's CRS into the file's CRS (`toFile` null: the same CRS).
bool BoundsInFile(PJ* toFile, double west, double south, double east, double north,
                  double bounds[4]) {
    if (toFile == nullptr) {
        bounds[0] = west, bounds[1] = south, bounds[2] = east, bounds[3] = north;
        return true;
    }
    return proj_trans_bounds(PJ_DEFAULT_CTX, toFile, PJ_FWD, west, south, east, north, &bounds[0],
                             &bounds[1], &bounds[2], &bounds[3], 21) &&
           std::all_of(bounds, bounds + 4, [](double v) { return std::isfinite(v); });
}

}  // namespace

bool BoxWindow(const std::string& text, const std::string& boxCrs, const Georeference& geo,
               uint32_t level, uint32_t levelWidth, uint32_t levelHeight, Window& window,
               std::string& reason) {
    double box[4];
    // The box's CRS: WGS 84 degrees unless named.
    const std::string crsText = boxCrs.empty() ? "EPSG:4326" : boxCrs;
    // A CRS PROJ does not know is said here, not in PROJ's own words on the standard error.
    const PJ_LOG_LEVEL logLevel = proj_log_level(PJ_DEFAULT_CTX, PJ_LOG_NONE);
    ProjObject boxCrsObject(proj_create(PJ_DEFAULT_CTX, crsText.c_str()));
    proj_log_level(PJ_DEFAULT_CTX, logLevel);
    if (boxCrsObject.pj == nullptr || !proj_is_crs(boxCrsObject.pj)) {
        reason = "--bbox-crs \"" + boxCrs + "\" is no CRS that PROJ knows (EPSG:3857, ...)";
        return false;
    }
    const bool degrees = IsGeographic(boxCrsObject.pj);
    const std::string order =
        degrees ? "WEST,SOUTH,EAST,NORTH in degrees" : "XMIN,YMIN,XMAX,YMAX in the CRS's units";
    if (!ParseBox(text, box)) {
        reason = "--bbox \"" + text + "\" is not " + order;
        return false;
    }
    double west = box[0], south = box[1], east = box[2], north = box[3];
    if (degrees) {
        // West above east: the box crosses the antimeridian, as in GeoJSON and TileJSON.
        if (west > east) east += 360;
        if (west < -180 || west > 180 || east > 540 || south < -90 || north > 90 ||
            !(west < east) || !(south < north)) {
            reason = "--bbox \"" + text +
                     "\" is no box of degrees (west and east within -180 .. 180, west above "
                     "east across the antimeridian; south < north within -90 .. 90)";
            return false;
        }
    } else if (!(west < east) || !(south < north)) {
        reason = "--bbox \"" + text + "\" is no box (" + order + ", minimum below maximum)";
        return false;
    }
    if (!geo.known) {
        reason = "--bbox: the file has no georeferencing to place a box on";
        return false;
    }
    ProjObject crs(proj_create(PJ_DEFAULT_CTX, geo.wkt.c_str()));
    if (crs.pj == nullptr) {
        reason = "--bbox: PROJ does not read the file's CRS";
        return false;
    }
    if (degrees) {
        // Latitudes the CRS cannot take (the poles in Web Mercator) are cut to its area of use.
        double useWest = -180, useSouth = -90, useEast = 180, useNorth = 90;
        if (proj_get_area_of_use(PJ_DEFAULT_CTX, crs.pj, &useWest, &useSouth, &useEast, &useNorth,
                                 nullptr) &&
            useSouth >= -90 && useNorth <= 90 && useSouth < useNorth) {
            south = std::max(south, useSouth);
            north = std::min(north, useNorth);
        }
        if (!(south < north)) {
            reason = "--bbox: the box lies outside the area the file's CRS covers";
            return false;
        }
    }
    // The transformation from the box's CRS, longitude (or easting) first on both sides; none
    // when the box is in the file's own CRS.
    const int boxEpsg = IdentifyEpsg(crsText);
    std::unique_ptr<ProjObject> toFile;
    if (boxEpsg == 0 || boxEpsg != geo.epsg) {
        ProjObject raw(
            proj_create_crs_to_crs(PJ_DEFAULT_CTX, crsText.c_str(), geo.wkt.c_str(), nullptr));
        if (raw.pj == nullptr) {
            reason = "--bbox: PROJ gives no transformation from the box's CRS to the file's";
            return false;
        }
        toFile =
            std::make_unique<ProjObject>(proj_normalize_for_visualization(PJ_DEFAULT_CTX, raw.pj));
        if (toFile->pj == nullptr) {
            reason = "--bbox: PROJ gives no transformation from the box's CRS to the file's";
            return false;
        }
    }
    PJ* transform = toFile ? toFile->pj : nullptr;
    const double scale = std::ldexp(1.0, static_cast<int>(level));
    const std::string notTaken = "--bbox: the box cannot be taken into the file's CRS";
    double bounds[4];
    PixelSpan span;
    if (!degrees || east <= 180) {
        if (!BoundsInFile(transform, west, south, east, north, bounds)) {
            reason = notTaken;
            return false;
        }
        span =
            SpanOf(geo, scale, levelWidth, levelHeight, bounds[0], bounds[1], bounds[2], bounds[3]);
    } else {
        // Across the antimeridian: the part east of `west` up to 180 degrees, then the part
        // from -180 degrees on, which continues it in a grid that goes once around the Earth.
        double eastPart[4], westPart[4], turn[4];
        if (!BoundsInFile(transform, west, south, 180, north, eastPart) ||
            !BoundsInFile(transform, -180, south, east - 360, north, westPart) ||
            !BoundsInFile(transform, -180, south, 180, north, turn)) {
            reason = notTaken;
            return false;
        }
        const PixelSpan first = SpanOf(geo, scale, levelWidth, levelHeight, eastPart[0],
                                       eastPart[1], eastPart[2], eastPart[3]);
        const PixelSpan second = SpanOf(geo, scale, levelWidth, levelHeight, westPart[0],
                                        westPart[1], westPart[2], westPart[3]);
        const double pixelWidth = geo.pixelWidth * scale;
        const bool aroundTheEarth =
            std::abs(turn[0] - geo.west) < pixelWidth / 2 &&
            std::abs(turn[2] - (geo.west + levelWidth * pixelWidth)) < pixelWidth / 2;
        if (first.Empty() || second.Empty()) {
            span = first.Empty() ? second : first;
        } else if (!aroundTheEarth || first.x1 < levelWidth || second.x0 > 0) {
            reason = "--bbox \"" + text +
                     "\" crosses the antimeridian, where the file's grid does not go on";
            return false;
        } else {
            // Columns past the level's width continue from column 0.
            span = first;
            span.x1 = std::min<double>(levelWidth + second.x1, first.x0 + levelWidth);
            span.y0 = std::min(first.y0, second.y0);
            span.y1 = std::max(first.y1, second.y1);
        }
    }
    if (span.Empty()) {
        reason = "--bbox: the box covers no pixel of the file";
        return false;
    }
    window.x0 = static_cast<uint32_t>(span.x0);
    window.y0 = static_cast<uint32_t>(span.y0);
    window.width = static_cast<uint32_t>(span.x1 - span.x0);
    window.height = static_cast<uint32_t>(span.y1 - span.y0);
    return true;
}

struct BlockReader::LevelLayers {
    explicit LevelLayers(const krf::FormatFunctions& fn) : data(fn), mask(fn) {}
    OpenLayer data;
    OpenLayer mask;
};

BlockReader::BlockReader(const krf::FormatFunctions& fn, KrfFileHandle file, uint32_t blockWidth,
                         uint32_t blockHeight, std::vector<uint8_t> fill)
    : fn_(fn),
      file_(file),
      blockWidth_(blockWidth),
      blockHeight_(blockHeight),
      fill_(std::move(fill)),
      data_(size_t{blockWidth} * blockHeight * fill_.size()),
      mask_(size_t{blockWidth} * blockHeight) {}

BlockReader::~BlockReader() = default;

void FillPixels(uint8_t* pixels, size_t count, const std::vector<uint8_t>& pixel) {
    const size_t bpp = pixel.size();
    if (count == 0 || bpp == 0) return;
    if (std::all_of(pixel.begin(), pixel.end(), [&](uint8_t b) { return b == pixel[0]; })) {
        std::memset(pixels, pixel[0], count * bpp);
        return;
    }
    // One pixel, then the filled part copied onto what follows it, doubling each time.
    std::memcpy(pixels, pixel.data(), bpp);
    const size_t total = count * bpp;
    for (size_t done = bpp; done < total;) {
        const size_t n = std::min(done, total - done);
        std::memcpy(pixels + done, pixels, n);
        done += n;
    }
}

void BlockReader::Read(uint32_t level, uint32_t row, uint32_t column) {
    ReadInto(level, row, column, data_.data(), mask_.data());
}

const BlockReader::LevelLayers& BlockReader::Layers(uint32_t level) {
    if (layers_.size() <= level) layers_.resize(level + 1);
    if (!layers_[level]) {
        auto layers = std::make_unique<LevelLayers>(fn_);
        ReportKeeper::Clear();
        if (layers->data.Open(file_, LevelLayerName(level, false)) != 0 ||
            layers->data.handle == nullptr ||
            layers->mask.Open(file_, LevelLayerName(level, true)) != 0 ||
            layers->mask.handle == nullptr) {
            const std::string reason = ReportKeeper::Last();
            throw std::runtime_error("level " + std::to_string(level) + " does not open" +
                                     (reason.empty() ? "" : ": " + reason));
        }
        layers_[level] = std::move(layers);
    }
    return *layers_[level];
}

void BlockReader::ReadInto(uint32_t level, uint32_t row, uint32_t column, uint8_t* pixels,
                           uint8_t* valid) {
    Layers(level);
    // The module writes the whole block for a tile of the block's size, and leaves a block the
    // service does not have (or the part of one past a smaller tile) as it was. The mask's last
    // byte, marked before the read, says which it did (a mask byte is 0 or 1); the rare block
    // it did not fill is read again over the fill value, masked.
    const size_t count = size_t{blockWidth_} * blockHeight_;
    constexpr uint8_t kUnwritten = 0x7F;
    valid[count - 1] = kUnwritten;
    ReadParts(level, row, column, pixels, valid);
    if (valid[count - 1] != kUnwritten) return;
    FillPixels(pixels, count, fill_);
    std::memset(valid, 0, count);
    ReadParts(level, row, column, pixels, valid);
}

void BlockReader::ReadParts(uint32_t level, uint32_t row, uint32_t column, uint8_t* pixels,
                            uint8_t* valid) {
    const LevelLayers& layers = *layers_[level];
    for (int part = 0; part < 2; ++part) {
        ReportKeeper::Clear();
        void* buffer = part == 0 ? static_cast<void*>(pixels) : valid;
        if (fn_.LayerRasterRead(part == 0 ? layers.data.handle : layers.mask.handle,
                                static_cast<int32_t>(row), static_cast<int32_t>(column),
                                &buffer) != 0) {
            const std::string reason = ReportKeeper::Last();
            throw std::runtime_error("block at level " + std::to_string(level) + ", row " +
                                     std::to_string(row) + ", column " + std::to_string(column) +
                                     (part == 0 ? " (values): " : " (mask): ") +
                                     (reason.empty() ? "the read failed" : reason));
        }
    }
}

void BlockReader::ReadWindow(uint32_t level, const Window& window, uint32_t stride, uint8_t* pixels,
                             uint8_t* valid) {
    if (window.width == 0 || window.height == 0) return;
    const uint32_t bw = blockWidth_, bh = blockHeight_;
    const size_t bpp = fill_.size();
    const uint32_t levelWidth = Layers(level).data.width;
    if (window.x0 >= levelWidth && levelWidth > 0) {
        // Wholly past the grid's east edge: the columns from column 0 on.
        ReadWindow(level, Window{window.x0 % levelWidth, window.y0, window.width, window.height},
                   stride, pixels, valid);
        return;
    }
    if (uint64_t{window.x0} + window.width > levelWidth) {
        // Across the grid's east edge: the columns from there on are those from column 0.
        const uint32_t before = levelWidth - window.x0;
        ReadWindow(level, Window{window.x0, window.y0, before, window.height}, stride, pixels,
                   valid);
        ReadWindow(level, Window{0, window.y0, window.width - before, window.height}, stride,
                   pixels + before * bpp, valid + before);
        return;
    }
    const uint32_t x0 = window.x0, y0 = window.y0;
    const uint32_t x1 = x0 + window.width, y1 = y0 + window.height;
    for (uint32_t row = y0 / bh; row <= (y1 - 1) / bh; ++row) {
        for (uint32_t column = x0 / bw; column <= (x1 - 1) / bw; ++column) {
            // The part of the block inside the window.
            const uint32_t left = std::max(x0, column * bw);
            const uint32_t right = std::min(x1, (column + 1) * bw);
            const uint32_t top = std::max(y0, row * bh);
            const uint32_t bottom = std::min(y1, (row + 1) * bh);
            if (stride == bw && right - left == bw && bottom - top == bh) {
                // A whole block whose rows follow one another in the output: read in place.
                const size_t to = size_t{top - y0} * stride;
                ReadInto(level, row, column, pixels + to * bpp, valid + to);
                continue;
            }
            Read(level, row, column);
            for (uint32_t y = top; y < bottom; ++y) {
                const size_t from = size_t{y - row * bh} * bw + (left - column * bw);
                const size_t to = size_t{y - y0} * stride + (left - x0);
                std::memcpy(pixels + to * bpp, &data_[from * bpp], size_t{right - left} * bpp);
                std::memcpy(valid + to, &mask_[from], right - left);
            }
        }
    }
}

bool IsTerminal(const std::ostream& stream) {
    if (stream.rdbuf() != std::cerr.rdbuf()) return false;
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace zts_cli
