// The folder tree source: one file per tile, named by the descriptor's template.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "localsources.h"
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

namespace fs = std::filesystem;

bool ReadLocalFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out) {
    fs::path p = fs::u8path(path);
    std::error_code ec;
    fs::file_status status = fs::status(p, ec);
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) throw std::runtime_error("cannot be read: " + ec.message());
    if (status.type() != fs::file_type::regular) throw std::runtime_error("is not a file");
    uintmax_t size = fs::file_size(p, ec);
    if (ec) throw std::runtime_error("cannot be read: " + ec.message());
    if (size > maxBytes) {
        throw std::runtime_error("is " + std::to_string(size) +
                                 " bytes long, more than a tile of this service can have (" +
                                 std::to_string(maxBytes) + ")");
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        // Removed between the two looks: as if it had never been there.
        if (!fs::exists(p, ec)) return false;
        throw std::runtime_error("cannot be opened for reading");
    }
    out.resize(static_cast<size_t>(size));
    if (size > 0) in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    if (static_cast<uintmax_t>(in.gcount()) != size) {
        throw std::runtime_error("cannot be read to its end (" + std::to_string(in.gcount()) +
                                 " of " + std::to_string(size) + " bytes)");
    }
    return true;
}

namespace {

class FolderSource : public TileSource {
  public:
    FolderSource(std::string pathTemplate, bool tmsRows, size_t maxTileBytes)
        : template_(std::move(pathTemplate)), tmsRows_(tmsRows), maxTileBytes_(maxTileBytes) {}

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

    std::string Identity() const override {
        return std::string("folder:") + (tmsRows_ ? "tms:" : "xyz:") + template_;
    }

  private:
    std::string template_;
    bool tmsRows_;
    size_t maxTileBytes_;
};

}  // namespace

std::shared_ptr<TileSource> MakeFolderSource(const std::string& pathTemplate, bool tmsRows,
                                             size_t maxTileBytes) {
    // The folder that holds every tile: "/srv/t" of "/srv/t/{z}/..." and of "/srv/t/z{z}/...".
    fs::path root = fs::u8path(TemplatePrefix(pathTemplate)).parent_path();
    std::error_code ec;
    if (!root.empty() && !fs::is_directory(root, ec)) {
        throw std::runtime_error("the tile folder " + root.u8string() + " does not exist");
    }
    return std::make_shared<FolderSource>(pathTemplate, tmsRows, maxTileBytes);
}

}  // namespace webserviceslib
}  // namespace kaldo
