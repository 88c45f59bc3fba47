// The library's process-wide state and its one owner.
//
// Every service, coverage and thread of the process shares one byte budget of tiles in flight,
// one memory cache of decoded tiles, one table of the fetches under way, the read-ahead
// planners of the stores, the fully masked tiles of the decodings, the decoding threads of
// read-ahead and the HTTP(S) transport with its I/O threads. The runtime makes all of them
// together, in that order, the first time any of them is asked for. libcurl's global set-up
// (which starts the TLS library, reading its configuration) waits for the first HTTP transfer
// (SetUpCurlOnce): a process that reads only local stores never makes it.
//
// Its end: at exit (or when the library is unloaded), before the TLS library's own clean-up
// that libcurl's set-up registered, the runtime ends its threads in the reverse order: the
// transport first, whose I/O threads stop and end every transfer still under way with an
// error through its callback (a read waiting for one is woken), then the decoding threads,
// which first finish the jobs those callbacks posted; then the memory cache lets its tiles go.
// No callback is left to run after that.
//
// The objects themselves are never destroyed, deliberately: a host's threads may still read
// while the process ends, and destructors of other libraries' statics (the host's per-thread
// handle caches) may release tiles and tickets in any order. After the end they still answer,
// inert: the transport refuses new requests with "the transport is shutting down", jobs run
// in the calling thread, the cache keeps nothing it is given beyond its bound as before.
// This is the one place that keeps process-wide state alive for ever; no other object of the
// library is a function-local static that a thread of the library touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kpxm.h"
#include "readahead.h"

namespace kaldo {
namespace webserviceslib {

class TileBudget;
class TileCache;
class InFlight;
class HttpTransport;

/// libcurl's global set-up, once for the process, followed by the registration of the
/// runtime's end at exit (which thus runs before the clean-up the set-up registered). The
/// runtime hands it to its transport, which calls it before it makes its first handle.
void SetUpCurlOnce();

/// How many decoding threads a process that may run on `cores` cores gets: one fewer than the
/// cores (the reading thread has one), at least one.
unsigned DecodingThreadsFor(unsigned cores);

class Runtime {
  public:
    /// The process's runtime, made with everything it owns on the first call.
    static Runtime& Get();

    TileBudget& Budget();
    TileCache& Cache();
    InFlight& Flights();
    HttpTransport& Transport();
    /// The read-ahead of every handle of the store with this cache key part (the planner that
    /// follows their reads together and their window); one small entry a store opened in the
    /// process.
    StoreReadAhead& ReadAheadOf(const std::string& store);
    /// The fully masked tile of a decoding (by its signature), made by `make` when nobody
    /// holds one: one block per decoding for the whole process.
    boost::shared_ptr<kpxm::MemoryPixelBlock> MissingTile(
        const std::string& signature,
        const std::function<boost::shared_ptr<kpxm::MemoryPixelBlock>()>& make);

    /// What a host said it reads of the descriptor at path (SetReadWindows): the ranges of
    /// blocks of its levels, a later range of a level in place of an earlier one; none forgets.
    void SetReadRanges(const std::string& path, const std::vector<LevelRange>& ranges);
    /// The range of a level's blocks that the host reads of the descriptor at path: true with
    /// the range when the host said which parts it reads (an empty range for a level it does
    /// not read), false when it said nothing.
    bool ReadRangeOf(const std::string& path, uint32_t level, BlockRange& range);

    /// Notes a tile (by its address as it may be shown) that an offline service did not find
    /// in its disk cache; the count of distinct ones since the last Take, which forgets them.
    void NoteOfflineMiss(const std::string& tile);
    size_t TakeOfflineMisses();

    /// Runs a job on one of the library's decoding threads (DecodingThreadsFor(UsableCores()) of
    /// them, started with the first job); in the caller once the runtime has ended.
    void RunInBackground(std::function<void()> job);

    /// How many decoding threads run now: none before the first job, then
    /// DecodingThreadsFor(UsableCores()).
    size_t DecodingThreadCount();

    /// Waits until the decoding threads have no job queued or running (jobs that fetches
    /// under way post later are not waited for).
    void Settle();

    /// A thread reading a tile through a coverage, counted while it lives (Reading). The
    /// decoding ahead of local stores gives way while the readers keep the cores busy.
    class Reading {
      public:
        explicit Reading(Runtime& runtime);
        ~Reading();
        /// The threads reading now, this one included.
        unsigned Readers() const { return readers_; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

      private:
        Runtime& runtime_;
        unsigned readers_;
    };

    /// Whether a decoding thread that is running a job may decode a tile ahead of the reads
    /// on a process of `cores` cores: whether the threads reading now and the decoding threads
    /// running jobs, it included, are no more than the cores.
    bool CoreForDecoding(unsigned cores);

    /// Counts a tile decoded ahead of its read (by a decoding thread, or by a reading thread
    /// that took the job instead of waiting for it); the count since the process started.
    void NoteDecodedAhead();
    uint64_t DecodedAhead() const;

    /// Ends the threads as at exit (see above); later calls do nothing. For hosts and tests
    /// that end the library's work before the process ends.
    void End();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

  private:
    Runtime();
    ~Runtime() = delete;
    struct Impl;
    Impl* impl_;
};

}  // namespace webserviceslib
}  // namespace kaldo
