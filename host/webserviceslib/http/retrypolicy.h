// When to try a request again and how long to wait first: 429 and 5xx answers and broken
// connections are retried a bounded number of times, with exponential back-off and jitter,
// and a server's Retry-After is honoured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "httptransport.h"

namespace kaldo {
namespace webserviceslib {

/// Whether the outcome of a request may go away when it is tried again: a status of 429 or
/// 5xx, or a connection that broke or gave nothing. Time-outs, refused certificates and
/// answers that are too large are not retried.
bool IsRetryable(const HttpResponse& response);

/// Milliseconds to wait before retry number `attempt` (1 for the first): 250 ms doubled each
/// time up to 8 s, of which a random part between a half and the whole, or the server's
/// Retry-After (seconds or an HTTP date) when it asks for longer, at most kMaxRetryAfterMs.
uint32_t RetryDelayMs(uint32_t attempt, const std::string& retryAfter);

/// The longest wait a Retry-After gets.
constexpr uint32_t kMaxRetryAfterMs = 60000;

/// The end of a request tried again while its outcome was retryable: the last answer and the
/// requests made. Called on the transport's I/O thread (quick, must not throw), or in the
/// caller once the transport stopped.
using RetriedDone = std::function<void(HttpResponse& response, uint32_t tries)>;

/// Starts the request through the transport, and starts it again after the back-off while its
/// outcome is retryable, at most `retries` times more, without a thread waiting meanwhile.
void SubmitWithRetries(HttpTransport& transport, const HttpRequest& request, uint32_t retries,
                       HttpTransport::Priority priority, RetriedDone done);

/// SubmitWithRetries waited for. `tries` (when given) counts the requests made.
HttpResponse PerformWithRetries(HttpTransport& transport, const HttpRequest& request,
                                uint32_t retries, uint32_t* tries = nullptr);

/// A Retry-After value in milliseconds from now, or -1 when it is neither a number of seconds
/// nor an HTTP date.
int64_t ParseRetryAfterMs(const std::string& value);

}  // namespace webserviceslib
}  // namespace kaldo
