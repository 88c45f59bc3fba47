// Disk cache entries: reading, atomic writing, freshness and the least-recently-used bound.
#include "diskcache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>

#include "ktxt.h"
#include "localfile.h"

namespace kaldo {
namespace webserviceslib {

namespace fs = std::filesystem;

namespace {

// The first line of every entry; a version of its own for each layout. Entries of earlier
// layouts are misses, and the cache's own for its bound.
const char kMagicStart[] = "zts-tile-cache ";
const char kMagic[] = "zts-tile-cache 2";
const int64_t kDefaultFreshSeconds = 86400;
/// The most bytes of an entry's header: its URL and the server's validators.
const size_t kMaxHeaderBytes = 64 << 10;

/// FNV-1a, 64 bits.
uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 14695981039346656037ULL;
    for (size_t k = 0; k < size; ++k) {
        h ^= data[k];
        h *= 1099511628211ULL;
    }
    return h;
}

std::string Hex(uint64_t h) {
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (int k = 60; k >= 0; k -= 4) text += hex[(h >> k) & 15];
    return text;
}

/// A header value of the server as it may be kept and sent back: one without control
/// characters (a bare CR inside would end a header line where a server put it), else none.
std::string CleanField(const std::string& value) {
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) return std::string();
    }
    return value;
}

/// Whether a file name is one the cache gives its entries: sixteen hexadecimal digits and
/// ".tile".
bool IsEntryName(const std::string& name) {
    if (name.size() != 21 || name.compare(16, 5, ".tile") != 0) return false;
    for (size_t k = 0; k < 16; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(name[k])) || std::isupper(name[k])) {
            return false;
        }
    }
    return true;
}

/// Whether the regular file at p begins as an entry of the cache does.
bool StartsAsEntry(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char start[sizeof kMagicStart - 1] = {0};
    return in.read(start, sizeof start) && std::memcmp(start, kMagicStart, sizeof start) == 0;
}

/// The number of a Cache-Control directive ("max-age=600"), or -1.
int64_t Directive(const std::string& cacheControl, const std::string& name) {
    std::string cc = ktxt::tlowerascii(cacheControl);
    size_t at = 0;
    while ((at = cc.find(name, at)) != std::string::npos) {
        bool start = at == 0 || cc[at - 1] == ' ' || cc[at - 1] == ',';
        size_t eq = at + name.size();
        if (start && eq < cc.size() && cc[eq] == '=') {
            size_t k = eq + 1;
            if (k < cc.size() && cc[k] == '"') ++k;
            int64_t v = 0;
            bool any = false;
            while (k < cc.size() && std::isdigit(static_cast<unsigned char>(cc[k])) && v < 1e12) {
                v = v * 10 + (cc[k++] - '0');
                any = true;
            }
            if (any) return v;
        }
        at = eq;
    }
    return -1;
}

bool HasWord(const std::string& cacheControl, const std::string& word) {
    std::string cc = ktxt::tlowerascii(cacheControl);
    size_t at = 0;
    while ((at = cc.find(word, at)) != std::string::npos) {
        bool start = at == 0 || cc[at - 1] == ' ' || cc[at - 1] == ',';
        size_t end = at + word.size();
        bool stop = end == cc.size() || cc[end] == ',' || cc[end] == ' ' || cc[end] == ';';
        if (start && stop) return true;
        at = end;
    }
    return false;
}

int64_t FreshUntil(const std::string& cacheControl, const std::string& expires) {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (HasWord(cacheControl, "no-cache")) return 0;
    int64_t age = Directive(cacheControl, "s-maxage");
    if (age < 0) age = Directive(cacheControl, "max-age");
    if (age >= 0) return now + age;
    if (!expires.empty()) {
        time_t when = curl_getdate(expires.c_str(), nullptr);
        return when < 0 ? 0 : static_cast<int64_t>(when);
    }
    return now + kDefaultFreshSeconds;
}

}  // namespace

DiskCache::Entry DiskCache::Entry::From(const HttpResponse& r) {
    Entry e;
    e.body = r.body;
    e.etag = CleanField(r.etag);
    e.lastModified = CleanField(r.lastModified);
    e.cacheControl = CleanField(r.cacheControl);
    e.expires = CleanField(r.expires);
    e.freshUntil = FreshUntil(e.cacheControl, e.expires);
    return e;
}

bool DiskCache::Storable(const HttpResponse& r) {
    return r.curlCode == 0 && r.status == 200 && !HasWord(r.cacheControl, "no-store");
}

std::string DiskCache::FileName(const std::string& url) {
    // The URL inside the entry settles a collision.
    return Hex(Fnv1a(reinterpret_cast<const uint8_t*>(url.data()), url.size())) + ".tile";
}

DiskCache::DiskCache(std::string folder, uint64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {
    std::error_code ec;
    fs::create_directories(fs::u8path(folder_), ec);
    if (!fs::is_directory(fs::u8path(folder_), ec)) {
        throw std::runtime_error("the disk cache folder " + folder_ + " cannot be made");
    }
    bytes_ = maxBytes_ + 1;  // the first Store counts what is there
}

std::shared_ptr<DiskCache> DiskCache::Open(const std::string& folder, uint64_t maxBytes) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<DiskCache>> open;
    std::lock_guard<std::mutex> lock(mutex);
    std::string key = fs::u8path(folder).lexically_normal().u8string();
    std::shared_ptr<DiskCache> cache = open[key].lock();
    if (!cache) {
        cache = std::make_shared<DiskCache>(key, maxBytes);
        open[key] = cache;
    }
    return cache;
}

bool DiskCache::Find(const std::string& url, Entry& entry, size_t maxBodyBytes) {
    const std::string path = (fs::u8path(folder_) / FileName(url)).u8string();
    std::vector<uint8_t> bytes;
    LocalFileOptions options;
    options.followLinks = false;
    options.touch = true;  // a use, for the bound
    if (ReadRegularFile(path, maxBodyBytes + kMaxHeaderBytes, bytes, options).result !=
            LocalFileRead::Result::Read ||
        bytes.empty()) {
        return false;
    }
    // The header: lines up to an empty one.
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const size_t size = bytes.size();
    size_t at = 0;
    auto line = [&](std::string& out) {
        const void* nl = std::memchr(text + at, '\n', size - at);
        if (nl == nullptr) return false;
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - text);
        out.assign(text + at, end - at);
        at = end + 1;
        return true;
    };
    std::string first;
    if (!line(first) || first != kMagic) return false;
    Entry e;
    bool sameUrl = false, haveLength = false, haveChecksum = false;
    uint64_t length = 0;
    std::string checksum;
    for (std::string l; line(l) && !l.empty();) {
        size_t space = l.find(' ');
        std::string name = l.substr(0, space);
        std::string value = space == std::string::npos ? "" : l.substr(space + 1);
        if (name == "url") sameUrl = value == url;
        if (name == "etag") e.etag = CleanField(value);
        if (name == "last-modified") e.lastModified = CleanField(value);
        if (name == "cache-control") e.cacheControl = CleanField(value);
        if (name == "expires") e.expires = CleanField(value);
        if (name == "fresh-until") e.freshUntil = std::strtoll(value.c_str(), nullptr, 10);
        if (name == "length") {
            char* end = nullptr;
            length = std::strtoull(value.c_str(), &end, 10);
            haveLength = !value.empty() && *end == 0;
        }
        if (name == "checksum") {
            checksum = value;
            haveChecksum = true;
        }
    }
    // A header cut short, another URL, a body of another length or other bytes: a miss.
    if (!sameUrl || !haveLength || !haveChecksum || at > size || size - at != length ||
        length > maxBodyBytes || Hex(Fnv1a(bytes.data() + at, size - at)) != checksum) {
        return false;
    }
    e.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    entry = std::move(e);
    return true;
}

void DiskCache::Store(const std::string& url, const Entry& entry) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t tag = std::random_device{}();
    fs::path folder = fs::u8path(folder_);
    std::string name = FileName(url);
    fs::path tmp = folder / ("." + name + "." + std::to_string(tag) + "." +
                             std::to_string(++counter) + ".tmp");
    const std::string header =
        std::string(kMagic) + "\nurl " + url + "\netag " + CleanField(entry.etag) +
        "\nlast-modified " + CleanField(entry.lastModified) + "\ncache-control " +
        CleanField(entry.cacheControl) + "\nexpires " + CleanField(entry.expires) +
        "\nfresh-until " + std::to_string(entry.freshUntil) + "\nlength " +
        std::to_string(entry.body.size()) + "\nchecksum " +
        Hex(Fnv1a(entry.body.data(), entry.body.size())) + "\n\n";
    if (header.size() > kMaxHeaderBytes) return;
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), entry.body.begin(), entry.body.end());
    // A new file of its own: never one that is there, a link planted under its name included.
    if (!WriteNewFile(tmp.u8string(), bytes)) return;
    std::error_code ec;
    fs::rename(tmp, folder / name, ec);  // replaces a link in the entry's place, not its target
    if (ec) {
        fs::remove(tmp, ec);
        return;
    }
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += bytes.size();
        trim = bytes_ > maxBytes_;
    }
    if (trim) Trim();
}

void DiskCache::Refresh(const std::string& url, Entry& entry, const HttpResponse& notModified) {
    if (!CleanField(notModified.etag).empty()) entry.etag = CleanField(notModified.etag);
    if (!CleanField(notModified.lastModified).empty()) {
        entry.lastModified = CleanField(notModified.lastModified);
    }
    // The 304's own freshness where it says one; the entry's where it says none.
    const std::string cacheControl = CleanField(notModified.cacheControl);
    const std::string expires = CleanField(notModified.expires);
    if (!cacheControl.empty() || !expires.empty()) {
        entry.cacheControl = cacheControl;
        entry.expires = expires;
    }
    entry.freshUntil = FreshUntil(entry.cacheControl, entry.expires);
    Store(url, entry);
}

void DiskCache::Trim() {
    struct File {
        fs::path path;
        uint64_t size;
        fs::file_time_type used;
    };
    std::vector<File> files;
    uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::u8path(folder_), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& p = it->path();
        // Only the cache's own entries: by name, as regular files themselves (a link is not
        // followed), by their first line. A user's file in the folder stays.
        std::error_code e2;
        if (!IsEntryName(p.filename().u8string()) || !fs::is_regular_file(it->symlink_status(e2)) ||
            !StartsAsEntry(p)) {
            continue;
        }
        uint64_t size = it->file_size(e2);
        if (e2) continue;
        fs::file_time_type used = it->last_write_time(e2);
        if (e2) continue;
        files.push_back(File{p, size, used});
        total += size;
    }
    if (total > maxBytes_) {
        // Down to nine tenths of the bound, so that the next tiles do not trim again at once.
        std::sort(files.begin(), files.end(),
                  [](const File& a, const File& b) { return a.used < b.used; });
        uint64_t goal = maxBytes_ / 10 * 9;
        for (const File& f : files) {
            if (total <= goal) break;
            std::error_code e2;
            if (fs::remove(f.path, e2)) total -= f.size;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = total;
}

}  // namespace webserviceslib
}  // namespace kaldo
