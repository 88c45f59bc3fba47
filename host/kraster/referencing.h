// Referencing types of the host's raster georeferencing library: coordinate reference systems
// and coordinate operations. A CRS is identified by a definition that PROJ understands
// ("EPSG:3857", "OGC:CRS84", a PROJ string or WKT); the geodesy behind it is PROJ's.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

namespace iso {
namespace referencing {

namespace crs {

/// A coordinate reference system.
class CoordinateReferenceSystem {
  public:
    virtual ~CoordinateReferenceSystem();
    /// A human-readable name ("WGS 84 / Pseudo-Mercator").
    virtual std::string GetName() const = 0;
};

/// A CRS given by a definition that PROJ can build (an authority code, PROJ string or WKT).
class DefinedCRS : public CoordinateReferenceSystem {
  public:
    DefinedCRS(std::string definition, std::string name);
    ~DefinedCRS() override;
    std::string GetName() const override { return name_; }
    const std::string& GetDefinition() const { return definition_; }

  private:
    std::string definition_;
    std::string name_;
};

}  // namespace crs

namespace operation {

/// A coordinate operation: a way from the coordinates of one system to those of another.
class CoordinateOperation {
  public:
    virtual ~CoordinateOperation();
    virtual std::string GetName() const = 0;
};

/// An affine conversion from grid coordinates (column, row; (0, 0) the upper-left corner of
/// the upper-left cell) to map coordinates, with GDAL's six coefficients:
///   x = c[0] + column * c[1] + row * c[2]
///   y = c[3] + column * c[4] + row * c[5]
class AffineConversion : public CoordinateOperation {
  public:
    explicit AffineConversion(const double coefficients[6]);
    ~AffineConversion() override;
    std::string GetName() const override { return "Affine grid to map conversion"; }
    const double* GetCoefficients() const { return c_; }

  private:
    double c_[6];
};

}  // namespace operation
}  // namespace referencing
}  // namespace iso
