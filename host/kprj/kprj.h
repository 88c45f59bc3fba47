// The host's projection package: map-projection, map-information and elevation-information
// records, their making from a coordinate reference system, their conversion to and from the
// machine-independent format (kmif.h) and their release.
//
// Ownership: every record is made by a kprj_ function and freed with the matching
// kprj_...Free, which takes the address of the record pointer (null, and a null pointer, are
// allowed) and sets the pointer to null. Texts inside a record belong to the record. Texts and
// byte blocks that a conversion hands out come from the host heap and belong to the caller
// (kmsc_HeapFree).
//
// Failures: functions that can fail take a Kerr_ErrorReport* last and record their failure
// there; a function that records a failure writes none of its outputs (and a making function
// answers null), unless a test injection says otherwise (kprj_TestInjectFailure).
//
// Coordinates of map positions are given easting (or longitude) first, northing (or latitude)
// second, whatever the axis order of the CRS definition; angles are in degrees and lengths in
// metres unless a field says otherwise.
#pragma once

#include <stdint.h>

#include "kerrexception.h"
#include "kmif.h"
#include "ktxt.h"

extern "C" {

/// The kinds of map projection (_kprj_ProParametersKtxt_TextU::proType).
enum {
    KPRJ_PROTYPE_GEOGRAPHIC = 0,  ///< latitude and longitude on the spheroid, no projection
    KPRJ_PROTYPE_PROJECTED = 1,   ///< a map projection of the spheroid onto a plane
};

/// A spheroid (ellipsoid of revolution) or sphere.
typedef struct _kprj_SpheroidKtxt_TextU {
    kchar* sphereName;         ///< the spheroid's name ("WGS 84")
    double semiMajorAxis;      ///< a, metres
    double semiMinorAxis;      ///< b, metres (equal to a for a sphere)
    double inverseFlattening;  ///< 1/f; 0 for a sphere
} _kprj_SpheroidKtxt_TextU;

/// The parameters of a map projection, got with kprj_MapProjectionCSRGet and the
/// representation name "Kprj_ProParameters". Parameters that the projection method does not
/// use are 0 (scaleFactor: 1).
typedef struct _kprj_ProParametersKtxt_TextU {
    kchar* proName;            ///< the method ("Popular Visualisation Pseudo Mercator",
                               ///< "Transverse Mercator"; "Geographic" for KPRJ_PROTYPE_GEOGRAPHIC)
    int32_t proType;           ///< KPRJ_PROTYPE_...
    double latitudeOfOrigin;   ///< degrees (natural origin, false origin or projection centre)
    double centralMeridian;    ///< degrees (longitude of that origin)
    double standardParallel1;  ///< degrees
    double standardParallel2;  ///< degrees
    double azimuth;            ///< degrees, for oblique projections
    double scaleFactor;        ///< at the origin or on the initial line
    double falseEasting;       ///< metres
    double falseNorthing;      ///< metres
    _kprj_SpheroidKtxt_TextU* proSpheroid;  ///< the spheroid; always present in records of
                                            ///< this package
} _kprj_ProParametersKtxt_TextU;

/// An extended map projection: a geographic or projected CRS, with its full definition.
typedef struct _kprj_MapProjectionExKtxt_TextU {
    kchar* proName;    ///< the CRS's name ("WGS 84 / Pseudo-Mercator")
    kchar* datumName;  ///< the geodetic datum's name ("World Geodetic System 1984")
    kchar* unitsName;  ///< the map units as the host names them ("meters", "degrees")
    kchar* crsWkt;     ///< the whole CRS as WKT2:2019; PROJ rebuilds an equivalent CRS from it
    _kprj_ProParametersKtxt_TextU* proParameters;  ///< the projection's parameters
} _kprj_MapProjectionExKtxt_TextU;

/// A pair of map coordinates (easting or longitude first).
typedef struct Kprj_Coordinate {
    double x;
    double y;
} Kprj_Coordinate;

/// A pixel size in map units per pixel. The height is negative for a north-up grid, whose
/// rows run from north to south.
typedef struct Kprj_PixelSize {
    double width;
    double height;
} Kprj_PixelSize;

/// The map information of a raster grid.
typedef struct _kprj_MapInfoKtxt_TextU {
    kchar* proName;                     ///< name of the projection (the CRS's name)
    Kprj_Coordinate* upperLeftCenter;   ///< map position of the centre of the upper-left pixel
    Kprj_Coordinate* lowerRightCenter;  ///< map position of the centre of the lower-right pixel
    Kprj_PixelSize* pixelSize;          ///< pixel width and height
    kchar* units;                       ///< map units as the host names them ("meters", "degrees")
} _kprj_MapInfoKtxt_TextU;

/// How the values of an elevation raster are to be read.
typedef struct _kprj_ElevationInfoKtxt_TextU {
    kchar* spheroidName;    ///< the spheroid the elevations refer to
    kchar* datumName;       ///< the name of the elevations' datum
    kchar* elevationUnits;  ///< "meters", "feet" or "us_survey_feet"
    kchar* elevationType;   ///< "height" (positive up) or "depth" (positive down)
} _kprj_ElevationInfoKtxt_TextU;

// ---- Making and freeing -------------------------------------------------------------------

/// The projection of the CRS that PROJ builds from definition (an authority code such as
/// "EPSG:3857", a PROJ string, WKT or PROJJSON; UTF-16). Null with nothing recorded when the
/// CRS has no earth model (an engineering CRS: map units but no projection). Records a failure
/// when PROJ cannot build the definition or the CRS cannot place a raster on a map (geocentric,
/// vertical or temporal CRSs).
_kprj_MapProjectionExKtxt_TextU* kprj_ProjectionCreateFromDefinition(const kchar* definition,
                                                                     Kerr_ErrorReport* report);

/// A new map-information record with its own copies of the texts (null texts are kept null).
/// Records a failure for non-finite numbers or a zero pixel width or height.
_kprj_MapInfoKtxt_TextU* kprj_MapInfoCreate(const kchar* proName,
                                            const Kprj_Coordinate* upperLeftCenter,
                                            const Kprj_Coordinate* lowerRightCenter,
                                            const Kprj_PixelSize* pixelSize, const kchar* units,
                                            Kerr_ErrorReport* report);

/// A new elevation-information record: the spheroid name, the datum name, the elevation units
/// ("meters", "feet", "us_survey_feet") and the elevation type ("height", "depth"). Records
/// a failure for a missing or empty text and for units or a type it does not know.
_kprj_ElevationInfoKtxt_TextU* kprj_ElevationInfoCreateByName(const kchar* spheroidName,
                                                              const kchar* datumName,
                                                              const kchar* elevationUnits,
                                                              const kchar* elevationType,
                                                              Kerr_ErrorReport* report);

void kprj_ProjectionFree(_kprj_MapProjectionExKtxt_TextU** projection);
void kprj_MapInfoFree(_kprj_MapInfoKtxt_TextU** mapInfo);
void kprj_ElevationInfoFree(_kprj_ElevationInfoKtxt_TextU** elevationInfo);

/// A representation of the projection, owned by the projection and valid while it lives:
/// "Kprj_ProParameters" gives its _kprj_ProParametersKtxt_TextU, "Kprj_CRSWkt" its CRS as a
/// WKT text (const kchar*). Null for other names or a null projection.
const void* kprj_MapProjectionCSRGet(const _kprj_MapProjectionExKtxt_TextU* projection,
                                     const kchar* representation);

// ---- Machine-independent form -------------------------------------------------------------

/// The MIF type names of this package's records.
#define KPRJ_MIF_TYPE_PROJECTION u"Kprj_MapProjection"
#define KPRJ_MIF_TYPE_ELEVATION_INFO u"Kprj_ElevationInfo"

/// The projection in machine-independent form, written to nine outputs (all from the host
/// heap, the caller's): the object's MIF bytes and their size, the design's MIF bytes and
/// their size, the type name KPRJ_MIF_TYPE_PROJECTION, and, for hosts that want no MIF reader,
/// the CRS as WKT2:2019, the projection (CRS) name, the spheroid name and the datum name.
/// kprj_ProjectionCreateFromMIF turns the first four back into a projection.
void kprj_ProjectionConvertToMIF(const _kprj_MapProjectionExKtxt_TextU* projection, uint8_t** mif,
                                 uint32_t* mifSize, uint8_t** design, uint32_t* designSize,
                                 kchar** typeName, kchar** crsWkt, kchar** projectionName,
                                 kchar** spheroidName, kchar** datumName, Kerr_ErrorReport* report);

/// The projection as a MIF object and its design (type KPRJ_MIF_TYPE_PROJECTION), both the
/// caller's (kmif_ObjectFree, kmif_DesignDestroy).
void kprj_ProjectionConvertToMIFable(const _kprj_MapProjectionExKtxt_TextU* projection,
                                     Kmif_Object** object, KMIF_DESIGNKtxt_TextU** design,
                                     Kerr_ErrorReport* report);

/// The projection that a MIF object of type KPRJ_MIF_TYPE_PROJECTION describes.
_kprj_MapProjectionExKtxt_TextU* kprj_ProjectionCreateFromMIFable(
    const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report);

/// The projection from the MIF bytes of its object and design (as kprj_ProjectionConvertToMIF
/// writes them). Records a failure for bytes that are not a projection's.
_kprj_MapProjectionExKtxt_TextU* kprj_ProjectionCreateFromMIF(const uint8_t* mif, uint32_t mifSize,
                                                              const uint8_t* design,
                                                              uint32_t designSize,
                                                              Kerr_ErrorReport* report);

/// The elevation information as a MIF object and its design (type
/// KPRJ_MIF_TYPE_ELEVATION_INFO), both the caller's.
void kprj_ElevationInfoConvertToMIFable(const _kprj_ElevationInfoKtxt_TextU* elevationInfo,
                                        Kmif_Object** object, KMIF_DESIGNKtxt_TextU** design,
                                        Kerr_ErrorReport* report);

/// The elevation information that a MIF object of type KPRJ_MIF_TYPE_ELEVATION_INFO describes.
_kprj_ElevationInfoKtxt_TextU* kprj_ElevationInfoCreateFromMIFable(
    const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report);

/// The elevation information from MIF bytes (object and design, as kmif_MIFableObjectConvertToMIF
/// writes them). The design's size is in its header (kmif_MIFSize).
_kprj_ElevationInfoKtxt_TextU* kprj_ElevationInfoCreateFromMIF(const uint8_t* data,
                                                               uint32_t dataSize,
                                                               const uint8_t* design,
                                                               uint32_t designSize,
                                                               Kerr_ErrorReport* report);

// ---- Test support -------------------------------------------------------------------------

/// Test support: makes the next call, on the calling thread, of the kprj_ or kmif_ function
/// named `function` record a failure ("<function>: injected failure"). With afterWork 0 the
/// function records it at once and does nothing else (a making function answers null,
/// kmif_ObjectSize 0); with afterWork nonzero it first does its work and writes its outputs as
/// on success, then records the failure, as a host function that fails late does. One
/// injection is pending at a time; a new call replaces it and a null name clears it.
void kprj_TestInjectFailure(const char* function, int32_t afterWork);

/// Test support: with on nonzero, notes from now on, on the calling thread, every call of the
/// freeing functions kprj_ProjectionFree, kprj_MapInfoFree, kprj_ElevationInfoFree,
/// kmif_ObjectFree and kmif_DesignDestroy, the package's own calls included; with on 0 stops
/// noting. Either way it forgets what was noted so far.
void kprj_TestTraceFrees(int32_t on);

/// Test support: the calls noted on the calling thread since the trace began or was last
/// taken, oldest first: the functions' names separated by single spaces, each followed by
/// "(null)" when the call had no record to free. Forgets them. The text stays valid until the
/// thread's next call of a test-support function.
const char* kprj_TestTakeFreeTrace(void);

}  // extern "C"
