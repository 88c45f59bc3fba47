// The folder tree source: one file per tile, named by the descriptor's template.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "localfile.h"
#include "localsources.h"
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

namespace fs = std::filesystem;

// Serves tiles from local files by turning a tile key into a path and reading what is there.
// MakeFolderSource checks the folder once and returns a FolderSource, whose Fetch expands the
// template and hands the path to ReadLocalFile. A file that is not found gives false there and
// Missing in Fetch, while a folder, another kind of non-file, an oversized file or a failed read
// throws std::runtime_error.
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

    // Lets the exceptions of ReadLocalFile through, so a file that is there but cannot be used is
    // not reported as Missing.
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

    // The row flag is part of the text because the same template can name different files for one
    // key under each setting.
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
    // A template without a folder part has an empty parent path, which is_directory would reject,
    // so the check is skipped for it.
    if (!root.empty() && !fs::is_directory(root, ec)) {
        throw std::runtime_error("the tile folder " + root.u8string() + " does not exist");
    }
    return std::make_shared<FolderSource>(pathTemplate, tmsRows, maxTileBytes);
}

}  // namespace webserviceslib
}  // namespace kaldo
