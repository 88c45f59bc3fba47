// The folder tree source: one file per tile, named by the descriptor's template.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "localfile.h"
#include "localsources.h"
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

namespace fs = std::filesystem;

// Gives false only when there is no file at the path; a folder, another kind of entry, an
// oversized file or a failed read throws, so a damaged tile is not taken for an absent one. The
// messages start with a verb and leave out the path, so the caller has to name the file in front
// of them.
bool ReadLocalFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out) {
    LocalFileRead read = ReadRegularFile(path, maxBytes, out);
    switch (read.result) {
        case LocalFileRead::Result::Read:
            return true;
        case LocalFileRead::Result::NotFound:
            return false;
        case LocalFileRead::Result::Folder:
            throw std::runtime_error("is a folder, not a file");
        case LocalFileRead::Result::NotAFile:
            throw std::runtime_error("is " + read.what + ", not a file");
        case LocalFileRead::Result::TooLarge:
            throw std::runtime_error("is " + std::to_string(read.size) +
                                     " bytes long, more than a tile of this service can have (" +
                                     std::to_string(maxBytes) + ")");
        case LocalFileRead::Result::Failed:
            break;
    }
    throw std::runtime_error("cannot be read: " + read.what);
}

namespace {

class FolderSource : public TileSource {
  public:
    FolderSource(std::string pathTemplate, bool tmsRows, size_t maxTileBytes)
        : template_(std::move(pathTemplate)), tmsRows_(tmsRows), maxTileBytes_(maxTileBytes) {}

    // Takes no lock: it reads only members that stay as the constructor set them. What
    // ReadLocalFile throws passes through to the caller.
    TileFetch Fetch(const TileKey& key) override {
        TileFetch fetch;
        if (ReadLocalFile(ExpandTileTemplate(template_, key, tmsRows_), maxTileBytes_,
                          fetch.bytes)) {
            fetch.kind = TileFetch::Kind::Bytes;
        } else {
            fetch.kind = TileFetch::Kind::Missing;
        }
        return fetch;
    }

    std::string Describe(const TileKey& key) const override {
        return "file " + ExpandTileTemplate(template_, key, tmsRows_);
    }

    // The row order is part of the identity because one template names different files for the
    // same key under the two orders; without it, two such services could share cached tiles.
    std::string Identity() const override {
        return std::string("folder:") + (tmsRows_ ? "tms:" : "xyz:") + template_;
    }

    bool DecodesAheadLocally() const override { return true; }

  private:
    std::string template_;
    bool tmsRows_;
    size_t maxTileBytes_;
};

}  // namespace

// Finds the lowest and highest zoom that have a folder: z0, z3 and z10 give 0 and 10, and the gaps
// between go unreported. On false, low and high are untouched, but folder may already be set.
bool FolderZoomRange(const std::string& pathTemplate, uint32_t& low, uint32_t& high,
                     std::string& folder) {
#ifdef _WIN32
    const char* const separators = "/\\";
#else
    const char* const separators = "/";
#endif
    // The folder name that holds {z} ("{z}", "z{z}"): it must hold nothing else to fill in,
    // and the folders above it none at all.
    const size_t at = pathTemplate.find("{z}");
    if (at == std::string::npos || pathTemplate.find('{') < at) return false;
    const size_t start = pathTemplate.find_last_of(separators, at);
    const size_t end = pathTemplate.find_first_of(separators, at);
    // A template such as "{z}/{x}/{y}.png" has no separator before its zoom folder, so it gives no
    // range.
    if (start == std::string::npos || end == std::string::npos) return false;
    // For "/srv/t/z{z}/{x}/{y}.png", start is 6, at 8 and end 11: the prefix is "z", the suffix
    // empty and the folder "/srv/t".
    const std::string prefix = pathTemplate.substr(start + 1, at - start - 1);
    const std::string suffix = pathTemplate.substr(at + 3, end - at - 3);
    if (suffix.find('{') != std::string::npos) return false;
    folder = pathTemplate.substr(0, start);
    std::error_code ec;
    // The folder is empty when the zoom folders lie directly under the root. One that cannot be
    // listed sets ec, which skips the loop and gives false.
    fs::directory_iterator it(fs::u8path(folder.empty() ? "/" : folder), ec);
    bool found = false;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().u8string();
        // At least one character must remain between prefix and suffix, which also keeps the
        // subtraction below from wrapping.
        if (name.size() <= prefix.size() + suffix.size() ||
            name.compare(0, prefix.size(), prefix) ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix)) {
            continue;
        }
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Refusing a leading zero keeps "07" from counting as zoom 7, and two digits at most keep
        // stoul in range.
        if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() == 2 && digits[0] == '0')) {
            continue;
        }
        const uint32_t zoom = static_cast<uint32_t>(std::stoul(digits));
        std::error_code dirError;
        if (zoom > 30 || !it->is_directory(dirError)) continue;
        low = found ? std::min(low, zoom) : zoom;
        high = found ? std::max(high, zoom) : zoom;
        found = true;
    }
    return found;
}

std::shared_ptr<TileSource> MakeFolderSource(const std::string& pathTemplate, bool tmsRows,
                                             size_t maxTileBytes) {
    // The folder that holds every tile: "/srv/t" of "/srv/t/{z}/..." and of "/srv/t/z{z}/...".
    fs::path root = fs::u8path(TemplatePrefix(pathTemplate)).parent_path();
    std::error_code ec;
    // Checked here because Fetch would report each tile under an absent folder as merely missing.
    // A template without a folder part skips the check.
    if (!root.empty() && !fs::is_directory(root, ec)) {
        throw std::runtime_error("the tile folder " + root.u8string() + " does not exist");
    }
    return std::make_shared<FolderSource>(pathTemplate, tmsRows, maxTileBytes);
}

}  // namespace webserviceslib
}  // namespace kaldo
