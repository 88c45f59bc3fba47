// A PMTiles archive on a web server: its bytes by Range requests through the shared transport,
// with the descriptor's headers, query, time-out and retries. The first read learns the
// archive's ETag; every later read sends it with If-Match, so that an archive replaced on the
// server answers 412 (or another ETag) instead of bytes of another archive. With a disk cache,
// the ranges read after the first are kept under the archive, its ETag and the range: bytes
// that one ETag names never change.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "diskcache.h"
#include "httprequest.h"
#include "httpsource.h"
#include "httptransport.h"
#include "pmtilessource.h"
#include "retrypolicy.h"
#include "runtime.h"

namespace kaldo {
namespace webserviceslib {

namespace {

class HttpPmtiles : public PmtilesBytes {
  public:
    HttpPmtiles(const std::string& url, const ServiceDescriptor& d)
        : builder_(url, d.query, d.headers, false),
          request_(MakeHttpRequest(d, builder_.UrlOf(url), kPmtilesWholeBytes)),
          shown_(builder_.PublicUrlOf(url)),
          retries_(d.retries) {
        request_.headers = builder_.Headers();
        if (!d.diskCache.empty()) cache_ = DiskCache::Open(d.diskCache, d.diskCacheMaxMB << 20);
    }

    std::vector<uint8_t> Read(uint64_t offset, uint64_t length, std::string& version) override {
        std::vector<uint8_t> out;
        if (FromWhole(offset, length, version, out)) return out;
        if (Cached(offset, length, version, out)) return out;
        uint32_t tries = 0;
        HttpResponse r = PerformWithRetries(Runtime::Get().Transport(),
                                            Request(offset, length, version), retries_, &tries);
        const std::string after =
            tries > 1 ? " (after " + std::to_string(tries) + " tries)" : std::string();
        const std::string asked = version;
        out = Interpret(r, offset, length, version, after);
        Keep(offset, length, asked, r, out);
        return out;
    }

    bool ReadAsync(uint64_t offset, uint64_t length, const std::string& version,
                   RangeDone done) override {
        std::vector<uint8_t> out;
        std::string v = version;
        if (FromWhole(offset, length, v, out) || Cached(offset, length, v, out)) {
            done(out, std::string());
            return true;
        }
        HttpPmtiles* self = this;  // the source that owns these bytes outlives its requests
        SubmitWithRetries(Runtime::Get().Transport(), Request(offset, length, version), retries_,
                          HttpTransport::Priority::Ahead,
                          [self, offset, length, version, done](HttpResponse& r, uint32_t tries) {
                              std::vector<uint8_t> bytes;
                              std::string v = version;
                              const std::string after =
                                  tries > 1 ? " (after " + std::to_string(tries) + " tries)"
                                            : std::string();
                              try {
                                  bytes = self->Interpret(r, offset, length, v, after);
                              } catch (const std::exception& e) {
                                  done(bytes, e.what());
                                  return;
                              }
                              done(bytes, std::string());
                          });
        return true;
    }

    uint64_t Size() const override { return 0; }
    std::string Where() const override { return shown_; }
    std::string Identity() const override {
        std::string id = "pmtiles:" + shown_;
        for (const std::string& h : builder_.Headers()) id += "|" + builder_.Redact(h);
        return id;
    }
    bool Remote() const override { return true; }

  private:
    HttpRequest Request(uint64_t offset, uint64_t length, const std::string& version) const {
        HttpRequest q = request_;
        q.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                            std::to_string(offset + length - 1));
        if (!version.empty()) q.headers.push_back("If-Match: " + version);
        // Room for a whole small archive from a server that ignores ranges.
        q.maxBytes = static_cast<size_t>(std::max<uint64_t>(length, kPmtilesWholeBytes));
        return q;
    }

    /// Serves a read from the archive kept whole, when it is.
    bool FromWhole(uint64_t offset, uint64_t length, std::string& version,
                   std::vector<uint8_t>& out) const {
        std::shared_ptr<const std::vector<uint8_t>> whole;
        std::string wholeVersion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            whole = whole_;
            wholeVersion = wholeVersion_;
        }
        if (!whole) return false;
        if (version.empty()) {
            version = wholeVersion;
        } else if (version != wholeVersion) {
            throw PmtilesChanged("its ETag is " + wholeVersion + ", no longer " + version);
        }
        const uint64_t at = std::min<uint64_t>(offset, whole->size());
        const uint64_t n = std::min<uint64_t>(length, whole->size() - at);
        out.assign(whole->begin() + static_cast<ptrdiff_t>(at),
                   whole->begin() + static_cast<ptrdiff_t>(at + n));
        return true;
    }

    std::vector<uint8_t> Interpret(HttpResponse& r, uint64_t offset, uint64_t length,
                                   std::string& version, const std::string& after) {
        const std::string bytes =
            "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length);
        if (r.curlCode != 0) {
            if (r.tooLarge && r.status == 200) throw IgnoresRanges("more than " + Whole());
            const std::string status =
                r.status > 0 ? "HTTP status " + std::to_string(r.status) + ", " : "";
            throw std::runtime_error(builder_.Redact(status + r.error) + after);
        }
        if (r.status == 412) {
            throw PmtilesChanged("its server no longer has the ETag " + version +
                                 " (HTTP status 412)");
        }
        if (r.status == 206) {
            if (!version.empty() && !r.etag.empty() && r.etag != version) {
                throw PmtilesChanged("its ETag is " + r.etag + ", no longer " + version);
            }
            if (version.empty()) version = r.etag;
            if (r.body.size() > length) {
                throw std::runtime_error("its server answered " + std::to_string(r.body.size()) +
                                         " bytes for the " + std::to_string(length) + " of " +
                                         bytes);
            }
            return std::move(r.body);
        }
        if (r.status == 200) {
            // The whole archive: kept when it is small and this is its first read.
            if (offset != 0 || !version.empty() || r.body.size() > kPmtilesWholeBytes) {
                throw IgnoresRanges(std::to_string(r.body.size()) + " bytes");
            }
            auto whole = std::make_shared<const std::vector<uint8_t>>(std::move(r.body));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                whole_ = whole;
                wholeVersion_ = r.etag;
            }
            std::vector<uint8_t> out;
            FromWhole(offset, length, version, out);
            return out;
        }
        if (r.status == 416) {
            throw std::runtime_error("its server has no " + bytes + " (HTTP status 416)");
        }
        const std::string more = r.body.empty() ? "" : " with " + DescribeBody(r, builder_);
        throw std::runtime_error(builder_.Redact("HTTP status " + std::to_string(r.status) + more) +
                                 after);
    }

    /// The disk cache's key of a range of one version of the archive.
    std::string CacheKey(uint64_t offset, uint64_t length, const std::string& version) const {
        return shown_ + "#etag=" + version + "&bytes=" + std::to_string(offset) + "-" +
               std::to_string(offset + length - 1);
    }

    /// A range of a known version from the disk cache.
    bool Cached(uint64_t offset, uint64_t length, const std::string& version,
                std::vector<uint8_t>& out) const {
        if (!cache_ || version.empty()) return false;
        DiskCache::Entry entry;
        if (!cache_->Find(CacheKey(offset, length, version), entry, length) ||
            entry.body.size() > length) {
            return false;
        }
        out = std::move(entry.body);
        return true;
    }

    /// Keeps a range read of a known version (asked with If-Match) in the disk cache.
    void Keep(uint64_t offset, uint64_t length, const std::string& version, const HttpResponse& r,
              const std::vector<uint8_t>& bytes) const {
        if (!cache_ || version.empty() || r.status != 206) return;
        if (r.cacheControl.find("no-store") != std::string::npos) return;
        DiskCache::Entry entry;
        entry.body = bytes;
        entry.etag = version;
        cache_->Store(CacheKey(offset, length, version), entry);
    }

    static std::string Whole() { return std::to_string(kPmtilesWholeBytes) + " bytes"; }

    static std::runtime_error IgnoresRanges(const std::string& size) {
        return std::runtime_error(
            "its server ignores Range requests: it answered HTTP status 200 with the whole "
            "archive (" +
            size + "); an archive larger than " + Whole() +
            " is read from a server that answers ranges (HTTP status 206)");
    }

    RequestBuilder builder_;
    HttpRequest request_;
    std::string shown_;
    uint32_t retries_;
    std::shared_ptr<DiskCache> cache_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<uint8_t>> whole_;
    std::string wholeVersion_;
};

}  // namespace

std::unique_ptr<PmtilesBytes> OpenHttpPmtiles(const std::string& url, const ServiceDescriptor& d) {
    if (d.offline) {
        // The ranges kept on disk are those of one ETag, which only the server can tell.
        throw std::runtime_error(
            "\"offline\" does not read a PMTiles archive over HTTP: which of the ranges on disk "
            "are the archive's takes its current ETag, which only its server tells");
    }
    return std::make_unique<HttpPmtiles>(url, d);
}

}  // namespace webserviceslib
}  // namespace kaldo
