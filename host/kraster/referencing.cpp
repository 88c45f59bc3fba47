/*
 * Defines the reference systems, the affine operation and the grid boundary as plain carriers of
 * values, linked by shared pointers. A GridBoundary leads to its CRS, a GridCRS from there to its
 * base CRS and its operation, and a DefinedCRS holds the definition text. Nothing is checked here;
 * BoundaryUtils casts its way down this chain and tests the values itself.
 */
#include "referencing.h"

#include <algorithm>
#include <utility>

#include "gridboundary.h"

namespace iso {
namespace referencing {
namespace crs {
CoordinateReferenceSystem::~CoordinateReferenceSystem() = default;
DefinedCRS::DefinedCRS(std::string definition, std::string name)
    : definition_(std::move(definition)), name_(std::move(name)) {}
DefinedCRS::~DefinedCRS() = default;
}  // namespace crs

namespace operation {
CoordinateOperation::~CoordinateOperation() = default;
AffineConversion::AffineConversion(const double coefficients[6]) {
    // Copies six values, so the caller's array need not outlive the object.
    std::copy(coefficients, coefficients + 6, c_);
}
AffineConversion::~AffineConversion() = default;
}  // namespace operation
}  // namespace referencing
}  // namespace iso

namespace kaldo {
namespace raster {

Boundary::~Boundary() = default;

GridCRS::GridCRS(boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> base,
                 boost::shared_ptr<iso::referencing::operation::AffineConversion> gridToBase)
    : base_(std::move(base)), gridToBase_(std::move(gridToBase)) {}
GridCRS::~GridCRS() = default;

std::string GridCRS::GetName() const {
    // Asks the base CRS on each call; over "WGS 84" the name is "Grid over WGS 84".
    return base_ ? "Grid over " + base_->GetName() : "Grid";
}

boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> GridCRS::GetBaseCRS() const {
    return base_;
}

boost::shared_ptr<iso::referencing::operation::AffineConversion> GridCRS::GetCoordinateOperation()
    const {
    return gridToBase_;
}

GridBoundary::GridBoundary(boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> crs,
                           uint32_t width, uint32_t height)
    : crs_(std::move(crs)), width_(width), height_(height) {}
GridBoundary::~GridBoundary() = default;

boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem>
GridBoundary::GetCoordinateReferenceSystem() const {
    return crs_;
}

}  // namespace raster
}  // namespace kaldo
