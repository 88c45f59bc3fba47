// zts preview FILE OUT.png: a picture of the service for a person: a hillshade blended with an
// elevation colour ramp, the sea in blues, masked pixels transparent.
//
// The level whose window is closest to the asked size is read through the module (one block
// at a time) and sampled to the size; the shading is worked out on the picture's own grid with
// the ground distance of its pixels, and its relief is exaggerated so that the steepest slopes
// of the picture look steep whatever its scale.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <png.h>

#include "action.h"
#include "boxwindow.h"
#include "krf_loader.h"
#include "outputfile.h"
#include "session.h"
#include "utf8path.h"
#include "webserviceslib.h"

namespace zts_cli {

namespace {

/// Pi, which standard C++ does not name (M_PI is POSIX's).
constexpr double kPi = 3.14159265358979323846;

struct PreviewOptions {
    std::string path;
    std::string out;
    uint32_t size = 1024;
    std::string bbox;
    std::string bboxCrs;
    int level = -1;  ///< -1: the level closest to the size
    bool overwrite = false;
};

/// A level's window of heights as floats, with its validity.
struct Heights {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> values;
    std::vector<uint8_t> valid;
};

struct Colour {
    double r, g, b;
};

struct Stop {
    double height;
    Colour colour;
};

// Sea from the deepest trenches to the coast, land from the coast to the highest peaks.
const Stop kSea[] = {
    {-11000, {8, 20, 64}},   {-6000, {20, 52, 120}},  {-4000, {32, 82, 160}},
    {-2000, {58, 120, 196}}, {-200, {120, 176, 226}}, {0, {168, 212, 240}},
};
const Stop kLand[] = {
    {0, {72, 128, 72}},      {200, {110, 160, 88}},   {600, {176, 184, 112}},
    {1200, {200, 170, 110}}, {2000, {168, 124, 84}},  {3200, {140, 110, 96}},
    {4500, {196, 190, 186}}, {6000, {250, 250, 250}},
};

template <size_t N>
Colour Ramp(const Stop (&stops)[N], double h) {
    if (h <= stops[0].height) return stops[0].colour;
    for (size_t i = 1; i < N; ++i) {
        if (h <= stops[i].height) {
            const double t = (h - stops[i - 1].height) / (stops[i].height - stops[i - 1].height);
            const Colour& a = stops[i - 1].colour;
            const Colour& b = stops[i].colour;
            return {a.r + t * (b.r - a.r), a.g + t * (b.g - a.g), a.b + t * (b.b - a.b)};
        }
    }
    return stops[N - 1].colour;
}

/// Bilinear heights of the level's window at the picture's pixels, valid where the nearest
/// source pixel is.
Heights Sample(const Heights& source, uint32_t width, uint32_t height) {
    Heights out;
    out.width = width;
    out.height = height;
    out.values.assign(size_t{width} * height, 0);
    out.valid.assign(size_t{width} * height, 0);
    const double sx = static_cast<double>(source.width) / width;
    const double sy = static_cast<double>(source.height) / height;
    auto at = [&source](int64_t x, int64_t y) {
        x = std::clamp<int64_t>(x, 0, source.width - 1);
        y = std::clamp<int64_t>(y, 0, source.height - 1);
        return size_t(y) * source.width + size_t(x);
    };
    for (uint32_t y = 0; y < height; ++y) {
        const double fy = (y + 0.5) * sy - 0.5;
        const int64_t y0 = static_cast<int64_t>(std::floor(fy));
        const double ty = fy - y0;
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = (x + 0.5) * sx - 0.5;
            const int64_t x0 = static_cast<int64_t>(std::floor(fx));
            const double tx = fx - x0;
            const size_t o = size_t{y} * width + x;
            const size_t nearest = at(std::llround(fx), std::llround(fy));
            if (source.valid[nearest] == 0) continue;
            double sum = 0, weight = 0;
            const size_t corners[4] = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1),
                                       at(x0 + 1, y0 + 1)};
            const double weights[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
            for (int c = 0; c < 4; ++c) {
                if (source.valid[corners[c]] == 0) continue;
                sum += weights[c] * source.values[corners[c]];
                weight += weights[c];
            }
            out.values[o] = static_cast<float>(weight > 0 ? sum / weight : source.values[nearest]);
            out.valid[o] = 1;
        }
    }
    return out;
}

/// The picture's RGBA pixels from its heights. `groundX[y]` and `groundY[y]` are the ground
/// distances in metres between neighbouring pixels of row y.
std::vector<uint8_t> Shade(const Heights& h, const std::vector<double>& groundX,
                           const std::vector<double>& groundY) {
    const uint32_t w = h.width, ht = h.height;
    auto value = [&h](int64_t x, int64_t y, float centre) {
        if (x < 0 || y < 0 || x >= h.width || y >= h.height) return centre;
        const size_t o = size_t(y) * h.width + size_t(x);
        return h.valid[o] != 0 ? h.values[o] : centre;
    };
    // Horn's gradient of every pixel, in metres per metre.
    std::vector<float> dzdx(size_t{w} * ht, 0), dzdy(size_t{w} * ht, 0);
    std::vector<float> steepness;
    for (uint32_t y = 0; y < ht; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const size_t o = size_t{y} * w + x;
            if (h.valid[o] == 0) continue;
            const float c = h.values[o];
            const int64_t X = x, Y = y;
            const double a = value(X - 1, Y - 1, c), b = value(X, Y - 1, c),
                         cc = value(X + 1, Y - 1, c), d = value(X - 1, Y, c),
                         f = value(X + 1, Y, c), g = value(X - 1, Y + 1, c),
                         hh = value(X, Y + 1, c), i = value(X + 1, Y + 1, c);
            dzdx[o] = static_cast<float>(((cc + 2 * f + i) - (a + 2 * d + g)) / (8 * groundX[y]));
            dzdy[o] = static_cast<float>(((g + 2 * hh + i) - (a + 2 * b + cc)) / (8 * groundY[y]));
            steepness.push_back(std::hypot(dzdx[o], dzdy[o]));
        }
    }
    // The exaggeration that makes the picture's steeper slopes (the 98th percentile) look like
    // 50 degrees, never less than the true relief.
    double exaggeration = 1;
    if (!steepness.empty()) {
        const size_t k = steepness.size() * 98 / 100;
        std::nth_element(steepness.begin(), steepness.begin() + static_cast<std::ptrdiff_t>(k),
                         steepness.end());
        const double steep = steepness[k];
        if (steep > 0) exaggeration = std::max(1.0, std::tan(50 * kPi / 180) / steep);
    }
    // Light from the north-west, 45 degrees above the horizon.
    const double azimuth = 315 * kPi / 180, altitude = 45 * kPi / 180;
    const double lx = std::sin(azimuth) * std::cos(altitude);
    const double ly = -std::cos(azimuth) * std::cos(altitude);  // rows grow southwards
    const double lz = std::sin(altitude);
    std::vector<uint8_t> rgba(size_t{w} * ht * 4, 0);
    for (size_t o = 0; o < size_t{w} * ht; ++o) {
        if (h.valid[o] == 0) continue;
        const double gx = dzdx[o] * exaggeration, gy = dzdy[o] * exaggeration;
        // The surface normal (-gx, -gy, 1), normalised, against the light.
        const double shade =
            std::max(0.0, (-gx * lx - gy * ly + lz) / std::sqrt(gx * gx + gy * gy + 1));
        const double height = h.values[o];
        const bool sea = height < 0;
        const Colour base = sea ? Ramp(kSea, height) : Ramp(kLand, height);
        // Land takes the full shading, the sea floor a soft one; a flat surface stays as the
        // ramp has it.
        const double strength = sea ? 0.35 : 0.9;
        const double flat = lz;
        const double factor = 1 + strength * (shade - flat) / flat;
        const double colour[3] = {base.r, base.g, base.b};
        for (int c = 0; c < 3; ++c) {
            rgba[o * 4 + c] = static_cast<uint8_t>(std::clamp(colour[c] * factor, 0.0, 255.0));
        }
        rgba[o * 4 + 3] = 255;
    }
    return rgba;
}

int RunPreview(const PreviewOptions& options, std::ostream& out, std::ostream& err) {
    (void)out;
    std::string refused = ServiceFileReason(options.path, nullptr, options.out);
    if (!refused.empty()) return Fail(err, "preview", refused);
    OpenedDescriptor opened;
    if (!opened.Open("preview", options.path, err)) return kExitFailure;
    const auto service = LoadService(options.path);
    refused =
        ServiceFileReason(options.path, service ? &service->GetDescriptor() : nullptr, options.out);
    if (refused.empty()) refused = OtherFormatReason(options.out, "a PNG picture", {".png"});
    if (!refused.empty()) return Fail(err, "preview", refused);
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(options.out), ec) && !options.overwrite) {
        return Fail(err, "preview", "\"" + options.out + "\" exists; --overwrite replaces it");
    }
    const krf::FormatFunctions& fn = opened.Fn();

    // The levels and the window of each.
    struct Level {
        uint32_t width, height;
        Window window;
    };
    Georeference geo;
    const std::vector<LevelInfo> infos = ReadLevels(fn, opened.File(), &geo);
    std::vector<Level> levels;
    for (uint32_t level = 0; level < infos.size(); ++level) {
        Level l{infos[level].width, infos[level].height,
                Window{0, 0, infos[level].width, infos[level].height}};
        if (!options.bbox.empty()) {
            std::string reason;
            if (!BoxWindow(options.bbox, options.bboxCrs, geo, level, l.width, l.height, l.window,
                           reason)) {
                return Fail(err, "preview", reason);
            }
        }
        levels.push_back(l);
    }
    if (levels.empty()) return Fail(err, "preview", NoLevelMessage(options.path));
    const int32_t pixelType = infos[0].pixelType;
    const uint32_t blockWidth = infos[0].blockWidth, blockHeight = infos[0].blockHeight;
    if (PixelBytes(pixelType) == 0 || blockWidth == 0 || blockHeight == 0) {
        return Fail(err, "preview",
                    "\"" + options.path + "\" has pixels of a type the preview cannot read");
    }
    // The level whose longer side is closest to the size, the finer one on a tie.
    size_t chosen = 0;
    auto longer = [&levels](size_t l) {
        return std::max(levels[l].window.width, levels[l].window.height);
    };
    if (options.level >= 0) {
        if (static_cast<size_t>(options.level) >= levels.size()) {
            return Fail(err, "preview",
                        "--level " + std::to_string(options.level) + ": \"" + options.path +
                            "\" has levels 0 to " + std::to_string(levels.size() - 1));
        }
        chosen = static_cast<size_t>(options.level);
    } else {
        for (size_t l = 1; l < levels.size(); ++l) {
            const auto distance = [&](size_t k) {
                return std::abs(static_cast<double>(longer(k)) - options.size);
            };
            if (distance(l) < distance(chosen)) chosen = l;
        }
    }
    const Level& level = levels[chosen];
    // The window is read whole: a level asked for with --level may be far too large for that.
    const uint64_t most = std::max(uint64_t{1} << 24, uint64_t{4} * options.size * options.size);
    if (uint64_t{level.window.width} * level.window.height > most) {
        return Fail(err, "preview",
                    "level " + std::to_string(chosen) + " has " +
                        std::to_string(level.window.width) + " x " +
                        std::to_string(level.window.height) +
                        " pixels to draw, more than a preview reads; choose a coarser "
                        "--level or a smaller --bbox");
    }

    // The window's heights, as floats.
    const uint32_t bpp = PixelBytes(pixelType);
    std::vector<uint8_t> raw(size_t{level.window.width} * level.window.height * bpp, 0);
    Heights source;
    source.width = level.window.width;
    source.height = level.window.height;
    source.valid.assign(size_t{source.width} * source.height, 0);
    try {
        BlockReader blocks(fn, opened.File(), blockWidth, blockHeight,
                           std::vector<uint8_t>(bpp, 0));
        blocks.ReadWindow(static_cast<uint32_t>(chosen), level.window, level.window.width,
                          raw.data(), source.valid.data());
    } catch (const std::exception& e) {
        return Fail(err, "preview", e.what());
    }
    source.values.resize(source.valid.size());
    for (size_t i = 0; i < source.values.size(); ++i) {
        source.values[i] = static_cast<float>(PixelValue(&raw[i * bpp], pixelType));
        if (!std::isfinite(source.values[i])) source.valid[i] = 0;
    }
    raw.clear();
    raw.shrink_to_fit();
    if (std::find(source.valid.begin(), source.valid.end(), 1) == source.valid.end()) {
        // A picture of nothing would pass for one of a service that answered.
        return Fail(err, "preview",
                    "\"" + options.path + "\": level " + std::to_string(chosen) +
                        (options.bbox.empty() ? "" : " inside --bbox") +
                        " has no valid pixel: the service has no tiles there or the "
                        "descriptor points elsewhere; \"" +
                        options.out + "\" is not written");
    }

    // The picture: the size on its longer side.
    const double aspect = static_cast<double>(source.width) / source.height;
    const uint32_t width =
        aspect >= 1
            ? options.size
            : std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(options.size * aspect)));
    const uint32_t height =
        aspect >= 1
            ? std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(options.size / aspect)))
            : options.size;
    const Heights picture = Sample(source, width, height);

    // Ground distances between the picture's pixels, row by row.
    std::vector<double> groundX(height, 1.0), groundY(height, 1.0);
    if (geo.known) {
        const double scale = std::ldexp(1.0, static_cast<int>(chosen));
        const double cellX = geo.pixelWidth * scale * source.width / width;
        const double cellY = geo.pixelHeight * scale * source.height / height;
        const double top = geo.north - level.window.y0 * geo.pixelHeight * scale;
        const double radius = 6378137.0;
        for (uint32_t y = 0; y < height; ++y) {
            const double northing = top - (y + 0.5) * cellY;
            double latitude = 0, metresX = cellX, metresY = cellY;
            if (geo.geographic) {
                latitude = northing * kPi / 180;
                metresX = cellX * kPi / 180 * radius * std::cos(latitude);
                metresY = cellY * kPi / 180 * radius;
            } else if (geo.epsg == 3857) {
                latitude = std::atan(std::sinh(northing / radius));
                metresX = cellX * std::cos(latitude);
                metresY = cellY * std::cos(latitude);
            }
            groundX[y] = std::max(metresX, 1e-3);
            groundY[y] = std::max(metresY, 1e-3);
        }
    }
    const std::vector<uint8_t> rgba = Shade(picture, groundX, groundY);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // Written beside OUT and renamed: a picture OUT held stays whole until the new one is.
    InterruptCatcher interrupts;
    std::unique_ptr<OutputFile> output;
    try {
        output = std::make_unique<OutputFile>(options.out);
    } catch (const std::exception& e) {
        return Fail(err, "preview", "cannot write \"" + options.out + "\": " + e.what());
    }
    const int fd = output->TakeDescriptor();
#ifdef _WIN32
    std::FILE* file = _fdopen(fd, "wb");
#else
    std::FILE* file = fdopen(fd, "wb");
#endif
    if (file == nullptr) {
        return Fail(err, "preview",
                    "cannot write \"" + options.out + "\": " + std::strerror(errno));
    }
    const bool written = png_image_write_to_stdio(&image, file, 0, rgba.data(), 0, nullptr) != 0;
    const std::string reason = written ? "" : image.message;
    png_image_free(&image);
    const bool closed = std::fclose(file) == 0;
    if (InterruptCatcher::Caught() != 0) {
        output->Discard();
        Fail(err, "preview", "interrupted; \"" + options.out + "\" is not written");
        return InterruptCatcher::ExitStatus();
    }
    if (!written || !closed) {
        const std::string why = written ? std::string(std::strerror(errno)) : reason;
        return Fail(err, "preview", "cannot write \"" + options.out + "\": " + why);
    }
    std::string failure;
    if (!output->Commit(options.overwrite, failure)) return Fail(err, "preview", failure);
    return kExitOk;
}

}  // namespace

void DeclarePreview(CLI::App& zts, Action& action) {
    CLI::App* sub =
        zts.add_subcommand("preview", "draw the service as a shaded relief picture (PNG)");
    auto options = std::make_shared<PreviewOptions>();
    sub->add_option("FILE", options->path, "the descriptor (.zts)")->required();
    sub->add_option("OUT", options->out, "the picture to write (.png)")->required();
    sub->add_option("--size", options->size,
                    "pixels on the picture's longer side (default 1024); the level closest to "
                    "it is read")
        ->check(CLI::Range(16u, 16384u));
    sub->add_option("--level", options->level, "read this level instead of the closest one")
        ->check(CLI::Range(0, 31));
    sub->add_option("--bbox", options->bbox,
                    "only the part a box WEST,SOUTH,EAST,NORTH of WGS 84 degrees covers (west "
                    "above east: across the antimeridian)");
    sub->add_option("--bbox-crs", options->bboxCrs,
                    "the CRS of the --bbox numbers instead of WGS 84 degrees (EPSG:3857, ...)");
    sub->add_flag("--overwrite", options->overwrite, "replace OUT if it exists");
    BindAction(sub, action, options, RunPreview);
}

}  // namespace zts_cli
