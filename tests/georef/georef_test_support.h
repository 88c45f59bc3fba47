// Helpers of the georeferencing suites: grid boundaries placed over a CRS, owners of what the
// projection package and the host heap hand out, an error context's report read as text, and
// PROJ's view of equivalence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <proj.h>

#include "gridboundary.h"
#include "kerrexception.h"
#include "kmif.h"
#include "kmsc_heap.h"
#include "kprj.h"
#include "ktxt.h"

namespace georef_test {

/// A grid boundary of width x height cells over the CRS of definition, placed by affine (GDAL's
/// six coefficients; null for a grid without grid-to-map operation).
inline boost::shared_ptr<kaldo::raster::GridBoundary> GridOver(const std::string& definition,
                                                               const double* affine,
                                                               uint32_t width = 8192,
                                                               uint32_t height = 8192) {
    boost::shared_ptr<iso::referencing::operation::AffineConversion> op;
    if (affine != nullptr) {
        op = boost::make_shared<iso::referencing::operation::AffineConversion>(affine);
    }
    auto base = boost::make_shared<iso::referencing::crs::DefinedCRS>(definition, definition);
    return boost::make_shared<kaldo::raster::GridBoundary>(
        boost::make_shared<kaldo::raster::GridCRS>(base, op), width, height);
}

/// An error report and whether (and what) it recorded; clears after each read.
class Report {
  public:
    Report() : err_(__FILE__, "georef_test") {}
    Kerr_ErrorReport* get() { return err_.ErrorReport(); }
    /// The recorded failure's text, or empty when nothing was recorded; clears the report.
    std::string Take() {
        try {
            err_.Check(__LINE__);
        } catch (const KaldoLog::Exception& e) {
            return e.Message().empty() ? std::string("(empty message)") : e.Message();
        }
        return std::string();
    }

  private:
    KerrException err_;
};

/// The nine outputs of a projection conversion, freed as the host frees them.
struct ProjectionOutputs {
    uint8_t* mif = nullptr;
    uint32_t mifSize = 0;
    uint8_t* design = nullptr;
    uint32_t designSize = 0;
    kchar* typeName = nullptr;
    kchar* crsWkt = nullptr;
    kchar* projectionName = nullptr;
    kchar* spheroidName = nullptr;
    kchar* datumName = nullptr;

    ProjectionOutputs() = default;
    ProjectionOutputs(const ProjectionOutputs&) = delete;
    ProjectionOutputs& operator=(const ProjectionOutputs&) = delete;
    ~ProjectionOutputs() {
        kmsc_HeapFree(mif);
        kmsc_HeapFree(design);
        kmsc_HeapFree(typeName);
        kmsc_HeapFree(crsWkt);
        kmsc_HeapFree(projectionName);
        kmsc_HeapFree(spheroidName);
        kmsc_HeapFree(datumName);
    }
    bool AllNull() const {
        return mif == nullptr && design == nullptr && typeName == nullptr && crsWkt == nullptr &&
               projectionName == nullptr && spheroidName == nullptr && datumName == nullptr;
    }
};

struct ProjectionFree {
    void operator()(_kprj_MapProjectionExKtxt_TextU* p) const { kprj_ProjectionFree(&p); }
};
using ProjectionPtr = std::unique_ptr<_kprj_MapProjectionExKtxt_TextU, ProjectionFree>;
struct ElevationInfoFree {
    void operator()(_kprj_ElevationInfoKtxt_TextU* p) const { kprj_ElevationInfoFree(&p); }
};
using ElevationInfoPtr = std::unique_ptr<_kprj_ElevationInfoKtxt_TextU, ElevationInfoFree>;
struct DesignFree {
    void operator()(KMIF_DESIGNKtxt_TextU* d) const { kmif_DesignDestroy(d); }
};
using DesignPtr = std::unique_ptr<KMIF_DESIGNKtxt_TextU, DesignFree>;
struct HeapFree {
    void operator()(void* p) const { kmsc_HeapFree(p); }
};
template <class T>
using HeapPtr = std::unique_ptr<T, HeapFree>;

inline std::string Narrow(const kchar* text) {
    return text != nullptr ? ktxt::tnarrow(text) : std::string("(null)");
}

/// Whether PROJ builds both definitions and finds the CRSs equivalent (PJ_COMP_EQUIVALENT).
inline bool ProjEquivalent(const std::string& a, const std::string& b) {
    PJ_CONTEXT* context = proj_context_create();
    proj_log_level(context, PJ_LOG_NONE);
    PJ* x = proj_create(context, a.c_str());
    PJ* y = proj_create(context, b.c_str());
    bool equivalent = x != nullptr && y != nullptr &&
                      proj_is_equivalent_to_with_ctx(context, x, y, PJ_COMP_EQUIVALENT) != 0;
    proj_destroy(x);
    proj_destroy(y);
    proj_context_destroy(context);
    return equivalent;
}

}  // namespace georef_test
