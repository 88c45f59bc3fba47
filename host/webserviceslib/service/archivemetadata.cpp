// What a tile archive says of itself, taken for what the descriptor does not say: zooms,
// bounds, name, attribution and encoding. An MBTiles archive says it in its `metadata` table
// (its rows, then the JSON object of its `json` row); a PMTiles archive in its header (zooms,
// bounds) and its metadata JSON. The descriptor's keys win. The tiles' `format`
// refuses an archive of tiles that no elevation encoding reads (JPEG, vector tiles).
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "httpsource.h"
#include "jsondepth.h"
#include "ktxt.h"
#include "localsources.h"
#include "pmtilessource.h"
#include "serviceimpl.h"
#include "sourcefactory.h"

namespace kaldo {
namespace webserviceslib {

namespace {

bool WholeNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& out) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    long long v = 0;
    if (!(in >> v) || !(in >> std::ws).eof() || v < low || v > high) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

/// "west,south,east,north" in degrees; a little beyond the world is the world's edge.
bool Bounds(const std::string& text, double b[4]) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            char comma = 0;
            if (!(in >> comma) || comma != ',') return false;
        }
        if (!(in >> b[k]) || !std::isfinite(b[k])) return false;
    }
    if (!(in >> std::ws).eof()) return false;
    for (int k = 0; k < 4; k += 2) b[k] = std::fmax(-180.0, std::fmin(180.0, b[k]));
    for (int k = 1; k < 4; k += 2) b[k] = std::fmax(-90.0, std::fmin(90.0, b[k]));
    return b[0] < b[2] && b[1] < b[3];
}

/// The rows that the metadata's `json` text (a JSON object) adds for keys the table itself
/// lacks: its minzoom, maxzoom, bounds, name and attribution, written as the table writes them.
/// False when the text nests deeper than the JSON bound (nothing is added then).
bool AddRowsOfJson(std::vector<std::pair<std::string, std::string>>& rows) {
    auto has = [&rows](const std::string& name) {
        for (const auto& row : rows) {
            if (row.first == name) return true;
        }
        return false;
    };
    if (!has("json")) return true;
    nlohmann::json doc;
    for (const auto& row : rows) {
        if (row.first != "json") continue;
        if (JsonTooDeepAt(row.second) != std::string::npos) return false;
        doc = nlohmann::json::parse(row.second, nullptr, false);
    }
    if (!doc.is_object()) return true;
    std::vector<std::pair<std::string, std::string>> added;
    for (const char* name : {"minzoom", "maxzoom", "bounds", "name", "attribution"}) {
        auto it = doc.find(name);
        if (it == doc.end() || has(name)) continue;
        if (it->is_string()) {
            added.emplace_back(name, it->get<std::string>());
        } else if (it->is_number() || it->is_array()) {
            // [w, s, e, n] as "w,s,e,n"; a number as it is written.
            std::string text = it->dump();
            if (it->is_array()) text = text.substr(1, text.size() - 2);
            added.emplace_back(name, text);
        }
    }
    rows.insert(rows.end(), added.begin(), added.end());
    return true;
}

/// A PMTiles archive's header and metadata as the rows of an MBTiles metadata table; `tooDeep`
/// set (and the metadata left out) when its JSON nests deeper than outside JSON may.
std::vector<std::pair<std::string, std::string>> RowsOfPmtiles(const PmtilesInfo& info,
                                                               bool& tooDeep) {
    std::vector<std::pair<std::string, std::string>> rows;
    tooDeep = JsonTooDeepAt(info.metadata) != std::string::npos;
    nlohmann::json doc =
        tooDeep ? nlohmann::json() : nlohmann::json::parse(info.metadata, nullptr, false);
    if (doc.is_object()) {
        for (const char* name : {"name", "attribution", "encoding"}) {
            auto it = doc.find(name);
            if (it != doc.end() && it->is_string()) rows.emplace_back(name, it->get<std::string>());
        }
    }
    const PmtilesHeader& h = info.header;
    rows.emplace_back("minzoom", std::to_string(h.minZoom));
    rows.emplace_back("maxzoom", std::to_string(h.maxZoom));
    // An archive without bounds has all four zero: it says nothing of them.
    if (h.bounds[0] != 0 || h.bounds[1] != 0 || h.bounds[2] != 0 || h.bounds[3] != 0) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text.precision(10);
        text << h.bounds[0] << ',' << h.bounds[1] << ',' << h.bounds[2] << ',' << h.bounds[3];
        rows.emplace_back("bounds", text.str());
    }
    return rows;
}

/// The encodings an archive may name for itself: those that need no further keys.
bool SelfDescribedEncoding(const std::string& name, Encoding& encoding) {
    for (Encoding e : {Encoding::Mapbox, Encoding::Terrarium, Encoding::Lerc}) {
        if (name == EncodingName(e)) {
            encoding = e;
            return true;
        }
    }
    return false;
}

}  // namespace

void ServiceImpl::ApplyArchiveMetadata() {
    const ServiceDescriptor& d = descriptor;
    std::string archive;
    size_t entry = 0;
    bool remote = false;
    for (; entry < d.tiles.size(); ++entry) {
        try {
            if (IsHttpEntry(d.tiles[entry]) && (d.pmtiles || IsPmtilesEntry(d.tiles[entry]))) {
                remote = true;
                break;
            }
            if (LocalEntryPath(d.tiles[entry], d, archive) &&
                (d.pmtiles || IsMbtilesEntry(archive) || IsPmtilesEntry(archive))) {
                break;
            }
        } catch (const std::exception&) {
            // An entry that names no local file: its source says so when it is made.
        }
    }
    if (entry == d.tiles.size()) return;
    const bool pmtiles = remote || d.pmtiles || IsPmtilesEntry(archive);
    const std::string kind = pmtiles ? "PMTiles" : "MBTiles";
    std::vector<std::pair<std::string, std::string>> rows;
    bool tooDeep = false;
    try {
        if (remote) {
            std::unique_ptr<PmtilesBytes> bytes = OpenHttpPmtiles(d.tiles[entry], d);
            archive = bytes->Where();
            rows = RowsOfPmtiles(ReadPmtilesInfo(*bytes), tooDeep);
        } else if (pmtiles) {
            rows = RowsOfPmtiles(ReadPmtilesInfo(*OpenLocalPmtiles(archive)), tooDeep);
        } else {
            rows = ReadMbtilesMetadata(archive);
        }
    } catch (const std::exception&) {
        return;  // the archive's own source says why it does not open
    }
    if (tooDeep) {
        throw DescriptorError(d.path + ": key \"tiles[" + std::to_string(entry) + "]\": the " +
                              kind + " archive " + archive + " has metadata that " +
                              JsonTooDeepReason() + ", deeper than archive metadata goes");
    }
    const ArchiveMetadataTaken took =
        TakeArchiveMetadata(descriptor, std::move(rows), entry, archive, kind);
    const std::string from = "the metadata of the " + kind + " archive " + archive;
    if (took.minzoom) minzoomFrom = from;
    if (took.maxzoom) maxzoomFrom = from;
    if (!took.taken.empty()) {
        notes.push_back(
            {"archive metadata", took.taken + ", from the " + kind + " archive " + archive});
    }
}

ArchiveMetadataTaken TakeArchiveMetadata(ServiceDescriptor& d,
                                         std::vector<std::pair<std::string, std::string>> rows,
                                         size_t entry, const std::string& archive,
                                         const std::string& kind) {
    const std::string key = "key \"tiles[" + std::to_string(entry) + "]\": ";
    if (!AddRowsOfJson(rows)) {
        throw DescriptorError(d.path + ": " + key + "the " + kind + " archive " + archive +
                              " has a metadata json that " + JsonTooDeepReason() +
                              ", deeper than archive metadata goes");
    }
    auto fail = [&](const std::string& name, const std::string& value, const std::string& what) {
        // The archive's texts as they may stand in a message.
        throw DescriptorError(ktxt::tprintable(d.path + ": " + key + "the " + kind + " archive " +
                                               archive + " has the metadata " + name + " \"" +
                                               value + "\", " + what));
    };

    ArchiveMetadataTaken result;
    std::string& taken = result.taken;
    auto took = [&](const std::string& what) { taken += (taken.empty() ? "" : ", ") + what; };
    bool minzoomTaken = false;
    for (const auto& row : rows) {
        const std::string& name = row.first;
        const std::string& value = row.second;
        if ((name == "minzoom" && !d.minzoomGiven) || (name == "maxzoom" && !d.maxzoomGiven)) {
            uint32_t zoom = 0;
            if (!WholeNumber(value, 0, 30, zoom))
                fail(name, value, "not a whole number from 0 to 30");
            (name == "minzoom" ? d.minzoom : d.maxzoom) = zoom;
            (name == "minzoom" ? result.minzoom : result.maxzoom) = true;
            if (name == "minzoom") minzoomTaken = true;
            took(name + " " + std::to_string(zoom));
        } else if (name == "bounds" && !d.boundsGiven) {
            double b[4];
            if (!Bounds(value, b)) fail(name, value, "not \"west,south,east,north\" in degrees");
            for (int k = 0; k < 4; ++k) d.bounds[k] = b[k];
            took("bounds");
        } else if (name == "name" && d.name.empty()) {
            d.name = value;
            took("name");
        } else if (name == "attribution" && d.attribution.empty()) {
            d.attribution = value;
            took("attribution");
        } else if (name == "encoding" && !d.encodingGiven) {
            Encoding encoding;
            if (!SelfDescribedEncoding(value, encoding)) {
                fail(name, value,
                     "not an encoding an archive can name (\"terrarium\", \"mapbox\" or "
                     "\"lerc\"); give the descriptor's \"encoding\"");
            }
            d.encoding = encoding;
            d.pixelType = kpxm::PT_F32;
            d.encodingGiven = true;
            took("encoding " + value);
        } else if (name == "format" && IsRgbEncoding(d.encoding)) {
            for (const char* unreadable : {"jpg", "jpeg", "pbf", "mvt"}) {
                if (value == unreadable) {
                    fail(name, value,
                         std::string("tiles that the ") + EncodingName(d.encoding) +
                             " encoding cannot read: elevations need PNG or WebP images");
                }
            }
        }
    }
    if (taken.empty()) return result;
    if (d.maxzoom < d.minzoom) {
        throw DescriptorError(
            d.path + ": key \"maxzoom\": " + std::to_string(d.maxzoom) + " is less than minzoom " +
            std::to_string(d.minzoom) +
            (minzoomTaken
                 ? " (the minzoom of the metadata of the " + kind + " archive " + archive + ")"
                 : " (the maxzoom of the metadata of the " + kind + " archive " + archive + ")"));
    }
    return result;
}

}  // namespace webserviceslib
}  // namespace kaldo
