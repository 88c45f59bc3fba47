// Expansion of tile URL templates.
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

// Fills the placeholders of a tile template with one tile's numbers, and finds the fixed text in
// front of them. Expansion is a single pass from left to right, so inserted text is not scanned
// again. With tmsRows set, "{y}" and "{-y}" both give the flipped row.
std::string ExpandTileTemplate(const std::string& tmpl, const TileKey& key, bool tmsRows) {
    const uint32_t flipped = FlipRow(key);
    std::string out;
    out.reserve(tmpl.size() + 16);
    for (size_t k = 0; k < tmpl.size();) {
        if (tmpl[k] == '{') {
            size_t end = tmpl.find('}', k);
            if (end != std::string::npos) {
                std::string name = tmpl.substr(k + 1, end - k - 1);
                bool known = true;
                if (name == "z") {
                    out += std::to_string(key.zoom);
                } else if (name == "x") {
                    out += std::to_string(key.column);
                } else if (name == "y") {
                    out += std::to_string(tmsRows ? flipped : key.row);
                } else if (name == "-y") {
                    out += std::to_string(flipped);
                } else {
                    known = false;
                }
                if (known) {
                    k = end + 1;
                    continue;
                }
            }
        }
        // An unknown or unclosed brace is copied as one character and scanning resumes right
        // behind it, so "{{z}" at zoom 5 gives "{5".
        out += tmpl[k++];
    }
    return out;
}

std::string TemplatePrefix(const std::string& tmpl) {
    // npos is the largest size_t, so a placeholder that is not found never lowers `best`;
    // "/srv/{z}/{x}.png" gives "/srv/".
    size_t best = std::string::npos;
    for (const char* p : {"{z}", "{x}", "{y}", "{-y}"}) {
        size_t at = tmpl.find(p);
        if (at < best) best = at;
    }
    return best == std::string::npos ? tmpl : tmpl.substr(0, best);
}

}  // namespace webserviceslib
}  // namespace kaldo
