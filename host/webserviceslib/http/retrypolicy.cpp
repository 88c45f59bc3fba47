// Retry decisions and back-off delays.
#include "retrypolicy.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <chrono>
#include <future>
#include <memory>
#include <random>

#include <curl/curl.h>

namespace kaldo {
namespace webserviceslib {

// Decides whether an outcome is worth another try and how long to wait, and runs the tries.
// SubmitWithRetries puts the request in a shared Retrying, whose Submit hands it to the transport
// with a callback into Answered; that either ends with done or works out a delay and submits
// again, so the loop runs through callbacks. PerformWithRetries takes the same path and blocks on
// a future. The HTTP status counts only under CURLE_OK: a 503 is retried, a 404 is not.
bool IsRetryable(const HttpResponse& r) {
    switch (static_cast<CURLcode>(r.curlCode)) {
        case CURLE_OK:
            return r.status == 429 || (r.status >= 500 && r.status <= 599);
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return !r.tooLarge;
        default:
            return false;
    }
}

int64_t ParseRetryAfterMs(const std::string& value) {
    std::string v = value;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    if (v.empty()) return -1;
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Ten digits can overflow std::stol where long has 32 bits; nine always fit.
        if (v.size() > 9) return int64_t{kMaxRetryAfterMs};
        return static_cast<int64_t>(std::stol(v)) * 1000;
    }
    // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT"); curl reads the forms HTTP allows.
    time_t when = curl_getdate(v.c_str(), nullptr);
    if (when < 0) return -1;
    int64_t ms = (static_cast<int64_t>(when) - static_cast<int64_t>(std::time(nullptr))) * 1000;
    // A date already past means no wait: 0, not the -1 of an unreadable value.
    return std::max<int64_t>(ms, 0);
}

uint32_t RetryDelayMs(uint32_t attempt, const std::string& retryAfter) {
    // Attempts 1, 2 and 3 get ceilings of 250, 500 and 1000 ms; from attempt 6 on it stays at 250
    // << 5 = 8000. The bound also keeps the shift valid however large attempt grows.
    uint32_t shift = std::min<uint32_t>(attempt > 0 ? attempt - 1 : 0, 5);
    uint32_t ceiling = std::min<uint32_t>(250u << shift, 8000u);
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> jitter(ceiling / 2, ceiling);
    uint32_t delay = jitter(random);
    int64_t asked = ParseRetryAfterMs(retryAfter);
    // The -1 of an empty or unreadable value is never above delay, so the back-off stands. "120"
    // parses to 120000 and is cut to 60000 here.
    if (asked > delay) delay = static_cast<uint32_t>(std::min<int64_t>(asked, kMaxRetryAfterMs));
    return delay;
}

namespace {

/// One request and its tries so far; each answer either ends it or submits it again.
struct Retrying : std::enable_shared_from_this<Retrying> {
    // Not owned: the transport has to outlive the tries.
    HttpTransport* transport = nullptr;
    HttpRequest request;
    uint32_t retries = 0;
    HttpTransport::Priority priority = HttpTransport::Priority::Ahead;
    RetriedDone done;
    uint32_t attempt = 0;

    void Submit(uint32_t delayMs) {
        // The callback holds this reference, which keeps the object alive between tries once
        // SubmitWithRetries has returned.
        std::shared_ptr<Retrying> self = shared_from_this();
        transport->Submit(
            request, [self](HttpResponse& r) { self->Answered(r); }, priority, delayMs);
    }

    void Answered(HttpResponse& r) {
        ++attempt;
        // With retries = 2, answers 1 and 2 may lead to another request and answer 3 ends it, so
        // at most three are made.
        if (attempt > retries || !IsRetryable(r)) {
            done(r, attempt);
            return;
        }
        Submit(RetryDelayMs(attempt, r.retryAfter));
    }
};

}  // namespace

void SubmitWithRetries(HttpTransport& transport, const HttpRequest& request, uint32_t retries,
                       HttpTransport::Priority priority, RetriedDone done) {
    auto retrying = std::make_shared<Retrying>();
    retrying->transport = &transport;
    retrying->request = request;
    retrying->retries = retries;
    retrying->priority = priority;
    retrying->done = std::move(done);
    retrying->Submit(0);
}

HttpResponse PerformWithRetries(HttpTransport& transport, const HttpRequest& request,
                                uint32_t retries, uint32_t* tries) {
    std::promise<HttpResponse> promise;
    std::future<HttpResponse> result = promise.get_future();
    SubmitWithRetries(transport, request, retries, HttpTransport::Priority::Waited,
                      [&promise, tries](HttpResponse& r, uint32_t made) {
                          // Written before set_value, so the count is there when the waiting
                          // caller wakes.
                          if (tries != nullptr) *tries = made;
                          promise.set_value(std::move(r));
                      });
    return result.get();
}

}  // namespace webserviceslib
}  // namespace kaldo
