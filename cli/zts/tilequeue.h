// The tiles of zts export between its workers and its writer: the workers take the jobs in the
// file's order and put the tiles they read and encoded; the writer gets them in that order. At
// most `ahead` tiles are taken past the one the writer waits for, so that memory does not grow
// with the level, and the buffers of written tiles go back to the workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zts_cli {

/// Tiles read by the workers and taken by the writer in order, with a bounded number ahead.
class TileQueue {
  public:
    struct Tile {
        std::vector<uint8_t> image;
        std::vector<uint8_t> mask;
        std::string error;
    };

    TileQueue(size_t jobs, size_t ahead) : jobs_(jobs), ahead_(ahead) {}

    /// The next job for a worker; false when there is none left or the export stops.
    bool Take(size_t& index);
    /// The tile of a job taken; a tile with an error stops the export.
    void Put(size_t index, Tile tile);
    /// The tile of index for the writer; false when the export stopped before it was read, or
    /// a signal was caught while waiting for it (a tile being fetched is not waited for).
    bool Get(size_t index, Tile& tile);
    /// A tile the writer is done with, whose buffers a worker may reuse (no allocation and no
    /// first touch of fresh pages for each tile).
    void Recycle(Tile tile);
    /// A recycled tile for a worker to read into, or a new one.
    Tile Spare();
    /// The first failure among the tiles read, by index.
    std::string FirstError();
    /// No job is taken any more; the workers and the writer that wait are woken.
    void Stop();
    /// Said by each worker at its end.
    void WorkerDone();
    /// Whether every worker ended within the time.
    bool WaitForWorkers(std::chrono::milliseconds time);
    void SetWorkers(size_t workers) { workers_ = workers; }

  private:
    /// No worker will deliver index any more.
    bool Idle(size_t index) const { return index >= next_ || workersDone_ == workers_; }

    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::map<size_t, Tile> done_;
    std::vector<Tile> spare_;
    size_t jobs_;
    size_t ahead_;
    size_t next_ = 0;
    size_t taken_ = 0;
    size_t workers_ = 0;
    size_t workersDone_ = 0;
    bool stop_ = false;
};

}  // namespace zts_cli
