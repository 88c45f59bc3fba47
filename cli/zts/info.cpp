// zts info FILE: a description of an opened descriptor, read through the module's exported
// functions in the order the host reads a file: open, layer names, each layer with its levels,
// mask and georeferencing, the elevation information, then close. Everything the module hands
// out is freed with kmsc_HeapFree; every layer is closed before the file.
//
// The output is one "label: value" row a line, values aligned in one column, one section per
// layer, in the words GIS software uses: GDAL's data type names (Float32), "continuous" for the
// module's one layer type, overviews with their zoom, and the origin as the outer corner of the
// upper-left pixel (the module's map information gives that pixel's centre, shown as such). A
// part whose function fails is printed as "not available" with the module's reason, and the
// description goes on; a part the module answers without data (a file without georeferencing)
// is "none". The status is 1 when the file does not open or a function the description cannot
// do without fails (layer names, opening a listed layer, overviews, the format's type lists).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "action.h"
#include "hostheap.h"
#include "krf_loader.h"
#include "session.h"
#include "ktxt.h"
#include "descriptor.h"
#include "webserviceslib.h"

namespace zts_cli {

namespace {

/// "not available", with the module's reason when it gave one.
std::string NotAvailable() {
    const std::string reason = ReportKeeper::Last();
    return reason.empty() ? "not available" : "not available: " + reason;
}

/// A number with enough digits to read back the same double, whatever the global locale.
std::string Coordinate(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << value;
    return text.str();
}

/// A wide text of the module as UTF-8; "(none)" for a null text.
std::string Text(const kchar* text) {
    return text != nullptr ? ktxt::tnarrow(text) : std::string("(none)");
}

/// The rows of the description, printed at the end with the values in one column.
class Description {
  public:
    /// A section heading, after a blank line unless it is the first row.
    void Heading(const std::string& heading) { rows_.push_back({0, heading, "", true}); }
    /// A row of the current depth (0: file rows, 1: a section's rows, 2: a part of a section).
    void Row(int depth, const std::string& label, const std::string& value) {
        rows_.push_back({depth, label, value, false});
    }

    void Print(std::ostream& out) const {
        size_t column = 0;
        for (const Row_& row : rows_) {
            if (!row.heading) column = std::max(column, Indent(row.depth) + row.label.size() + 2);
        }
        bool first = true;
        for (const Row_& row : rows_) {
            if (row.heading) {
                if (!first) out << "\n";
                out << row.label << "\n";
            } else {
                std::string line = std::string(Indent(row.depth), ' ') + row.label + ":";
                if (!row.value.empty()) {
                    line.resize(column, ' ');
                    line += Continued(row.value, column);
                }
                out << line << "\n";
            }
            first = false;
        }
    }

  private:
    struct Row_ {
        int depth;
        std::string label;
        std::string value;
        bool heading;
    };

    static size_t Indent(int depth) { return static_cast<size_t>(depth) * 2; }

    /// A value of several lines (a WKT text) with its further lines under the value column.
    static std::string Continued(const std::string& value, size_t column) {
        std::string text;
        for (char c : value) {
            text += c;
            if (c == '\n') text.append(column, ' ');
        }
        return text;
    }

    std::vector<Row_> rows_;
};

/// A counted text list of the format description (pixel types, layer types).
bool FormatList(int32_t (*get)(uint32_t*, kchar***), std::vector<std::string>& texts) {
    uint32_t count = 0;
    HostTextList list;
    const int32_t status = get(&count, list.Out());
    list.SetCount(count);
    return status == 0 && count <= kMaxEntries && list.Texts(texts);
}

/// The entry of a format list that a code names, or the code itself when the list lacks it.
std::string Named(const std::vector<std::string>& names, int64_t code) {
    if (code >= 0 && static_cast<uint64_t>(code) < names.size()) {
        return names[static_cast<size_t>(code)];
    }
    return std::to_string(code) + " (not in the format's list)";
}

/// Describes one opened file; remembers whether a part that cannot be missed failed.
class InfoReader {
  public:
    InfoReader(const krf::FormatFunctions& fn, KrfFileHandle file, bool wkt, std::ostream& err)
        : fn_(fn), file_(file), wkt_(wkt), err_(err) {}

    bool Failed() const { return failed_; }
    Description& Rows() { return rows_; }
    /// The same description as one JSON document; a part that is not available is null.
    nlohmann::json& Json() { return json_; }

    void ReadFormatLists() {
        if (!FormatList(fn_.InstancePixelTypesGet, pixelTypes_)) {
            Complain("InstancePixelTypesGet gave no list of pixel types");
        }
        if (!FormatList(fn_.InstanceLayerTypesGet, layerTypes_)) {
            Complain("InstanceLayerTypesGet gave no list of layer types");
        }
        for (std::string& type : pixelTypes_) type = PixelTypeWords(type);
        for (std::string& type : layerTypes_) type = LayerTypeWords(type);
    }

    /// The zoom of each level (0 full resolution), from the service's coverage.
    void SetZooms(std::vector<uint32_t> zooms) { zooms_ = std::move(zooms); }

    /// The layer names; false (and a complaint) when the module gives none.
    bool ReadLayerNames(std::vector<std::u16string>& names) {
        uint32_t count = 0;
        HostTextList list;
        ReportKeeper::Clear();
        const int32_t status = fn_.FileLayerNamesGet(file_, &count, list.Out());
        list.SetCount(count);
        if (status != 0 || count > kMaxEntries || !list.WideTexts(names)) {
            rows_.Row(0, "layers", NotAvailable());
            Complain("the zts module gives no layer names");
            return false;
        }
        std::string value;
        for (const std::u16string& name : names) {
            value += (value.empty() ? "" : ", ") + ktxt::tnarrow(name);
        }
        rows_.Row(0, "layers", names.empty() ? "none" : value);
        json_["layers"] = nlohmann::json::array();
        return true;
    }

    void ReadLayer(const std::u16string& wideName) {
        const std::string name = ktxt::tnarrow(wideName);
        rows_.Heading("layer " + name);
        json_["layers"].push_back({{"name", name}});
        layer_ = &json_["layers"].back();
        OpenLayer layer(fn_);
        ReportKeeper::Clear();
        const int32_t status = layer.Open(file_, wideName);
        if (status != 0 || layer.handle == nullptr) {
            // The full resolution opens by reading its first tile: its failure is the reason.
            const std::string reason = ReportKeeper::Last();
            Complain("layer \"" + name + "\" does not open" +
                     (reason.empty() ? std::string() : ": " + TileFailure(reason)));
            rows_.Row(1, "layer", status != 0 ? "not available" : "does not open");
            return;
        }
        rows_.Row(1, "width", std::to_string(layer.width));
        rows_.Row(1, "height", std::to_string(layer.height));
        rows_.Row(1, "block width", std::to_string(layer.blockWidth));
        rows_.Row(1, "block height", std::to_string(layer.blockHeight));
        rows_.Row(1, "pixel type", Named(pixelTypes_, layer.pixelType));
        nlohmann::json& j = *layer_;
        j["width"] = layer.width;
        j["height"] = layer.height;
        j["blockWidth"] = layer.blockWidth;
        j["blockHeight"] = layer.blockHeight;
        j["pixelType"] = Named(pixelTypes_, layer.pixelType);
        j["levels"] = {{{"level", 0},
                        {"zoom", Zoom(0)},
                        {"name", name},
                        {"width", layer.width},
                        {"height", layer.height}}};

        int32_t layerType = -1;
        ReportKeeper::Clear();
        if (fn_.LayerLayerTypeRead(layer.handle, &layerType) == 0) {
            rows_.Row(1, "layer type", Named(layerTypes_, layerType));
            j["layerType"] = Named(layerTypes_, layerType);
        } else {
            rows_.Row(1, "layer type", NotAvailable());
            Complain("the layer type of \"" + name + "\" is not known");
        }
        if (!zooms_.empty()) rows_.Row(1, "zoom", std::to_string(zooms_[0]));
        ReadLevels(layer.handle, name);
        ReadMask(wideName + u":Mask");
        ReadMapInfo(layer.handle);
        ReadProjection(layer.handle);
    }

    void ReadElevationInfo() {
        rows_.Heading("elevation information");
        json_["elevationInformation"] = nullptr;
        ReportKeeper::Clear();
        const ElevationInfo info = zts_cli::ReadElevationInfo(fn_, file_);
        using State = ElevationInfo::State;
        switch (info.state) {
            case State::kNotAvailable:
                rows_.Row(1, "fields", NotAvailable());
                return;
            case State::kNone:
                rows_.Row(1, "fields", "none");
                return;
            case State::kNoDesign:
                rows_.Row(1, "fields", "not available (the module gives no layout of the record)");
                return;
            case State::kUnreadable:
                rows_.Row(1, "fields", "not available (not readable as elevation information)");
                return;
            case State::kRead:
                break;
        }
        rows_.Row(1, "spheroid", info.spheroid);
        rows_.Row(1, "datum", info.datum);
        rows_.Row(1, "units", info.units);
        rows_.Row(1, "elevation type", info.elevationType);
        json_["elevationInformation"] = {{"spheroid", info.spheroid},
                                         {"datum", info.datum},
                                         {"units", info.units},
                                         {"elevationType", info.elevationType}};
    }

  private:
    void Complain(const std::string& what) {
        err_ << "zts info: " << what << "\n";
        failed_ = true;
    }

    void ReadLevels(KrfLayerHandle layer, const std::string& name) {
        uint32_t count = 0;
        HostTextList names;
        HostText label;
        HostBlock<uint32_t> sizes;
        ReportKeeper::Clear();
        const int32_t status =
            fn_.LayerRRDInfoGet(layer, &count, names.Out(), label.Out(), sizes.Out());
        names.SetCount(count);
        std::vector<std::string> texts;
        if (status != 0 || count > kMaxEntries ||
            (count > 0 && (!names.Texts(texts) || sizes.Get() == nullptr))) {
            rows_.Row(1, "overviews", NotAvailable());
            Complain("the overviews of \"" + name + "\" are not known");
            return;
        }
        rows_.Row(1, "overviews", count == 0 ? "none" : std::to_string(count));
        if (count == 0) return;
        (*layer_)["levelLabel"] = Text(label.Get());
        for (uint32_t i = 0; i < count; ++i) {
            // The module's levels are the service's coarser zooms, one overview each.
            const std::string size =
                std::to_string(sizes.Get()[2 * i]) + " x " + std::to_string(sizes.Get()[2 * i + 1]);
            const nlohmann::json zoom = Zoom(i + 1);
            rows_.Row(1, "overview " + std::to_string(i + 1),
                      zoom.is_null() ? size : "zoom " + zoom.dump() + ", " + size);
            (*layer_)["levels"].push_back({{"level", i + 1},
                                           {"zoom", zoom},
                                           {"name", texts[i]},
                                           {"width", sizes.Get()[2 * i]},
                                           {"height", sizes.Get()[2 * i + 1]}});
        }
    }

    void ReadMask(const std::u16string& maskName) {
        OpenLayer mask(fn_);
        ReportKeeper::Clear();
        const int32_t status = mask.Open(file_, maskName);
        const std::string name = ktxt::tnarrow(maskName);
        (*layer_)["mask"] = nullptr;
        if (status != 0) {
            rows_.Row(1, "mask", NotAvailable());
            Complain("the mask layer \"" + name + "\" does not open");
        } else if (mask.handle == nullptr) {
            rows_.Row(1, "mask", "none");
        } else {
            rows_.Row(1, "mask",
                      std::to_string(mask.width) + " x " + std::to_string(mask.height) +
                          ", layer " + name + " (1 valid, 0 no data)");
            (*layer_)["mask"] = {{"name", name}, {"width", mask.width}, {"height", mask.height}};
        }
    }

    void ReadMapInfo(KrfLayerHandle layer) {
        HostText projectionName;
        HostText units;
        const double unset = std::numeric_limits<double>::quiet_NaN();
        double upperLeftX = unset, upperLeftY = unset, pixelWidth = unset, pixelHeight = unset;
        ReportKeeper::Clear();
        const int32_t status =
            fn_.LayerMapInfoRead(layer, projectionName.Out(), &upperLeftX, &upperLeftY, &pixelWidth,
                                 &pixelHeight, units.Out());
        (*layer_)["mapInformation"] = nullptr;
        if (status != 0) {
            rows_.Row(1, "map information", NotAvailable());
            return;
        }
        // A layer without georeferencing is answered with success and nothing written.
        if (projectionName.Get() == nullptr && units.Get() == nullptr && std::isnan(upperLeftX)) {
            rows_.Row(1, "map information", "none");
            return;
        }
        // The module gives the centre of the upper-left pixel; GDAL and QGIS give the origin as
        // that pixel's outer corner, half a pixel to the west and north.
        const double originX = upperLeftX - pixelWidth / 2;
        const double originY = upperLeftY + pixelHeight / 2;
        rows_.Row(1, "map information", "");
        rows_.Row(2, "projection", Text(projectionName.Get()));
        rows_.Row(2, "origin x", Coordinate(originX));
        rows_.Row(2, "origin y", Coordinate(originY));
        rows_.Row(2, "pixel width", Coordinate(pixelWidth));
        rows_.Row(2, "pixel height", Coordinate(pixelHeight));
        rows_.Row(2, "units", Text(units.Get()));
        rows_.Row(2, "upper-left pixel centre x", Coordinate(upperLeftX));
        rows_.Row(2, "upper-left pixel centre y", Coordinate(upperLeftY));
        (*layer_)["mapInformation"] = {{"projection", Text(projectionName.Get())},
                                       {"originX", originX},
                                       {"originY", originY},
                                       {"pixelWidth", pixelWidth},
                                       {"pixelHeight", pixelHeight},
                                       {"units", Text(units.Get())},
                                       {"upperLeftPixelCentreX", upperLeftX},
                                       {"upperLeftPixelCentreY", upperLeftY}};
    }

    void ReadProjection(KrfLayerHandle layer) {
        HostBytes mif, design;
        uint32_t mifSize = 0, designSize = 0;
        HostText typeName, crsWkt, projectionName, spheroidName, datumName;
        ReportKeeper::Clear();
        const int32_t status = fn_.LayerMapProjectionRead(
            layer, mif.Out(), &mifSize, design.Out(), &designSize, typeName.Out(), crsWkt.Out(),
            projectionName.Out(), spheroidName.Out(), datumName.Out());
        (*layer_)["mapProjection"] = nullptr;
        if (status != 0) {
            rows_.Row(1, "map projection", NotAvailable());
            return;
        }
        if (mif.Get() == nullptr && projectionName.Get() == nullptr) {
            rows_.Row(1, "map projection", "none");
            return;
        }
        rows_.Row(1, "map projection", "");
        rows_.Row(2, "projection", Text(projectionName.Get()));
        rows_.Row(2, "spheroid", Text(spheroidName.Get()));
        rows_.Row(2, "datum", Text(datumName.Get()));
        const std::string wkt = crsWkt.Get() != nullptr ? ktxt::tnarrow(crsWkt.Get()) : "";
        const int epsg = IdentifyEpsg(wkt);
        rows_.Row(2, "EPSG code", epsg != 0 ? std::to_string(epsg) : "none");
        if (wkt_) rows_.Row(2, "crs wkt", Text(crsWkt.Get()));
        (*layer_)["mapProjection"] = {{"projection", Text(projectionName.Get())},
                                      {"spheroid", Text(spheroidName.Get())},
                                      {"datum", Text(datumName.Get())},
                                      {"wkt", wkt},
                                      {"epsg", epsg != 0 ? nlohmann::json(epsg) : nullptr}};
    }

    /// The zoom of a level, or null when the service's coverage is not known.
    nlohmann::json Zoom(uint32_t level) const {
        return level < zooms_.size() ? nlohmann::json(zooms_[level]) : nlohmann::json();
    }

    const krf::FormatFunctions& fn_;
    KrfFileHandle file_;
    bool wkt_;
    std::ostream& err_;
    Description rows_;
    nlohmann::json json_ = nlohmann::json::object();
    nlohmann::json* layer_ = nullptr;  ///< the layer being read, inside json_
    std::vector<std::string> pixelTypes_;
    std::vector<std::string> layerTypes_;
    std::vector<uint32_t> zooms_;
    bool failed_ = false;
};

struct InfoOptions {
    std::string path;
    bool wkt = false;
    bool json = false;
};

/// zts info: opens the file through the zts module and describes its layers, levels, mask,
/// georeferencing and elevation information.
int RunInfo(const InfoOptions& options, std::ostream& out, std::ostream& err) {
    const std::string& path = options.path;
    // The module's reports are kept for the messages that name what failed, not printed.
    OpenedDescriptor opened;
    if (!opened.Open("info", path, err)) return kExitFailure;
    const krf::FormatFunctions& fn = opened.Fn();

    InfoReader reader(fn, opened.File(), options.wkt, err);
    Description& rows = reader.Rows();
    rows.Row(0, "file", ktxt::tprintable(path));
    rows.Row(0, "module", opened.module->Path());
    nlohmann::json& json = reader.Json();
    json["file"] = ktxt::tprintable(path);
    json["module"] = opened.module->Path();
    // The descriptor as the web-services library read it (with what an archive's metadata
    // adds), and what the library found out when it read the file (where the tile size came
    // from, a coarsest level without tiles).
    for (const char* key : {"name", "attribution", "tiles", "encoding", "minzoom", "maxzoom",
                            "bounds", "tileSize", "tileSizeSource"}) {
        json[key] = nullptr;
    }
    json["notes"] = nlohmann::json::object();
    try {
        namespace ws = kaldo::webserviceslib;
        const auto service = ServiceOf(path);
        const ws::ServiceDescriptor& d = service->GetDescriptor();
        const std::vector<std::string> tiles = service->GetShownTiles();
        json["name"] = ktxt::tprintable(d.name);
        json["attribution"] = ktxt::tprintable(d.attribution);
        json["tiles"] = nlohmann::json::array();
        std::string shown;
        for (const std::string& entry : tiles) {
            json["tiles"].push_back(ktxt::tprintable(entry));
            shown += (shown.empty() ? "" : ", ") + ktxt::tprintable(entry);
        }
        json["encoding"] = ws::EncodingName(d.encoding);
        json["minzoom"] = d.minzoom;
        json["maxzoom"] = d.maxzoom;
        json["bounds"] = {d.bounds[0], d.bounds[1], d.bounds[2], d.bounds[3]};
        json["tileSize"] = d.tileSize;
        json["tileSizeSource"] = service->GetTileSizeSource();
        if (!d.name.empty()) rows.Row(0, "name", ktxt::tprintable(d.name));
        if (!d.attribution.empty()) rows.Row(0, "attribution", ktxt::tprintable(d.attribution));
        rows.Row(0, "tiles", shown);
        rows.Row(0, "encoding", ws::EncodingName(d.encoding));
        rows.Row(0, "zooms", std::to_string(d.minzoom) + " to " + std::to_string(d.maxzoom));
        rows.Row(0, "bounds",
                 Coordinate(d.bounds[0]) + ", " + Coordinate(d.bounds[1]) + ", " +
                     Coordinate(d.bounds[2]) + ", " + Coordinate(d.bounds[3]) +
                     " (west, south, east, north in degrees)");
        for (const ws::ServiceNote& note : service->GetNotes()) {
            rows.Row(0, note.label, ktxt::tprintable(note.text));
            json["notes"][note.label] = ktxt::tprintable(note.text);
        }
        const auto coverage = ws::ZTSCoverage::CreateCoverage(service);
        if (coverage) {
            std::vector<uint32_t> zooms;
            for (uint32_t level = 0; level < coverage->GetNumLevels(); ++level) {
                zooms.push_back(coverage->GetZoom(level));
            }
            reader.SetZooms(std::move(zooms));
        }
    } catch (const std::exception&) {
    }
    reader.ReadFormatLists();
    std::vector<std::u16string> layers;
    if (reader.ReadLayerNames(layers)) {
        for (const std::u16string& layer : layers) reader.ReadLayer(layer);
    }
    reader.ReadElevationInfo();
    if (options.json) {
        out << reader.Json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        rows.Print(out);
    }
    return reader.Failed() ? kExitFailure : kExitOk;
}

}  // namespace

void DeclareInfo(CLI::App& zts, Action& action) {
    CLI::App* info =
        zts.add_subcommand("info", "describe a descriptor file as the zts module opens it");
    auto options = std::make_shared<InfoOptions>();
    info->add_option("FILE", options->path, "the descriptor (.zts)")->required();
    info->add_flag("--wkt", options->wkt, "also print the CRS as WKT");
    info->add_flag("--json", options->json,
                   "print one JSON document with every field (the CRS as WKT and EPSG code)");
    BindAction(info, action, options, RunInfo);
}

}  // namespace zts_cli
