// The process-wide bound on tile bytes in flight: the encoded bytes of the tiles being fetched
// and the buffers of the tiles being decoded, by every service and thread together. A read
// reserves what its tile may need before it fetches and waits while the bound would be
// exceeded, so that many threads reading large tiles hold a bounded amount at once. Decoded
// tiles that the memory cache or a file handle keeps afterwards are outside this bound.
#pragma once

#include <cstddef>

namespace kaldo {
namespace webserviceslib {

class TileBudget {
  public:
    /// The process's budget is the runtime's (Runtime::Budget).
    TileBudget();
    ~TileBudget();

    /// A reservation; gives its bytes back when it ends.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
        Ticket& operator=(Ticket&& o) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { Release(); }
        /// Gives back what the reservation no longer needs (bytes at most what it holds).
        void Shrink(size_t bytes);
        void Release();
        size_t Bytes() const { return bytes_; }

      private:
        friend class TileBudget;
        Ticket(TileBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
        TileBudget* budget_ = nullptr;
        size_t bytes_ = 0;
    };

    /// Reserves bytes, waiting while they do not fit beside what others hold. A reservation
    /// larger than the whole bound is granted when nothing else is in flight.
    Ticket Reserve(size_t bytes);

    void SetLimit(size_t bytes);
    size_t GetLimit() const;
    /// Bytes reserved now.
    size_t GetBytes() const;
    /// The most bytes reserved at once since the last ResetPeak.
    size_t GetPeak() const;
    void ResetPeak();

    static constexpr size_t kDefaultLimit = size_t{1} << 30;

    TileBudget(const TileBudget&) = delete;
    TileBudget& operator=(const TileBudget&) = delete;

  private:
    void Give(size_t bytes);
    struct Impl;
    Impl* impl_;
};

}  // namespace webserviceslib
}  // namespace kaldo
