// Heights that no place on Earth has: what tiles read with another encoding than their own give
// (Terrarium tiles read as Terrain-RGB lie 500 to 1000 km high). The reads go on as they are (a
// custom encoding may mean such values); the commands that look at tiles say so.
#pragma once

#include <string>

#include "descriptor.h"
#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

/// What the Earth has, with a few hundred metres to spare: the deepest trench lies 10935 m
/// down, the highest summit 8849 m up.
constexpr double kLowestPlausibleHeight = -11500.0;
constexpr double kHighestPlausibleHeight = 9500.0;

/// The lowest and highest valid value of a tile of a pixel type of a byte or more; false when
/// it has no valid value.
bool TileHeightRange(kpxm::IPixelBlock& tile, double& minimum, double& maximum);

/// Empty when heights from minimum to maximum, read with the descriptor's encoding, lie within
/// what the Earth has. Otherwise one line: "heights from 825004 to 884310 m, beyond what the
/// Earth has (-11500 to 9500 m): ...", naming the encoding and whether the descriptor wrote it,
/// and the RGB encoding whose reading of the same pixels lies within the Earth's, if one does.
std::string ImplausibleHeights(const ServiceDescriptor& d, double minimum, double maximum);

}  // namespace webserviceslib
}  // namespace kaldo
