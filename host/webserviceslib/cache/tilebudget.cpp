// The tile-bytes budget: one lock and a condition variable; waiters are woken whenever bytes
// are given back or the bound is raised.
#include "tilebudget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kaldo {
namespace webserviceslib {

// bytes is the sum of what the live tickets hold: Reserve adds to it, Give subtracts, both under
// mutex.
struct TileBudget::Impl {
    mutable std::mutex mutex;
    std::condition_variable freed;
    size_t limit = kDefaultLimit;
    size_t bytes = 0;
    size_t peak = 0;
};

TileBudget::TileBudget() : impl_(new Impl) {}
TileBudget::~TileBudget() {
    delete impl_;
}

TileBudget::Ticket& TileBudget::Ticket::operator=(Ticket&& o) noexcept {
    if (this != &o) {
        // Must come before budget_ is overwritten, or the bytes held so far would never be given
        // back.
        Release();
        budget_ = o.budget_;
        bytes_ = o.bytes_;
        o.budget_ = nullptr;
    }
    return *this;
}

void TileBudget::Ticket::Shrink(size_t bytes) {
    // A ticket never grows here, so the subtraction below cannot wrap.
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->Give(bytes_ - bytes);
    bytes_ = bytes;
}

// Clearing budget_ makes a repeated call, or the destructor after it, give nothing back.
void TileBudget::Ticket::Release() {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

TileBudget::Ticket TileBudget::Reserve(size_t bytes) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // With a limit of 100 and 70 held, a request for 40 waits (110); once 30 come back it fits
    // (80). A request for 150 passes only at bytes == 0.
    impl_->freed.wait(lock,
                      [&] { return impl_->bytes == 0 || impl_->bytes + bytes <= impl_->limit; });
    impl_->bytes += bytes;
    impl_->peak = std::max(impl_->peak, impl_->bytes);
    return Ticket(this, bytes);
}

void TileBudget::Give(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->bytes -= bytes;
    }
    // Wakes all, since waiters want different sizes and a single one woken might still not fit.
    impl_->freed.notify_all();
}

void TileBudget::SetLimit(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Lowering the limit revokes no ticket; new reservations wait until enough bytes return.
        impl_->limit = bytes;
    }
    impl_->freed.notify_all();
}

size_t TileBudget::GetLimit() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->limit;
}

size_t TileBudget::GetBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->bytes;
}

size_t TileBudget::GetPeak() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->peak;
}

void TileBudget::ResetPeak() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Starts from the bytes still held, not zero, so peak is never below bytes.
    impl_->peak = impl_->bytes;
}

}  // namespace webserviceslib
}  // namespace kaldo
