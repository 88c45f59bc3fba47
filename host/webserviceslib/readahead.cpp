// Read-ahead planning along lines, the table of fetches in flight, and the decoding threads.
#include "readahead.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "tilebudget.h"

namespace kaldo {
namespace webserviceslib {

// Guesses which blocks will be read next, keeps threads from fetching the same tile twice at once,
// and runs jobs on a few threads of its own. A planner is told of each read, recognises a line
// from consecutive ones and returns the blocks ahead that it has not yet planned. ReadAheadPlanner
// follows a line in any of four directions, SharedRowPlanner one row order shared by a store's
// readers. In the fetch table the first to claim a key owns the fetch, and the others wait on it.
uint32_t ReadAheadWindow(size_t tileBytes) {
    size_t n = tileBytes > 0 ? kReadAheadBytes / tileBytes : 64;
    // The lower bound keeps two blocks ahead even when one tile is larger than the whole byte
    // budget.
    return static_cast<uint32_t>(std::max<size_t>(2, std::min<size_t>(n, 64)));
}

// Steps one block along the line, going on in the next row or column at the edge. In 4 columns
// going right, (3, 0) leads to (0, 1); going left, (0, 0) leads to (3, 1). The start is a copy, so
// both arguments may be the same variable.
bool ReadAheadPlanner::Advance(BlockPosition from, BlockPosition& to) const {
    to = from;
    if (di_ != 0) {
        if (di_ > 0 ? from.i + 1 < columns_ : from.i > 0) {
            to.i = from.i + di_;
            return true;
        }
        if (from.j + 1 >= rows_) return false;
        to.i = di_ > 0 ? 0 : columns_ - 1;
        to.j = from.j + 1;
        return true;
    }
    if (dj_ > 0 ? from.j + 1 < rows_ : from.j > 0) {
        to.j = from.j + dj_;
        return true;
    }
    if (from.i + 1 >= columns_) return false;
    to.j = dj_ > 0 ? 0 : rows_ - 1;
    to.i = from.i + 1;
    return true;
}

std::vector<BlockPosition> ReadAheadPlanner::Next(uint32_t level, BlockPosition at,
                                                  uint32_t columns, uint32_t rows,
                                                  uint32_t window) {
    std::vector<BlockPosition> ahead;
    bool along = false;
    if (have_ && level == level_ && columns == columns_ && rows == rows_) {
        BlockPosition next;
        // Tried before the neighbours, because the step from the end of one row to the next is not
        // a neighbour step.
        if ((di_ != 0 || dj_ != 0) && Advance(last_, next) && next.i == at.i && next.j == at.j) {
            along = true;
        } else {
            // A new line starts when the read is a neighbour of the last one.
            int64_t di = static_cast<int64_t>(at.i) - last_.i;
            int64_t dj = static_cast<int64_t>(at.j) - last_.j;
            if ((di == 1 || di == -1) && dj == 0) {
                di_ = static_cast<int>(di);
                dj_ = 0;
                along = true;
                streak_ = 0;
                planned_ = 0;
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
    columns_ = columns;
    rows_ = rows;
    last_ = at;
    // A jump, a repeated read of the same block or a change of level ends the line.
    if (!along) {
        di_ = dj_ = 0;
        streak_ = planned_ = 0;
        return ahead;
    }
    ++streak_;
    // Counted in steps along the line. With a window of 4, the first step returns blocks 2 to 5
    // and the next one only block 6, since planned_ remembers 5.
    const uint64_t end = streak_ + window;
    BlockPosition p = at;
    for (uint64_t n = streak_ + 1; n <= end; ++n) {
        if (!Advance(p, p)) break;
        if (n > planned_) ahead.push_back(p);
    }
    planned_ = std::max(planned_, end);
    return ahead;
}

SharedRowPlanner& SharedRowPlanner::ForStore(const std::string& store) {
    // Never destroyed: readers may still ask while the process ends. One small entry a store
    // opened in the process.
    static std::mutex* mutex = new std::mutex;
    static auto* planners = new std::map<std::string, std::unique_ptr<SharedRowPlanner>>;
    std::lock_guard<std::mutex> lock(*mutex);
    // The planner is held by pointer and never removed, so the reference stays valid after the
    // lock is gone.
    std::unique_ptr<SharedRowPlanner>& planner = (*planners)[store];
    if (!planner) planner.reset(new SharedRowPlanner);
    return *planner;
}

// Blocks are numbered row by row. With a window of 4, reads of 10 and 11 return 12 to 15; a read
// of 13 then returns 16 and 17, and a late read of 12 returns nothing.
std::vector<BlockPosition> SharedRowPlanner::Next(uint32_t level, BlockPosition at,
                                                  uint32_t columns, uint32_t rows,
                                                  uint32_t window) {
    std::vector<BlockPosition> ahead;
    if (columns == 0 || rows == 0) return ahead;
    const uint64_t blocks = uint64_t{columns} * rows;
    const uint64_t index = uint64_t{at.j} * columns + at.i;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool same = have_ && level == level_ && columns == columns_ && rows == rows_;
    if (same && !line_ && index == front_ + 1) {
        line_ = true;
        planned_ = index;
    } else if (!(same && line_ && index + window >= front_ && index <= front_ + window)) {
        // No line, or a read far from it: it may start the next one.
        have_ = true;
        line_ = false;
        level_ = level;
        columns_ = columns;
        rows_ = rows;
        front_ = index;
        return ahead;
    }
    front_ = std::max(front_, index);
    const uint64_t end = std::min(front_ + window, blocks - 1);
    for (uint64_t n = std::max(planned_, front_) + 1; n <= end; ++n) {
        ahead.push_back(
            BlockPosition{static_cast<uint32_t>(n % columns), static_cast<uint32_t>(n / columns)});
    }
    planned_ = std::max(planned_, end);
    return ahead;
}

void InFlight::Fetch::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return done; });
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

InFlight& InFlight::Instance() {
    static InFlight table;
    return table;
}

// Search and insertion share one lock, so just one caller becomes the owner. The owner must call
// Done even when its fetch fails, or the waiters never wake.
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

// The entry leaves the table before done is set, so a caller arriving in between claims a new
// fetch instead of joining a finished one.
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

namespace {

/// Set once the decoding threads are gone (the process is ending); trivially destructible, so
/// that it can still be read by whoever runs later.
std::atomic<bool> gWorkersGone{false};

class Workers {
  public:
    Workers() {
        // Half the cores, from one to four: 6 give 3, and an unknown count, reported as 0, gives
        // 1.
        unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
        for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { Run(); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        gWorkersGone = true;
        for (auto& job : jobs_) job();
    }
    // Moves from job only when it accepts it; after false the caller still holds the job and can
    // run it.
    bool Post(std::function<void()>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

  private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Stopping alone does not end a thread: jobs still queued are run first.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so others can post and start jobs meanwhile. An exception
            // leaving the job here would end the process.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace

void RunInBackground(std::function<void()> job) {
    if (!gWorkersGone) {
        // What the jobs use is made first, so that it ends only after the threads stopped.
        static const bool prepared =
            (TileCache::Instance(), InFlight::Instance(), TileBudget::Instance(), true);
        (void)prepared;
        static Workers workers;
        if (workers.Post(job)) return;
    }
    // Here the job runs before the call returns, so a caller must not hold a lock that the job
    // takes.
    job();
}

}  // namespace webserviceslib
}  // namespace kaldo
