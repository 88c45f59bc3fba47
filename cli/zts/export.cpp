// zts export FILE OUT: a level of a service (or the part of it a box covers) as a Cloud
// Optimized GeoTIFF, the service's coarser levels as its overviews, so that no pixel is
// resampled.
//
// Worker threads read the output's tiles through the module, each thread with its own file
// handle as the module requires, and encode them; the calling thread writes them in the file's
// order. At most a few tiles a thread are in flight (tilequeue.h), so memory does not grow with
// the level. What is written is decided before a tile is read (exportplan.h). The file is
// written under a temporary name beside OUT (outputfile.h) and renamed at the end; a failure
// or a signal (Ctrl-C, SIGTERM, SIGHUP) removes it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "action.h"
#include "cogwriter.h"
#include "cores.h"
#include "descriptor.h"
#include "exportplan.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "outputfile.h"
#include "progress.h"
#include "session.h"
#include "tilequeue.h"
#include "utf8path.h"
#include "webserviceslib.h"

namespace zts_cli {

namespace {

constexpr const char* kCommand = "export";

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

/// Why OUT must not be written, said before the descriptor is opened ("" when it may): it is
/// the descriptor, or its folder does not exist.
std::string RefusedBeforeOpening(const ExportOptions& options) {
    std::string refused = ServiceFileReason(options.path, nullptr, options.out);
    if (!refused.empty()) return refused;
    std::error_code ec;
    const std::filesystem::path folder = Utf8Path(options.out).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        return "cannot write \"" + options.out + "\": the folder \"" + Utf8Of(folder) +
               "\" does not exist";
    }
    return "";
}

/// Why OUT must not be written, with the descriptor as the service loaded it (`d`, null when
/// it did not): a file the service reads, a name of another format, or a file that exists
/// without --overwrite. "" when it may.
std::string RefusedOutput(const ExportOptions& options,
                          const kaldo::webserviceslib::ServiceDescriptor* d) {
    std::string refused = ServiceFileReason(options.path, d, options.out);
    if (refused.empty()) refused = OtherFormatReason(options.out, "a GeoTIFF", {".tif", ".tiff"});
    if (!refused.empty()) return refused;
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(options.out), ec) && !options.overwrite) {
        return "\"" + options.out + "\" exists; --overwrite replaces it";
    }
    return "";
}

/// One worker: reads and encodes the jobs it takes until none is left.
void RunWorker(Work& work) {
    const krf::FormatFunctions& functions = work.module->Fn();
    TileQueue& tiles = *work.queue;
    try {
        Reader reader(functions, work.plan);
        TileEncoder encoder(work.plan.layout);
        // A compressed tile is read and encoded in the worker's own buffer and handed on in one
        // of its size, so that a tile waiting for the writer holds its encoded bytes, not a
        // whole tile's.
        const bool compressed = work.plan.layout.compression != Compression::kNone;
        std::vector<uint8_t> own;
        size_t index = 0;
        while (tiles.Take(index)) {
            TileQueue::Tile tile = tiles.Spare();
            try {
                const Plan::Job& job = work.plan.JobAt(index);
                if (compressed) {
                    reader.ReadJob(job, encoder, own, tile.mask);
                    tile.image.assign(own.begin(), own.end());
                } else {
                    reader.ReadJob(job, encoder, tile.image, tile.mask);
                }
            } catch (const std::exception& e) {
                tile.error = e.what();
            }
            tiles.Put(index, std::move(tile));
        }
        if (reader.AnyValid()) work.anyValid.store(true);
    } catch (const std::exception& e) {
        // The reader did not open: the next job fails with its reason.
        size_t index = 0;
        if (tiles.Take(index)) tiles.Put(index, TileQueue::Tile{{}, {}, e.what()});
    }
    tiles.WorkerDone();
}

/// Makes the work's queue and starts `threads` workers on it; each holds the work.
std::vector<std::thread> StartWorkers(const std::shared_ptr<Work>& work, unsigned threads) {
    // Before any thread opens a TIFF: libtiff's tag extender is one global.
    RegisterTiffTags();
    // Tiles ahead of the writer: enough that a worker held up on one tile (a slow fetch, a core
    // taken by another process) does not leave the others waiting for the writer; encoded tiles
    // are a fraction of a tile's bytes each, so four times as many of them are allowed.
    const size_t ahead =
        size_t{threads} * (work->plan.layout.compression != Compression::kNone ? 16 : 4);
    work->queue = std::make_unique<TileQueue>(work->plan.jobs, ahead);
    work->queue->SetWorkers(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back([work] { RunWorker(*work); });
    return workers;
}

/// Writes the tiles in the file's order as the workers deliver them, then closes the file; the
/// failure, "" when there is none. A caught signal ends it at once, without a failure.
std::string WriteTiles(CogWriter& writer, TileQueue& queue, const Plan& plan, Progress& progress) {
    try {
        size_t index = 0;
        for (size_t l = plan.levels.size(); l-- > 0;) {
            writer.BeginLevel(l);
            const size_t tiles = size_t{plan.levels[l].tilesAcross} * plan.levels[l].tilesDown;
            for (size_t t = 0; t < tiles; ++t, ++index) {
                TileQueue::Tile tile;
                const bool got = queue.Get(index, tile);
                if (InterruptCatcher::Caught() != 0) return "";
                if (!got) {
                    const std::string first = queue.FirstError();
                    return first.empty() ? "the export stopped before tile " + std::to_string(index)
                                         : first;
                }
                if (!tile.error.empty()) return tile.error;
                writer.WriteTile(tile.image, tile.mask);
                queue.Recycle(std::move(tile));
                progress.Step();
            }
            if (InterruptCatcher::Caught() != 0) return "";
            writer.EndLevel();
        }
        if (InterruptCatcher::Caught() == 0) writer.Close();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

/// Renames the file written to OUT, and says how many tiles an offline service's disk cache
/// did not have.
int Commit(const ExportOptions& options, OutputFile& output, std::ostream& err) {
    std::string reason;
    if (!output.Commit(options.overwrite, reason)) return Fail(err, kCommand, reason);
    const size_t offlineMisses = kaldo::webserviceslib::TakeOfflineMissCount();
    if (offlineMisses > 0) {
        err << "zts export: " << offlineMisses << (offlineMisses == 1 ? " tile was" : " tiles were")
            << " not in the disk cache of \"" << options.path
            << "\" (\"offline\": true); their pixels have no data\n";
    }
    return kExitOk;
}

/// Opens the descriptor and loads its service, checks OUT against them and plans the work;
/// false after the message on err.
bool OpenAndPlan(const ExportOptions& options, OpenedDescriptor& opened,
                 boost::shared_ptr<kaldo::webserviceslib::Service>& service, Work& work,
                 std::ostream& err) {
    std::string failure = RefusedBeforeOpening(options);
    if (failure.empty()) {
        if (!opened.Open(kCommand, options.path, err)) return false;
        // The descriptor as the service loaded it: the files it reads, its texts.
        service = LoadService(options.path);
        const kaldo::webserviceslib::ServiceDescriptor* d =
            service ? &service->GetDescriptor() : nullptr;
        failure = RefusedOutput(options, d);
        if (failure.empty() &&
            MakePlan(opened.Fn(), opened.File(), options, d, work.plan, failure)) {
            work.module = opened.module;
            return true;
        }
    }
    Fail(err, kCommand, failure);
    return false;
}

int RunExport(const ExportOptions& options, std::ostream& out, std::ostream& err) {
    (void)out;
    OpenedDescriptor opened;
    boost::shared_ptr<kaldo::webserviceslib::Service> service;
    const auto work = std::make_shared<Work>();
    if (!OpenAndPlan(options, opened, service, *work, err)) return kExitFailure;
    const Plan& plan = work->plan;
    std::string failure;

    // From the first file written on, a signal removes what was written.
    InterruptCatcher interrupts;
    std::unique_ptr<OutputFile> output;
    try {
        output = std::make_unique<OutputFile>(options.out);
    } catch (const std::exception& e) {
        return Fail(err, kCommand, e.what());
    }
    const std::string spill = output->Path() + ".mask";
    std::FILE* spillFile = plan.layout.mask ? output->CreateSideFile(".mask") : nullptr;
    const unsigned threads = WorkerThreads(options.threads);
    CacheBound cache(plan, threads);
    ReadWindowsSaid windows(plan);
    kaldo::webserviceslib::TakeOfflineMissCount();  // those of earlier work
    std::vector<std::thread> workers = StartWorkers(work, threads);

    // The workers read the first tiles while the georeferencing is read and the file's head
    // written; they never see the file's layout, only the plan's.
    const CogLayout fileLayout =
        Georeferencing(opened.Fn(), opened.File(), plan, options.level, err);
    std::unique_ptr<CogWriter> writer;
    try {
        writer = std::make_unique<CogWriter>(output->Path(), output->TakeDescriptor(), spillFile,
                                             spill, fileLayout);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    Progress progress(err, plan.jobs, !options.quiet && IsTerminal(err) && failure.empty());
    if (failure.empty()) failure = WriteTiles(*writer, *work->queue, plan, progress);
    const bool interrupted = InterruptCatcher::Caught() != 0;
    writer.reset();
    // When interrupted, what was written goes first; workers left in a fetch are not waited for.
    if (interrupted) output->Discard();
    EndWorkers(workers, *work->queue, interrupted);
    progress.Finish();
    if (interrupted) {
        Fail(err, kCommand, "interrupted; \"" + options.out + "\" is not written");
        return InterruptCatcher::ExitStatus();
    }
    if (failure.empty() && !work->anyValid.load()) {
        // A raster of nothing would pass for a copy of a service that answered.
        failure = "\"" + options.path + "\"" + (options.bbox.empty() ? "" : " inside --bbox") +
                  " gave no valid pixel: the service has no tiles there or the descriptor "
                  "points elsewhere";
    }
    if (!failure.empty())
        return Fail(err, kCommand, failure + "; \"" + options.out + "\" is not written");
    return Commit(options, *output, err);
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
