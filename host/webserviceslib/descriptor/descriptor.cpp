// Descriptor parsing: JSON text to a ServiceDescriptor with every default filled in, and
// messages that tell the user which file, where in it and what is wrong.
#include "descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kpxm.h"
#include "ktxt.h"
#include "jsondepth.h"
#include "urlparts.h"
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

namespace {

using nlohmann::json;

/// Every message is printable UTF-8, whatever the file's name or content.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    // FailKey and the direct callers all throw through this line, so they may put file content
    // into `what` as it stands; it is made printable here, once.
    throw DescriptorError(ktxt::tprintable(path + ": " + what));
}

[[noreturn]] void FailKey(const std::string& path, const std::string& key,
                          const std::string& what) {
    Fail(path, "key \"" + key + "\": " + what);
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

/// A JSON value as a user would write it, shortened for messages. Only texts, numbers and flat
/// short lists are written out, so that a hostile, deeply nested value costs nothing to show.
std::string Shown(const json& value) {
    bool flat = value.is_primitive();
    if (value.is_array() && value.size() <= 8) {
        flat = true;
        for (const json& item : value) flat = flat && item.is_primitive();
    }
    // An object is never flat, not even an empty one. A list counts as flat only with at most
    // eight items, none of them a list or an object; nine numbers are shown as "a list of 9
    // values".
    if (!flat) {
        if (value.is_object()) return "an object";
        return "a list of " + std::to_string(value.size()) +
               (value.size() == 1 ? " value" : " values");
    }
    // With the replace handler, dump writes a substitute character for bytes that are not UTF-8.
    // The strict default would throw here, and the user would get that exception in place of the
    // message being built.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // The limit counts bytes: a text of 41 becomes its first 37 and three dots, 40 in all.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

/// Line and column (both from 1) of the byte at offset (from 1, as the parser counts).
void LineColumn(const std::string& text, size_t offset, size_t& line, size_t& column) {
    line = 1;
    column = 1;
    size_t end = std::min(offset > 0 ? offset - 1 : 0, text.size());
    for (size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++column;  // count characters, not the continuation bytes of UTF-8
        }
    }
}

/// The parser's own explanation without its prefix and position ("syntax error while ...").
std::string ParseReason(const json::parse_error& e) {
    std::string what = e.what();
    size_t at = what.find("parse error");
    if (at != std::string::npos) {
        size_t colon = what.find(": ", at);
        if (colon != std::string::npos) return what.substr(colon + 2);
    }
    return what;
}

// Answers false for anything that is not a whole number and then leaves out untouched.
bool GetInteger(const json& value, int64_t& out) {
    if (value.is_number_integer()) {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Lets 5.0 and 1e3 pass as whole numbers, but not 5.5. Below 9.0e15 a double is under 2^53
        // (about 9.007e15), where each whole number is held exactly, so the cast loses nothing.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
            out = static_cast<int64_t>(d);
            return true;
        }
    }
    return false;
}

// An explicit null counts as a missing key. The fallback is returned without the range test, and
// the result is unsigned 32-bit, so a caller must pass a low of at least 0, a high that fits, and
// a fallback it accepts itself.
uint32_t IntegerKey(const json& doc, const std::string& path, const char* key, int64_t low,
                    int64_t high, uint32_t fallback) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return fallback;
    int64_t v = 0;
    if (!GetInteger(*it, v) || v < low || v > high) {
        FailKey(path, key,
                "must be a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not " + Shown(*it));
    }
    return static_cast<uint32_t>(v);
}

// Tests the type only. A caller that needs a range, as for "timeout" and "nodata", checks the
// answer itself.
double NumberKey(const json& doc, const std::string& path, const char* key, double fallback) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return fallback;
    if (!it->is_number()) FailKey(path, key, "must be a number, not " + Shown(*it));
    return it->get<double>();
}

// Only a missing key or null gives the fallback. An empty text is returned as it is: "encoding":
// "" does not become "mapbox" but is refused by ParseEncoding.
std::string TextKey(const json& doc, const std::string& path, const char* key,
                    const std::string& fallback) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return fallback;
    if (!it->is_string()) FailKey(path, key, "must be a text, not " + Shown(*it));
    return it->get<std::string>();
}

// A sample type as the key "dataType" names it, with the lowest and highest value it holds (both
// included) and whether it holds whole numbers only. ParseNodata judges the no-data value by
// these.
struct DataTypeName {
    const char* name;
    int32_t pixelType;
    double low;
    double high;
    bool integral;
};

// ParseEncoding looks names up here and lists them in this order in its message. The ends of the
// integer types are exact as doubles, so comparing a no-data value with them has no rounding.
const DataTypeName kDataTypes[] = {
    {"uint8", kpxm::PT_U8, 0, 255, true},
    {"int8", kpxm::PT_S8, -128, 127, true},
    {"uint16", kpxm::PT_U16, 0, 65535, true},
    {"int16", kpxm::PT_S16, -32768, 32767, true},
    {"uint32", kpxm::PT_U32, 0, 4294967295.0, true},
    {"int32", kpxm::PT_S32, -2147483648.0, 2147483647.0, true},
    {"float32", kpxm::PT_F32, -3.4028234663852886e38, 3.4028234663852886e38, false},
    {"float64", kpxm::PT_F64, -1.7976931348623157e308, 1.7976931348623157e308, false},
};

// Answers nullptr for a pixel type without a row here; ParseNodata then leaves the no-data value
// untested.
const DataTypeName* FindDataType(int32_t pixelType) {
    for (const auto& t : kDataTypes) {
        if (t.pixelType == pixelType) return &t;
    }
    return nullptr;
}

struct EncodingNameEntry {
    const char* name;
    Encoding encoding;
};

// Used in both directions: ParseEncoding goes from name to value, EncodingName from value to name,
// and EncodingList prints the names in this order. An encoding without a row cannot be chosen in a
// descriptor.
const EncodingNameEntry kEncodings[] = {
    {"mapbox", Encoding::Mapbox},       {"terrarium", Encoding::Terrarium},
    {"custom", Encoding::Custom},       {"int16le", Encoding::Int16LE},
    {"int16be", Encoding::Int16BE},     {"float32le", Encoding::Float32LE},
    {"float32be", Encoding::Float32BE}, {"geotiff", Encoding::GeoTIFF},
    {"lerc", Encoding::Lerc},
};

std::string EncodingList() {
    std::string list;
    for (const auto& e : kEncodings) {
        if (!list.empty()) list += ", ";
        list += Quoted(e.name);
    }
    return list;
}

/// The keys a descriptor may hold by name: ours (read by ParseDescriptor) and those of TileJSON
/// that we leave alone. Any other key is allowed, as TileJSON allows, unless it is a near miss
/// of one of ours (a typo would otherwise leave the default in place without a word). A new
/// key joins with one entry here.
struct KnownKey {
    const char* name;
    // True makes the name a candidate for the "did you mean" of CheckNearMisses, and lets
    // TakeStyleSource carry the key from the top of a style document into the chosen source.
    bool ours;
};

// Names are compared exactly, case included. Foreign keys need their entries too: "sources" is one
// letter from "source" and would be refused as a typo of it if it were not listed.
const KnownKey kKnownKeys[] = {
    // TileJSON 3.0.0
    {"tilejson", true},
    {"tiles", true},
    {"name", true},
    {"attribution", true},
    {"minzoom", true},
    {"maxzoom", true},
    {"bounds", true},
    {"scheme", true},
    {"center", false},
    {"data", false},
    {"description", false},
    {"fillzoom", false},
    {"grids", false},
    {"legend", false},
    {"template", false},
    {"vector_layers", false},
    {"version", false},
    // raster-dem sources
    {"tileSize", true},
    {"encoding", true},
    {"redFactor", true},
    {"greenFactor", true},
    {"blueFactor", true},
    {"baseShift", true},
    // our own
    {"dataType", true},
    {"nodata", true},
    {"tileMatrixSet", true},
    {"pmtiles", true},
    // a style document: its sources, and the raster-dem one chosen
    {"source", true},
    {"sources", false},
    // HTTP(S) services
    {"url", true},
    {"headers", true},
    {"query", true},
    {"credentialOrigins", true},
    {"timeout", true},
    {"retries", true},
    {"maxConnections", true},
    {"missingTileStatus", true},
    {"caFile", true},
    {"diskCache", true},
    {"diskCacheMaxMB", true},
    {"offline", true},
};

/// Edits (a letter added, dropped, changed, or two neighbours swapped) from a to b, counted
/// up to limit + 1. For texts of at most kMaxCompared letters.
constexpr size_t kMaxCompared = 64;
size_t EditDistance(const std::string& a, const std::string& b, size_t limit) {
    // Texts whose lengths differ by more than limit need more than limit edits, so they are
    // answered without the table. The two length tests also keep the indexes below inside the
    // fixed array.
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit ||
        a.size() > kMaxCompared || b.size() > kMaxCompared) {
        return limit + 1;
    }
    // d[i][j] is the number of edits from the first i letters of a to the first j letters of b.
    // The first column and row are the cost of dropping or adding all the letters so far.
    size_t d[kMaxCompared + 1][kMaxCompared + 1];
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped count as one edit. For "tlies" and "tiles" at i = 3, j = 3
            // the pairs "li" and "il" cross, so the cost is d[1][1] + 1 = 1. As two changed
            // letters it would be 2, above the limit of 1 for a five-letter name.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    // Every distance beyond the limit comes back as limit + 1, the same answer as the early return
    // gives.
    return std::min(d[a.size()][b.size()], limit + 1);
}

/// Refuses a key that is not known and is a near miss of one of ours: the same but for case,
/// or one letter off (two for names longer than five letters).
void CheckNearMisses(const json& doc, const std::string& path) {
    for (auto item = doc.begin(); item != doc.end(); ++item) {
        const std::string& key = item.key();
        bool known = false;
        for (const KnownKey& k : kKnownKeys) known = known || key == k.name;
        // A known key passes even when it resembles another one. A key of more than 64 letters
        // passes too, since EditDistance does not compare such texts.
        if (known || key.size() > kMaxCompared) continue;
        // Both sides are compared in lower case, so a key wrong only in case has distance 0:
        // "minZoom" is found as "minzoom", and the message adds that keys are case-sensitive.
        // "maxzom" has distance 1 and gets the suggestion alone.
        const std::string lower = ktxt::tlowerascii(key);
        const char* best = nullptr;
        size_t bestDistance = 0;
        for (const KnownKey& k : kKnownKeys) {
            if (!k.ours) continue;
            const size_t limit = std::strlen(k.name) > 5 ? 2 : 1;
            const size_t distance = EditDistance(lower, ktxt::tlowerascii(k.name), limit);
            // Only a smaller distance replaces the best so far, so of two names equally near the
            // one earlier in kKnownKeys is suggested.
            if (distance <= limit && (best == nullptr || distance < bestDistance)) {
                best = k.name;
                bestDistance = distance;
            }
        }
        if (best == nullptr) continue;
        FailKey(path, key,
                std::string("is not a descriptor key") +
                    (bestDistance == 0 ? " (keys are case-sensitive)" : "") + "; did you mean " +
                    Quoted(best) + "?");
    }
}

/// Finds keys given twice in one object while the document is parsed (the parser itself keeps
/// the last one without a word).
class DuplicateKeyFinder {
  public:
    // The parser calls this at each step of the document. It only watches: the answer is true
    // throughout, which tells the parser to keep every value. Each start event pushes what the
    // matching end event pops, so the back of kinds_ is the innermost open value and the back of
    // objects_ the innermost open object.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                objects_.emplace_back();
                kinds_.push_back(true);
                break;
            case json::parse_event_t::array_start:
                kinds_.push_back(false);
                break;
            case json::parse_event_t::object_end:
                objects_.pop_back();
                kinds_.pop_back();
                break;
            case json::parse_event_t::array_end:
                kinds_.pop_back();
                break;
            case json::parse_event_t::key: {
                const std::string& key = parsed.get_ref<const std::string&>();
                // With one value open the key belongs to the outermost object. It is remembered so
                // that a duplicate deeper down can be reported under the top-level key that
                // contains it.
                if (kinds_.size() == 1) topKey_ = key;
                // Only the first duplicate is recorded; later ones do not overwrite it.
                if (found_ || objects_.empty() || !kinds_.back()) break;
                // insert answers false in second when the set already has the key. Each object has
                // its own set, so the same key in two different objects is no duplicate.
                if (!objects_.back().insert(key).second) {
                    found_ = true;
                    duplicate_ = key;
                    nested_ = kinds_.size() > 1;
                    // For {"headers": {"a": "1", "a": "2"}} the second "a" comes with two values
                    // open: nested_ is true, duplicate_ is "a" and owner_ is "headers". The copy
                    // is needed because topKey_ moves on with the rest of the document.
                    owner_ = topKey_;
                }
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    }

    /// Fails for the first key given twice, if any.
    void Check(const std::string& path) const {
        // Called after the parse and after the document is known to be an object; owner_ is then
        // the name of a top-level key.
        if (!found_) return;
        if (!nested_) FailKey(path, duplicate_, "is given twice; give each key once");
        FailKey(path, owner_, "has the key " + Quoted(duplicate_) + " twice; give each key once");
    }

  private:
    std::vector<std::set<std::string>> objects_;  // the keys of each open object
    std::vector<bool> kinds_;                     // each open value: object (true) or list
    // The latest key of the outermost object.
    std::string topKey_;
    bool found_ = false;
    bool nested_ = false;
    std::string duplicate_;
    std::string owner_;
};

/// Refuses what would make a `tiles` entry read nothing, or another file: control characters,
/// placeholders it does not fill in, a query or fragment on a local address, backslashes where
/// they do not separate folders.
void CheckTileEntry(const std::string& path, const std::string& key, const std::string& entry,
                    bool pmtiles) {
    // Checked as written, shown with its secrets masked.
    const std::string& t = entry;
    // Messages quote this form and never the entry itself, which may carry keys or passwords.
    const std::string masked = MaskUrlSecrets(entry);
    const std::string shown = Quoted(masked);
    for (char c : t) {
        // The cast matters where char is signed: the bytes of a UTF-8 letter such as "é" would be
        // negative there, and so below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // A NUL would cut the path short at the file system: another file would be read.
            FailKey(path, key, shown + " has a control character; no address holds one");
        }
    }
    const bool local = IsLocalTileEntry(t);
    if (local) {
        // Looked for in the entry as written. The message searches the masked text again, since a
        // position in one need not hold in the other.
        size_t at = t.find_first_of("?#");
        if (at != std::string::npos) {
            FailKey(path, key,
                    shown + " has a " + (t[at] == '?' ? "query " : "fragment ") +
                        Quoted(masked.substr(masked.find_first_of("?#"))) +
                        ", but a local tile path takes none (only http and https addresses "
                        "keep one; in a file: URL, %3F and %23 stand for the characters)");
        }
#ifndef _WIN32
        if (t.find('\\') != std::string::npos) {
            FailKey(path, key,
                    shown +
                        " has backslashes, which do not separate folders on this system; "
                        "write \"/\"");
        }
#endif
    }
    // An archive is one file that holds many tiles, so its entry needs no placeholders. ".mbtiles"
    // counts only for a local entry: a web address with that ending must still be a template. The
    // "pmtiles" key lifts the test for entries whose ending does not tell.
    if ((local && IsMbtilesEntry(t)) || IsPmtilesEntry(t) || pmtiles) return;
    std::vector<std::string> unknown = UnknownPlaceholders(t, local);
    if (!unknown.empty()) {
        std::string list;
        for (const std::string& u : unknown) list += (list.empty() ? "" : ", ") + u;
        FailKey(path, key,
                shown + " has the placeholder" + (unknown.size() > 1 ? "s " : " ") + list +
                    ", which " + (unknown.size() > 1 ? "are" : "is") +
                    " not filled in; a tile template may use " + KnownPlaceholderList(local));
    }
    // {-y} serves in place of {y}. The three are looked for in the whole text, so their order and
    // place are free: "{z}/{x}/{y}.png" and "{x}_{-y}_{z}.png" both pass.
    bool hasY = t.find("{y}") != std::string::npos || t.find("{-y}") != std::string::npos;
    if (t.find("{z}") == std::string::npos || t.find("{x}") == std::string::npos || !hasY) {
        FailKey(path, key,
                shown +
                    " lacks {z}, {x} or {y}: a tile template needs all three "
                    "(or a path ending in \".mbtiles\" or \".pmtiles\")");
    }
}

// Reads d.pmtiles, so that key must be parsed first, and any fetched document must be merged by
// then, as the tiles may come from it.
void ParseTiles(const json& doc, const std::string& path, ServiceDescriptor& d) {
    auto it = doc.find("tiles");
    if (it == doc.end() || it->is_null()) {
        Fail(path,
             "key \"tiles\" is missing: the descriptor must list at least one tile URL "
             "template");
    }
    if (!it->is_array()) FailKey(path, "tiles", "must be a list of texts, not " + Shown(*it));
    if (it->empty()) FailKey(path, "tiles", "is empty: list at least one tile URL template");
    for (size_t k = 0; k < it->size(); ++k) {
        const json& entry = (*it)[k];
        // Counted from 0: the second entry is reported as "tiles[1]".
        std::string key = "tiles[" + std::to_string(k) + "]";
        if (!entry.is_string() || entry.get<std::string>().empty()) {
            FailKey(path, key, "must be a non-empty text, not " + Shown(entry));
        }
        std::string t = entry.get<std::string>();
        CheckTileEntry(path, key, t, d.pmtiles);
        d.tiles.push_back(t);
    }
}

/// Whether [west, south, east, north] lies in the world and is not empty.
bool InWorld(double west, double south, double east, double north) {
    // Looks at the outer edges only. West 10 with east 5 still passes here; ParseBounds tests for
    // an empty box itself.
    return west >= -180.0 && east <= 180.0 && south >= -90.0 && north <= 90.0;
}

// Without the key, or with null, d.bounds keeps the values it was made with and boundsGiven is not
// set.
void ParseBounds(const json& doc, const std::string& path, ServiceDescriptor& d) {
    auto it = doc.find("bounds");
    if (it == doc.end() || it->is_null()) return;
    if (!it->is_array() || it->size() != 4) {
        FailKey(path, "bounds",
                "must be a list of four numbers [west, south, east, north], not " + Shown(*it));
    }
    double b[4];
    for (size_t k = 0; k < 4; ++k) {
        if (!(*it)[k].is_number()) {
            FailKey(path, "bounds",
                    "must be a list of four numbers [west, south, east, north], not " + Shown(*it));
        }
        b[k] = (*it)[k].get<double>();
    }
    const bool inWorld = InWorld(b[0], b[1], b[2], b[3]);
    // A box of no width or no height is empty too: west must be strictly less than east, so a box
    // across the 180° meridian (170 to -170) is refused.
    const bool empty = !(b[0] < b[2]) || !(b[1] < b[3]);
    // Tries the numbers in swapped order before the plain refusals below. [-35, 150, -30, 155] has
    // latitudes of 150 and 155 and lies outside the world; swapped it is [150, -35, 155, -30], a
    // good box, which the message offers. A box that makes sense as written, such as [45, 5, 48,
    // 11], is taken as written.
    if ((!inWorld || empty) && InWorld(b[1], b[0], b[3], b[2]) && b[1] < b[3] && b[0] < b[2]) {
        // Latitude first, as many places write a point: the box the user meant, asked.
        FailKey(path, "bounds",
                Shown(*it) + (inWorld ? " is empty" : " lies outside the world") +
                    " as [west, south, east, north]; was it written [south, west, north, east]? "
                    "Then write " +
                    Shown(json::array({(*it)[1], (*it)[0], (*it)[3], (*it)[2]})));
    }
    if (!inWorld) {
        FailKey(path, "bounds",
                Shown(*it) +
                    " lies outside the world: longitudes run from -180 to 180, "
                    "latitudes from -90 to 90");
    }
    if (empty) {
        FailKey(path, "bounds",
                Shown(*it) + " is empty: west must be less than east and south less than north");
    }
    // Copied only after every test has passed, in the order west, south, east, north.
    for (int k = 0; k < 4; ++k) d.bounds[k] = b[k];
    d.boundsGiven = true;
}

// Sets d.encoding and the d.pixelType that goes with it. ParseNodata depends on the pixel type, so
// it must run after this.
void ParseEncoding(const json& doc, const std::string& path, ServiceDescriptor& d) {
    std::string name = TextKey(doc, path, "encoding", "mapbox");
    // Tells an encoding that was written from the "mapbox" filled in for a missing key. null
    // counts as not written.
    d.encodingGiven = doc.contains("encoding") && !doc["encoding"].is_null();
    bool found = false;
    for (const auto& e : kEncodings) {
        if (name == e.name) {
            d.encoding = e.encoding;
            found = true;
        }
    }
    if (!found) {
        FailKey(path, "encoding",
                Quoted(name) + " is not an encoding; use one of " + EncodingList());
    }
    // The four numbers are read for "custom" alone. Beside another encoding they are not looked
    // at, not even to check that they are numbers.
    if (d.encoding == Encoding::Custom) {
        d.redFactor = NumberKey(doc, path, "redFactor", 1.0);
        d.greenFactor = NumberKey(doc, path, "greenFactor", 1.0);
        d.blueFactor = NumberKey(doc, path, "blueFactor", 1.0);
        d.baseShift = NumberKey(doc, path, "baseShift", 0.0);
    }
    switch (d.encoding) {
        case Encoding::Int16LE:
        case Encoding::Int16BE:
            d.pixelType = kpxm::PT_S16;
            break;
        case Encoding::GeoTIFF: {
            // Public terrain services publish 16-bit integer metres.
            std::string type = TextKey(doc, path, "dataType", "int16");
            // The loop below does not stop at a match because it also builds the list of names for
            // the message.
            const DataTypeName* chosen = nullptr;
            std::string list;
            for (const auto& t : kDataTypes) {
                if (type == t.name) chosen = &t;
                list += (list.empty() ? "" : ", ") + Quoted(t.name);
            }
            if (chosen == nullptr) {
                FailKey(path, "dataType",
                        Quoted(type) + " is not a sample type; use one of " + list);
            }
            d.pixelType = chosen->pixelType;
            break;
        }
        // The RGB encodings give computed metres, and the raw float grids hold this type already;
        // "lerc" gets float32 here as well. "dataType" is read for "geotiff" only.
        default:
            d.pixelType = kpxm::PT_F32;
            break;
    }
}

void ParseNodata(const json& doc, const std::string& path, ServiceDescriptor& d) {
    // The default goes through the same test as a given value. A "geotiff" service with
    // "dataType": "uint8" and no "nodata" is refused, since -32768 is below 0; such a descriptor
    // must name a value itself.
    d.nodata = NumberKey(doc, path, "nodata", -32768.0);
    const DataTypeName* type = FindDataType(d.pixelType);
    if (type == nullptr) return;
    // Both ends are allowed, and integer types take whole numbers only: for int16, 32767 passes,
    // while 32768 and 0.5 do not.
    bool fits = d.nodata >= type->low && d.nodata <= type->high &&
                (!type->integral || d.nodata == std::floor(d.nodata));
    if (!fits) {
        std::ostringstream os;
        // Seventeen digits tell any two doubles apart, so a value just beyond a type's end is not
        // rounded in the message to one that seems to fit.
        os.precision(17);
        const char* article = type->name[0] == 'i' ? "an " : "a ";
        os << d.nodata << " is not " << article << type->name << " value, but the tiles hold "
           << type->name << " values";
        FailKey(path, "nodata", os.str());
    }
}

/// An object of texts ("headers", "query"), in the order written.
std::vector<std::pair<std::string, std::string>> NamedTextsKey(const json& doc,
                                                               const std::string& path,
                                                               const char* key) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return out;
    if (!it->is_object()) {
        FailKey(path, key, "must be an object of texts ({\"name\": \"value\"}), not " + Shown(*it));
    }
    for (auto item = it->begin(); item != it->end(); ++item) {
        // One value that is not a text refuses the whole key. That includes null: it does not
        // stand for "leave this one out" inside the object.
        if (!item->is_string()) {
            FailKey(path, key,
                    "the value of " + Quoted(item.key()) + " must be a text, not " + Shown(*item));
        }
        out.emplace_back(item.key(), item->get<std::string>());
    }
    return out;
}

/// A path of the descriptor made absolute against its folder.
std::string PathKey(const json& doc, const std::string& path, const char* key,
                    const std::string& directory) {
    std::string value = TextKey(doc, path, key, "");
    // Without this return an empty value would be joined to the folder and come back as the folder
    // itself.
    if (value.empty()) return value;
    std::filesystem::path p = std::filesystem::u8path(value);
    if (p.is_relative()) p = std::filesystem::u8path(directory) / p;
    // Works on the text of the path alone: "../cache" in the folder "/data/dem" becomes
    // "/data/cache". The file system is not asked, so the path need not exist, and symbolic links
    // are not followed.
    return p.lexically_normal().u8string();
}

/// The keys of HTTP(S) services.
void ParseHttpKeys(const json& doc, const std::string& path, ServiceDescriptor& d) {
    // Needs d.directory for the two path keys below. Must run before MergeFetchedDocument, whose
    // fetcher is handed d with the headers, query and timeouts read here.
    d.url = TextKey(doc, path, "url", "");
    if (!d.url.empty() && TileEntryScheme(d.url) != "http" && TileEntryScheme(d.url) != "https") {
        FailKey(path, "url",
                Quoted(MaskUrlSecrets(d.url)) +
                    " is not an http or https address of a TileJSON document");
    }
    d.headers = NamedTextsKey(doc, path, "headers");
    d.query = NamedTextsKey(doc, path, "query");
    auto origins = doc.find("credentialOrigins");
    if (origins != doc.end() && !origins->is_null()) {
        const char* what = "must be a list of http or https origins (\"https://host\"), not ";
        if (!origins->is_array()) FailKey(path, "credentialOrigins", what + Shown(*origins));
        for (const json& origin : *origins) {
            // An item that is not a text is tested as an empty one, and so fails with the same
            // message as a bad origin.
            const std::string text = origin.is_string() ? origin.get<std::string>() : "";
            const std::string scheme = TileEntryScheme(text);
            std::string normal = UrlOrigin(text);
            if ((scheme != "http" && scheme != "https") || normal.empty()) {
                FailKey(path, "credentialOrigins", what + Shown(origin));
            }
            // Keeps the form that UrlOrigin makes of the address, not the text as the user wrote
            // it.
            d.credentialOrigins.push_back(normal);
        }
    }
    d.timeout = NumberKey(doc, path, "timeout", 30.0);
    // 0 is refused, 3600 is allowed.
    if (!(d.timeout > 0.0 && d.timeout <= 3600.0)) {
        FailKey(path, "timeout", "must be a number of seconds above 0 and at most 3600");
    }
    d.retries = IntegerKey(doc, path, "retries", 0, 10, 3);
    d.maxConnections = IntegerKey(doc, path, "maxConnections", 1, 64, kDefaultMaxConnections);
    auto it = doc.find("missingTileStatus");
    if (it != doc.end() && !it->is_null()) {
        const char* what = "must be a list of HTTP statuses (whole numbers 100 to 599), not ";
        if (!it->is_array()) FailKey(path, "missingTileStatus", what + Shown(*it));
        // A given list replaces the statuses d held before and is not added to them; an empty list
        // leaves none.
        d.missingTileStatus.clear();
        for (const json& status : *it) {
            int64_t v = 0;
            if (!GetInteger(status, v) || v < 100 || v > 599) {
                FailKey(path, "missingTileStatus", what + Shown(*it));
            }
            if (v == 200) {
                FailKey(path, "missingTileStatus", "200 is the status of a tile that came");
            }
            d.missingTileStatus.push_back(static_cast<int>(v));
        }
    }
    d.caFile = PathKey(doc, path, "caFile", d.directory);
    if (d.caFile.empty()) {
        // The environment speaks only when the descriptor names no file. Its path is taken as it
        // stands and is not joined to the descriptor's folder as the key's value is.
        const char* env = std::getenv("ZTS_CA_FILE");
        if (env != nullptr) d.caFile = env;
    }
    d.diskCache = PathKey(doc, path, "diskCache", d.directory);
    d.diskCacheMaxMB = IntegerKey(doc, path, "diskCacheMaxMB", 1, 1 << 30, 1024);
    auto offline = doc.find("offline");
    if (offline != doc.end() && !offline->is_null()) {
        if (!offline->is_boolean()) {
            FailKey(path, "offline", "must be true or false, not " + Shown(*offline));
        }
        d.offline = offline->get<bool>();
        // d.diskCache must have been read by now; "offline" is tested after it for this reason.
        if (d.offline && d.diskCache.empty()) {
            FailKey(path, "offline",
                    "true reads the disk cache alone, but no \"diskCache\" is given");
        }
    }
}

/// "a", "a" and "b", "a", "b" and "c" (or "or" in place of "and").
std::string QuotedList(const std::vector<std::string>& names, const char* last) {
    std::string list;
    for (size_t k = 0; k < names.size(); ++k) {
        if (k > 0) list += k + 1 == names.size() ? std::string(" ") + last + " " : ", ";
        list += Quoted(names[k]);
    }
    return list;
}

/// A style document (an object of "sources" and no "tiles") stands for its one "raster-dem"
/// source, or for the one its key "source" names: the document becomes that source's object,
/// with our keys written beside "sources" (headers, a disk cache...) winning over the
/// source's. Answers the name of the source taken, "" for a document that is no style.
std::string TakeStyleSource(json& doc, const std::string& path) {
    auto sources = doc.find("sources");
    // A document that also has "tiles" or "url" already says where its tiles are, so it is read as
    // a plain descriptor even with "sources" beside them.
    const bool style = sources != doc.end() && sources->is_object() && !doc.contains("tiles") &&
                       !doc.contains("url");
    auto chosen = doc.find("source");
    if (!style) {
        // A "source" without a style document is refused, not ignored: the user expects it to
        // choose something.
        if (chosen != doc.end() && !chosen->is_null()) {
            FailKey(path, "source",
                    "chooses a source of a style document, but this document has no "
                    "\"sources\" of a style");
        }
        return std::string();
    }
    // dems keeps bare names, to be looked up and compared. others keeps finished text for the
    // message, such as "roads" (vector) with the name in quotes.
    std::vector<std::string> dems, others;
    for (auto s = sources->begin(); s != sources->end(); ++s) {
        std::string type = "no type";
        if (s->is_object()) {
            auto t = s->find("type");
            if (t != s->end() && t->is_string()) type = t->get<std::string>();
        }
        if (type == "raster-dem") {
            dems.push_back(s.key());
        } else {
            others.push_back(Quoted(s.key()) + " (" + type + ")");
        }
    }
    if (dems.empty()) {
        std::string list;
        for (const std::string& o : others) list += (list.empty() ? "" : ", ") + o;
        Fail(path, "is a style document without a \"raster-dem\" source" +
                       (list.empty() ? std::string() : " (its sources: " + list + ")") +
                       "; elevations come from a \"raster-dem\" source");
    }
    // Stands only when it is the single "raster-dem" source. With several, the key "source" must
    // choose, or the document is refused.
    std::string name = dems.front();
    if (chosen != doc.end() && !chosen->is_null()) {
        const bool named =
            chosen->is_string() &&
            std::find(dems.begin(), dems.end(), chosen->get<std::string>()) != dems.end();
        if (!named) {
            FailKey(path, "source",
                    Shown(*chosen) + " is not a \"raster-dem\" source of the style document; use " +
                        QuotedList(dems, "or"));
        }
        name = chosen->get<std::string>();
    } else if (dems.size() > 1) {
        Fail(path,
             "is a style document with " + std::to_string(dems.size()) +
                 " \"raster-dem\" sources, " + QuotedList(dems, "and") +
                 "; choose one with the key \"source\", e.g. \"source\": " + Quoted(dems.front()));
    }
    // A copy, because the loop below changes it while the keys of the style document are still
    // being read.
    json taken = (*sources)[name];
    // One of the two is enough. A source with only "url" gets its tiles later, when
    // ParseDescriptor merges the document at that address.
    if (!taken.contains("tiles") && !taken.contains("url")) {
        Fail(path, "the \"raster-dem\" source " + Quoted(name) +
                       " of the style document has neither \"tiles\" nor \"url\"");
    }
    // "type" has done its work in choosing the source and is no descriptor key.
    taken.erase("type");
    for (auto item = doc.begin(); item != doc.end(); ++item) {
        // The style's own name and version are not the source's.
        if (item.key() == "name" || item.key() == "tilejson" || item.key() == "source") continue;
        for (const KnownKey& k : kKnownKeys) {
            // Written over the source's own value: "tileSize": 256 beside "sources" beats 512
            // inside the source. A null wins as well, and then reads as a missing key, so the
            // default applies. Keys that are not ours, "sources" among them, stay behind.
            if (k.ours && item.key() == k.name) taken[item.key()] = item.value();
        }
    }
    // From here on `sources` and `chosen` point into the old document and must not be used.
    doc = std::move(taken);
    return name;
}

/// A tile address of a fetched document made absolute against the document's URL.
std::string ResolveAgainst(const std::string& base, const std::string& entry) {
    // An entry with a scheme of its own is complete. Otherwise, with a base of
    // host/v1/tiles.json?k=1, the entry "a/{z}" becomes host/v1/a/{z}, and "/a/{z}" becomes
    // host/a/{z}.
    std::string scheme = TileEntryScheme(entry);
    if (!scheme.empty()) return entry;
    size_t hostStart = base.find("://");
    // Steps over "://", so that the search for the start of the path does not stop at the slashes
    // of the scheme.
    hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
    size_t pathStart = base.find('/', hostStart);
    std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (!entry.empty() && entry[0] == '/') return origin + entry;
    // The query goes first: it may hold slashes, and the search for the last one must not find
    // those.
    std::string dir = base.substr(0, base.find_first_of("?#"));
    size_t slash = dir.rfind('/');
    // A last slash before hostStart belongs to "://". The base then has no path, and the entry
    // hangs directly below the host.
    dir = slash == std::string::npos || slash < hostStart ? origin + "/" : dir.substr(0, slash + 1);
    return dir + entry;
}

/// Adds the keys of the TileJSON document at `url` that the descriptor does not give (its own
/// keys win). A fetched document gives only the keys of the service itself: no request
/// settings, no local paths, and tile addresses on the web only.
void MergeFetchedDocument(json& doc, const std::string& path, ServiceDescriptor& d,
                          const TileJsonFetcher& fetch) {
    std::string text;
    std::string shown;
    // Whatever the fetcher throws becomes a DescriptorError on the key "url", so the user learns
    // which file and key led to the request.
    try {
        FetchedTileJson document = fetch(d);
        text = std::move(document.text);
        shown = document.shownUrl.empty() ? MaskUrlSecrets(d.url) : document.shownUrl;
    } catch (const std::exception& e) {
        FailKey(path, "url", e.what());
    }
    // Measured on the text before it is parsed, as ParseDescriptor does for the descriptor itself.
    if (JsonTooDeepAt(text) != std::string::npos) {
        FailKey(path, "url",
                "the document at " + shown + " " + JsonTooDeepReason() +
                    ", deeper than a TileJSON document goes");
    }
    json fetched;
    try {
        // Parsed without a DuplicateKeyFinder, and its keys are not tested for near misses: those
        // checks are for what the user wrote, and here the last of two equal keys counts.
        fetched = json::parse(text);
    } catch (const json::exception&) {
        FailKey(path, "url", "the document at " + shown + " is not valid JSON");
    }
    if (!fetched.is_object()) {
        FailKey(path, "url", "the document at " + shown + " is not a JSON object");
    }
    // The keys that ParseHttpKeys reads. A new request key must join this list as well as
    // kKnownKeys, or a fetched document could put it into the descriptor.
    static const char* const kRequestKeys[] = {
        "url",     "headers",   "query",          "credentialOrigins",
        "timeout", "retries",   "maxConnections", "missingTileStatus",
        "caFile",  "diskCache", "diskCacheMaxMB", "offline"};
    for (auto item = fetched.begin(); item != fetched.end(); ++item) {
        bool request = false;
        for (const char* k : kRequestKeys) request = request || item.key() == k;
        // A key present with null counts as given. "bounds": null in the descriptor therefore
        // keeps the fetched bounds out, and ParseBounds then treats the key as missing.
        if (request || doc.contains(item.key())) continue;
        json value = item.value();
        if (item.key() == "tiles" && value.is_array()) {
            // Set only when the list really comes from the fetched document; tiles named in the
            // descriptor itself were passed over above.
            d.tilesFetched = true;
            for (json& entry : value) {
                // Left as it is; ParseTiles refuses it later with its place in the list.
                if (!entry.is_string()) continue;
                if (entry.get<std::string>().find("${") != std::string::npos) {
                    // The environment's values are the descriptor's to send, not a server's
                    // to ask for.
                    FailKey(path, "url",
                            "the document at " + shown + " names the tile address " +
                                Quoted(MaskUrlSecrets(entry.get<std::string>())) +
                                ", which asks for an environment variable (\"${...}\"); only "
                                "the descriptor itself may");
                }
                std::string resolved = ResolveAgainst(d.url, entry.get<std::string>());
                std::string scheme = TileEntryScheme(resolved);
                if (scheme != "http" && scheme != "https") {
                    FailKey(path, "url",
                            "the document at " + shown + " names the tile address " +
                                Quoted(MaskUrlSecrets(entry.get<std::string>())) +
                                ", which is not on the web (http or https)");
                }
                // entry refers into value, so this changes the list that is stored in doc below.
                entry = resolved;
            }
        }
        doc[item.key()] = value;
    }
}

}  // namespace

namespace {

// ext must be in lower case, since only the entry's letters are folded, and only A to Z:
// "DEM.MBTILES" matches ".mbtiles". The very end of the text is compared, so "dem.pmtiles?k=1"
// does not match.
bool EndsInExtension(const std::string& entry, const std::string& ext) {
    if (entry.size() < ext.size()) return false;
    for (size_t k = 0; k < ext.size(); ++k) {
        char c = entry[entry.size() - ext.size() + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[k]) return false;
    }
    return true;
}

}  // namespace

bool IsMbtilesEntry(const std::string& entry) {
    return EndsInExtension(entry, ".mbtiles");
}

bool IsPmtilesEntry(const std::string& entry) {
    return EndsInExtension(entry, ".pmtiles");
}

// The answer is a string constant, valid for the whole run; a value without a row in kEncodings
// gives "?".
const char* EncodingName(Encoding e) {
    for (const auto& entry : kEncodings) {
        if (entry.encoding == e) return entry.name;
    }
    return "?";
}

/// Refuses a text that is not UTF-8 before the parser quotes its bytes: a UTF-16 file (told by
/// its byte-order mark or by NUL bytes), an image renamed, a file in a legacy code page.
void CheckUtf8(const std::string& text, const std::string& path) {
    // Where char is signed, the byte 0xFF would be -1 and equal none of the constants below.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    if (text.size() >= 2 &&
        ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        Fail(path, std::string("is not UTF-8 text (UTF-16? it starts with the byte-order mark ") +
                       (byte(0) == 0xFF ? "FF FE" : "FE FF") + "); save it as UTF-8");
    }
    // Two searches are needed because a NUL byte is valid UTF-8. It is still refused, as plain
    // letters in UTF-16 have one in every pair of bytes.
    size_t bad = ktxt::tinvalidutf8(text);
    size_t nul = text.find('\0');
    if (bad == std::string::npos && nul == std::string::npos) return;
    // The earlier of the two is reported. npos is the largest size_t, so the comparison also holds
    // when only one was found: a NUL at 3 and no bad byte gives true.
    const bool isNul = nul < bad;
    const size_t at = isNul ? nul : bad;
    size_t line = 0, column = 0;
    // at counts from 0, LineColumn from 1.
    LineColumn(text, at + 1, line, column);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte(at));
    Fail(path, "is not UTF-8 text (" +
                   (isNul ? std::string("a NUL byte") : "byte " + std::string(hex)) + " at line " +
                   std::to_string(line) + ", column " + std::to_string(column) +
                   (isNul ? "; UTF-16?" : "") + ")");
}

namespace {

const char kSqliteHeader[] = "SQLite format 3";  // and its NUL: kArchiveHeadBytes

#ifdef _WIN32
const char kPathSeparators[] = "/\\";
#else
// A backslash may be part of a file name here, so it does not end a folder.
const char kPathSeparators[] = "/";
#endif

}  // namespace

// Returns quietly when the text is neither archive. Only its first bytes count, so a caller may
// pass the start of a file or, as ParseDescriptor does, all of it.
void RefuseArchive(const std::string& head, const std::string& path) {
    // The name as written, not through the file system's conversion: a path that is not UTF-8
    // has a name too (and Windows' conversion of it would throw).
    const size_t slash = path.find_last_of(kPathSeparators);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // sizeof includes the closing NUL, so 16 bytes are compared, the NUL as a byte like the
    // others. A shorter head compares unequal.
    if (head.compare(0, sizeof kSqliteHeader, kSqliteHeader, sizeof kSqliteHeader) == 0) {
        Fail(path,
             "is an SQLite file (an MBTiles archive?), not a descriptor; describe it in a "
             "\".zts\" file beside it: {\"tiles\": [\"" +
                 name + "\"], \"encoding\": \"terrarium\"} (or the archive's encoding)");
    }
    // Only these seven letters are tested, not the bytes that follow them.
    if (head.compare(0, 7, "PMTiles") == 0) {
        Fail(path,
             "is a PMTiles archive, not a descriptor; describe it in a \".zts\" file beside "
             "it: {\"tiles\": [\"" +
                 name +
                 "\"]} (with \"encoding\": \"terrarium\" or the archive's encoding when its "
                 "metadata names none)");
    }
}

ServiceDescriptor ParseDescriptor(const std::string& text, const std::string& path,
                                  const TileJsonFetcher& fetch) {
    // The order of the checks decides the message. An SQLite file has a NUL in its header and
    // would otherwise be reported by CheckUtf8 as text in the wrong encoding, without the advice
    // on how to describe an archive.
    RefuseArchive(text, path);
    CheckUtf8(text, path);
    // Must come before the parse, so that a text nested too deeply is refused before any values
    // are built from it. The offset counts from 0, hence the + 1 below.
    const size_t deep = JsonTooDeepAt(text);
    if (deep != std::string::npos) {
        size_t line = 0, column = 0;
        LineColumn(text, deep + 1, line, column);
        Fail(path, "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                       JsonTooDeepReason() + ", deeper than a descriptor goes");
    }
    json doc;
    DuplicateKeyFinder duplicates;
    try {
        // std::ref is needed because the parser takes its callback by value: a copy would collect
        // the duplicates, and Check below would find none.
        doc = json::parse(text, std::ref(duplicates));
    } catch (const json::parse_error& e) {
        size_t line = 0, column = 0;
        LineColumn(text, e.byte, line, column);
        Fail(path, "line " + std::to_string(line) + ", column " + std::to_string(column) +
                       ": not valid JSON: " + ParseReason(e));
    } catch (const json::exception& e) {
        // A number beyond the range of a double ("1e400"); the parser tells no position.
        std::string what = e.what();
        // Drops the library's "[json.exception...] " in front of the explanation.
        size_t prefix = what.find("] ");
        Fail(path,
             "not valid JSON: " + (prefix == std::string::npos ? what : what.substr(prefix + 2)));
    }
    if (!doc.is_object()) {
        Fail(path, "is not a descriptor: the document must be a JSON object ({...}), not " +
                       std::string(doc.type_name()));
    }

    // Runs only now because the finder takes the outermost value to be an object. It comes before
    // TakeStyleSource, which may replace the document.
    duplicates.Check(path);
    CheckNearMisses(doc, path);
    ServiceDescriptor d;
    d.styleSource = TakeStyleSource(doc, path);
    // The document is now the source's object, whose keys the first call did not see.
    if (!d.styleSource.empty()) CheckNearMisses(doc, path);

    d.path = path;
    // Set before ParseHttpKeys, which joins relative paths to it. Empty when the path names no
    // folder.
    d.directory = std::filesystem::u8path(path).parent_path().u8string();
    ParseHttpKeys(doc, path, d);
    // All reads below this line see the merged document, so the service's zooms, bounds, encoding
    // and tiles pass the same tests as keys the user wrote.
    if (!d.url.empty()) MergeFetchedDocument(doc, path, d, fetch);
    d.tilejson = TextKey(doc, path, "tilejson", "");
    // Read before ParseTiles, which hands the flag to CheckTileEntry.
    auto pmtiles = doc.find("pmtiles");
    if (pmtiles != doc.end() && !pmtiles->is_null()) {
        if (!pmtiles->is_boolean()) {
            FailKey(path, "pmtiles", "must be true or false, not " + Shown(*pmtiles));
        }
        d.pmtiles = pmtiles->get<bool>();
    }
    ParseTiles(doc, path, d);
    d.minzoom = IntegerKey(doc, path, "minzoom", 0, 30, 0);
    d.maxzoom = IntegerKey(doc, path, "maxzoom", 0, 30, 30);
    // Tells a 0 that was written from the default 0. The document may be merged by now, so a zoom
    // from the fetched one counts as given too.
    d.minzoomGiven = doc.contains("minzoom") && !doc["minzoom"].is_null();
    d.maxzoomGiven = doc.contains("maxzoom") && !doc["maxzoom"].is_null();
    // Equal zooms are allowed: a service of one level. The defaults 0 and 30 are the ends of the
    // range, so giving only one of the two keys cannot fail here.
    if (d.maxzoom < d.minzoom) {
        Fail(path, "key \"maxzoom\": " + std::to_string(d.maxzoom) + " is less than minzoom " +
                       std::to_string(d.minzoom));
    }
    ParseBounds(doc, path, d);
    std::string scheme = TextKey(doc, path, "scheme", "xyz");
    if (scheme == "xyz") {
        d.scheme = TileScheme::XYZ;
    } else if (scheme == "tms") {
        d.scheme = TileScheme::TMS;
    } else {
        FailKey(path, "scheme", Quoted(scheme) + " is not a tile scheme; use \"xyz\" or \"tms\"");
    }
    d.name = TextKey(doc, path, "name", "");
    d.attribution = TextKey(doc, path, "attribution", "");
    d.tileSize = IntegerKey(doc, path, "tileSize", 1, kMaxTileSize, 512);
    d.tileSizeGiven = doc.contains("tileSize") && !doc["tileSize"].is_null();
    ParseEncoding(doc, path, d);
    // After ParseEncoding, whose pixel type decides which no-data values fit.
    ParseNodata(doc, path, d);
    d.tileMatrixSet = TextKey(doc, path, "tileMatrixSet", "WebMercatorQuad");
    if (d.tileMatrixSet != "WebMercatorQuad" && d.tileMatrixSet != "WorldCRS84Quad") {
        FailKey(path, "tileMatrixSet",
                Quoted(d.tileMatrixSet) +
                    " is not a tile matrix set; use \"WebMercatorQuad\" or \"WorldCRS84Quad\"");
    }
    return d;
}

}  // namespace webserviceslib
}  // namespace kaldo
