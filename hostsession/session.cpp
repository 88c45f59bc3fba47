// Loading the module, opening descriptors and layers, keeping the module's reports, reading
// the georeferencing and the blocks.

#include "session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "hostheap.h"
#include "kerrexception.h"
#include "kmif.h"
#include "kprj.h"
#include "kprj_crs.h"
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

boost::shared_ptr<kaldo::webserviceslib::Service> ServiceOf(const std::string& path) {
    namespace ws = kaldo::webserviceslib;
    const std::u16string widePath = ktxt::twiden(path);
    boost::shared_ptr<ws::Service> service = ws::Service::FindLoaded(widePath);
    return service ? service : ws::Service::Load(widePath);
}

boost::shared_ptr<kaldo::webserviceslib::Service> LoadService(const std::string& path) {
    try {
        return ServiceOf(path);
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

}  // namespace

int IdentifyEpsg(const std::string& text, bool* geographic) {
    // Asked of the projection package, on the thread's context whose database the module's
    // projection opened: PROJ does not open it a second time. (Under Windows each image links
    // PROJ statically: a context of the package is for the package's PROJ alone.)
    return kprj::IdentifyEpsg(text, geographic);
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
      fill_(std::move(fill)) {}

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
    // The block of its own is made on the first read that needs it: a host that reads into
    // buffers of its own (ReadInto, whole blocks of ReadWindow) never has one.
    if (data_.empty()) {
        data_.resize(size_t{blockWidth_} * blockHeight_ * fill_.size());
        mask_.resize(size_t{blockWidth_} * blockHeight_);
    }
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

}  // namespace zts_cli
