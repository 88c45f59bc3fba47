// zts export FILE OUT: a level of a service (or the part of it a box covers) as a Cloud
// Optimized GeoTIFF, the service's coarser levels as its overviews, so that no pixel is
// resampled.
//
// Worker threads read the output's tiles through the module, each thread with its own file
// handle as the module requires, and encode them; the calling thread writes them in the file's
// order. At most a few tiles a thread are in flight, so memory does not grow with the level.
// The file is written under a temporary name beside OUT (outputfile.h) and renamed at the end;
// a failure or a signal (Ctrl-C, SIGTERM, SIGHUP) removes it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cogwriter.h"
#include "cores.h"
#include "commands.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "outputfile.h"
#include "progress.h"
#include "session.h"
#include "utf8path.h"
#include "descriptor.h"
#include "webserviceslib.h"

namespace zts_cli {

namespace {

/// NAME or NAME:LEVEL of --compress; level 0 when none is given. False for anything else.
bool ParseCompression(const std::string& text, Compression& compression, int& level) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::map<std::string, std::pair<Compression, int>> names = {
        {"none", {Compression::kNone, 0}},
        {"deflate", {Compression::kDeflate, 12}},
        {"zstd", {Compression::kZstd, 22}},
        {"lzw", {Compression::kLzw, 0}}};
    const auto found = names.find(name);
    if (found == names.end()) return false;
    compression = found->second.first;
    level = 0;
    if (colon == std::string::npos) return true;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    level = std::stoi(digits);
    return level >= 1 && level <= found->second.second;
}

struct ExportOptions {
    std::string path;
    std::string out;
    uint32_t level = 0;
    std::string bbox;
    std::string bboxCrs;
    std::string compress = "deflate";   ///< NAME or NAME:LEVEL
    unsigned threads = 0;               ///< 0: one a usable core
    std::optional<std::string> nodata;  ///< set by --nodata; "" for the descriptor's value
    bool overwrite = false;
    bool quiet = false;
};

/// One level of the output: the service level it comes from and the window of that level.
struct OutputLevel {
    uint32_t serviceLevel = 0;
    Window window;
    uint32_t tilesAcross = 0;
    uint32_t tilesDown = 0;
};

/// What the workers share: the layout and the levels, fixed before they start.
struct Plan {
    std::string path;
    CogLayout layout;
    std::vector<OutputLevel> levels;  ///< [0] the exported level, then the overviews
    int32_t pixelType = 0;
    uint32_t pixelBytes = 0;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;
    bool nodata = false;
    std::vector<uint8_t> fill;  ///< one pixel of the value of masked and empty pixels
    Window window;              ///< the part of the exported level
    Georeference geo;           ///< level 0's, when geoRead
    bool geoRead = false;
    std::string name;         ///< the service's, for the file's metadata
    std::string attribution;  ///< the service's, for the file's metadata

    /// The jobs in the file's order: the smallest overview first, each level row by row.
    struct Job {
        size_t level;
        uint32_t column;
        uint32_t row;
    };
    std::vector<size_t> firstJob;  ///< per output level, the index of its first job
    size_t jobs = 0;

    void Count() {
        firstJob.assign(levels.size(), 0);
        jobs = 0;
        for (size_t l = levels.size(); l-- > 0;) {
            firstJob[l] = jobs;
            jobs += size_t{levels[l].tilesAcross} * levels[l].tilesDown;
        }
    }
    Job JobAt(size_t index) const {
        size_t l = 0;
        while (index < firstJob[l]) ++l;
        const size_t within = index - firstJob[l];
        return Job{l, static_cast<uint32_t>(within % levels[l].tilesAcross),
                   static_cast<uint32_t>(within / levels[l].tilesAcross)};
    }
};

/// The value of one pixel of the type as bytes; false when the value does not fit the type.
bool PixelOf(int32_t pixelType, double value, std::vector<uint8_t>& bytes) {
    bool fits = false;
    WithPixelType(pixelType, [&](auto typed) {
        using T = decltype(typed);
        const double low = static_cast<double>(std::numeric_limits<T>::lowest());
        const double high = static_cast<double>(std::numeric_limits<T>::max());
        fits = value >= low && value <= high &&
               (!std::is_integral<T>::value || std::floor(value) == value);
        if (!fits) return;
        typed = static_cast<T>(value);
        bytes.resize(sizeof typed);
        std::memcpy(bytes.data(), &typed, sizeof typed);
    });
    return fits;
}

/// TIFF bits per sample and sample format (1 unsigned, 2 signed, 3 floating point) of a type.
bool SampleOf(int32_t pixelType, uint16_t& bits, uint16_t& format) {
    return WithPixelType(pixelType, [&](auto typed) {
        using T = decltype(typed);
        bits = static_cast<uint16_t>(sizeof(T) * 8);
        format = std::is_floating_point<T>::value ? 3 : std::is_signed<T>::value ? 2 : 1;
    });
}

std::string Number(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << value;
    return text.str();
}

/// One row of a mask (a byte a pixel, nonzero valid) as TIFF's 1-bit rows have it: the first
/// pixel in the high bit, the last byte padded with zeros.
void PackMaskRow(const uint8_t* valid, uint32_t width, uint8_t* bits) {
    uint32_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight pixels at once: the high bit of each nonzero byte, gathered first pixel highest.
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; x + 8 <= width; x += 8) {
        uint64_t v;
        std::memcpy(&v, valid + x, 8);
        const uint64_t high = (((v & kLow7) + kLow7) | v) & 0x8080808080808080ULL;
        bits[x / 8] = static_cast<uint8_t>(((high >> 7) * 0x8040201008040201ULL) >> 56);
    }
#endif
    for (; x < width; x += 8) {
        uint8_t byte = 0;
        for (uint32_t i = 0; i < 8 && x + i < width; ++i) {
            byte |= static_cast<uint8_t>((valid[x + i] != 0 ? 0x80u : 0u) >> i);
        }
        bits[x / 8] = byte;
    }
}

/// One worker's module state: its own file handle and the blocks it reads.
class Reader {
  public:
    Reader(const krf::FormatFunctions& fn, const Plan& plan) : plan_(plan) {
        const std::u16string path = ktxt::twiden(plan.path);
        ReportKeeper::Clear();
        file_ = std::make_unique<OpenFile>(fn, fn.FileOpen(path.c_str(), u"r"));
        if (file_->Get() == nullptr) {
            throw std::runtime_error("the zts module does not open \"" + plan.path +
                                     "\" again: " + ReportKeeper::Last());
        }
        blocks_ = std::make_unique<BlockReader>(fn, file_->Get(), plan.blockWidth, plan.blockHeight,
                                                plan.fill);
    }

    /// The image and mask tile of a job, encoded. image and maskBits may bring buffers of
    /// an earlier tile to reuse.
    void ReadJob(const Plan::Job& job, const TileEncoder& encoder, std::vector<uint8_t>& image,
                 std::vector<uint8_t>& maskBits) {
        const CogLayout& layout = plan_.layout;
        const OutputLevel& level = plan_.levels[job.level];
        const uint32_t tw = layout.tileWidth, th = layout.tileHeight;
        const uint32_t px = job.column * tw, py = job.row * th;  // within the window
        Window part;
        part.x0 = level.window.x0 + px;
        part.y0 = level.window.y0 + py;
        part.width = std::min(tw, level.window.width - px);
        part.height = std::min(th, level.window.height - py);
        const uint32_t bpp = plan_.pixelBytes;
        const size_t count = size_t{tw} * th;

        // Every pixel of the part is written by the read; those past the level's edge keep the
        // fill value and stay masked.
        image.resize(count * bpp);
        uint8_t* pixels = image.data();
        valid_.resize(count);
        if (part.width < tw || part.height < th) {
            FillPixels(pixels, count, plan_.fill);
            std::fill(valid_.begin(), valid_.end(), 0);
        }
        blocks_->ReadWindow(level.serviceLevel, part, tw, pixels, valid_.data());
        anyValid_ = anyValid_ || std::find(valid_.begin(), valid_.end(), 1) != valid_.end();
        // Masked pixels take the no-data value when there is no mask to tell them.
        if (plan_.nodata) FillMasked(pixels);
        encoder.Encode(image, false);
        if (!layout.mask) return;
        maskBits.resize(layout.MaskTileBytes());
        const uint32_t rowBytes = (tw + 7) / 8;
        for (uint32_t y = 0; y < th; ++y) {
            PackMaskRow(&valid_[size_t{y} * tw], tw, &maskBits[size_t{y} * rowBytes]);
        }
        encoder.Encode(maskBits, true);
    }

    /// Whether a job read so far had a valid pixel.
    bool AnyValid() const { return anyValid_; }

  private:
    /// Gives every masked pixel the fill value.
    void FillMasked(uint8_t* pixels) const {
        WithPixelType(plan_.pixelType, [&](auto value) {
            std::memcpy(&value, plan_.fill.data(), sizeof value);
            for (size_t i = 0; i < valid_.size(); ++i) {
                if (valid_[i] == 0) std::memcpy(pixels + i * sizeof value, &value, sizeof value);
            }
        });
    }

    const Plan& plan_;
    std::vector<uint8_t> valid_;
    bool anyValid_ = false;
    std::unique_ptr<OpenFile> file_;
    std::unique_ptr<BlockReader> blocks_;  // its layers close before the file
};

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
    bool Take(size_t& index) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stop_ || next_ >= jobs_ || next_ < taken_ + ahead_; });
        if (stop_ || next_ >= jobs_) return false;
        index = next_++;
        if (next_ == jobs_) room_.notify_all();  // the waiting workers have nothing left
        return true;
    }
    void Put(size_t index, Tile tile) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tile.error.empty()) stop_ = true;
        done_.emplace(index, std::move(tile));
        ready_.notify_one();  // the writer is the one waiting
        if (stop_) room_.notify_all();
    }
    /// The tile of index for the writer; false when the export stopped before it was read, or
    /// a signal was caught while waiting for it (a tile being fetched is not waited for).
    bool Get(size_t index, Tile& tile) {
        std::unique_lock<std::mutex> lock(mutex_);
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
    /// A tile the writer is done with, whose buffers a worker may reuse (no allocation and no
    /// first touch of fresh pages for each tile).
    void Recycle(Tile tile) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < ahead_) spare_.push_back(std::move(tile));
    }
    Tile Spare() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Tile{};
        Tile tile = std::move(spare_.back());
        spare_.pop_back();
        tile.error.clear();
        return tile;
    }
    /// The first failure among the tiles read, by index.
    std::string FirstError() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : done_) {
            if (!entry.second.error.empty()) return entry.second.error;
        }
        return "";
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        room_.notify_all();
        ready_.notify_all();
    }
    void WorkerDone() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++workersDone_;
        ready_.notify_all();
    }
    /// Whether every worker ended within the time.
    bool WaitForWorkers(std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ready_.wait_for(lock, time, [this] { return workersDone_ == workers_; });
    }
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

/// The tile cache the export needs, so that no source tile is fetched twice: room for the
/// tiles read ahead (an eighth of the bound, a few tiles a thread), and the tiles read that
/// are read again soon (a sixteenth: those a thread's neighbours share with it) or a row later
/// (the rest: the source tiles a row of output tiles shares with the next, when the window does
/// not start on a block edge). Most of it stays empty when the output tiles are the source's
/// blocks. Left alone when the user set ZTS_TILE_CACHE_MB.
class CacheBound {
  public:
    CacheBound(const Plan& plan, unsigned threads)
        : previous_(kaldo::webserviceslib::GetTileCacheLimit()) {
        if (std::getenv("ZTS_TILE_CACHE_MB") != nullptr) {
            keep_ = true;
            return;
        }
        bool aligned = true;
        uint32_t across = 0;
        for (const OutputLevel& level : plan.levels) {
            aligned = aligned && level.window.x0 % plan.blockWidth == 0 &&
                      level.window.y0 % plan.blockHeight == 0 &&
                      plan.layout.tileWidth == plan.blockWidth &&
                      plan.layout.tileHeight == plan.blockHeight;
            across = std::max(across, level.window.width / plan.blockWidth + 2);
        }
        const size_t tile =
            size_t{plan.blockWidth} * plan.blockHeight * (plan.pixelBytes + 1) + 4096;
        const size_t readAhead = 4 * size_t{threads} + 8;
        size_t tiles = 8 * readAhead;
        if (!aligned) tiles = std::max(tiles, (2 * size_t{across} + 2 * threads) * 16 / 15 + 1);
        kaldo::webserviceslib::SetTileCacheLimit(std::min(previous_, tiles * tile));
    }
    ~CacheBound() {
        if (!keep_) kaldo::webserviceslib::SetTileCacheLimit(previous_);
    }

  private:
    size_t previous_;
    bool keep_ = false;
};

/// Tells the web-services library, while it lives, which blocks of each level the export
/// reads, so that read-ahead fetches nothing outside them.
class ReadWindowsSaid {
  public:
    explicit ReadWindowsSaid(const Plan& plan) : path_(ktxt::twiden(plan.path)) {
        std::vector<kaldo::webserviceslib::ReadWindow> windows;
        for (const OutputLevel& level : plan.levels) {
            const Window& w = level.window;
            kaldo::webserviceslib::ReadWindow said;
            said.level = level.serviceLevel;
            said.i0 = w.x0 / plan.blockWidth;
            said.j0 = w.y0 / plan.blockHeight;
            said.i1 = static_cast<uint32_t>((uint64_t{w.x0} + w.width + plan.blockWidth - 1) /
                                            plan.blockWidth);
            said.j1 = static_cast<uint32_t>((uint64_t{w.y0} + w.height + plan.blockHeight - 1) /
                                            plan.blockHeight);
            windows.push_back(said);
        }
        kaldo::webserviceslib::SetReadWindows(path_, windows);
    }
    ~ReadWindowsSaid() { kaldo::webserviceslib::SetReadWindows(path_, {}); }
    ReadWindowsSaid(const ReadWindowsSaid&) = delete;
    ReadWindowsSaid& operator=(const ReadWindowsSaid&) = delete;

  private:
    std::u16string path_;
};

int Fail(std::ostream& err, const std::string& what) {
    err << "zts export: " << what << "\n";
    return kExitFailure;
}

/// Everything about the export decided before a tile is read; false after a message.
bool MakePlan(const krf::FormatFunctions& fn, KrfFileHandle file, const ExportOptions& options,
              const kaldo::webserviceslib::ServiceDescriptor* d, Plan& plan, std::ostream& err) {
    plan.path = options.path;
    // The levels the file has, from the full resolution down. The georeferencing (PROJ's
    // database, some milliseconds) is read here only when the box needs it, else while the
    // workers read the first tiles (Georeferencing()).
    const bool box = !options.bbox.empty();
    const std::vector<LevelInfo> levels = ReadLevels(fn, file, box ? &plan.geo : nullptr);
    plan.geoRead = box;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const LevelInfo& level : levels) sizes.emplace_back(level.width, level.height);
    if (!levels.empty()) {
        plan.pixelType = levels[0].pixelType;
        plan.blockWidth = levels[0].blockWidth;
        plan.blockHeight = levels[0].blockHeight;
    }
    if (sizes.empty()) {
        Fail(err, NoLevelMessage(options.path));
        return false;
    }
    if (options.level >= sizes.size()) {
        Fail(err, "--level " + std::to_string(options.level) + ": \"" + options.path +
                      "\" has levels 0 to " + std::to_string(sizes.size() - 1));
        return false;
    }
    plan.pixelBytes = PixelBytes(plan.pixelType);
    CogLayout& layout = plan.layout;
    if (!SampleOf(plan.pixelType, layout.bitsPerSample, layout.sampleFormat) ||
        plan.blockWidth == 0 || plan.blockHeight == 0 || plan.blockWidth > 8192 ||
        plan.blockHeight > 8192) {
        Fail(err, "\"" + options.path + "\" has pixels of type " + std::to_string(plan.pixelType) +
                      " in blocks of " + std::to_string(plan.blockWidth) + " x " +
                      std::to_string(plan.blockHeight) +
                      ", which a GeoTIFF of this tool does not hold");
        return false;
    }
    // TIFF tiles are multiples of 16 pixels: the service's block size when it is one.
    layout.tileWidth = plan.blockWidth % 16 == 0 ? plan.blockWidth : 256;
    layout.tileHeight = plan.blockHeight % 16 == 0 ? plan.blockHeight : 256;

    const uint32_t k = options.level;
    Window window{0, 0, sizes[k].first, sizes[k].second};
    if (box) {
        std::string reason;
        if (!BoxWindow(options.bbox, options.bboxCrs, plan.geo, k, sizes[k].first, sizes[k].second,
                       window, reason)) {
            Fail(err, reason);
            return false;
        }
    }
    // The exported level, then every coarser level the file has, down to the first that fits
    // in one tile; each covers the window of the exported level. A window across the
    // antimeridian goes on past the level's width (its columns from there on are column 0's).
    const bool wraps = uint64_t{window.x0} + window.width > sizes[k].first;
    for (uint32_t level = k; level < sizes.size(); ++level) {
        const uint32_t shift = level - k;
        OutputLevel out;
        out.serviceLevel = level;
        const uint64_t x1 =
            (uint64_t{window.x0} + window.width + (uint64_t{1} << shift) - 1) >> shift;
        const uint64_t y1 =
            (uint64_t{window.y0} + window.height + (uint64_t{1} << shift) - 1) >> shift;
        out.window.x0 = window.x0 >> shift;
        out.window.y0 = window.y0 >> shift;
        out.window.width = static_cast<uint32_t>(
            wraps ? std::min<uint64_t>(x1 - out.window.x0, sizes[level].first)
                  : std::min<uint64_t>(x1, sizes[level].first) - out.window.x0);
        out.window.height =
            static_cast<uint32_t>(std::min<uint64_t>(y1, sizes[level].second) - out.window.y0);
        if (out.window.width == 0 || out.window.height == 0) break;
        out.tilesAcross = (out.window.width + layout.tileWidth - 1) / layout.tileWidth;
        out.tilesDown = (out.window.height + layout.tileHeight - 1) / layout.tileHeight;
        plan.levels.push_back(out);
        layout.levels.emplace_back(out.window.width, out.window.height);
        if (out.tilesAcross == 1 && out.tilesDown == 1) break;
    }
    plan.Count();

    // The descriptor's texts, and its no-data value for --nodata without a value.
    const double descriptorNodata = d != nullptr ? d->nodata : -32768;
    if (d != nullptr) {
        plan.name = d->name;
        plan.attribution = d->attribution;
    }
    layout.unit = "m";
    layout.name = plan.name;
    layout.attribution = plan.attribution;

    // Masked pixels: an internal mask, or the no-data value with --nodata.
    double nodata = 0;
    if (options.nodata) {
        plan.nodata = true;
        layout.mask = false;
        if (options.nodata->empty()) {
            nodata = descriptorNodata;
        } else {
            char* end = nullptr;
            nodata = std::strtod(options.nodata->c_str(), &end);
            if (end == options.nodata->c_str() || *end != 0) {
                Fail(err, "--nodata \"" + *options.nodata + "\" is not a number");
                return false;
            }
        }
        if (!PixelOf(plan.pixelType, nodata, plan.fill)) {
            Fail(err, "--nodata " + Number(nodata) + " is no value of the file's pixel type");
            return false;
        }
        layout.nodata = Number(nodata);
    } else {
        PixelOf(plan.pixelType, 0, plan.fill);
    }
    ParseCompression(options.compress, layout.compression, layout.compressionLevel);

    plan.window = window;
    return true;
}

/// The layout of the file: the plan's, with the georeferencing of level 0 of the service (read
/// now unless the plan has it) for the exported window.
CogLayout Georeferencing(const krf::FormatFunctions& fn, KrfFileHandle file, const Plan& plan,
                         uint32_t k, std::ostream& err) {
    CogLayout layout = plan.layout;
    Georeference geo = plan.geo;
    if (!plan.geoRead) {
        OpenLayer level0(fn);
        if (level0.Open(file, LevelLayerName(0, false)) == 0 && level0.handle != nullptr) {
            geo = ReadGeoreference(fn, level0.handle);
        }
    }
    if (!geo.known) return layout;
    const double scale = std::ldexp(1.0, static_cast<int>(k));
    layout.georeferenced = true;
    layout.pixelWidth = geo.pixelWidth * scale;
    layout.pixelHeight = geo.pixelHeight * scale;
    layout.west = geo.west + plan.window.x0 * layout.pixelWidth;
    layout.north = geo.north - plan.window.y0 * layout.pixelHeight;
    layout.epsg = geo.epsg;
    layout.geographic = geo.geographic;
    layout.citation = geo.projectionName;
    if (geo.epsg == 0) {
        err << "zts export: PROJ finds no EPSG code for the CRS \"" << geo.projectionName
            << "\"; the GeoTIFF gets its geotransform but no CRS\n";
    }
    return layout;
}

/// What the workers share with the writer. Held by each worker too: workers that an
/// interrupt leaves in a fetch are not waited for, and end with the program.
struct Work {
    std::shared_ptr<krf::FormatModule> module;
    Plan plan;
    std::unique_ptr<TileQueue> queue;
    std::atomic<bool> anyValid{false};  ///< whether a worker read a valid pixel
};

/// Ends the workers: joins them when they end within a little while, else leaves them (a
/// signal stops the export; a tile being fetched is not waited for).
void EndWorkers(std::vector<std::thread>& workers, TileQueue& queue, bool interrupted) {
    queue.Stop();
    const bool ended = !interrupted || queue.WaitForWorkers(std::chrono::milliseconds(500));
    for (std::thread& worker : workers) {
        if (ended) {
            worker.join();
        } else {
            worker.detach();
        }
    }
    workers.clear();
}

int RunExport(const ExportOptions& options, std::ostream& out, std::ostream& err) {
    (void)out;
    std::string refused = ServiceFileReason(options.path, nullptr, options.out);
    if (!refused.empty()) return Fail(err, refused);
    std::error_code ec;
    const std::filesystem::path folder = Utf8Path(options.out).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        return Fail(err, "cannot write \"" + options.out + "\": the folder \"" + Utf8Of(folder) +
                             "\" does not exist");
    }
    OpenedDescriptor opened;
    if (!opened.Open("export", options.path, err)) return kExitFailure;
    // The descriptor as the service loaded it: the files it reads, its texts.
    const auto service = LoadService(options.path);
    const kaldo::webserviceslib::ServiceDescriptor* d =
        service ? &service->GetDescriptor() : nullptr;
    refused = ServiceFileReason(options.path, d, options.out);
    if (refused.empty()) refused = OtherFormatReason(options.out, "a GeoTIFF", {".tif", ".tiff"});
    if (!refused.empty()) return Fail(err, refused);
    if (std::filesystem::exists(Utf8Path(options.out), ec) && !options.overwrite) {
        return Fail(err, "\"" + options.out + "\" exists; --overwrite replaces it");
    }
    const auto work = std::make_shared<Work>();
    work->module = opened.module;
    const krf::FormatFunctions& fn = opened.Fn();
    Plan& plan = work->plan;
    if (!MakePlan(fn, opened.File(), options, d, plan, err)) return kExitFailure;

    // From the first file written on, a signal removes what was written.
    InterruptCatcher interrupts;
    std::unique_ptr<OutputFile> output;
    try {
        output = std::make_unique<OutputFile>(options.out);
    } catch (const std::exception& e) {
        return Fail(err, e.what());
    }
    const std::string spill = output->Path() + ".mask";
    std::FILE* spillFile = plan.layout.mask ? output->CreateSideFile(".mask") : nullptr;
    const unsigned threads = WorkerThreads(options.threads);
    CacheBound cache(plan, threads);
    ReadWindowsSaid windows(plan);
    kaldo::webserviceslib::TakeOfflineMissCount();  // those of earlier work

    // Before any thread opens a TIFF: libtiff's tag extender is one global.
    RegisterTiffTags();
    work->queue = std::make_unique<TileQueue>(plan.jobs, size_t{threads} * 4);
    TileQueue& queue = *work->queue;
    queue.SetWorkers(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([work] {
            const krf::FormatFunctions& functions = work->module->Fn();
            TileQueue& tiles = *work->queue;
            try {
                Reader reader(functions, work->plan);
                TileEncoder encoder(work->plan.layout);
                size_t index = 0;
                while (tiles.Take(index)) {
                    TileQueue::Tile tile = tiles.Spare();
                    try {
                        reader.ReadJob(work->plan.JobAt(index), encoder, tile.image, tile.mask);
                    } catch (const std::exception& e) {
                        tile.error = e.what();
                    }
                    tiles.Put(index, std::move(tile));
                }
                if (reader.AnyValid()) work->anyValid.store(true);
            } catch (const std::exception& e) {
                // The reader did not open: the next job fails with its reason.
                size_t index = 0;
                if (tiles.Take(index)) tiles.Put(index, TileQueue::Tile{{}, {}, e.what()});
            }
            tiles.WorkerDone();
        });
    }

    // The workers read the first tiles while the georeferencing is read and the file's head
    // written; they never see the file's layout, only the plan's.
    const CogLayout fileLayout = Georeferencing(fn, opened.File(), plan, options.level, err);
    std::unique_ptr<CogWriter> writer;
    std::string failure;
    try {
        writer = std::make_unique<CogWriter>(output->Path(), output->TakeDescriptor(), spillFile,
                                             spill, fileLayout);
    } catch (const std::exception& e) {
        failure = e.what();
    }

    Progress progress(err, plan.jobs, !options.quiet && IsTerminal(err) && failure.empty());
    try {
        size_t index = 0;
        for (size_t l = plan.levels.size(); l-- > 0 && failure.empty();) {
            writer->BeginLevel(l);
            const size_t tiles = size_t{plan.levels[l].tilesAcross} * plan.levels[l].tilesDown;
            for (size_t t = 0; t < tiles; ++t, ++index) {
                TileQueue::Tile tile;
                const bool got = queue.Get(index, tile);
                if (InterruptCatcher::Caught() != 0) break;
                if (!got) {
                    failure = queue.FirstError();
                    if (failure.empty())
                        failure = "the export stopped before tile " + std::to_string(index);
                    break;
                }
                if (!tile.error.empty()) {
                    failure = tile.error;
                    break;
                }
                writer->WriteTile(tile.image, tile.mask);
                queue.Recycle(std::move(tile));
                progress.Step();
            }
            if (failure.empty() && InterruptCatcher::Caught() == 0) writer->EndLevel();
            if (InterruptCatcher::Caught() != 0) break;
        }
        if (failure.empty() && InterruptCatcher::Caught() == 0) writer->Close();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const bool interrupted = InterruptCatcher::Caught() != 0;
    writer.reset();
    if (interrupted) {
        // What was written goes first; workers left in a fetch are not waited for.
        output->Discard();
        EndWorkers(workers, queue, true);
        progress.Finish();
        Fail(err, "interrupted; \"" + options.out + "\" is not written");
        return InterruptCatcher::ExitStatus();
    }
    EndWorkers(workers, queue, false);
    progress.Finish();
    if (failure.empty() && !work->anyValid.load()) {
        // A raster of nothing would pass for a copy of a service that answered.
        failure = "\"" + options.path + "\"" + (options.bbox.empty() ? "" : " inside --bbox") +
                  " gave no valid pixel: the service has no tiles there or the descriptor "
                  "points elsewhere";
    }
    if (!failure.empty()) return Fail(err, failure + "; \"" + options.out + "\" is not written");
    std::string reason;
    if (!output->Commit(options.overwrite, reason)) return Fail(err, reason);
    const size_t offlineMisses = kaldo::webserviceslib::TakeOfflineMissCount();
    if (offlineMisses > 0) {
        err << "zts export: " << offlineMisses << (offlineMisses == 1 ? " tile was" : " tiles were")
            << " not in the disk cache of \"" << options.path
            << "\" (\"offline\": true); their pixels have no data\n";
    }
    return kExitOk;
}

}  // namespace

void DeclareExport(CLI::App& zts, Action& action) {
    CLI::App* sub =
        zts.add_subcommand("export", "write a level of the service as a Cloud Optimized GeoTIFF");
    auto options = std::make_shared<ExportOptions>();
    sub->add_option("FILE", options->path, "the descriptor (.zts)")->required();
    sub->add_option("OUT", options->out, "the GeoTIFF to write (.tif)")->required();
    sub->add_option("--level", options->level,
                    "the level to export: 0 full resolution (default), k reduced by 2^k");
    sub->add_option("--bbox", options->bbox,
                    "only the pixels a box WEST,SOUTH,EAST,NORTH of WGS 84 degrees covers (west "
                    "above east: across the antimeridian)");
    sub->add_option("--bbox-crs", options->bboxCrs,
                    "the CRS of the --bbox numbers instead of WGS 84 degrees (EPSG:3857, ...)");
    sub->add_option("--compress", options->compress,
                    "deflate (default, with the floating-point predictor), zstd, lzw or none; "
                    "deflate:LEVEL (1 to 12, default 7) or zstd:LEVEL (1 to 22, default 9) "
                    "trade time for size")
        ->check(CLI::Validator(
            [](std::string& value) {
                Compression compression;
                int level = 0;
                return ParseCompression(value, compression, level)
                           ? std::string()
                           : std::string("\"" + value +
                                         "\" is none of deflate[:1-12], zstd[:1-22], lzw, none");
            },
            "{deflate,zstd,lzw,none}"));
    sub->add_option("--threads", options->threads,
                    "threads reading the service (default and at most: the cores the process "
                    "may run on)")
        ->check(CLI::Range(1u, 256u));
    sub->add_option("--nodata", options->nodata,
                    "give masked pixels the value (default the descriptor's no-data value) "
                    "instead of writing a mask")
        ->expected(0, 1);
    sub->add_flag("--overwrite", options->overwrite, "replace OUT if it exists");
    sub->add_flag("--quiet,-q", options->quiet, "no progress bar");
    BindAction(sub, action, options, RunExport);
}

}  // namespace zts_cli
