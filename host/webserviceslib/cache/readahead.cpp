// Read-ahead planning along lines, and the table of fetches in flight.
#include "readahead.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace kaldo {
namespace webserviceslib {

uint32_t ReadAheadWindow(size_t tileBytes) {
    size_t n = tileBytes > 0 ? kReadAheadBytes / tileBytes : 64;
    return static_cast<uint32_t>(std::max<size_t>(2, std::min<size_t>(n, 64)));
}

uint32_t ReadAheadPace::Window(uint32_t bound) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::min(window_, bound);
}

void ReadAheadPace::Waited(double ageMs, double waitedMs, uint32_t bound, uint32_t asked) {
    if (waitedMs <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (window_ >= bound) return;
    // A tile asked a moment ago says little of the pace: the age counts one millisecond at
    // least, and the waits for tiles of one window at most double it.
    const double wanted = asked * (ageMs + waitedMs) / std::max(ageMs, 1.0) * 1.25;
    const double grown = std::min<double>({wanted, 2.0 * asked, static_cast<double>(bound)});
    if (grown > window_) window_ = static_cast<uint32_t>(grown);
}

bool ReadAheadPlanner::InWindow() const {
    return di_ > 0 && width_ != 0 && width_ < range_.i1 - range_.i0;
}

bool ReadAheadPlanner::Advance(BlockPosition from, BlockPosition& to) const {
    const BlockRange& r = range_;
    to = from;
    if (di_ != 0) {
        const bool window = InWindow();
        const uint32_t end =
            window ? static_cast<uint32_t>(std::min<uint64_t>(r.i1, uint64_t{lineStart_} + width_))
                   : r.i1;
        if (di_ > 0 ? from.i + 1 < end : from.i > r.i0) {
            to.i = from.i + di_;
            return true;
        }
        // A row of a window ends at its edge; the next row of the window is the reader's to
        // start.
        if (window) return false;
        if (from.j + 1 >= r.j1) return false;
        to.i = di_ > 0 ? r.i0 : r.i1 - 1;
        to.j = from.j + 1;
        return true;
    }
    if (dj_ > 0 ? from.j + 1 < r.j1 : from.j > r.j0) {
        to.j = from.j + dj_;
        return true;
    }
    if (from.i + 1 >= r.i1) return false;
    to.j = dj_ > 0 ? r.j0 : r.j1 - 1;
    to.i = from.i + 1;
    return true;
}

std::vector<BlockPosition> ReadAheadPlanner::Next(uint32_t level, BlockPosition at,
                                                  BlockRange range, uint32_t window) {
    std::vector<BlockPosition> ahead;
    if (!range.Contains(at)) {
        have_ = false;
        return ahead;
    }
    bool along = false;
    if (!have_ || level != level_ || !(range == range_)) width_ = 0;
    if (have_ && level == level_ && range == range_) {
        BlockPosition next;
        if ((di_ != 0 || dj_ != 0) && Advance(last_, next) && next.i == at.i && next.j == at.j) {
            along = true;
        } else {
            // A new line starts when the read is a neighbour of the last one.
            int64_t di = static_cast<int64_t>(at.i) - last_.i;
            int64_t dj = static_cast<int64_t>(at.j) - last_.j;
            if (di_ > 0 && streak_ > 0 && at.i == lineStart_ && at.j == last_.j + 1) {
                // A row read from lineStart_ to last_, then the next row from the same
                // column: the reader reads a window that wide.
                width_ = last_.i - lineStart_ + 1;
            } else if (di_ > 0 && streak_ > 0 && di == 1 && dj == 0) {
                // The row goes on past the window's edge: its width is not known any more.
                width_ = 0;
            }
            if ((di == 1 || di == -1) && dj == 0) {
                di_ = static_cast<int>(di);
                dj_ = 0;
                along = true;
                streak_ = 0;
                planned_ = 0;
                lineStart_ = last_.i;
            } else if ((dj == 1 || dj == -1) && di == 0) {
                di_ = 0;
                dj_ = static_cast<int>(dj);
                along = true;
                streak_ = 0;
                planned_ = 0;
            }
        }
    }
    have_ = true;
    level_ = level;
    range_ = range;
    last_ = at;
    if (!along) {
        di_ = dj_ = 0;
        streak_ = planned_ = 0;
        return ahead;
    }
    ++streak_;
    // A line just begun reaches ahead two blocks, doubling with each read along it up to the
    // window: a short step between reads that zigzag (the two rows of blocks under a row of
    // output tiles) asks for little, and none of it far along a line they never follow.
    const uint64_t reach =
        streak_ > 16 ? window : std::min<uint64_t>(window, uint64_t{1} << streak_);
    const uint64_t end = streak_ + reach;
    BlockPosition p = at;
    for (uint64_t n = streak_ + 1; n <= end; ++n) {
        if (!Advance(p, p)) break;
        if (n > planned_) ahead.push_back(p);
    }
    planned_ = std::max(planned_, end);
    return ahead;
}

void ReadAheadPlanner::NotAsked(BlockPosition from) {
    if (!have_ || (di_ == 0 && dj_ == 0)) return;
    BlockPosition p = last_;
    for (uint64_t n = streak_ + 1; n <= planned_; ++n) {
        if (!Advance(p, p)) return;
        if (p.i == from.i && p.j == from.j) {
            planned_ = n - 1;
            return;
        }
    }
}

std::vector<BlockPosition> SharedRowPlanner::Next(uint32_t level, BlockPosition at,
                                                  BlockRange range, uint32_t window) {
    std::vector<BlockPosition> ahead;
    if (!range.Contains(at)) return ahead;
    const uint32_t columns = range.i1 - range.i0;
    const uint64_t blocks = uint64_t{columns} * (range.j1 - range.j0);
    const uint64_t index = uint64_t{at.j - range.j0} * columns + (at.i - range.i0);
    std::lock_guard<std::mutex> lock(mutex_);
    const bool same = have_ && level == level_ && range == range_;
    if (same && !line_ && index == front_ + 1) {
        line_ = true;
        planned_ = index;
    } else if (!(same && line_ && index + window >= front_ && index <= front_ + window)) {
        // No line, or a read far from it: it may start the next one.
        have_ = true;
        line_ = false;
        level_ = level;
        range_ = range;
        front_ = index;
        return ahead;
    }
    front_ = std::max(front_, index);
    const uint64_t end = std::min(front_ + window, blocks - 1);
    for (uint64_t n = std::max(planned_, front_) + 1; n <= end; ++n) {
        ahead.push_back(BlockPosition{range.i0 + static_cast<uint32_t>(n % columns),
                                      range.j0 + static_cast<uint32_t>(n / columns)});
    }
    planned_ = std::max(planned_, end);
    return ahead;
}

void SharedRowPlanner::NotAsked(uint32_t level, BlockPosition from, BlockRange range) {
    if (!range.Contains(from)) return;
    const uint64_t index =
        uint64_t{from.j - range.j0} * (range.i1 - range.i0) + (from.i - range.i0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_ || !line_ || level != level_ || !(range == range_) || index == 0) return;
    planned_ = std::min(planned_, index - 1);
}

bool InFlight::Fetch::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    bool ran = false;
    for (;;) {
        cv.wait(lock, [this] { return done || work; });
        if (done) return ran;
        std::function<void(bool)> job;
        job.swap(work);
        lock.unlock();
        job(true);
        ran = true;
        lock.lock();
    }
}

void InFlight::Fetch::Offer(std::function<void(bool reader)> job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        work = std::move(job);
        offered = std::chrono::steady_clock::now();
    }
    cv.notify_one();
}

bool InFlight::Fetch::Withdraw() {
    std::function<void(bool)> job;  // let go of after the lock
    {
        std::lock_guard<std::mutex> lock(mutex);
        job.swap(work);
    }
    return static_cast<bool>(job);
}

bool InFlight::Fetch::RunWork() {
    std::function<void(bool)> job;
    {
        std::lock_guard<std::mutex> lock(mutex);
        job.swap(work);
    }
    if (!job) return false;
    job(false);
    return true;
}

namespace {

struct KeyLess {
    bool operator()(const TileCacheKey& a, const TileCacheKey& b) const {
        return std::tie(a.zoom, a.column, a.row, a.store) <
               std::tie(b.zoom, b.column, b.row, b.store);
    }
};

}  // namespace

struct InFlight::Impl {
    std::mutex mutex;
    std::map<TileCacheKey, std::shared_ptr<Fetch>, KeyLess> fetches;
};

InFlight::InFlight() : impl_(new Impl) {}
InFlight::~InFlight() {
    delete impl_;
}

std::shared_ptr<InFlight::Fetch> InFlight::Claim(const TileCacheKey& key, bool& owner) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->fetches.find(key);
    if (it != impl_->fetches.end()) {
        owner = false;
        return it->second;
    }
    owner = true;
    auto fetch = std::make_shared<Fetch>();
    impl_->fetches.emplace(key, fetch);
    return fetch;
}

void InFlight::Done(const TileCacheKey& key, const std::shared_ptr<Fetch>& fetch) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->fetches.find(key);
        if (it != impl_->fetches.end() && it->second == fetch) impl_->fetches.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(fetch->mutex);
        fetch->done = true;
    }
    fetch->cv.notify_all();
}

bool InFlight::Contains(const TileCacheKey& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->fetches.count(key) != 0;
}

}  // namespace webserviceslib
}  // namespace kaldo
