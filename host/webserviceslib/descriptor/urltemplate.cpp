// Tile entries and the expansion of tile URL templates.
#include "urltemplate.h"

#include <algorithm>
#include <cctype>

namespace kaldo {
namespace webserviceslib {

namespace {

/// A placeholder and the forms of entry that fill it in. A new placeholder joins with one
/// entry here and its number in ExpandTileTemplate.
struct Placeholder {
    // The text between the braces, compared exactly: "{Z}" is not "{z}".
    const char* name;
    bool local;
    bool remote;
};

const Placeholder kPlaceholders[] = {
    {"z", true, true},
    {"x", true, true},
    {"y", true, true},
    {"-y", true, true},
};

// The result points into the static table, so it stays valid; null means the name is unknown.
const Placeholder* FindPlaceholder(const std::string& name) {
    for (const Placeholder& p : kPlaceholders) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

/// Calls f(at, length, name) for every "{name}" of the template, left to right.
template <typename F>
void ForEachPlaceholder(const std::string& tmpl, F&& f) {
    for (size_t k = tmpl.find('{'); k != std::string::npos; k = tmpl.find('{', k + 1)) {
        size_t end = tmpl.find_first_of("{}", k + 1);
        // An opening brace that is never closed ends the walk, and the rest counts as plain text.
        if (end == std::string::npos) return;
        if (tmpl[end] == '{') continue;  // "{a{z}": the inner one is the placeholder
        f(k, end + 1 - k, tmpl.substr(k + 1, end - k - 1));
        // The search resumes after the closing brace, so placeholders handed to f never overlap.
        k = end;
    }
}

}  // namespace

std::string TileEntryScheme(const std::string& entry) {
    size_t colon = entry.find(':');
    // Fewer than two characters before the colon make it a plain path, which covers both
    // "C:/tiles" and ":x".
    if (colon == std::string::npos || colon < 2) return std::string();
    if (!std::isalpha(static_cast<unsigned char>(entry[0]))) return std::string();
    for (size_t k = 1; k < colon; ++k) {
        unsigned char c = static_cast<unsigned char>(entry[k]);
        // A slash before the colon lands here too, so "tiles/a:b" is a path.
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string();
    }
    std::string scheme = entry.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

bool IsLocalTileEntry(const std::string& entry) {
    std::string scheme = TileEntryScheme(entry);
    return scheme.empty() || scheme == "file";
}

std::vector<std::string> UnknownPlaceholders(const std::string& tmpl, bool local) {
    std::vector<std::string> unknown;
    ForEachPlaceholder(tmpl, [&](size_t, size_t, const std::string& name) {
        const Placeholder* p = FindPlaceholder(name);
        // A placeholder in the table is still reported when this form of entry does not fill it
        // in.
        if (p != nullptr && (local ? p->local : p->remote)) return;
        std::string written = "{" + name + "}";
        if (std::find(unknown.begin(), unknown.end(), written) == unknown.end()) {
            unknown.push_back(written);
        }
    });
    return unknown;
}

std::string KnownPlaceholderList(bool local) {
    std::vector<std::string> names;
    for (const Placeholder& p : kPlaceholders) {
        if (local ? p.local : p.remote) names.push_back(std::string("{") + p.name + "}");
    }
    std::string list;
    for (size_t k = 0; k < names.size(); ++k) {
        // The last name is joined with "and", the others with a comma; a single name gets neither.
        if (k > 0) list += k + 1 == names.size() ? " and " : ", ";
        list += names[k];
    }
    return list;
}

std::string ExpandTileTemplate(const std::string& tmpl, const TileKey& key, bool tmsRows) {
    // At zoom 3, row 2 flips to 8 - 1 - 2 = 5. This needs key.row below 2^zoom, or the subtraction
    // wraps.
    const uint32_t flipped = FlipRow(key);
    std::string out;
    out.reserve(tmpl.size() + 16);
    size_t done = 0;
    ForEachPlaceholder(tmpl, [&](size_t at, size_t length, const std::string& name) {
        std::string value;
        if (name == "z") {
            value = std::to_string(key.zoom);
        } else if (name == "x") {
            value = std::to_string(key.column);
        } else if (name == "y") {
            value = std::to_string(tmsRows ? flipped : key.row);
        } else if (name == "-y") {
            value = std::to_string(flipped);
        } else {
            // Leaving done where it is lets the next append, or the final one, copy the unknown
            // placeholder along with the text around it.
            return;
        }
        // Copies the literal text since the last replacement. Values go into out and not into
        // tmpl, so the offsets passed in stay right.
        out.append(tmpl, done, at - done);
        out += value;
        done = at + length;
    });
    out.append(tmpl, done, std::string::npos);
    return out;
}

std::string TemplatePrefix(const std::string& tmpl) {
    size_t best = std::string::npos;
    ForEachPlaceholder(tmpl, [&](size_t at, size_t, const std::string& name) {
        // Unknown names are passed over: "a/{s}/{z}" gives "a/{s}/". The minimum keeps the first
        // hit, since npos is the largest size_t.
        if (FindPlaceholder(name) != nullptr) best = std::min(best, at);
    });
    // A template without known placeholders is its own prefix.
    return best == std::string::npos ? tmpl : tmpl.substr(0, best);
}

}  // namespace webserviceslib
}  // namespace kaldo
