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

/// The EPSG code PROJ identifies for a CRS given as WKT (or any text PROJ reads); 0 when none
/// (nor for a text PROJ does not read). `geographic`, when given, says whether the CRS is
/// geographic. Asked on the calling thread's context, the one ProjectionFromDefinition uses:
/// PROJ opens its database once a context, so a host that asks for the code of a CRS the
/// package described does not open it a second time. Never throws.
int IdentifyEpsg(const std::string& crs, bool* geographic = nullptr);

}  // namespace kprj
