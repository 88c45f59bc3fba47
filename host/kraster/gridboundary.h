// Grid reference systems and grid boundaries of the host's raster georeferencing library.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "referencing.h"

namespace kaldo {
namespace raster {

/// A region of space that a raster covers.
class Boundary {
  public:
    virtual ~Boundary();
};

/// A grid reference system: a grid of cells placed in a base CRS by a coordinate operation.
class GridCRS : public iso::referencing::crs::CoordinateReferenceSystem {
  public:
    /// base: the map CRS (may be empty for a grid that is not placed on the earth);
    /// gridToBase: the operation from grid to base coordinates (may be empty).
    GridCRS(boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> base,
            boost::shared_ptr<iso::referencing::operation::AffineConversion> gridToBase);
    ~GridCRS() override;

    std::string GetName() const override;
    /// The base CRS, or empty.
    virtual boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> GetBaseCRS() const;
    /// The grid-to-map operation, or empty when the grid has none.
    virtual boost::shared_ptr<iso::referencing::operation::AffineConversion>
    GetCoordinateOperation() const;

  private:
    boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> base_;
    boost::shared_ptr<iso::referencing::operation::AffineConversion> gridToBase_;
};

/// The boundary of a raster grid: its size in cells and its reference system, which for a
/// georeferenced raster is a GridCRS.
class GridBoundary : public Boundary {
  public:
    GridBoundary(boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> crs,
                 uint32_t width, uint32_t height);
    ~GridBoundary() override;

    virtual boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem>
    GetCoordinateReferenceSystem() const;
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }

  private:
    boost::shared_ptr<iso::referencing::crs::CoordinateReferenceSystem> crs_;
    uint32_t width_;
    uint32_t height_;
};

}  // namespace raster
}  // namespace kaldo
