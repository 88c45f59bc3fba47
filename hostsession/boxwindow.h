// The window of a level that a box of degrees (or of another CRS) covers, for the hosts that
// read a part of a service.
#pragma once

#include <cstdint>
#include <string>

#include "session.h"

namespace zts_cli {

/// The pixels of a level (size levelWidth x levelHeight, pixel size of the full level times
/// 2^level) that a box WEST,SOUTH,EAST,NORTH covers: every pixel the box touches, cut to the
/// level. The box is in WGS 84 degrees, or in the CRS `boxCrs` names (any text PROJ reads,
/// "EPSG:3857"). A box of degrees with west above east crosses the antimeridian: in a grid
/// that goes once around the Earth its window goes on past the level's last column, its
/// columns from there on being those from column 0. False with the whole reason for the
/// user ("--bbox ...") when the box does not parse, cannot be taken into the file's CRS or
/// covers no pixel.
bool BoxWindow(const std::string& box, const std::string& boxCrs, const Georeference& geo,
               uint32_t level, uint32_t levelWidth, uint32_t levelHeight, Window& window,
               std::string& reason);

}  // namespace zts_cli
