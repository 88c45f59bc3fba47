// The HTTP(S) tile source: turning an answer into a tile, a missing tile or a message that
// says what went wrong, without a secret in it.
#include "httpsource.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>
#include <stdexcept>

#include "diskcache.h"
#include "httprequest.h"
#include "ktxt.h"
#include "retrypolicy.h"
#include "runtime.h"

namespace kaldo {
namespace webserviceslib {

namespace {

bool IsTextualType(const std::string& contentType) {
    std::string t = ktxt::tlowerascii(contentType);
    return t.compare(0, 5, "text/") == 0 || t.find("html") != std::string::npos ||
           t.find("json") != std::string::npos || t.find("xml") != std::string::npos;
}

}  // namespace

bool IsHttpEntry(const std::string& entry) {
    std::string start = ktxt::tlowerascii(entry.substr(0, 8));
    return start.compare(0, 7, "http://") == 0 || start.compare(0, 8, "https://") == 0;
}

bool HasImageSignature(const std::vector<uint8_t>& b) {
    auto starts = [&b](const char* sig, size_t n, size_t at = 0) {
        return b.size() >= at + n && std::memcmp(b.data() + at, sig, n) == 0;
    };
    return starts("\x89PNG\r\n\x1a\n", 8) || (starts("RIFF", 4) && starts("WEBP", 4, 8)) ||
           starts("II*\0", 4) || starts("MM\0*", 4) || starts("\xff\xd8\xff", 3) ||
           starts("GIF8", 4);
}

std::string DescribeBody(const HttpResponse& r, const RequestBuilder& secrets) {
    std::string what = std::to_string(r.body.size()) + " bytes of " +
                       (r.contentType.empty() ? std::string("unnamed content") : r.contentType);
    if (r.body.empty()) return what;
    // The secrets first: a cut or a replaced byte would leave a part of one that no longer
    // matches.
    const std::string text = secrets.Redact(std::string(r.body.begin(), r.body.end()));
    const size_t kShown = 60;  // characters
    std::string start;
    size_t shown = 0, k = 0;
    while (k < text.size() && shown < kShown) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ') {
            ++k;
            if (start.empty() || start.back() != ' ') {
                start += ' ';
                ++shown;
            }
            continue;
        }
        // A whole printable character, or '?' for a byte that starts none.
        const size_t length = ktxt::tprintablelength(text, k);
        start += length > 0 ? text.substr(k, length) : std::string("?");
        k += length > 0 ? length : 1;
        ++shown;
    }
    return what + ": \"" + start + (k < text.size() ? "...\"" : "\"");
}

bool SendsCredentials(const std::string& entry, const ServiceDescriptor& d) {
    if (!d.tilesFetched) return true;
    bool secret = false;
    const std::string origin = UrlOrigin(entry);
    if (origin.empty()) return false;
    std::string url;
    try {
        url = ExpandEnvironment(d.url, "key \"url\"", secret);
    } catch (const std::exception&) {
        return false;
    }
    if (UrlOrigin(url) == origin) return true;
    return std::find(d.credentialOrigins.begin(), d.credentialOrigins.end(), origin) !=
           d.credentialOrigins.end();
}

HttpRequest MakeHttpRequest(const ServiceDescriptor& d, const std::string& url, size_t maxBytes) {
    HttpRequest q;
    q.url = url;
    q.timeoutMs = static_cast<long>(d.timeout * 1000.0);
    q.connectTimeoutMs = std::min<long>(q.timeoutMs, 10000);
    q.maxBytes = maxBytes;
    q.caFile = d.caFile;
    q.maxConnections = static_cast<long>(d.maxConnections);
    return q;
}

namespace {

class HttpSource : public TileSource, public std::enable_shared_from_this<HttpSource> {
  public:
    HttpSource(const std::string& entry, const ServiceDescriptor& d, size_t maxTileBytes)
        : builder_(entry, SendsCredentials(entry, d) ? d.query : NamedValues(),
                   SendsCredentials(entry, d) ? d.headers : NamedValues(),
                   d.scheme == TileScheme::TMS),
          request_(MakeHttpRequest(d, std::string(), maxTileBytes)),
          retries_(d.retries),
          missing_(d.missingTileStatus),
          offline_(d.offline) {
        request_.headers = builder_.Headers();
        if (!d.diskCache.empty()) {
            cache_ = DiskCache::Open(d.diskCache, d.diskCacheMaxMB << 20);
        }
    }

    /// The fetch read ahead, waited for: one path for both, with the same disk cache,
    /// validators and retries.
    TileFetch Fetch(const TileKey& key) override {
        // The error goes across as text and is thrown here (an exception made on the I/O
        // thread would be shared between the two).
        struct Outcome {
            TileFetch fetch;
            std::string error;
        };
        std::promise<Outcome> promise;
        std::future<Outcome> result = promise.get_future();
        Start(key, HttpTransport::Priority::Waited,
              [&promise](TileFetch& fetch, const std::string& error) {
                  promise.set_value(Outcome{std::move(fetch), error});
              });
        Outcome outcome = result.get();
        if (!outcome.error.empty()) throw std::runtime_error(outcome.error);
        return std::move(outcome.fetch);
    }

    bool FetchAsync(const TileKey& key, FetchDone done) override {
        Start(key, HttpTransport::Priority::Ahead, std::move(done));
        return true;
    }

    std::string Describe(const TileKey& key) const override {
        return "URL " + builder_.PublicUrl(key);
    }

    std::string Identity() const override {
        std::string id = "http:" + builder_.PublicTemplate();
        for (const std::string& h : builder_.Headers()) id += "|" + builder_.Redact(h);
        return id;
    }

    bool WantsReadAhead() const override { return true; }

  private:
    /// Starts fetching the tile at key: from the disk cache when it holds the tile fresh (or
    /// the service is offline), else from the server, with the validators of a stale entry,
    /// tried again while the answer is retryable. done is called once, here or on the
    /// transport's I/O thread.
    void Start(const TileKey& key, HttpTransport::Priority priority, FetchDone done) {
        const std::string shown = builder_.PublicUrl(key);
        std::shared_ptr<DiskCache::Entry> cached;
        if (cache_) {
            auto entry = std::make_shared<DiskCache::Entry>();
            if (cache_->Find(shown, *entry, request_.maxBytes)) cached = entry;
        }
        if (cached && (offline_ || cached->Fresh())) {
            TileFetch fetch = CachedTile(std::move(cached->body));
            done(fetch, std::string());
            return;
        }
        if (offline_) {
            Runtime::Get().NoteOfflineMiss(shown);
            TileFetch fetch;  // nothing in the cache: a tile without data
            done(fetch, std::string());
            return;
        }
        HttpRequest request = request_;
        request.url = builder_.Url(key);
        if (cached) AddValidators(*cached, request);
        std::shared_ptr<HttpSource> self = shared_from_this();
        SubmitWithRetries(Runtime::Get().Transport(), request, retries_, priority,
                          [self, shown, cached, done](HttpResponse& r, uint32_t tries) {
                              TileFetch fetch;
                              std::string error;
                              try {
                                  self->Land(shown, cached, r, tries, fetch);
                              } catch (const std::exception& e) {
                                  fetch = TileFetch();
                                  error = e.what();
                              }
                              done(fetch, error);
                          });
    }

    /// Turns the answer into the fetch: a 304 into the stale entry's bytes, which the cache
    /// then renews; an answer with a tile into its bytes, which the cache keeps once they
    /// decoded. Throws with what went wrong.
    void Land(const std::string& shown, const std::shared_ptr<DiskCache::Entry>& cached,
              HttpResponse& r, uint32_t tries, TileFetch& fetch) const {
        if (cached && r.curlCode == 0 && r.status == 304) {
            fetch = CachedTile(cached->body);
            std::shared_ptr<DiskCache> cache = cache_;
            auto answer = std::make_shared<HttpResponse>(std::move(r));
            fetch.decoded = [cache, shown, cached, answer]() {
                cache->Refresh(shown, *cached, *answer);
            };
            return;
        }
        if (!Interpret(r, fetch, tries)) return;
        StoreOnceDecoded(shown, fetch, r);
    }

    /// Fills fetch from an answer: true for tile bytes, false for a missing tile; throws with
    /// what went wrong otherwise.
    bool Interpret(HttpResponse& r, TileFetch& fetch, uint32_t tries) const {
        std::string after = tries > 1 ? " (after " + std::to_string(tries) + " tries)" : "";
        if (r.curlCode != 0) {
            std::string status =
                r.status > 0 ? "HTTP status " + std::to_string(r.status) + ", " : "";
            throw std::runtime_error(builder_.Redact(status + r.error) + after);
        }
        if (std::find(missing_.begin(), missing_.end(), static_cast<int>(r.status)) !=
            missing_.end()) {
            fetch.kind = TileFetch::Kind::Missing;
            return false;
        }
        if (r.status != 200) {
            std::string more = r.body.empty() ? "" : " with " + DescribeBody(r, builder_);
            throw std::runtime_error(
                builder_.Redact("HTTP status " + std::to_string(r.status) + more) + after);
        }
        if (IsTextualType(r.contentType) && !HasImageSignature(r.body)) {
            throw std::runtime_error(
                builder_.Redact("HTTP status 200 but no tile came: " + DescribeBody(r, builder_)));
        }
        fetch.kind = TileFetch::Kind::Bytes;
        fetch.bytes = std::move(r.body);
        return true;
    }

    /// The entry's validators (clean of control characters since the cache keeps no other).
    static void AddValidators(const DiskCache::Entry& cached, HttpRequest& request) {
        if (!cached.etag.empty()) request.headers.push_back("If-None-Match: " + cached.etag);
        if (!cached.lastModified.empty()) {
            request.headers.push_back("If-Modified-Since: " + cached.lastModified);
        }
    }

    /// Has the coverage put the tile into the disk cache once its bytes decoded, when the
    /// answer allows it to be kept.
    void StoreOnceDecoded(const std::string& shown, TileFetch& fetch, const HttpResponse& r) const {
        if (!cache_ || !DiskCache::Storable(r)) return;
        std::shared_ptr<DiskCache> cache = cache_;
        auto entry = std::make_shared<DiskCache::Entry>(DiskCache::Entry::From(r));
        entry->body = fetch.bytes;
        fetch.decoded = [cache, shown, entry]() { cache->Store(shown, *entry); };
    }

    static TileFetch CachedTile(std::vector<uint8_t> body) {
        TileFetch fetch;
        fetch.kind = TileFetch::Kind::Bytes;
        fetch.bytes = std::move(body);
        return fetch;
    }

    RequestBuilder builder_;
    HttpRequest request_;
    uint32_t retries_;
    std::vector<int> missing_;
    bool offline_;
    std::shared_ptr<DiskCache> cache_;
};

}  // namespace

std::string PublicTileJsonUrl(const ServiceDescriptor& d) {
    RequestBuilder builder(d.url, d.query, d.headers, false);
    return builder.PublicUrlOf(d.url);
}

std::string FetchTileJson(const ServiceDescriptor& d) {
    RequestBuilder builder(d.url, d.query, d.headers, false);
    HttpRequest request = MakeHttpRequest(d, builder.UrlOf(d.url), kMaxDescriptorBytes);
    request.headers = builder.Headers();
    uint32_t tries = 0;
    HttpResponse r = PerformWithRetries(Runtime::Get().Transport(), request, d.retries, &tries);
    std::string where = "the TileJSON document at " + builder.PublicUrlOf(d.url);
    std::string after = tries > 1 ? " (after " + std::to_string(tries) + " tries)" : "";
    if (r.curlCode != 0) {
        std::string status = r.status > 0 ? "HTTP status " + std::to_string(r.status) + ", " : "";
        throw std::runtime_error(where + ": " + builder.Redact(status + r.error) + after);
    }
    if (r.status != 200) {
        throw std::runtime_error(where + ": HTTP status " + std::to_string(r.status) + after);
    }
    return std::string(r.body.begin(), r.body.end());
}

std::shared_ptr<TileSource> MakeHttpSource(const std::string& entry, const ServiceDescriptor& d,
                                           size_t maxTileBytes) {
    return std::make_shared<HttpSource>(entry, d, maxTileBytes);
}

}  // namespace webserviceslib
}  // namespace kaldo
