// Disk cache entries: reading, atomic writing, freshness and the least-recently-used bound.
#include "diskcache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>

namespace kaldo {
namespace webserviceslib {

namespace fs = std::filesystem;

namespace {

// Keeps tiles fetched over HTTP as single files in one folder, so that a later lookup by URL can
// be answered from disk. Store writes a text header of name and value lines, an empty line and
// then the body; Find reads that layout back, so the two must change together. Entry::From and
// Refresh turn the caching headers of an answer into an absolute expiry time. File modification
// times serve as the record of last use: Find and Store renew them, and Trim deletes by them. The
// running size in bytes_ is an estimate under mutex_ that decides when Store calls Trim, which
// measures the folder anew.
const char kMagic[] = "zts-tile-cache 1";
const int64_t kDefaultFreshSeconds = 86400;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/// The number of a Cache-Control directive ("max-age=600"), or -1.
int64_t Directive(const std::string& cacheControl, const std::string& name) {
    std::string cc = Lower(cacheControl);
    size_t at = 0;
    while ((at = cc.find(name, at)) != std::string::npos) {
        bool start = at == 0 || cc[at - 1] == ' ' || cc[at - 1] == ',';
        size_t eq = at + name.size();
        if (start && eq < cc.size() && cc[eq] == '=') {
            size_t k = eq + 1;
            if (k < cc.size() && cc[k] == '"') ++k;
            int64_t v = 0;
            bool any = false;
            // Stopping once v reaches 1e12 keeps it below 1e13, so a very long run of digits
            // cannot overflow int64_t.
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

// Matches whole words only: the word must also end at the end of the text, a comma, a space or a
// semicolon. "no-cache, max-age=0" holds "no-cache", but a form with "=" after the word does not
// match.
bool HasWord(const std::string& cacheControl, const std::string& word) {
    std::string cc = Lower(cacheControl);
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

// The first rule that applies wins: "no-cache", then s-maxage, then max-age, then Expires, then
// the default of a day. A result of 0 lies in the past, so the entry is stored but is stale from
// the start.
int64_t FreshUntil(const HttpResponse& r) {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (HasWord(r.cacheControl, "no-cache")) return 0;
    int64_t age = Directive(r.cacheControl, "s-maxage");
    if (age < 0) age = Directive(r.cacheControl, "max-age");
    if (age >= 0) return now + age;
    if (!r.expires.empty()) {
        time_t when = curl_getdate(r.expires.c_str(), nullptr);
        // curl_getdate gives -1 for a date it cannot parse, which is treated as already expired.
        return when < 0 ? 0 : static_cast<int64_t>(when);
    }
    return now + kDefaultFreshSeconds;
}

// Errors are dropped: a time that cannot be set only makes the entry look less recently used to
// Trim.
void Touch(const fs::path& p) {
    std::error_code ec;
    fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
}

}  // namespace

DiskCache::Entry DiskCache::Entry::From(const HttpResponse& r) {
    Entry e;
    e.body = r.body;
    e.etag = r.etag;
    e.lastModified = r.lastModified;
    e.freshUntil = FreshUntil(r);
    return e;
}

bool DiskCache::Storable(const HttpResponse& r) {
    return r.curlCode == 0 && r.status == 200 && !HasWord(r.cacheControl, "no-store");
}

std::string DiskCache::FileName(const std::string& url) {
    // FNV-1a, 64 bits; the URL inside the entry settles a collision.
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : url) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    static const char* hex = "0123456789abcdef";
    std::string name;
    // Takes four bits at a time from the highest down, which gives sixteen digits with leading
    // zeros kept, so every name has the same length.
    for (int k = 60; k >= 0; k -= 4) name += hex[(h >> k) & 15];
    return name + ".tile";
}

DiskCache::DiskCache(std::string folder, uint64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {
    std::error_code ec;
    fs::create_directories(fs::u8path(folder_), ec);
    // The folder itself is tested rather than the error of create_directories, so one that already
    // exists is accepted.
    if (!fs::is_directory(fs::u8path(folder_), ec)) {
        throw std::runtime_error("the disk cache folder " + folder_ + " cannot be made");
    }
    bytes_ = maxBytes_ + 1;  // the first Store counts what is there
}

// The map holds weak pointers, so a cache lives only as long as someone uses it and is built again
// on the next call. While it lives, a second call for the same folder gets the same object, and
// its maxBytes is ignored. Holding the lock throughout keeps two threads from building two caches
// for one folder.
std::shared_ptr<DiskCache> DiskCache::Open(const std::string& folder, uint64_t maxBytes) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<DiskCache>> open;
    std::lock_guard<std::mutex> lock(mutex);
    // Normalizing makes spellings such as "a/./b" and "a/b" share one cache.
    std::string key = fs::u8path(folder).lexically_normal().u8string();
    std::shared_ptr<DiskCache> cache = open[key].lock();
    if (!cache) {
        cache = std::make_shared<DiskCache>(key, maxBytes);
        open[key] = cache;
    }
    return cache;
}

// Fills a local entry and moves it out only at the end, so the caller's entry is unchanged when
// the result is false.
bool DiskCache::Find(const std::string& url, Entry& entry) {
    fs::path p = fs::u8path(folder_) / FileName(url);
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return false;
    Entry e;
    bool sameUrl = false;
    // Stops at the empty line, which leaves the stream at the first byte of the body. Names that
    // are not known are skipped.
    while (std::getline(in, line) && !line.empty()) {
        size_t space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (name == "url") sameUrl = value == url;
        if (name == "etag") e.etag = value;
        if (name == "last-modified") e.lastModified = value;
        if (name == "fresh-until") e.freshUntil = std::strtoll(value.c_str(), nullptr, 10);
    }
    if (!sameUrl) return false;
    std::ostringstream body;
    body << in.rdbuf();
    std::string bytes = body.str();
    e.body.assign(bytes.begin(), bytes.end());
    // Reached only after the URL matched, so a hash collision does not count as a use.
    Touch(p);
    entry = std::move(e);
    return true;
}

void DiskCache::Store(const std::string& url, const Entry& entry) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t tag = std::random_device{}();
    fs::path folder = fs::u8path(folder_);
    std::string name = FileName(url);
    // The random tag tells processes apart and the counter tells calls apart, so writers of the
    // same URL do not share a temporary file.
    fs::path tmp = folder / ("." + name + "." + std::to_string(tag) + "." +
                             std::to_string(++counter) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << kMagic << "\nurl " << url << "\netag " << entry.etag << "\nlast-modified "
            << entry.lastModified << "\nfresh-until " << entry.freshUntil << "\n\n";
        out.write(reinterpret_cast<const char*>(entry.body.data()),
                  static_cast<std::streamsize>(entry.body.size()));
        // Closing flushes what is still buffered, so a full disk may show only here; the stream is
        // therefore tested after it.
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return;
        }
    }
    std::error_code ec;
    // Both names are in the same folder, so the rename stays on one file system and replaces an
    // earlier entry in one step.
    fs::rename(tmp, folder / name, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return;
    }
    Touch(folder / name);  // the file system's own time may be too coarse to order entries
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The 256 is an allowance for the header. A replaced entry is counted again, since its old
        // size is not subtracted; Trim corrects the sum.
        bytes_ += entry.body.size() + 256;
        trim = bytes_ > maxBytes_;
    }
    // Called after the lock is released, because Trim takes mutex_ itself and std::mutex is not
    // recursive.
    if (trim) Trim();
}

// Changes the caller's entry in place and writes the whole file again, body included. A validator
// that the 304 leaves out keeps its old value.
void DiskCache::Refresh(const std::string& url, Entry& entry, const HttpResponse& notModified) {
    if (!notModified.etag.empty()) entry.etag = notModified.etag;
    if (!notModified.lastModified.empty()) entry.lastModified = notModified.lastModified;
    entry.freshUntil = FreshUntil(notModified);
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
        // Passes over temporary files, which another writer may still be filling.
        if (p.extension() != ".tile" || p.filename().string()[0] == '.') continue;
        std::error_code e2;
        uint64_t size = it->file_size(e2);
        // A file may vanish between listing and measuring, for instance through another process;
        // it is then left out of the total.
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
        // Dividing first avoids overflow for large bounds; a bound of 1000 gives a goal of 900.
        uint64_t goal = maxBytes_ / 10 * 9;
        for (const File& f : files) {
            if (total <= goal) break;
            std::error_code e2;
            // Only a file that was really removed lowers the total, so a failed removal makes the
            // loop go on to the next oldest.
            if (fs::remove(f.path, e2)) total -= f.size;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = total;
}

}  // namespace webserviceslib
}  // namespace kaldo
