// The plan of zts export: everything about the file decided before a tile is read (the output
// levels and their windows, the tiles in the file's order, the pixel type and the fill value,
// the file's layout), from the command line and the levels the module opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cogwriter.h"
#include "krf_loader.h"
#include "session.h"

namespace kaldo {
namespace webserviceslib {
struct ServiceDescriptor;
}
}  // namespace kaldo

namespace zts_cli {

/// NAME or NAME:LEVEL of --compress; level 0 when none is given. False for anything else.
bool ParseCompression(const std::string& text, Compression& compression, int& level);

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

/// Everything about the export decided before a tile is read, for the file the module opened
/// and (when the service loaded) its descriptor `d`; false with the reason for the user.
bool MakePlan(const krf::FormatFunctions& fn, KrfFileHandle file, const ExportOptions& options,
              const kaldo::webserviceslib::ServiceDescriptor* d, Plan& plan, std::string& failure);

/// The layout of the file: the plan's, with the georeferencing of level 0 of the service (read
/// now unless the plan has it) for the exported window. A CRS without an EPSG code is said on
/// err: the file gets its geotransform alone.
CogLayout Georeferencing(const krf::FormatFunctions& fn, KrfFileHandle file, const Plan& plan,
                         uint32_t k, std::ostream& err);

}  // namespace zts_cli
