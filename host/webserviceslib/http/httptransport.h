// The HTTP(S) transport: the process-wide libcurl multi handles, each driven by an I/O thread
// of the library (a lane; as many as the process's cores, at most four, each started with its
// first request), so that every service, file handle and thread that reads from a server shares
// its connections, its TLS sessions and, where the server offers HTTP/2, its multiplexed
// connections. A new transfer waits for a multiplexed connection only to an origin that was seen
// to answer over HTTP/2; to any other it opens a connection of its own, at most
// HttpRequest::maxConnections of them at once (a server that closes every connection, or speaks
// HTTP/1.0, gets its requests side by side, not one by one), all on the first lane. An origin
// that multiplexes has one connection on the first lane, carrying up to 100 transfers; once the
// first lane carries 32 transfers, its further requests go to the lane with the fewest, one
// connection each, within the connections the request allows beside those the first lane may
// have opened before the origin was known to multiplex: libcurl does the work of a multi
// handle's transfers on one thread, which a window of reads ahead over HTTP/2 keeps busy.
// Requests are submitted from any thread; a reader that waits for its own (retrypolicy.h) goes
// first in its lane. The runtime (runtime.h) owns it and stops it at exit.
//
// Every transfer verifies TLS certificates (there is no switch that turns it off; a request
// may name a CA file to trust), follows at most kMaxRedirects redirects and only to http or
// https (a request's headers go along only while the redirects stay with its scheme, host and
// port, so that a key in them never reaches another host), accepts compressed bodies, honours the
// proxy variables of the environment as curl does (https_proxy, no_proxy) and says "zts/VERSION" as
// its User-Agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kaldo {
namespace webserviceslib {

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  ///< "Name: value" lines
    long connectTimeoutMs = 10000;
    long timeoutMs = 30000;      ///< the whole transfer, redirects included
    size_t maxBytes = 64 << 20;  ///< a longer body ends the transfer with an error
    std::string caFile;          ///< a PEM bundle to trust besides the system's; empty: none
    /// The most transfers at once to the request's origin (scheme, host and port) while it is
    /// not known to multiplex them over HTTP/2: each takes a connection; the others wait, their
    /// time-out not yet running.
    long maxConnections = 6;
};

struct HttpResponse {
    long status = 0;  ///< the last response's HTTP status; 0 when none came
    std::vector<uint8_t> body;
    std::string contentType;
    std::string etag;
    std::string lastModified;
    std::string cacheControl;
    std::string expires;
    std::string retryAfter;
    int curlCode = 0;   ///< CURLE_OK (0) when the transfer completed
    std::string error;  ///< curl's error text when it did not
    bool tooLarge = false;
};

class HttpTransport {
  public:
    static constexpr long kMaxRedirects = 5;

    /// The process's transport is the runtime's (Runtime::Transport); an I/O thread starts
    /// with the first request of its lane, after setUp (libcurl's global set-up, which the
    /// runtime owns) has run once.
    explicit HttpTransport(std::function<void()> setUp = {});
    ~HttpTransport();

    using Callback = std::function<void(HttpResponse&)>;
    /// Whether a reader waits for a request (it goes before the reads ahead that wait for a
    /// connection to the same origin) or nobody does yet (a read ahead).
    enum class Priority { Ahead, Waited };
    /// Starts a request, after `delayMs` (a retry's back-off; its I/O thread keeps it meanwhile,
    /// nothing sleeps); done is called on an I/O thread when it ends, also when it fails (it
    /// must be quick and must not throw; it may submit again). Once the transport stopped, done
    /// is called at once, in the caller, with the error "the transport is shutting down".
    void Submit(const HttpRequest& request, Callback done, Priority priority = Priority::Ahead,
                uint32_t delayMs = 0);

    /// Stops the I/O threads: every transfer under way or queued ends with an error through
    /// its callback before Stop returns; later requests are refused. Only once.
    void Stop();

    /// The User-Agent sent: "zts/" and the version.
    static std::string UserAgent();

    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace webserviceslib
}  // namespace kaldo
