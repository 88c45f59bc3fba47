/*
 * Maps between grid and map positions with six coefficients; Inverse can succeed only after Set.
 */
#include "kxfrxform.h"

#include <algorithm>
#include <cmath>

void KxfrXForm::Set(const double coefficients[6]) {
    std::copy(coefficients, coefficients + 6, c_);
    empty_ = false;
}

void KxfrXForm::Clear() {
    std::fill(c_, c_ + 6, 0.0);
    empty_ = true;
}

void KxfrXForm::Forward(double column, double row, double& x, double& y) const {
    x = c_[0] + column * c_[1] + row * c_[2];
    y = c_[3] + column * c_[4] + row * c_[5];
}

// Cramer's rule; on false, column and row stay unwritten. With coefficients 100, 10, 0, 200, 0,
// -10, map position (150, 170) gives column 5, row 3.
bool KxfrXForm::Inverse(double x, double y, double& column, double& row) const {
    double det = c_[1] * c_[5] - c_[2] * c_[4];
    if (empty_ || det == 0.0 || !std::isfinite(det)) return false;
    double dx = x - c_[0];
    double dy = y - c_[3];
    column = (c_[5] * dx - c_[2] * dy) / det;
    row = (c_[1] * dy - c_[4] * dx) / det;
    return true;
}
