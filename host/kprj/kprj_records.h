// Inner helpers of the projection package: the content of a projection as plain values, from
// which both the CRS path and the MIF reader build the host record, and owners of records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kprj.h"

namespace kprj {
namespace detail {

/// Everything a projection record holds, as values.
struct ProjectionFields {
    std::u16string proName;
    std::u16string datumName;
    std::u16string unitsName;
    std::u16string crsWkt;
    std::u16string methodName;
    int32_t proType = KPRJ_PROTYPE_GEOGRAPHIC;
    double latitudeOfOrigin = 0.0;
    double centralMeridian = 0.0;
    double standardParallel1 = 0.0;
    double standardParallel2 = 0.0;
    double azimuth = 0.0;
    double scaleFactor = 1.0;
    double falseEasting = 0.0;
    double falseNorthing = 0.0;
    std::u16string spheroidName;
    double semiMajorAxis = 0.0;
    double semiMinorAxis = 0.0;
    double inverseFlattening = 0.0;
};

struct ProjectionDeleter {
    void operator()(_kprj_MapProjectionExKtxt_TextU* p) const { kprj_ProjectionFree(&p); }
};
using ProjectionPtr = std::unique_ptr<_kprj_MapProjectionExKtxt_TextU, ProjectionDeleter>;

/// A new record with copies of the fields; throws std::bad_alloc.
ProjectionPtr BuildProjection(const ProjectionFields& fields);

}  // namespace detail
}  // namespace kprj
