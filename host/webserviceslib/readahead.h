// Reading ahead for stores where every tile costs a round trip. A host reads one block per
// call and waits for it; when a coverage's reads follow a row or a column (in either
// direction; at the end of a row or column the line goes on at the start of the next one, as a
// host reads a raster), the tiles ahead along that line are fetched concurrently, a bounded
// window ahead, into the process-wide memory cache. The reads of all the handles of a store
// are followed together too, along the rows, for threads that take a level's blocks in turn.
// Random reads get none.
//
// In-flight fetches are shared: whoever wants a tile that is being fetched (read ahead or by
// another thread) waits for that fetch instead of starting another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tilecache.h"

namespace kaldo {
namespace webserviceslib {

/// What the tiles read ahead of one reader may hold at most, in bytes of decoded tiles.
constexpr size_t kReadAheadBytes = size_t{32} << 20;
/// How many tiles ahead of the read a line is fetched: as many as kReadAheadBytes holds of
/// tiles of `tileBytes`, from 2 to 64.
uint32_t ReadAheadWindow(size_t tileBytes);

/// A block position of a level: column i, row j.
struct BlockPosition {
    uint32_t i = 0;
    uint32_t j = 0;
};

/// Follows the reads of one coverage and says what to read ahead. Not safe for concurrent use
/// by itself (the coverage guards it).
class ReadAheadPlanner {
  public:
    /// Records a read of (i, j) at a level of columns × rows blocks and answers the blocks to
    /// fetch ahead of it that were not asked for before, nearest first; empty when the reads do
    /// not follow a line.
    std::vector<BlockPosition> Next(uint32_t level, BlockPosition at, uint32_t columns,
                                    uint32_t rows, uint32_t window);

  private:
    /// The block after `from` in direction (di, dj), wrapping to the next line; false at the
    /// end of the level.
    bool Advance(BlockPosition from, BlockPosition& to) const;

    bool have_ = false;
    uint32_t level_ = 0;
    uint32_t columns_ = 0;
    uint32_t rows_ = 0;
    BlockPosition last_;
    int di_ = 0;  // the direction of the line: one of them ±1, the other 0; both 0: none
    int dj_ = 0;
    uint64_t streak_ = 0;   // reads along the line so far
    uint64_t planned_ = 0;  // the streak index up to which blocks were asked ahead
};

/// Follows the reads of every handle of one store together, row by row. When a host's threads
/// share a level (each takes the next block in turn, each with its own handle), the reads of one
/// handle skip the blocks the others took and follow no line, but their union does: it moves
/// forward along the rows, a little out of order. A line starts when a read is the block after
/// the furthest one read (the front) and goes on while reads stay within a window of the front;
/// the blocks up to a window past the front are fetched ahead. Thread-safe; one per store
/// (ForStore).
class SharedRowPlanner {
  public:
    /// The planner of the store with this cache key part.
    static SharedRowPlanner& ForStore(const std::string& store);

    /// Records a read of (i, j) at a level of columns × rows blocks and answers the blocks to
    /// fetch ahead that were not asked for before, nearest first.
    std::vector<BlockPosition> Next(uint32_t level, BlockPosition at, uint32_t columns,
                                    uint32_t rows, uint32_t window);

  private:
    std::mutex mutex_;
    bool have_ = false;
    bool line_ = false;
    uint32_t level_ = 0;
    uint32_t columns_ = 0;
    uint32_t rows_ = 0;
    uint64_t front_ = 0;    // the furthest block of the line read, row-major
    uint64_t planned_ = 0;  // the blocks up to this one were asked ahead
};

/// The fetches under way in the process, by tile.
class InFlight {
  public:
    struct Fetch {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        void Wait();
    };

    static InFlight& Instance();

    /// The fetch of key under way, or a new one that the caller now owns (`owner` true; it
    /// must call Done with it, whatever the outcome).
    std::shared_ptr<Fetch> Claim(const TileCacheKey& key, bool& owner);
    /// Ends the fetch of key and wakes everyone waiting for it.
    void Done(const TileCacheKey& key, const std::shared_ptr<Fetch>& fetch);
    /// Whether a fetch of key is under way.
    bool Contains(const TileCacheKey& key);

    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    InFlight();
    ~InFlight();
    struct Impl;
    Impl* impl_;
};

/// The library's few threads that decode tiles that were read ahead, beside the reading
/// threads. Run runs the job on one of them; after the process began to end, in the caller.
void RunInBackground(std::function<void()> job);

}  // namespace webserviceslib
}  // namespace kaldo
