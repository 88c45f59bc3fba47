// Georeferencing steps shared by the map-information, projection and elevation-information
// entry points.
#include "ztsgeoreferencing.h"

#include "kerrexception.h"

namespace zts {

KmifDesignT::~KmifDesignT() {
    kmif_DesignDestroy(design);
}

KmifObject::~KmifObject() {
    if (object != nullptr) {
        // A context of its own that only carries the error report: a failure to free is not
        // raised from a destructor.
        KerrException err;
        kmif_ObjectFree(&object, design.design, err.ErrorReport());
    }
    // The design member is destroyed after this body, so the object goes first.
}

bool ZTSGeoreferencing::Derive(const ZTSFileHandle& fileHandle) {
    gridBoundary_ = fileHandle.GetGridBoundary();
    if (!gridBoundary_) return false;
    gridCRS_ = boost::dynamic_pointer_cast<kaldo::raster::GridCRS>(
        gridBoundary_->GetCoordinateReferenceSystem());
    // A boundary whose system is no grid reference system places no grid: no georeferencing.
    if (!gridCRS_) return false;
    operation_ = gridCRS_->GetCoordinateOperation();
    Derived& derived = derived_.emplace();
    kaldo::raster::BoundaryUtils::ExtractGeoreferencingWithGrid(
        boost::shared_ptr<kaldo::raster::Boundary>(gridBoundary_), operation_, derived.transform,
        derived.projection, derived.text, derived.mapInfo);
    return true;
}

}  // namespace zts
