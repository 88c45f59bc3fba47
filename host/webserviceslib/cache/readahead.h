// Reading ahead for stores where every tile costs a round trip, and decoding ahead for local
// stores, where the decoding is the cost (the decoding threads read and decode those tiles; a
// reader that asks for one that no thread has started takes that job). A host reads one block per
// call and waits for it; when a coverage's reads follow a row or a column (in either
// direction; at the end of a row or column the line goes on at the start of the next one, as a
// host reads a raster), the tiles ahead along that line are fetched concurrently, a bounded
// window ahead (two tiles on a line's first step, twice as many at each further step, up to the
// window), into the process-wide memory cache. The lines run inside the range of blocks
// the host reads: the part of the level it said it reads (SetReadWindows), else the whole
// level; a row ends where that range ends. The reads of all the handles of a store
// are followed together too, along the rows, for threads that take a level's blocks in turn.
// Random reads get none.
//
// In-flight fetches are shared: whoever wants a tile that is being fetched (read ahead or by
// another thread) waits for that fetch instead of starting another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tilecache.h"

namespace kaldo {
namespace webserviceslib {

/// What the tiles read ahead of one reader may hold at most, in bytes of decoded tiles.
constexpr size_t kReadAheadBytes = size_t{32} << 20;
/// How many tiles ahead of the read a line of a local store is decoded: as many as
/// kReadAheadBytes holds of tiles of `tileBytes`, from 2 to 64.
uint32_t ReadAheadWindow(size_t tileBytes);

/// How far ahead the reads of one remote store are fetched, shared by every handle of the
/// store. The window starts at kFirstWindow tiles. When a read has to wait for a tile that was
/// asked ahead, the fetches take longer than the reads of the window the tile was asked in:
/// the tile was asked `age` before it was read, so the reads go at that window / age, and its
/// round trip is age plus the wait; the window grows to what that pace reads in that round trip
/// (with a quarter more), at most to twice the window the tile was asked in (the waits of
/// several readers for tiles asked in one window double it once), up to the bound the memory
/// gives. It never shrinks (a line ends at the range read, so a wide window costs no tile that
/// is not read). Thread-safe.
class ReadAheadPace {
  public:
    static constexpr uint32_t kFirstWindow = 16;
    /// The window, at most `bound` tiles.
    uint32_t Window(uint32_t bound) const;
    /// A read waited `waitedMs` for a tile asked ahead `ageMs` before the read came, in a
    /// window of `asked` tiles.
    void Waited(double ageMs, double waitedMs, uint32_t bound, uint32_t asked);

  private:
    mutable std::mutex mutex_;
    uint32_t window_ = kFirstWindow;
};

/// A block position of a level: column i, row j.
struct BlockPosition {
    uint32_t i = 0;
    uint32_t j = 0;
};

/// The blocks of a level that reads stay in: columns i0 to i1 and rows j0 to j1, the ends
/// excluded.
struct BlockRange {
    uint32_t i0 = 0;
    uint32_t j0 = 0;
    uint32_t i1 = 0;
    uint32_t j1 = 0;
    bool operator==(const BlockRange& o) const {
        return i0 == o.i0 && j0 == o.j0 && i1 == o.i1 && j1 == o.j1;
    }
    bool Contains(BlockPosition p) const { return p.i >= i0 && p.i < i1 && p.j >= j0 && p.j < j1; }
};

/// The blocks that a host reads of one level.
struct LevelRange {
    uint32_t level = 0;
    BlockRange blocks;
};

/// Follows the reads of one coverage and says what to read ahead. Not safe for concurrent use
/// by itself (the coverage guards it).
///
/// A reader that reads a window of the range row by row (a chunk of an array at a time) reads
/// a row of the window, then the first block of its next row. The planner learns the window's
/// width from that and plans a row of such a reader only to the window's edge, never into the
/// blocks beside it, which the reader (or another process) reads in a chunk of their own; only
/// the first row it reads goes past the edge, by the reach of a line just begun.
class ReadAheadPlanner {
  public:
    /// Records a read of (i, j) at a level, inside the range of blocks read there, and answers
    /// the blocks of the range to fetch ahead of it that were not asked for before, nearest
    /// first; empty when the reads do not follow a line or the read is outside the range.
    std::vector<BlockPosition> Next(uint32_t level, BlockPosition at, BlockRange range,
                                    uint32_t window);
    /// The blocks that Next answered from `from` on along the line were not asked (no room for
    /// them): the next reads answer them again.
    void NotAsked(BlockPosition from);

  private:
    /// The block after `from` in direction (di, dj), wrapping to the next line of the range;
    /// false at the range's end, and for a row of a window narrower than the range, at the
    /// window's edge.
    bool Advance(BlockPosition from, BlockPosition& to) const;
    /// True when the line is a row of a window narrower than the range.
    bool InWindow() const;

    bool have_ = false;
    uint32_t level_ = 0;
    BlockRange range_;
    BlockPosition last_;
    int di_ = 0;  // the direction of the line: one of them ±1, the other 0; both 0: none
    int dj_ = 0;
    uint64_t streak_ = 0;     // reads along the line so far
    uint64_t planned_ = 0;    // the streak index up to which blocks were asked ahead
    uint32_t lineStart_ = 0;  // the column where a line along a row started
    uint32_t width_ = 0;      // the width of the window the reader reads, 0 while not known
};

/// Follows the reads of every handle of one store together, row by row. When a host's threads
/// share a level (each takes the next block in turn, each with its own handle), the reads of one
/// handle skip the blocks the others took and follow no line, but their union does: it moves
/// forward along the rows, a little out of order. A line starts when a read is the block after
/// the furthest one read (the front) and goes on while reads stay within a window of the front;
/// the blocks up to a window past the front are fetched ahead. Thread-safe; one per store
/// (Runtime::ReadAheadOf).
class SharedRowPlanner {
  public:
    /// Records a read of (i, j) at a level, inside the range of blocks read there, and answers
    /// the blocks of the range to fetch ahead that were not asked for before, nearest first.
    std::vector<BlockPosition> Next(uint32_t level, BlockPosition at, BlockRange range,
                                    uint32_t window);
    /// The blocks that Next answered from `from` on were not asked (no room for them): the next
    /// reads answer them again.
    void NotAsked(uint32_t level, BlockPosition from, BlockRange range);

  private:
    std::mutex mutex_;
    bool have_ = false;
    bool line_ = false;
    uint32_t level_ = 0;
    BlockRange range_;
    uint64_t front_ = 0;    // the furthest block of the line read, row-major in the range
    uint64_t planned_ = 0;  // the blocks up to this one were asked ahead
};

/// The fetches under way in the process, by tile.
class InFlight {
  public:
    struct Fetch {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        /// When it was claimed, and whether for a read ahead (set by its owner).
        std::chrono::steady_clock::time_point claimed = std::chrono::steady_clock::now();
        std::atomic<bool> ahead{false};
        /// The window of reads ahead it was asked in (set by its owner).
        uint32_t window = 0;
        /// The work that ends this fetch, while nobody has started it (a tile of a local
        /// store read ahead: its reading and decoding; a tile of a remote store that came: its
        /// decoding); whoever takes it first runs it, told whether it is a reader that waits
        /// for the tile (Wait) or a thread working ahead of the reads (RunWork).
        std::function<void(bool reader)> work;
        /// When the work was offered (a remote tile: when its bytes came); unset before.
        std::chrono::steady_clock::time_point offered;
        /// The tile the work made when a reader ran it (Wait), for that reader.
        boost::shared_ptr<kpxm::IPixelBlock> tile;
        /// Waits until the fetch is done; work offered meanwhile that nobody has started is
        /// run here, so that a reader waiting for a tile decodes it rather than wait for a
        /// decoding thread to come to it. True when this call ran the work.
        bool Wait();
        /// Sets the work that ends the fetch, and hands it to a thread waiting for the fetch.
        void Offer(std::function<void(bool reader)> job);
        /// Runs the work when nobody has started it yet; true when this call ran it.
        bool RunWork();
        /// Takes the work away unrun when nobody has started it yet; true when this call took
        /// it, and then the caller ends the fetch (whoever waits for it fetches the tile anew).
        bool Withdraw();
    };

    /// The process's table is the runtime's (Runtime::Flights).
    InFlight();
    ~InFlight();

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
    struct Impl;
    Impl* impl_;
};

/// The read-ahead of one store, shared by its handles (Runtime::ReadAheadOf).
struct StoreReadAhead {
    SharedRowPlanner rows;
    ReadAheadPace pace;
    /// The longest encoded tile of the store that came so far, in bytes; 0 before the first.
    std::atomic<size_t> longestTile{0};
    void NoteTile(size_t bytes) {
        size_t was = longestTile.load(std::memory_order_relaxed);
        while (bytes > was && !longestTile.compare_exchange_weak(was, bytes)) {
        }
    }
    /// Tiles that came while the share of tiles read ahead had no room for them decoded: they
    /// wait as they came for their reader, or for room (the reads of the store free it), the
    /// oldest first.
    std::mutex waitingMutex;
    std::deque<std::weak_ptr<InFlight::Fetch>> waiting;
};

}  // namespace webserviceslib
}  // namespace kaldo
