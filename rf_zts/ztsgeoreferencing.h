// The georeferencing of a file: derived from the coverage's grid boundary on every call, used,
// and released before the call returns. Map information, map projection and elevation
// information all start from these common steps.
#pragma once

#include <optional>

#include <boost/shared_ptr.hpp>

#include "boundaryutils.h"
#include "gridboundary.h"
#include "kmif.h"
#include "kprj_helpers.h"
#include "ktxt.h"
#include "kxfrxform.h"
#include "referencing.h"
#include "ztsfilehandle.h"

namespace zts {

/// Owns a MIF design; destroys it with kmif_DesignDestroy (null allowed).
class KmifDesignT {
  public:
    KmifDesignT() = default;
    virtual ~KmifDesignT();
    KmifDesignT(const KmifDesignT&) = delete;
    KmifDesignT& operator=(const KmifDesignT&) = delete;

    KMIF_DESIGNKtxt_TextU* design = nullptr;
};

/// Owns a MIF object and its design. At its end it frees the object (under an error context of
/// its own, whose failure is not raised), then destroys the design.
class KmifObject {
  public:
    KmifObject() = default;
    virtual ~KmifObject();
    KmifObject(const KmifObject&) = delete;
    KmifObject& operator=(const KmifObject&) = delete;

    KmifDesignT design;
    Kmif_Object* object = nullptr;
};

/// The objects of one derivation, made in the order of their members and released in the
/// reverse order, on every path: the text, the map information, the projection, the
/// transform, the coordinate operation, the grid reference system, the grid boundary. The
/// transform, the two holders and the text are made only once the grid reference system and
/// its operation are known.
class ZTSGeoreferencing {
  public:
    ZTSGeoreferencing() = default;
    ZTSGeoreferencing(const ZTSGeoreferencing&) = delete;
    ZTSGeoreferencing& operator=(const ZTSGeoreferencing&) = delete;

    /// Derives the file's georeferencing from its coverage's grid boundary. False, with
    /// nothing derived, when the coverage has no grid boundary or the boundary's system is not
    /// a grid reference system. Failures of the coverage and the derivation pass through.
    bool Derive(const ZTSFileHandle& fileHandle);

    /// The derived projection, or null.
    const _kprj_MapProjectionExKtxt_TextU* Projection() const {
        return derived_ ? derived_->projection.Get() : nullptr;
    }
    /// The derived map information, or null.
    const _kprj_MapInfoKtxt_TextU* MapInfo() const {
        return derived_ ? derived_->mapInfo.Get() : nullptr;
    }

  private:
    /// What the derivation fills, made empty in this order and released in the reverse one.
    struct Derived {
        KxfrXForm transform;
        LegacyHelperTemplate<_kprj_MapProjectionExKtxt_TextU> projection;
        KprjMapInfoT mapInfo;
        KtxtTextU text;
    };

    boost::shared_ptr<kaldo::raster::GridBoundary> gridBoundary_;
    boost::shared_ptr<kaldo::raster::GridCRS> gridCRS_;
    boost::shared_ptr<iso::referencing::operation::CoordinateOperation> operation_;
    std::optional<Derived> derived_;
};

}  // namespace zts
