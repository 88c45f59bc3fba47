// Reading a descriptor for the service load: the file, and the TileJSON document at its `url`.
#include "descriptorload.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "httpsource.h"
#include "ktxt.h"
#include "localfile.h"

namespace kaldo {
namespace webserviceslib {

namespace {

// Never returns, which is why the cases of the switch below that end in it need no break and
// cannot fall into the next one.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw DescriptorError(ktxt::tprintable(path + ": " + what));
}

// Handed as a callback to the parser of descriptor.h, so that the parser itself needs no network
// code. An exception from the fetch passes through the parser's call.
FetchedTileJson FetchOverNetwork(const ServiceDescriptor& d) {
    std::string text = FetchTileJson(d);
    return FetchedTileJson(std::move(text), PublicTileJsonUrl(d));
}

}  // namespace

ServiceDescriptor ParseDescriptor(const std::string& text, const std::string& path) {
    return ParseDescriptor(text, path, FetchOverNetwork);
}

// Each result but Read ends in an exception, so the parser sees only a file that was read within
// kMaxDescriptorBytes.
ServiceDescriptor LoadDescriptorFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    LocalFileRead read = ReadRegularFile(path, kMaxDescriptorBytes, bytes);
    switch (read.result) {
        case LocalFileRead::Result::Read:
            break;
        case LocalFileRead::Result::NotFound:
            Fail(path, "no such file");
        case LocalFileRead::Result::Folder:
            Fail(path, "is a folder, not a descriptor file");
        case LocalFileRead::Result::NotAFile:
            Fail(path, "is " + read.what + ", not a descriptor file");
        case LocalFileRead::Result::TooLarge: {
            // An archive of any size given in its place is told how to describe it.
            char head[kArchiveHeadBytes] = {};
            // The path is UTF-8; u8path keeps names beyond ASCII intact on Windows, where a plain
            // narrow string would be taken in the system code page.
            std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
            // The read succeeds only when the whole head is there. The explicit length keeps zero
            // bytes in the string. When RefuseArchive returns, the plain size message below is
            // given.
            if (in.read(head, sizeof head)) RefuseArchive(std::string(head, sizeof head), path);
            Fail(path, "is " + std::to_string(read.size) +
                           " bytes long, too large for a descriptor (at most " +
                           std::to_string(kMaxDescriptorBytes) + ")");
        }
        case LocalFileRead::Result::Failed:
            Fail(path, "cannot be read: " + read.what);
    }
    return ParseDescriptor(std::string(bytes.begin(), bytes.end()), path);
}

}  // namespace webserviceslib
}  // namespace kaldo
