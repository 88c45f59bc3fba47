/*
 * Hands out job indexes in ascending order and holds finished tiles until the writer asks for
 * them. Each Get advances taken_, which lets Take start another job. Workers sleep on room_; the
 * writer and WaitForWorkers sleep on ready_. Once stop_ is set it stays set.
 */
#include "tilequeue.h"

#include <utility>

#include "outputfile.h"

namespace zts_cli {

bool TileQueue::Take(size_t& index) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With ahead_ 4 and taken_ 10, jobs 10 to 13 may start; job 14 waits until Get(10) sets taken_
    // to 11.
    room_.wait(lock, [this] { return stop_ || next_ >= jobs_ || next_ < taken_ + ahead_; });
    if (stop_ || next_ >= jobs_) return false;
    index = next_++;
    if (next_ == jobs_) room_.notify_all();  // the waiting workers have nothing left
    return true;
}

void TileQueue::Put(size_t index, Tile tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tile.error.empty()) stop_ = true;
    done_.emplace(index, std::move(tile));
    // The writer is the one waiting, and only for the tile it writes next: a tile further
    // on wakes nobody (each needless wake-up took a core from a worker).
    if (index == taken_ || stop_) ready_.notify_one();
    if (stop_) room_.notify_all();
}

bool TileQueue::Get(size_t index, Tile& tile) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After a stop, a job already handed out is still awaited, since its Put may yet come.
    while (done_.count(index) == 0 && !(stop_ && Idle(index))) {
        if (InterruptCatcher::Caught() != 0) return false;
        ready_.wait_for(lock, std::chrono::milliseconds(100));
    }
    auto it = done_.find(index);
    if (it == done_.end()) return false;
    tile = std::move(it->second);
    done_.erase(it);
    taken_ = index + 1;
    room_.notify_one();  // one more job may start
    return true;
}

void TileQueue::Recycle(Tile tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < ahead_) spare_.push_back(std::move(tile));
}

TileQueue::Tile TileQueue::Spare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return Tile{};
    Tile tile = std::move(spare_.back());
    spare_.pop_back();
    // The buffers keep their old size and contents; a leftover error would make Put stop the
    // export.
    tile.error.clear();
    return tile;
}

std::string TileQueue::FirstError() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : done_) {
        if (!entry.second.error.empty()) return entry.second.error;
    }
    return "";
}

void TileQueue::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    room_.notify_all();
    ready_.notify_all();
}

void TileQueue::WorkerDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++workersDone_;
    ready_.notify_all();
}

bool TileQueue::WaitForWorkers(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Without SetWorkers both counts start at 0, so this returns true at once.
    return ready_.wait_for(lock, time, [this] { return workersDone_ == workers_; });
}

}  // namespace zts_cli
