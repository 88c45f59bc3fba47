// What the host session asks of PROJ in more than one place.
#pragma once

#include <proj.h>

namespace zts_cli {

/// A PROJ object freed at the end of its scope.
struct ProjObject {
    PJ* pj;
    explicit ProjObject(PJ* p) : pj(p) {}
    ~ProjObject() { proj_destroy(pj); }
    ProjObject(const ProjObject&) = delete;
    ProjObject& operator=(const ProjObject&) = delete;
};

/// Whether a CRS of PROJ is geographic (its units degrees).
inline bool IsGeographic(PJ* crs) {
    const PJ_TYPE type = proj_get_type(crs);
    return type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS ||
           type == PJ_TYPE_GEOGRAPHIC_CRS;
}

}  // namespace zts_cli
