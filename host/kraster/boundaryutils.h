// The derivation of georeferencing from a raster's boundary: the map projection, the map
// information and the grid-to-map transform, from the grid boundary and the grid's
// coordinate operation. The geodesy is PROJ's, through the projection package.
#pragma once

#include <boost/shared_ptr.hpp>

#include "gridboundary.h"
#include "kprj_helpers.h"
#include "ktxt.h"
#include "kxfrxform.h"
#include "referencing.h"

namespace kaldo {
namespace raster {

class BoundaryUtils {
  public:
    /// Derives the georeferencing of a grid boundary whose CRS is a GridCRS:
    ///  - transform: the grid-to-map affine of `operation` (an AffineConversion);
    ///  - projection: the map projection of the grid's base CRS, when that CRS has an earth
    ///    model (geographic or projected); empty for an engineering (local) CRS;
    ///  - text: the base CRS as WKT2:2019;
    ///  - mapInfo: the projection name (the CRS's name), the map positions of the centres of
    ///    the upper-left and lower-right cells, the pixel size (height negative for a north-up
    ///    grid) and the units ("meters", "degrees"); empty without an operation, and for a
    ///    rotated or sheared grid, which map information cannot describe.
    /// What a holder held before is freed when the derivation gives it something new. Nothing
    /// is derived (all outputs left as they are) for a boundary whose CRS is not a GridCRS or a
    /// grid without base CRS. Throws KaldoLog::Exception or std::exception for a boundary that
    /// is not a grid boundary, an operation that is not an affine conversion, a degenerate or
    /// non-finite affine, a base CRS without a definition, and a definition PROJ cannot use.
    static void ExtractGeoreferencingWithGrid(
        boost::shared_ptr<Boundary> boundary,
        const boost::shared_ptr<iso::referencing::operation::CoordinateOperation>& operation,
        KxfrXForm& transform, LegacyHelperTemplate<_kprj_MapProjectionExKtxt_TextU>& projection,
        KtxtTextU& text, KprjMapInfoT& mapInfo);
};

}  // namespace raster
}  // namespace kaldo
