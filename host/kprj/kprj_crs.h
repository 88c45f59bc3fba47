// The projection package's reading of coordinate reference systems, for the host's other
// libraries (the georeferencing derivation). The geodesy is PROJ's.
#pragma once

#include <string>

#include "kprj.h"

namespace kprj {

/// What the package tells of a CRS, besides its projection record.
struct CRSDescription {
    std::u16string name;   ///< the CRS's name ("WGS 84 / Pseudo-Mercator")
    std::u16string units;  ///< its map units as the host names them ("meters", "degrees")
    std::u16string wkt;    ///< the CRS as WKT2:2019
};

/// Builds the CRS of definition (authority code, PROJ string, WKT or PROJJSON; UTF-8) and
/// describes it into description. Answers its projection record, owned by the caller
/// (kprj_ProjectionFree), or null for a CRS without earth model (an engineering CRS). Throws
/// std::runtime_error, naming the definition and PROJ's reason, when PROJ cannot build it or
/// the CRS cannot place a raster on a map.
_kprj_MapProjectionExKtxt_TextU* ProjectionFromDefinition(const std::string& definition,
                                                          CRSDescription& description);

}  // namespace kprj
