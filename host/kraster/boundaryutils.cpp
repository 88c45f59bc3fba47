/*
 * Turns a grid boundary and an optional affine operation into a map projection, a WKT text, map
 * information and a grid-to-map transform. Control runs in two phases: casts, checks and
 * derivations work on local holders and may throw, then the results move to the caller's outputs.
 * A Failure therefore leaves the outputs as they were. The coefficients come from the operation
 * argument, not from the operation stored in the GridCRS.
 */
#include "boundaryutils.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "kprj_crs.h"

namespace kaldo {
namespace raster {

namespace {

std::runtime_error Failure(const std::string& why) {
    return std::runtime_error("BoundaryUtils::ExtractGeoreferencingWithGrid: " + why);
}

}  // namespace

void BoundaryUtils::ExtractGeoreferencingWithGrid(
    boost::shared_ptr<Boundary> boundary,
    const boost::shared_ptr<iso::referencing::operation::CoordinateOperation>& operation,
    KxfrXForm& transform, LegacyHelperTemplate<_kprj_MapProjectionExKtxt_TextU>& projection,
    KtxtTextU& text, KprjMapInfoT& mapInfo) {
    using iso::referencing::crs::DefinedCRS;
    using iso::referencing::operation::AffineConversion;

    auto grid = boost::dynamic_pointer_cast<GridBoundary>(boundary);
    if (!grid) throw Failure("the boundary is not a grid boundary");
    auto gridCrs = boost::dynamic_pointer_cast<GridCRS>(grid->GetCoordinateReferenceSystem());
    if (!gridCrs) return;
    auto base = gridCrs->GetBaseCRS();
    if (!base) return;
    auto defined = boost::dynamic_pointer_cast<DefinedCRS>(base);
    if (!defined) throw Failure("the CRS \"" + base->GetName() + "\" has no definition");

    boost::shared_ptr<AffineConversion> affine;
    if (operation) {
        affine = boost::dynamic_pointer_cast<AffineConversion>(operation);
        if (!affine) throw Failure("the operation \"" + operation->GetName() + "\" is not affine");
        const double* c = affine->GetCoefficients();
        // NaN has to be caught here: a NaN determinant compares unequal to 0 and would pass the
        // next test.
        for (int k = 0; k < 6; ++k) {
            if (!std::isfinite(c[k])) throw Failure("the grid's affine is not finite");
        }
        // With a determinant of 0, KxfrXForm::Inverse could not map back. Cells of 10 by -10
        // without shear give -100.
        if (c[1] * c[5] - c[2] * c[4] == 0.0) throw Failure("the grid's affine is degenerate");
    }

    // Everything that can fail comes first; the outputs are written once all is known.
    kprj::CRSDescription crs;
    LegacyHelperTemplate<_kprj_MapProjectionExKtxt_TextU> derived;
    try {
        // The same call fills crs, whose name, units and WKT are used below.
        derived.Reset(kprj::ProjectionFromDefinition(defined->GetDefinition(), crs));
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }

    KprjMapInfoT info;
    if (affine) {
        const double* c = affine->GetCoefficients();
        if (c[2] == 0.0 && c[4] == 0.0) {
            KxfrXForm grid2map;
            grid2map.Set(c);
            Kprj_Coordinate upperLeft;
            grid2map.Forward(0.5, 0.5, upperLeft.x, upperLeft.y);
            Kprj_Coordinate lowerRight;
            // Cell centres lie half a cell inside the edges: with c[0] = 500000, c[1] = 10 and 100
            // columns, x runs from 500005 to 500995.
            grid2map.Forward(grid->GetWidth() - 0.5, grid->GetHeight() - 0.5, lowerRight.x,
                             lowerRight.y);
            Kprj_PixelSize pixel{c[1], c[5]};
            KerrException err(__FILE__, "BoundaryUtils::ExtractGeoreferencingWithGrid");
            info.Reset(kprj_MapInfoCreate(crs.name.c_str(), &upperLeft, &lowerRight, &pixel,
                                          crs.units.c_str(), err.ErrorReport()));
            err.Check(__LINE__);
        }
    }
    // Copied last, because the raw pointer has no owner until text takes it over.
    kchar* wkt = kstr_Duplicate(crs.wkt.c_str());
    if (wkt == nullptr) throw std::bad_alloc();

    if (affine) transform.Set(affine->GetCoefficients());
    text = wkt;
    if (!derived.IsEmpty()) projection.Reset(derived.Release());
    if (!info.IsEmpty()) mapInfo.Reset(info.Release());
}

}  // namespace raster
}  // namespace kaldo
