// A progress bar on one line of a terminal: blocks done of all, the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zts_cli {

/// True when the stream writes to the standard error of a terminal.
inline bool IsTerminal(const std::ostream& stream) {
    // The buffers are compared, not the stream objects, so a stream that shares std::cerr's buffer
    // counts too, while a string stream is turned down before the terminal is asked.
    if (stream.rdbuf() != std::cerr.rdbuf()) return false;
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// Step counts a block and redraws the line in place; Finish ends it with a newline. The counters
// are plain integers, so calls from several threads need a lock around them.
class Progress {
  public:
    /// Draws on `to` only when `enabled` (a terminal, not --quiet).
    Progress(std::ostream& to, uint64_t total, bool enabled)
        : to_(to), total_(total), enabled_(enabled), start_(Clock::now()), drawn_(start_) {}

    void Step() {
        ++done_;
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        // Redraws are at least 100 ms apart, except that the last block is drawn at once so that
        // the bar ends full.
        if (done_ < total_ && now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        Draw(now);
    }

    /// Ends the line of the bar.
    void Finish() {
        if (enabled_ && done_ > 0) {
            // Step may have skipped the latest count, as when the work stops at 70 of 100.
            if (drawnDone_ != done_) Draw(Clock::now());
            to_ << "\n" << std::flush;
        }
        // Later calls of Step and Finish then print nothing.
        enabled_ = false;
    }

  private:
    using Clock = std::chrono::steady_clock;

    void Draw(Clock::time_point now) {
        drawnDone_ = done_;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
        const int width = 30;
        // Integer division rounds down: 45 of 120 blocks give 30 * 45 / 120 = 11 marks and 19
        // dots.
        const int filled = total_ > 0 ? static_cast<int>(width * done_ / total_) : width;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(width, '.');
        char line[160];
        // The subtraction is unsigned, so done_ must not pass total_.
        const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
        std::snprintf(line, sizeof line, "\r[%s] %llu/%llu blocks  %.0f blocks/s  %s left ",
                      bar.c_str(), static_cast<unsigned long long>(done_),
                      static_cast<unsigned long long>(total_), rate, Duration(left).c_str());
        to_ << line << std::flush;
    }

    static std::string Duration(double seconds) {
        // Rounded to the nearest second before it is split: 59.6 gives 1:00, 3725 gives 1:02:05.
        const long long s = static_cast<long long>(seconds + 0.5);
        char text[32];
        if (s >= 3600) {
            std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
        } else {
            std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
        }
        return text;
    }

    std::ostream& to_;
    uint64_t total_;
    uint64_t done_ = 0;
    uint64_t drawnDone_ = 0;
    bool enabled_;
    Clock::time_point start_;
    Clock::time_point drawn_;
};

}  // namespace zts_cli
