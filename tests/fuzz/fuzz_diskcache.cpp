// A disk cache entry as any bytes in its place: it is found only when it is whole (and never
// longer than the tile bound), and what is found stores and reads back as it was, with
// validators that carry no control character.
#include <filesystem>
#include <fstream>
#include <string>

#include "diskcache.h"
#include "fuzz_support.h"

namespace ws = kaldo::webserviceslib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::string folder = zts_fuzz::ScratchFolder() + "/cache";
    static ws::DiskCache cache(folder, uint64_t{1} << 30);
    const std::string url = "https://tiles.example/1/0/0.png";
    // The first byte: the tile bound, in steps of 64 bytes.
    const size_t maxBody = (size_t{data[0]} + 1) * 64;
    const std::filesystem::path path =
        std::filesystem::u8path(folder) / ws::DiskCache::FileName(url);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    ws::DiskCache::Entry found;
    if (!cache.Find(url, found, maxBody)) return 0;
    if (found.body.size() > maxBody) zts_fuzz::Finding("an entry longer than the bound was read");
    for (const std::string* field :
         {&found.etag, &found.lastModified, &found.cacheControl, &found.expires}) {
        for (unsigned char c : *field) {
            if (c < 0x20 || c == 0x7F) zts_fuzz::Finding("a validator with a control character");
        }
    }
    cache.Store(url, found);
    ws::DiskCache::Entry again;
    if (!cache.Find(url, again, maxBody) || again.body != found.body || again.etag != found.etag ||
        again.lastModified != found.lastModified || again.freshUntil != found.freshUntil) {
        zts_fuzz::Finding("an entry that was found does not read back as it was stored");
    }
    return 0;
}
