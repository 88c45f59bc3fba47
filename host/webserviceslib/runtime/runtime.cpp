// The runtime: the process-wide objects as members of one object made on first use, and its
// end, registered at exit when the runtime is made and again right after libcurl's global
// set-up (at the first HTTP transfer) so that it runs before the clean-up that set-up
// registered.
#include "runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <curl/curl.h>

#include "httptransport.h"
#include "localfile.h"
#include "readahead.h"
#include "tilebudget.h"
#include "tilecache.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The runtime's end at exit (runtime.h); where the process end has already stopped the
/// threads (Windows, when the library is a DLL), there is nothing to stop, and waiting for
/// them would wait for ever; nothing can call back into what they touched.
void EndAtExit() {
    if (!ProcessIsEnding()) Runtime::Get().End();
}

/// The threads that decode tiles read ahead, beside the reading threads.
class DecodingThreads {
  public:
    /// Queues a job; false once the threads are stopping (the caller runs it).
    bool Post(std::function<void()>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            if (threads_.empty()) {
                const unsigned n = DecodingThreadsFor(UsableCores());
                for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { Run(); });
            }
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

    /// How many threads run (none before the first job).
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

    /// How many jobs run now.
    size_t Running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }

    /// Waits until no job is queued or running.
    void Settle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return (jobs_.empty() || threads_.empty()) && running_ == 0; });
    }

    /// Lets the threads finish every queued job, then joins them.
    void Stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        cv_.notify_all();
        for (std::thread& t : threads) t.join();
    }

  private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++running_;
            }
            job();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
            }
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    size_t running_ = 0;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace

void SetUpCurlOnce() {
    static std::once_flag done;
    std::call_once(done, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The TLS library that set-up started registered its clean-up at exit just now: the
        // runtime's end, registered after it, runs before it and stops the I/O thread first.
        std::atexit(EndAtExit);
    });
}

unsigned DecodingThreadsFor(unsigned cores) {
    // One core is the reading thread's, which decodes too when it waits for a tile.
    return std::max(1u, cores > 1 ? cores - 1 : 1u);
}

/// The members in the order they are made; End ends the active ones in the reverse order.
struct Runtime::Impl {
    TileBudget budget;
    TileCache cache;
    InFlight flights;
    std::mutex plannersMutex;
    std::map<std::string, std::unique_ptr<StoreReadAhead>> planners;
    std::mutex missingMutex;
    std::map<std::string, boost::weak_ptr<kpxm::MemoryPixelBlock>> missing;
    std::mutex windowsMutex;
    std::map<std::string, std::vector<LevelRange>> windows;
    std::mutex missesMutex;
    std::set<std::string> offlineMisses;
    DecodingThreads decoders;
    std::atomic<uint64_t> decodedAhead{0};
    // Every read changes it: a cache line of its own, shared with no other member.
    struct alignas(64) Counter {
        std::atomic<unsigned> n{0};
    } readers;
    HttpTransport transport{SetUpCurlOnce};
    std::once_flag ended;
};

Runtime::Runtime() : impl_(new Impl) {}

Runtime& Runtime::Get() {
    // Never destroyed (runtime.h says why); its threads end at exit.
    static Runtime* const runtime = [] {
        Runtime* made = new Runtime;
        std::atexit(EndAtExit);
        return made;
    }();
    return *runtime;
}

void Runtime::End() {
    std::call_once(impl_->ended, [this] {
        impl_->transport.Stop();
        impl_->decoders.Stop();
        impl_->cache.Clear();
    });
}

TileBudget& Runtime::Budget() {
    return impl_->budget;
}
TileCache& Runtime::Cache() {
    return impl_->cache;
}
InFlight& Runtime::Flights() {
    return impl_->flights;
}
HttpTransport& Runtime::Transport() {
    return impl_->transport;
}

StoreReadAhead& Runtime::ReadAheadOf(const std::string& store) {
    std::lock_guard<std::mutex> lock(impl_->plannersMutex);
    std::unique_ptr<StoreReadAhead>& planner = impl_->planners[store];
    if (!planner) planner.reset(new StoreReadAhead);
    return *planner;
}

boost::shared_ptr<kpxm::MemoryPixelBlock> Runtime::MissingTile(
    const std::string& signature,
    const std::function<boost::shared_ptr<kpxm::MemoryPixelBlock>()>& make) {
    std::lock_guard<std::mutex> lock(impl_->missingMutex);
    boost::shared_ptr<kpxm::MemoryPixelBlock> tile = impl_->missing[signature].lock();
    if (!tile) {
        tile = make();
        impl_->missing[signature] = tile;
    }
    return tile;
}

void Runtime::SetReadRanges(const std::string& path, const std::vector<LevelRange>& ranges) {
    std::lock_guard<std::mutex> lock(impl_->windowsMutex);
    if (ranges.empty()) {
        impl_->windows.erase(path);
    } else {
        impl_->windows[path] = ranges;
    }
}

bool Runtime::ReadRangeOf(const std::string& path, uint32_t level, BlockRange& range) {
    std::lock_guard<std::mutex> lock(impl_->windowsMutex);
    if (impl_->windows.empty()) return false;
    auto it = impl_->windows.find(path);
    if (it == impl_->windows.end()) return false;
    range = BlockRange{};
    for (const LevelRange& r : it->second) {
        if (r.level == level) range = r.blocks;
    }
    return true;
}

void Runtime::NoteOfflineMiss(const std::string& tile) {
    std::lock_guard<std::mutex> lock(impl_->missesMutex);
    impl_->offlineMisses.insert(tile);
}

size_t Runtime::TakeOfflineMisses() {
    std::lock_guard<std::mutex> lock(impl_->missesMutex);
    const size_t count = impl_->offlineMisses.size();
    impl_->offlineMisses.clear();
    return count;
}

Runtime::Reading::Reading(Runtime& runtime)
    : runtime_(runtime),
      readers_(runtime.impl_->readers.n.fetch_add(1, std::memory_order_relaxed) + 1) {}

Runtime::Reading::~Reading() {
    runtime_.impl_->readers.n.fetch_sub(1, std::memory_order_relaxed);
}

bool Runtime::CoreForDecoding(unsigned cores) {
    return impl_->readers.n.load(std::memory_order_relaxed) + impl_->decoders.Running() <= cores;
}

void Runtime::NoteDecodedAhead() {
    impl_->decodedAhead.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Runtime::DecodedAhead() const {
    return impl_->decodedAhead.load(std::memory_order_relaxed);
}

void Runtime::Settle() {
    impl_->decoders.Settle();
}

size_t Runtime::DecodingThreadCount() {
    return impl_->decoders.Count();
}

void Runtime::RunInBackground(std::function<void()> job) {
    if (!impl_->decoders.Post(job)) job();
}

}  // namespace webserviceslib
}  // namespace kaldo
