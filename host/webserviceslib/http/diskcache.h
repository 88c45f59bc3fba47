// The optional disk cache of an HTTP(S) service: tiles as the server sent them, one file per
// tile in one folder, named by a hash of the tile's URL without its secrets (the URL itself is
// kept inside and compared, so a collision of hashes is a miss, never a wrong tile).
//
// A file is written to a new temporary name and renamed into place, so that a reader (of this
// or another process) sees a whole entry or none. Entries carry the server's validators (ETag,
// Last-Modified) and the time until which they are fresh (Cache-Control max-age, Expires, or a
// day when the server says nothing); stale ones are revalidated. The folder is bounded in
// bytes: reading an entry marks it used, and the entries used least recently go first.
//
// Nothing read from the folder is trusted: an entry whose header, length or checksum is not
// right is a miss (the tile is fetched again and the entry replaced), one longer than a tile
// may be is not read, a symbolic link in an entry's place is neither followed nor touched, and
// only files that are the cache's own entries (by name and by their first line) are ever
// removed.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httptransport.h"

namespace kaldo {
namespace webserviceslib {

class DiskCache {
  public:
    struct Entry {
        std::vector<uint8_t> body;
        std::string etag;
        std::string lastModified;
        int64_t freshUntil = 0;  ///< seconds since 1970
        /// The answer's Cache-Control and Expires, for a 304 that does not say them again.
        std::string cacheControl;
        std::string expires;

        bool Fresh() const { return static_cast<int64_t>(std::time(nullptr)) < freshUntil; }
        /// The entry of an answer: its body, validators and freshness.
        static Entry From(const HttpResponse& r);
    };

    /// The cache in folder (UTF-8, made when it does not exist), shared by every service of
    /// the process that names it. Throws std::runtime_error when it cannot be made.
    static std::shared_ptr<DiskCache> Open(const std::string& folder, uint64_t maxBytes);

    /// The entry of url with a body of at most maxBodyBytes; false when there is none, or it
    /// cannot be read, is longer or is not whole.
    bool Find(const std::string& url, Entry& entry, size_t maxBodyBytes);
    /// Writes the entry of url; failures to write are not errors (the tile is only not kept).
    void Store(const std::string& url, const Entry& entry);
    /// Renews an entry after the server answered 304 Not Modified: the validators and the
    /// freshness that the 304 gives, the entry's own where it gives none.
    void Refresh(const std::string& url, Entry& entry, const HttpResponse& notModified);

    /// Whether an answer may be kept: status 200 and no "no-store".
    static bool Storable(const HttpResponse& r);
    /// The file name of url's entry (a hash; no part of the URL).
    static std::string FileName(const std::string& url);

    const std::string& Folder() const { return folder_; }

    DiskCache(std::string folder, uint64_t maxBytes);

  private:
    void Trim();

    std::string folder_;
    uint64_t maxBytes_;
    std::mutex mutex_;
    uint64_t bytes_ = 0;  ///< what this process believes the folder holds
};

}  // namespace webserviceslib
}  // namespace kaldo
