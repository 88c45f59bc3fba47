// The transport's lanes: each an I/O thread with a multi handle of its own, which adds the
// requests submitted to it, drives the transfers and hands every finished one to its callback.
// Only a lane's thread touches its curl handles; other threads meet it at its queue of new
// requests. Submit chooses the lane.
#include "httptransport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "httprequest.h"
#include "localfile.h"

#ifndef ZTS_VERSION
#define ZTS_VERSION "0"
#endif

namespace kaldo {
namespace webserviceslib {

namespace {

/// The most transfers at once on one connection to an origin that multiplexes them over HTTP/2:
/// as many streams as HTTP/2 asks a server to allow at least (RFC 9113, 6.5.2), so that a
/// window of reads ahead that covers the round trip goes out at once.
const long kMaxStreams = 100;
/// The most lanes (I/O threads, each with its multi handle and connections). libcurl handles
/// the transfers of one multi handle on one thread, at a cost a transfer that a window of reads
/// ahead over HTTP/2 makes the bound of the reading; the lanes share that work out.
const unsigned kMaxLanes = 4;
/// Transfers under way or waiting in the first lane before the requests to an origin that
/// multiplexes go to the others too: a small read keeps to one connection.
const int kSpreadAt = 32;

struct Transfer {
    HttpRequest request;
    HttpTransport::Callback done;
    HttpResponse response;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {0};
    long redirects = 0;
    bool waitedFor = false;  // a reader waits for it: it goes before those that wait
    std::chrono::steady_clock::time_point due;  // not started before (a retry's back-off)
    std::string origin;  // of the first URL: the request's headers go there only
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void Release() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (easy != nullptr) curl_easy_cleanup(easy);
        headers = nullptr;
        easy = nullptr;
    }
    ~Transfer() { Release(); }
};

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.response.body.size() + n > t.request.maxBytes) {
        t.response.tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t.response.body.insert(t.response.body.end(), data, data + n);
    return n;
}

std::string Trimmed(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ')) --end;
    return std::string(begin, end);
}

bool NameIs(const char* line, size_t length, const char* name) {
    size_t n = std::strlen(name);
    if (length <= n || line[n] != ':') return false;
    for (size_t k = 0; k < n; ++k) {
        char c = line[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[k]) return false;
    }
    return true;
}

/// Keeps the headers of the last response only: a status line (a redirect's, an interim
/// 100's) starts afresh.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    HttpResponse& r = t.response;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        r.etag.clear();
        r.lastModified.clear();
        r.cacheControl.clear();
        r.expires.clear();
        r.retryAfter.clear();
        return n;
    }
    struct Field {
        const char* name;
        std::string HttpResponse::*value;
    };
    static const Field fields[] = {
        {"etag", &HttpResponse::etag},
        {"last-modified", &HttpResponse::lastModified},
        {"cache-control", &HttpResponse::cacheControl},
        {"expires", &HttpResponse::expires},
        {"retry-after", &HttpResponse::retryAfter},
    };
    for (const Field& f : fields) {
        if (NameIs(data, n, f.name)) {
            r.*(f.value) = Trimmed(data + std::strlen(f.name) + 1, data + n);
        }
    }
    return n;
}

/// What the lanes of a transport share: the origins seen to answer over HTTP/2, and the most
/// connections the first lane may have opened to each origin (before it was known to
/// multiplex, a transfer may open a connection of its own).
struct Multiplexing {
    std::mutex mutex;
    std::set<std::string> origins;
    std::map<std::string, long> opened;
    /// Whether the origin multiplexes; `firstLane` the connections the first lane may hold.
    bool Has(const std::string& origin, long& firstLane) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = opened.find(origin);
        firstLane = it != opened.end() ? it->second : 1;
        return origins.count(origin) != 0;
    }
    void NoteOpened(const std::string& origin, long connections) {
        std::lock_guard<std::mutex> lock(mutex);
        long& n = opened[origin];
        n = std::max(n, connections);
    }
    void Note(const std::string& origin, bool multiplexes) {
        std::lock_guard<std::mutex> lock(mutex);
        if (multiplexes) {
            origins.insert(origin);
        } else {
            origins.erase(origin);
        }
    }
};

/// One I/O thread with its multi handle. The first lane carries every request to an origin
/// not known to multiplex, within the connections the request allows; an origin known to
/// multiplex gets one connection there and one in each further lane ("spread") that the
/// connections allowed reach, which carries only such requests.
struct Lane {
    Lane(std::function<void()> setUpFirst, Multiplexing& seen, bool spreadLane)
        : setUp(std::move(setUpFirst)), shared(seen), spread(spreadLane) {}

    std::function<void()> setUp;
    Multiplexing& shared;
    const bool spread;
    /// Transfers submitted to the lane and not yet done.
    std::atomic<int> outstanding{0};
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> queue;  // submitted, not yet added
    bool stopping = false;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::thread thread;
    // The I/O thread's own: transfers under way and waiting by origin, and the origins seen
    // to answer over HTTP/2 (in a spread lane: the origins seen to answer without it).
    std::map<std::string, long> underWay;
    std::map<std::string, std::deque<std::unique_ptr<Transfer>>> waiting;
    std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Transfer>> delayed;
    std::set<std::string> multiplexing;
    // The connections each origin seen may have open; the connection cache keeps their sum,
    // so that no connection that answered is closed while its origin may still use it.
    std::map<std::string, long> allowed;
    long cacheSize = 0;
    long mostAllowed = 0;

    /// Makes the multi handle and starts the I/O thread; under the lock, once.
    void Start() {
        if (setUp) setUp();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
        // A spread lane holds one connection to a host; the first, what its origins allow.
        if (spread) curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        // Only the I/O thread uses the share, so it needs no locks.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        thread = std::thread([this] { Run(); });
    }

    void Configure(Transfer& t) {
        CURL* e = t.easy;
        const HttpRequest& q = t.request;
        curl_easy_setopt(e, CURLOPT_URL, q.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ReadHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_USERAGENT, HttpTransport::UserAgent().c_str());
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        // Redirects are followed here (FollowRedirect), not by curl, which would send the
        // request's headers, and the keys in them, to whatever host a redirect names.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        // Waiting for a multiplexed connection only where one will come.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, Multiplexes(t.origin) ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!q.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, q.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, q.connectTimeoutMs);
        // The time-out covers the redirects too.
        long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t.start)
                                           .count());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, q.timeoutMs - spent));
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(q.maxBytes));
        for (const std::string& h : q.headers) t.headers = curl_slist_append(t.headers, h.c_str());
        if (t.headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    }

    void Finish(Transfer& t, CURLcode code) {
        HttpResponse& r = t.response;
        r.curlCode = static_cast<int>(code);
        bool connected = true;
        if (t.easy != nullptr) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            r.status = status;
            long version = 0;
            if (curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                version != 0) {
                const bool multiplexes = version == CURL_HTTP_VERSION_2_0;
                if (multiplexes != spread) {
                    multiplexing.insert(t.origin);
                } else {
                    multiplexing.erase(t.origin);
                }
                shared.Note(t.origin, multiplexes);
            }
            curl_off_t connect = 0;
            curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect);
            connected = connect > 0;
            char* type = nullptr;
            if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK &&
                type != nullptr) {
                r.contentType = type;
            }
        }
        if (code != CURLE_OK) {
            r.error = t.errorText[0] != 0 ? t.errorText : curl_easy_strerror(code);
            if (code == CURLE_OPERATION_TIMEDOUT && !connected && t.easy != nullptr) {
                r.error = "no connection to " + t.origin + " within the time-out of " +
                          std::to_string(t.request.timeoutMs) + " ms (" + r.error + ")";
            }
            if (r.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
                r.tooLarge = true;
                r.error = "the answer is longer than " + std::to_string(t.request.maxBytes) +
                          " bytes, more than a tile of this service can have";
            }
        }
        if (t.done) t.done(r);
    }

    /// Starts a transfer on the multi handle; false when it ended at once (done was called).
    bool Add(Transfer& t) {
        // The time-out runs from here, not while the transfer waited for a connection.
        if (t.redirects == 0) t.start = std::chrono::steady_clock::now();
        t.easy = curl_easy_init();
        if (t.easy == nullptr) {
            Finish(t, CURLE_OUT_OF_MEMORY);
            return false;
        }
        Configure(t);
        if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
            Finish(t, CURLE_FAILED_INIT);
            return false;
        }
        return true;
    }

    /// After an answer that redirects: true when the transfer starts again at the new URL,
    /// false when it is done (too many redirects, a scheme other than http and https, or a
    /// redirect without a location, which is then the answer).
    bool FollowRedirect(Transfer& t, CURLcode& code) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (!IsRedirect(status) ||
            curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr) {
            return false;
        }
        std::string next = location;
        if (t.redirects >= HttpTransport::kMaxRedirects) {
            std::snprintf(t.errorText, sizeof t.errorText, "Maximum (%ld) redirects followed",
                          HttpTransport::kMaxRedirects);
            code = CURLE_TOO_MANY_REDIRECTS;
            return false;
        }
        std::string origin = UrlOrigin(next);
        if (origin.compare(0, 7, "http://") != 0 && origin.compare(0, 8, "https://") != 0) {
            std::snprintf(t.errorText, sizeof t.errorText,
                          "a redirect to an address that is neither http nor https");
            code = CURLE_UNSUPPORTED_PROTOCOL;
            return false;
        }
        ++t.redirects;
        if (origin != t.origin) t.request.headers.clear();
        t.request.url = next;
        t.response = HttpResponse();
        t.Release();
        return true;
    }

    /// Puts a transfer in the line of its origin: after the others waited for, before the reads
    /// ahead, when a caller waits for it.
    void Line(std::unique_ptr<Transfer> t) {
        auto& line = waiting[t->origin];
        if (t->waitedFor) {
            auto at =
                std::find_if(line.begin(), line.end(),
                             [](const std::unique_ptr<Transfer>& w) { return !w->waitedFor; });
            line.insert(at, std::move(t));
        } else {
            line.push_back(std::move(t));
        }
    }

    /// Whether transfers to the origin go over HTTP/2 here: as seen in the first lane; in a
    /// spread lane unless seen otherwise.
    bool Multiplexes(const std::string& origin) const {
        return (multiplexing.count(origin) != 0) != spread;
    }

    /// The most transfers at once to the origin here, for a request allowing `connections`: an
    /// origin that multiplexes gets one connection's streams (a connection in each lane), one
    /// that does not a transfer a connection (on a spread lane, one connection).
    long Limit(const std::string& origin, long connections) const {
        if (Multiplexes(origin)) return kMaxStreams;
        return spread ? 1 : connections;
    }

    /// Sizes the connection cache to what the origins seen allow together and, on the first
    /// lane, curl's bound on connections to one host to the most an origin allows (the
    /// transfers under way keep each origin within its own).
    void Allow(const std::string& origin, long connections) {
        if (spread) connections = 1;
        long& n = allowed[origin];
        if (n >= connections) return;
        cacheSize += connections - n;
        n = connections;
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, cacheSize);
        if (!spread && connections > mostAllowed) {
            mostAllowed = connections;
            curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, mostAllowed);
        }
    }

    /// Milliseconds until the next delayed transfer is due, at most `most`; lines those due.
    int LineDue(int most) {
        const auto now = std::chrono::steady_clock::now();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            Line(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
        if (delayed.empty()) return most;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(delayed.begin()->first - now)
                .count() +
            1;
        return static_cast<int>(std::min<long long>(most, left));
    }

    /// Starts the waiting transfers of every origin that has room for them.
    void StartWaiting(std::deque<std::unique_ptr<Transfer>>& active) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            std::deque<std::unique_ptr<Transfer>>& line = it->second;
            long& count = underWay[it->first];
            while (!line.empty()) {
                const long limit =
                    Limit(it->first, std::max(1L, line.front()->request.maxConnections));
                if (count >= limit) break;
                std::unique_ptr<Transfer> t = std::move(line.front());
                line.pop_front();
                if (Add(*t)) {
                    ++count;
                    // Not waiting for a multiplexed connection, each may open one.
                    if (!spread && !Multiplexes(it->first)) shared.NoteOpened(it->first, count);
                    active.push_back(std::move(t));
                }
            }
            it = line.empty() ? waiting.erase(it) : std::next(it);
        }
    }

    void Run() {
        std::deque<std::unique_ptr<Transfer>> active;
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> added;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) break;
                added.swap(queue);
            }
            for (auto& t : added) {
                Allow(t->origin, std::max(1L, t->request.maxConnections));
                if (t->due > std::chrono::steady_clock::now()) {
                    delayed.emplace(t->due, std::move(t));
                } else {
                    Line(std::move(t));
                }
            }
            int wait = LineDue(1000);
            StartWaiting(active);
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, easy);
                for (auto it = active.begin(); it != active.end(); ++it) {
                    if ((*it)->easy != easy) continue;
                    if (code == CURLE_OK && FollowRedirect(**it, code)) {
                        if (!Add(**it)) {
                            --underWay[(*it)->origin];
                            active.erase(it);
                        }
                        break;
                    }
                    std::unique_ptr<Transfer> done = std::move(*it);
                    active.erase(it);
                    --underWay[done->origin];
                    Finish(*done, code);
                    break;
                }
            }
            StartWaiting(active);
            curl_multi_poll(multi, nullptr, 0, wait, nullptr);
        }
        // Stopping: what is still under way ends with an error, so that nobody waits for it.
        for (auto& t : active) {
            curl_multi_remove_handle(multi, t->easy);
            std::strcpy(t->errorText, "the transport is shutting down");
            Finish(*t, CURLE_ABORTED_BY_CALLBACK);
        }
        std::deque<std::unique_ptr<Transfer>> rest;
        {
            std::lock_guard<std::mutex> lock(mutex);
            rest.swap(queue);
        }
        for (auto& origin : waiting) {
            for (auto& t : origin.second) rest.push_back(std::move(t));
        }
        waiting.clear();
        for (auto& t : delayed) rest.push_back(std::move(t.second));
        delayed.clear();
        for (auto& t : rest) {
            std::strcpy(t->errorText, "the transport is shutting down");
            Finish(*t, CURLE_ABORTED_BY_CALLBACK);
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            stopping = true;
            if (multi != nullptr) curl_multi_wakeup(multi);
        }
        if (thread.joinable()) thread.join();
        // Nobody touches the handles any more: Submit looks at `stopping` first.
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (share != nullptr) curl_share_cleanup(share);
        multi = nullptr;
        share = nullptr;
    }

    /// Queues a transfer; false once the lane stopped (the transfer is left to the caller).
    bool Submit(std::unique_ptr<Transfer>& t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return false;
        if (multi == nullptr) Start();
        queue.push_back(std::move(t));
        // Under the lock: Stop cleans the multi handle up only after it took the lock.
        curl_multi_wakeup(multi);
        return true;
    }
};

}  // namespace

struct HttpTransport::Impl {
    explicit Impl(std::function<void()> setUp) {
        const unsigned n = std::max(1u, std::min(kMaxLanes, UsableCores()));
        for (unsigned k = 0; k < n; ++k) {
            lanes.push_back(std::make_unique<Lane>(setUp, multiplexing, k > 0));
        }
    }

    /// The lane of a request: the first, unless its origin multiplexes and the first lane has
    /// kSpreadAt transfers already; then the one with the fewest of the first and the spread
    /// lanes that the connections allowed beside those of the first lane give the origin.
    Lane& LaneOf(const std::string& origin, long connections) {
        Lane& first = *lanes.front();
        long firstLane = 1;
        if (lanes.size() == 1 || first.outstanding.load() < kSpreadAt ||
            !multiplexing.Has(origin, firstLane) || connections <= firstLane) {
            return first;
        }
        const size_t n =
            std::min<size_t>(lanes.size(), static_cast<size_t>(1 + connections - firstLane));
        Lane* best = &first;
        for (size_t k = 1; k < n; ++k) {
            if (lanes[k]->outstanding.load() < best->outstanding.load()) best = lanes[k].get();
        }
        return *best;
    }

    void Stop() {
        for (auto& lane : lanes) lane->Stop();
    }

    Multiplexing multiplexing;
    std::vector<std::unique_ptr<Lane>> lanes;
};

HttpTransport::HttpTransport(std::function<void()> setUp) : impl_(new Impl(std::move(setUp))) {}

HttpTransport::~HttpTransport() {
    impl_->Stop();
    delete impl_;
}

void HttpTransport::Stop() {
    impl_->Stop();
}

std::string HttpTransport::UserAgent() {
    return std::string("zts/") + ZTS_VERSION;
}

void HttpTransport::Submit(const HttpRequest& request, Callback done, Priority priority,
                           uint32_t delayMs) {
    auto t = std::make_unique<Transfer>();
    t->request = request;
    t->waitedFor = priority == Priority::Waited;
    t->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    t->origin = UrlOrigin(request.url);
    Lane& lane = impl_->LaneOf(t->origin, request.maxConnections);
    ++lane.outstanding;
    t->done = [&lane, done](HttpResponse& r) {
        --lane.outstanding;
        if (done) done(r);
    };
    if (lane.Submit(t)) return;
    --lane.outstanding;
    t->done = std::move(done);
    HttpResponse r;
    r.curlCode = CURLE_ABORTED_BY_CALLBACK;
    r.error = "the transport is shutting down";
    if (t->done) t->done(r);
}

}  // namespace webserviceslib
}  // namespace kaldo
