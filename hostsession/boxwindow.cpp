// Placing a box of degrees (or of another CRS) on a level's pixels.

#include "boxwindow.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "projobject.h"

namespace zts_cli {

namespace {

bool ParseBox(const std::string& text, double box[4]) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        while (p < end && *p == ' ') ++p;
        const std::from_chars_result r = std::from_chars(p, end, box[i]);
        if (r.ec != std::errc() || !std::isfinite(box[i])) return false;
        p = r.ptr;
        while (p < end && *p == ' ') ++p;
        if (i < 3) {
            if (p == end || *p != ',') return false;
            ++p;
        }
    }
    return p == end;
}

}  // namespace

namespace {

/// The pixel columns [x0, x1) and rows [y0, y1) of a level that a box of the file's CRS
/// touches, cut to the level; a box edge on a pixel edge does not take the next pixel.
struct PixelSpan {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool Empty() const { return !(x0 < x1) || !(y0 < y1); }
};

PixelSpan SpanOf(const Georeference& geo, double scale, uint32_t levelWidth, uint32_t levelHeight,
                 double minX, double minY, double maxX, double maxY) {
    const double pixelWidth = geo.pixelWidth * scale;
    const double pixelHeight = geo.pixelHeight * scale;
    const double slack = 1e-6;
    PixelSpan span;
    span.x0 = std::max(0.0, std::floor((minX - geo.west) / pixelWidth + slack));
    span.x1 = std::min<double>(levelWidth, std::ceil((maxX - geo.west) / pixelWidth - slack));
    span.y0 = std::max(0.0, std::floor((geo.north - maxY) / pixelHeight + slack));
    span.y1 = std::min<double>(levelHeight, std::ceil((geo.north - minY) / pixelHeight - slack));
    return span;
}

/// Takes a box of the box's CRS into the file's CRS (`toFile` null: the same CRS).
bool BoundsInFile(PJ* toFile, double west, double south, double east, double north,
                  double bounds[4]) {
    if (toFile == nullptr) {
        bounds[0] = west, bounds[1] = south, bounds[2] = east, bounds[3] = north;
        return true;
    }
    return proj_trans_bounds(PJ_DEFAULT_CTX, toFile, PJ_FWD, west, south, east, north, &bounds[0],
                             &bounds[1], &bounds[2], &bounds[3], 21) &&
           std::all_of(bounds, bounds + 4, [](double v) { return std::isfinite(v); });
}

}  // namespace

bool BoxWindow(const std::string& text, const std::string& boxCrs, const Georeference& geo,
               uint32_t level, uint32_t levelWidth, uint32_t levelHeight, Window& window,
               std::string& reason) {
    double box[4];
    // The box's CRS: WGS 84 degrees unless named.
    const std::string crsText = boxCrs.empty() ? "EPSG:4326" : boxCrs;
    // A CRS PROJ does not know is said here, not in PROJ's own words on the standard error.
    const PJ_LOG_LEVEL logLevel = proj_log_level(PJ_DEFAULT_CTX, PJ_LOG_NONE);
    ProjObject boxCrsObject(proj_create(PJ_DEFAULT_CTX, crsText.c_str()));
    proj_log_level(PJ_DEFAULT_CTX, logLevel);
    if (boxCrsObject.pj == nullptr || !proj_is_crs(boxCrsObject.pj)) {
        reason = "--bbox-crs \"" + boxCrs + "\" is no CRS that PROJ knows (EPSG:3857, ...)";
        return false;
    }
    const bool degrees = IsGeographic(boxCrsObject.pj);
    const std::string order =
        degrees ? "WEST,SOUTH,EAST,NORTH in degrees" : "XMIN,YMIN,XMAX,YMAX in the CRS's units";
    if (!ParseBox(text, box)) {
        reason = "--bbox \"" + text + "\" is not " + order;
        return false;
    }
    double west = box[0], south = box[1], east = box[2], north = box[3];
    if (degrees) {
        // West above east: the box crosses the antimeridian, as in GeoJSON and TileJSON.
        if (west > east) east += 360;
        if (west < -180 || west > 180 || east > 540 || south < -90 || north > 90 ||
            !(west < east) || !(south < north)) {
            reason = "--bbox \"" + text +
                     "\" is no box of degrees (west and east within -180 .. 180, west above "
                     "east across the antimeridian; south < north within -90 .. 90)";
            return false;
        }
    } else if (!(west < east) || !(south < north)) {
        reason = "--bbox \"" + text + "\" is no box (" + order + ", minimum below maximum)";
        return false;
    }
    if (!geo.known) {
        reason = "--bbox: the file has no georeferencing to place a box on";
        return false;
    }
    ProjObject crs(proj_create(PJ_DEFAULT_CTX, geo.wkt.c_str()));
    if (crs.pj == nullptr) {
        reason = "--bbox: PROJ does not read the file's CRS";
        return false;
    }
    if (degrees) {
        // Latitudes the CRS cannot take (the poles in Web Mercator) are cut to its area of use.
        double useWest = -180, useSouth = -90, useEast = 180, useNorth = 90;
        if (proj_get_area_of_use(PJ_DEFAULT_CTX, crs.pj, &useWest, &useSouth, &useEast, &useNorth,
                                 nullptr) &&
            useSouth >= -90 && useNorth <= 90 && useSouth < useNorth) {
            south = std::max(south, useSouth);
            north = std::min(north, useNorth);
        }
        if (!(south < north)) {
            reason = "--bbox: the box lies outside the area the file's CRS covers";
            return false;
        }
    }
    // The transformation from the box's CRS, longitude (or easting) first on both sides; none
    // when the box is in the file's own CRS.
    const int boxEpsg = IdentifyEpsg(crsText);
    std::unique_ptr<ProjObject> toFile;
    if (boxEpsg == 0 || boxEpsg != geo.epsg) {
        ProjObject raw(
            proj_create_crs_to_crs(PJ_DEFAULT_CTX, crsText.c_str(), geo.wkt.c_str(), nullptr));
        if (raw.pj == nullptr) {
            reason = "--bbox: PROJ gives no transformation from the box's CRS to the file's";
            return false;
        }
        toFile =
            std::make_unique<ProjObject>(proj_normalize_for_visualization(PJ_DEFAULT_CTX, raw.pj));
        if (toFile->pj == nullptr) {
            reason = "--bbox: PROJ gives no transformation from the box's CRS to the file's";
            return false;
        }
    }
    PJ* transform = toFile ? toFile->pj : nullptr;
    const double scale = std::ldexp(1.0, static_cast<int>(level));
    const std::string notTaken = "--bbox: the box cannot be taken into the file's CRS";
    double bounds[4];
    PixelSpan span;
    if (!degrees || east <= 180) {
        if (!BoundsInFile(transform, west, south, east, north, bounds)) {
            reason = notTaken;
            return false;
        }
        span =
            SpanOf(geo, scale, levelWidth, levelHeight, bounds[0], bounds[1], bounds[2], bounds[3]);
    } else {
        // Across the antimeridian: the part east of `west` up to 180 degrees, then the part
        // from -180 degrees on, which continues it in a grid that goes once around the Earth.
        double eastPart[4], westPart[4], turn[4];
        if (!BoundsInFile(transform, west, south, 180, north, eastPart) ||
            !BoundsInFile(transform, -180, south, east - 360, north, westPart) ||
            !BoundsInFile(transform, -180, south, 180, north, turn)) {
            reason = notTaken;
            return false;
        }
        const PixelSpan first = SpanOf(geo, scale, levelWidth, levelHeight, eastPart[0],
                                       eastPart[1], eastPart[2], eastPart[3]);
        const PixelSpan second = SpanOf(geo, scale, levelWidth, levelHeight, westPart[0],
                                        westPart[1], westPart[2], westPart[3]);
        const double pixelWidth = geo.pixelWidth * scale;
        const bool aroundTheEarth =
            std::abs(turn[0] - geo.west) < pixelWidth / 2 &&
            std::abs(turn[2] - (geo.west + levelWidth * pixelWidth)) < pixelWidth / 2;
        if (first.Empty() || second.Empty()) {
            span = first.Empty() ? second : first;
        } else if (!aroundTheEarth || first.x1 < levelWidth || second.x0 > 0) {
            reason = "--bbox \"" + text +
                     "\" crosses the antimeridian, where the file's grid does not go on";
            return false;
        } else {
            // Columns past the level's width continue from column 0.
            span = first;
            span.x1 = std::min<double>(levelWidth + second.x1, first.x0 + levelWidth);
            span.y0 = std::min(first.y0, second.y0);
            span.y1 = std::max(first.y1, second.y1);
        }
    }
    if (span.Empty()) {
        reason = "--bbox: the box covers no pixel of the file";
        return false;
    }
    window.x0 = static_cast<uint32_t>(span.x0);
    window.y0 = static_cast<uint32_t>(span.y0);
    window.width = static_cast<uint32_t>(span.x1 - span.x0);
    window.height = static_cast<uint32_t>(span.y1 - span.y0);
    return true;
}
}  // namespace zts_cli
