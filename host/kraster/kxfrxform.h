// The affine transform from raster grid to map coordinates of the host's georeferencing.
#pragma once

/// A grid-to-map transform with GDAL's six coefficients (see AffineConversion), or empty.
///   x = c[0] + column * c[1] + row * c[2]
///   y = c[3] + column * c[4] + row * c[5]
/// Column and row are continuous: (0, 0) is the upper-left corner of the upper-left cell and
/// (0.5, 0.5) its centre.
class KxfrXForm {
  public:
    KxfrXForm() = default;

    bool IsEmpty() const { return empty_; }
    /// The six coefficients; all 0 while empty.
    const double* Coefficients() const { return c_; }
    void Set(const double coefficients[6]);
    void Clear();

    /// The map position of grid position (column, row). An empty transform gives (0, 0).
    void Forward(double column, double row, double& x, double& y) const;
    /// The grid position of map position (x, y); false for an empty or singular transform.
    bool Inverse(double x, double y, double& column, double& row) const;

  private:
    bool empty_ = true;
    double c_[6] = {0, 0, 0, 0, 0, 0};
};
