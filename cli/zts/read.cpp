// zts read FILE [LAYER] COL ROW: one block of a layer through the module, with the statistics
// of its valid pixels and the tile it comes from, for looking into a service. A name within
// the first layer ("Mask", "_ss_4_:Mask") is that layer's; a name the file lacks gets the list
// of its layers.
//
// zts check FILE: whether a descriptor opens and its service answers: one tile of the coarsest
// level is read through the module and timed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "action.h"
#include "heightcheck.h"
#include "hostheap.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "session.h"
#include "webserviceslib.h"

namespace zts_cli {

namespace {

// The classic locale keeps the decimal point a point whatever the global locale is. The precision
// counts significant digits, not decimals: with 3, 12.345 prints as 12.3 and 1234.5 as 1.23e+03.
std::string Number(double value, int precision = 10) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(precision);
    text << value;
    return text.str();
}

/// The level a layer name names: the factor of its reduced-level component, 0 without one.
uint32_t LevelOfName(const std::string& name) {
    const size_t at = name.find("_ss_");
    if (at == std::string::npos) return 0;
    const uint64_t factor = std::strtoull(name.c_str() + at + 4, nullptr, 10);
    // The level is the base-2 logarithm of the factor, rounded down: "_ss_4_" gives 2, since 2 and
    // 4 are not above 4 but 8 is. A factor of 0 or 1 gives level 0. The bound of 63 keeps the
    // shift within 64 bits.
    uint32_t level = 0;
    while (level < 63 && (uint64_t{1} << (level + 1)) <= factor) ++level;
    return level;
}

/// "label: value" rows with the values in one column.
void PrintRows(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The 2 leaves room for the colon and at least one space after the longest label: "valid
    // pixels" has 12 characters, so the values start after 14.
    size_t column = 0;
    for (const auto& row : rows) column = std::max(column, row.first.size() + 2);
    for (const auto& row : rows) {
        std::string line = row.first + ":";
        line.resize(column, ' ');
        out << line << row.second << "\n";
    }
}

/// The layer names a file has, as `zts read` takes them: each layer and its reduced levels,
/// without the file's prefix of a reduced level's node path ("<world.zts>").
std::vector<std::string> LayerNames(const krf::FormatFunctions& fn, KrfFileHandle file) {
    std::vector<std::string> names;
    uint32_t count = 0;
    HostTextList list;
    const int32_t status = fn.FileLayerNamesGet(file, &count, list.Out());
    list.SetCount(count);
    std::vector<std::u16string> layers;
    // A failed call or texts that do not convert give an empty list, which RunRead takes as having
    // no names to offer.
    if (status != 0 || !list.WideTexts(layers)) return names;
    for (const std::u16string& layer : layers) {
        names.push_back(ktxt::tnarrow(layer));
        OpenLayer open(fn);
        // A layer that does not open keeps its own name in the list; just its reduced levels are
        // left out.
        if (open.Open(file, layer) != 0 || open.handle == nullptr) continue;
        uint32_t levels = 0;
        HostTextList reduced;
        HostText label;
        if (fn.LayerRRDLayerNamesGet(open.handle, &levels, reduced.Out(), label.Out()) != 0) {
            continue;
        }
        reduced.SetCount(levels);
        std::vector<std::string> texts;
        if (!reduced.Texts(texts)) continue;
        for (std::string& text : texts) {
            // Cut after the last '>', so "<world.zts>Elevation:_ss_2_" becomes "Elevation:_ss_2_";
            // a name without one is kept whole.
            const size_t close = text.rfind('>');
            names.push_back(close == std::string::npos ? text : text.substr(close + 1));
        }
    }
    return names;
}

struct ReadOptions {
    std::string path;
    std::vector<std::string> words;  ///< [LAYER] COL ROW
};

// Parses the words, opens the layer, checks the block against the layer's grid, reads its pixels
// and then its mask, and prints the statistics. A malformed block number returns kExitUsage,
// before the descriptor is opened; later failures return kExitFailure with a message on `err`.
int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err) {
    std::string layerName = "Elevation";
    size_t first = 0;
    // DeclareRead lets two or three words through, and the indexing below relies on that: with
    // three the first is the layer, with two the layer stays "Elevation".
    if (options.words.size() == 3) {
        layerName = options.words[0];
        first = 1;
    }
    uint32_t index[2];
    for (int i = 0; i < 2; ++i) {
        const std::string& word = options.words[first + static_cast<size_t>(i)];
        char* end = nullptr;
        const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
        // strtoull alone is too lenient: it gives 0 for an empty word, stops quietly at the "x" of
        // "12x" and wraps a negative number around. The upper bound is there because
        // LayerRasterRead takes the row and column as int32_t; it also catches the largest value,
        // which strtoull returns on overflow.
        if (word.empty() || *end != 0 || word[0] == '-' || value > INT32_MAX) {
            err << "zts read: " << (i == 0 ? "COL" : "ROW") << " \"" << word
                << "\" is not a block number\nusage: zts read FILE [LAYER] COL ROW\n";
            return kExitUsage;
        }
        index[i] = static_cast<uint32_t>(value);
    }
    const uint32_t column = index[0], row = index[1];

    OpenedDescriptor opened;
    if (!opened.Open("read", options.path, err)) return kExitFailure;
    const krf::FormatFunctions& fn = opened.Fn();

    auto layer = std::make_unique<OpenLayer>(fn);
    ReportKeeper::Clear();
    // Two outcomes are told apart from here on: a status other than 0 is a layer that failed to
    // open, while status 0 with a null handle is a name the file does not have.
    int32_t opening = layer->Open(opened.File(), ktxt::twiden(layerName));
    std::vector<std::string> names;
    if (opening == 0 && layer->handle == nullptr) {
        // A name within the first layer ("Mask", "_ss_4_:Mask"): that layer's.
        names = LayerNames(fn, opened.File());
        if (!names.empty()) {
            auto within = std::make_unique<OpenLayer>(fn);
            // With "Elevation" as the first layer, "Mask" is tried as "Elevation:Mask".
            const std::string full = names.front() + ":" + layerName;
            ReportKeeper::Clear();
            const int32_t status = within->Open(opened.File(), ktxt::twiden(full));
            // The longer name is taken over when it opens and also when it fails with an error, so
            // that the message below tells that error. If it is unknown too, the name as typed
            // stays for the message with the list of layers.
            if (status != 0 || within->handle != nullptr) {
                opening = status;
                layerName = full;
                layer = std::move(within);
            }
        }
    }
    if (opening != 0) {
        // A layer of the file whose first tile fails (the pixel type is asked of it).
        const std::string reason = ReportKeeper::Last();
        err << "zts read: \"" << ktxt::tprintable(options.path) << "\": "
            << (reason.empty() ? "layer \"" + ktxt::tprintable(layerName) + "\" does not open"
                               : TileFailure(reason))
            << "\n";
        return kExitFailure;
    }
    if (layer->handle == nullptr) {
        std::string list;
        // `names` was filled above whenever the handle is still null here; it is empty if the
        // names could not be read, and the message then leaves the list out.
        for (size_t k = 0; k < names.size(); ++k) list += (k == 0 ? "" : ", ") + names[k];
        err << "zts read: \"" << options.path << "\" has no layer \"" << ktxt::tprintable(layerName)
            << "\""
            << (names.empty() ? std::string()
                              : "; its layers are " + list +
                                    ", each with \":Mask\" for its mask (\"Mask\" alone: " +
                                    names.front() + "'s)")
            << "\n";
        return kExitFailure;
    }
    const std::string maskEnd = ":Mask";
    // The end of the name decides, so "Elevation:_ss_4_:Mask" is a mask as well. A mask is read as
    // one byte per pixel and has no mask of its own to read.
    const bool mask =
        layerName.size() >= maskEnd.size() &&
        layerName.compare(layerName.size() - maskEnd.size(), maskEnd.size(), maskEnd) == 0;
    // Rounded up so that a partly filled last block counts: a width of 1000 in blocks of 256 gives
    // 1255 / 256 = 4. The max keeps a block width of 0 from dividing by zero.
    const uint32_t across =
        (layer->width + layer->blockWidth - 1) / std::max(1u, layer->blockWidth);
    const uint32_t down =
        (layer->height + layer->blockHeight - 1) / std::max(1u, layer->blockHeight);
    if (column >= across || row >= down) {
        err << "zts read: layer \"" << ktxt::tprintable(layerName) << "\" has blocks 0 to "
            << across - 1 << " across and 0 to " << down - 1 << " down, not column " << column
            << ", row " << row << "\n";
        return kExitFailure;
    }
    const uint32_t pixelBytes = mask ? 1 : PixelBytes(layer->pixelType);
    // PixelBytes gives 0 for a pixel type it has no size for; the buffer below could not be sized
    // then.
    if (pixelBytes == 0) {
        err << "zts read: the layer's pixel type " << layer->pixelType << " is not readable here\n";
        return kExitFailure;
    }
    // The buffers hold a full block, also for one at the right or lower edge of the layer.
    const size_t pixels = size_t{layer->blockWidth} * layer->blockHeight;
    std::vector<uint8_t> data(pixels * pixelBytes, 0);
    // For a mask layer every pixel starts as valid, because no second read fills this in and the
    // statistics are to cover all its bytes. For other layers the mask read below sets it.
    std::vector<uint8_t> valid(pixels, mask ? 1 : 0);
    OpenLayer maskLayer(fn);
    const auto start = std::chrono::steady_clock::now();
    // Part 0 reads the pixels and part 1 the mask, which goes to `valid`. A mask layer stops after
    // part 0.
    for (int part = 0; part < (mask ? 1 : 2); ++part) {
        if (part == 1 && (maskLayer.Open(opened.File(), ktxt::twiden(layerName + ":Mask")) != 0 ||
                          maskLayer.handle == nullptr)) {
            err << "zts read: the mask of \"" << ktxt::tprintable(layerName)
                << "\" does not open\n";
            return kExitFailure;
        }
        void* buffer = part == 0 ? static_cast<void*>(data.data()) : valid.data();
        ReportKeeper::Clear();
        // The module takes the row before the column, the reverse of the command line.
        if (fn.LayerRasterRead(part == 0 ? layer->handle : maskLayer.handle,
                               static_cast<int32_t>(row), static_cast<int32_t>(column),
                               &buffer) != 0) {
            const std::string reason = ReportKeeper::Last();
            err << "zts read: block column " << column << ", row " << row << " of \""
                << ktxt::tprintable(layerName)
                << "\": " << (reason.empty() ? "the read failed" : TileFailure(reason)) << "\n";
            return kExitFailure;
        }
    }
    // The time covers both reads and the opening of the mask layer between them.
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    size_t count = 0;
    // Starting from the infinities lets the first counted value replace both ends.
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -minimum, sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
        if (valid[i] == 0) continue;
        const double v = mask ? data[i] : PixelValue(&data[i * pixelBytes], layer->pixelType);
        // NaN and infinite values are left out even where the mask says valid, as a single one
        // would spoil the mean. "valid pixels" can therefore be lower than the mask's own count.
        if (!std::isfinite(v)) continue;
        ++count;
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
        sum += v;
    }
    std::string source = "not known";
    // The source is extra information: if the service cannot be loaded or described, the row says
    // "not known" and the command still succeeds, since the block itself was read.
    try {
        const auto service = ServiceOf(options.path);
        const auto coverage = kaldo::webserviceslib::ZTSCoverage::CreateCoverage(service);
        if (coverage) source = coverage->DescribeTile(LevelOfName(layerName), column, row);
    } catch (const std::exception&) {
    }
    std::vector<std::pair<std::string, std::string>> rows = {
        {"file", ktxt::tprintable(options.path)},
        {"layer", ktxt::tprintable(layerName)},
        {"block", "column " + std::to_string(column) + ", row " + std::to_string(row)},
        {"source", source},
        {"size", std::to_string(layer->blockWidth) + " x " + std::to_string(layer->blockHeight)},
        {"valid pixels", std::to_string(count) + " of " + std::to_string(pixels)},
    };
    // With nothing counted the rows are left out: the ends would still be infinite and the mean a
    // division by zero.
    if (count > 0) {
        rows.emplace_back("minimum", Number(minimum));
        rows.emplace_back("maximum", Number(maximum));
        rows.emplace_back("mean", Number(sum / static_cast<double>(count)));
    }
    rows.emplace_back("read in", Number(milliseconds, 3) + " ms");
    PrintRows(out, rows);
    return kExitOk;
}

// Opens the descriptor, reads block 0, 0 of the coarsest level and succeeds when that block has at
// least one valid pixel and its heights are not found implausible. The result goes to `out`, each
// reason for failure to `err`.
int RunCheck(const std::string& path, std::ostream& out, std::ostream& err) {
    const auto opening = std::chrono::steady_clock::now();
    OpenedDescriptor opened;
    if (!opened.Open("check", path, err)) return kExitFailure;
    const krf::FormatFunctions& fn = opened.Fn();
    // The coarsest level: the last one that opens.
    ReportKeeper::Clear();
    const std::vector<LevelInfo> levels = ReadLevels(fn, opened.File());
    const std::string name = ktxt::tprintable(path);
    if (levels.empty() || PixelBytes(levels.back().pixelType) == 0) {
        // The full resolution opens by reading its first tile; the reason is that tile's.
        const std::string reason = ReportKeeper::Last();
        // The kept report explains a failure only when no level opened at all. If levels did open
        // but the coarsest has an unreadable pixel type, the general message is given instead.
        if (levels.empty() && !reason.empty()) {
            err << "zts check: \"" << name << "\": " << TileFailure(reason) << "\n";
        } else {
            err << "zts check: \"" << name
                << "\" opens, but the zts module opens no readable level\n";
        }
        return kExitFailure;
    }
    // The list is not empty after the check above, so the subtraction cannot wrap. The index in
    // the list is the level's number.
    const uint32_t coarsest = static_cast<uint32_t>(levels.size() - 1);
    const LevelInfo& level = levels.back();
    // Ends the opening time and starts the reading time. What ReadLevels reads to open the levels
    // thus counts as opening.
    const auto reading = std::chrono::steady_clock::now();
    size_t valid = 0;
    double lowest = 0, highest = 0;
    try {
        BlockReader blocks(fn, opened.File(), level.blockWidth, level.blockHeight,
                           std::vector<uint8_t>(PixelBytes(level.pixelType), 0));
        // Read must come before Data and Mask, which are then looked at for this block. Block 0, 0
        // is asked for because it exists whatever the size of the level.
        blocks.Read(coarsest, 0, 0);
        const uint32_t bytes = PixelBytes(level.pixelType);
        for (size_t i = 0; i < blocks.Mask().size(); ++i) {
            const double v = PixelValue(&blocks.Data()[i * bytes], level.pixelType);
            if (blocks.Mask()[i] != 1 || !std::isfinite(v)) continue;
            // The first valid pixel sets both ends; the initial zeros would otherwise pass for
            // heights, and a tile between 300 and 500 would get a lowest of 0.
            lowest = valid == 0 ? v : std::min(lowest, v);
            highest = valid == 0 ? v : std::max(highest, v);
            ++valid;
        }
    } catch (const std::exception& e) {
        err << "zts check: \"" << name << "\": " << TileFailure(e.what()) << "\n";
        return kExitFailure;
    }
    const auto done = std::chrono::steady_clock::now();
    const double openMs = std::chrono::duration<double, std::milli>(reading - opening).count();
    const double readMs = std::chrono::duration<double, std::milli>(done - reading).count();
    // Tested before the plausibility check, because lowest and highest are mere zeros until a
    // pixel has been counted.
    if (valid == 0) {
        err << "zts check: \"" << name << "\": the tile of level " << coarsest
            << " (the coarsest), column 0, row 0 has no valid pixel: the service has no tiles "
               "there or the descriptor points elsewhere\n";
        return kExitFailure;
    }
    // Heights no place has: the tiles are likely read with another encoding than theirs.
    std::string implausible;
    // An exception here leaves the text empty and the check goes on to succeed: the tile was read,
    // and the plausibility test is an addition to that.
    try {
        const auto service = ServiceOf(path);
        implausible =
            kaldo::webserviceslib::ImplausibleHeights(service->GetDescriptor(), lowest, highest);
    } catch (const std::exception&) {
    }
    if (!implausible.empty()) {
        err << "zts check: \"" << name << "\": the tile of level " << coarsest
            << " (the coarsest), column 0, row 0 has " << ktxt::tprintable(implausible) << "\n";
        return kExitFailure;
    }
    out << name << ": the service answers: the tile of level " << coarsest
        << " (the coarsest), column 0, row 0, read in " << Number(readMs, 3) << " ms (" << valid
        << " valid pixels; opened in " << Number(openMs, 3) << " ms)\n";
    return kExitOk;
}

}  // namespace

// The options are shared because CLI11 keeps references to their fields and fills them when the
// command line is parsed, after this function has returned.
void DeclareRead(CLI::App& zts, Action& action) {
    CLI::App* sub = zts.add_subcommand("read", "read one block of a layer and give its statistics");
    auto options = std::make_shared<ReadOptions>();
    sub->add_option("FILE", options->path, "the descriptor (.zts)")->required();
    // The optional layer comes before the two required numbers, so the words are taken as one list
    // of two or three, and RunRead tells them apart by their count.
    sub->add_option("WORDS", options->words,
                    "the layer (default Elevation; Elevation:_ss_4_, Elevation:Mask, ...; Mask "
                    "and _ss_4_:Mask are Elevation's), then the block's column and row")
        ->type_name("[LAYER] COL ROW")
        ->expected(2, 3)
        ->required();
    BindAction(sub, action, options, RunRead);
}

void DeclareCheck(CLI::App& zts, Action& action) {
    CLI::App* sub = zts.add_subcommand(
        "check", "say whether a descriptor opens and its service answers, or what is wrong");
    // Held by a shared pointer for the same reason as the options of DeclareRead: the parser
    // writes to it later.
    auto path = std::make_shared<std::string>();
    sub->add_option("FILE", *path, "the descriptor (.zts)")->required();
    BindAction(sub, action, path, RunCheck);
}

}  // namespace zts_cli
