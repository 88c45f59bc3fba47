// Projection, map-information and elevation-information records: making, freeing and their
// machine-independent form.
#include "kprj.h"

#include <cmath>
#include <string>

#include "kmif_inner.h"
#include "kprj_frame.h"
#include "kprj_records.h"

using namespace kprj::detail;

namespace {

// ---- Records ------------------------------------------------------------------------------

void FreeSpheroid(_kprj_SpheroidKtxt_TextU* spheroid) {
    // Accepts null because a projection whose building stopped halfway may have parameters but no
    // spheroid yet. The name goes first, since it can only be reached through the block freed
    // after it.
    if (spheroid == nullptr) return;
    ktxt_TextFree(spheroid->sphereName);
    kmsc_HeapFree(spheroid);
}

// Frees the parameters from the inside out: the method's name and the spheroid hang on this block,
// so both must go before the block itself.
void FreeParameters(_kprj_ProParametersKtxt_TextU* parameters) {
    if (parameters == nullptr) return;
    ktxt_TextFree(parameters->proName);
    FreeSpheroid(parameters->proSpheroid);
    kmsc_HeapFree(parameters);
}

// The public free function wants the address of a pointer so that it can null it. Here that is the
// address of the deleter's own by-value copy, so only the copy is nulled. Going through that
// function also means that a record given up halfway through its making passes NoteFree like any
// other.
struct MapInfoDeleter {
    void operator()(_kprj_MapInfoKtxt_TextU* p) const { kprj_MapInfoFree(&p); }
};
// Works as MapInfoDeleter does, for elevation information: the whole record goes, member texts
// included, and not just its outer block.
struct ElevationInfoDeleter {
    void operator()(_kprj_ElevationInfoKtxt_TextU* p) const { kprj_ElevationInfoFree(&p); }
};
using MapInfoPtr = std::unique_ptr<_kprj_MapInfoKtxt_TextU, MapInfoDeleter>;
using ElevationInfoPtr = std::unique_ptr<_kprj_ElevationInfoKtxt_TextU, ElevationInfoDeleter>;

// Tries the names one after another and stops at the first that compares equal. Callers rule out a
// null text beforehand with RequireText.
bool IsOneOf(const kchar* text, std::initializer_list<const char16_t*> names) {
    for (const char16_t* name : names) {
        if (ktxt_Text_strcmp(text, name) == 0) return true;
    }
    return false;
}

// Treats null and empty alike as absent; null is tested first so that the dereference is reached
// only with a real pointer. The argument what completes the message, so "datum name" gives "no
// datum name".
void RequireText(const kchar* text, const char* what) {
    if (text == nullptr || *text == 0) throw Failure(std::string("no ") + what);
}

// The one place where elevation records are made, both from a caller's names and from a MIF
// object, so values read from bytes meet the same rules as values passed in. All four texts are
// checked for presence first, because the comparisons and Narrow below work on the text itself.
ElevationInfoPtr BuildElevationInfo(const kchar* spheroidName, const kchar* datumName,
                                    const kchar* units, const kchar* type) {
    RequireText(spheroidName, "spheroid name");
    RequireText(datumName, "datum name");
    RequireText(units, "elevation units");
    RequireText(type, "elevation type");
    // The vocabulary is closed: "feet" and "us_survey_feet" are separate units, and a text such as
    // "metres" is refused with a message that quotes it. A new unit has to be added here before it
    // can be created or read back.
    if (!IsOneOf(units, {u"meters", u"feet", u"us_survey_feet"})) {
        throw Failure("unknown elevation units \"" + Narrow(units) + "\"");
    }
    if (!IsOneOf(type, {u"height", u"depth"})) {
        throw Failure("unknown elevation type \"" + Narrow(type) + "\"");
    }
    // Ownership moves from the plain heap pointer to one whose deleter also frees the member
    // texts. If a later DuplicateText throws, the texts already attached are freed with the
    // record. This relies on the members not yet filled being null.
    ElevationInfoPtr info(HeapAllocate<_kprj_ElevationInfoKtxt_TextU>().release());
    info->spheroidName = DuplicateText(spheroidName).release();
    info->datumName = DuplicateText(datumName).release();
    info->elevationUnits = DuplicateText(units).release();
    info->elevationType = DuplicateText(type).release();
    return info;
}

// ---- Designs of the records' MIF objects --------------------------------------------------

// The projection's fields, in the order of its design. The texts and numbers map to
// ProjectionFields members so that writing and reading share one table.
struct TextField {
    // The field's name in the design. Reading looks fields up by this name, so changing it makes
    // objects written under the old name unreadable here.
    const char16_t* name;
    std::u16string ProjectionFields::*member;
    // Consulted only when reading: ProjectionFromMifable refuses a null or empty text for such a
    // field. Writing does not look at it.
    bool required;
};
// The FLOAT64 counterpart of TextField. It has no required flag, because a FLOAT64 value has no
// null form.
struct NumberField {
    const char16_t* name;
    double ProjectionFields::*member;
};

// Six texts come first in the design, then proType, then the eleven numbers, 18 fields in all.
// With every text empty the object MIF takes 16 (header) + 6 * 4 (text counts) + 4 (proType) + 11
// * 8 (numbers) = 132 bytes; each UTF-16 code unit adds 2. Reordering entries changes the design's
// bytes and with them the fingerprint that objects carry.
const TextField kProjectionTexts[] = {
    {u"proName", &ProjectionFields::proName, true},
    {u"datumName", &ProjectionFields::datumName, false},
    {u"unitsName", &ProjectionFields::unitsName, false},
    {u"crsWkt", &ProjectionFields::crsWkt, true},
    {u"methodName", &ProjectionFields::methodName, false},
    {u"spheroidName", &ProjectionFields::spheroidName, true},
};
// One entry here is enough to have a number declared, written and read, but FieldsOf and
// BuildProjection copy members by hand and need the same addition, or the value is lost between
// the record and its MIF.
const NumberField kProjectionNumbers[] = {
    {u"latitudeOfOrigin", &ProjectionFields::latitudeOfOrigin},
    {u"centralMeridian", &ProjectionFields::centralMeridian},
    {u"standardParallel1", &ProjectionFields::standardParallel1},
    {u"standardParallel2", &ProjectionFields::standardParallel2},
    {u"azimuth", &ProjectionFields::azimuth},
    {u"scaleFactor", &ProjectionFields::scaleFactor},
    {u"falseEasting", &ProjectionFields::falseEasting},
    {u"falseNorthing", &ProjectionFields::falseNorthing},
    {u"semiMajorAxis", &ProjectionFields::semiMajorAxis},
    {u"semiMinorAxis", &ProjectionFields::semiMinorAxis},
    {u"inverseFlattening", &ProjectionFields::inverseFlattening},
};
// The only INT32 field, kept outside the two tables because their member pointers are typed for
// texts and doubles.
const char16_t kProTypeField[] = u"proType";

// The order is shared by position with the values array in ElevationMifable and with the arguments
// of BuildElevationInfo. Swapping two names here alone would store, say, the datum under the
// spheroid's name.
const char16_t* const kElevationTexts[] = {u"spheroidName", u"datumName", u"elevationUnits",
                                           u"elevationType"};

// Flattens the three nested records into one set of values; BuildProjection is the inverse. Both
// the projection and its parameters have a proName: the outer one becomes proName, the one in the
// parameters becomes methodName.
ProjectionFields FieldsOf(const _kprj_MapProjectionExKtxt_TextU& projection) {
    const _kprj_ProParametersKtxt_TextU* parameters = projection.proParameters;
    // Both levels are tested before anything is read through them. kprj_ProjectionConvertToMIF
    // also leans on this check when it later follows the same pointers without testing them again.
    if (parameters == nullptr || parameters->proSpheroid == nullptr) {
        throw Failure("the projection has no parameters or no spheroid");
    }
    ProjectionFields f;
    f.proName = ktxt::twiden(projection.proName);
    f.datumName = ktxt::twiden(projection.datumName);
    f.unitsName = ktxt::twiden(projection.unitsName);
    f.crsWkt = ktxt::twiden(projection.crsWkt);
    f.methodName = ktxt::twiden(parameters->proName);
    f.proType = parameters->proType;
    f.latitudeOfOrigin = parameters->latitudeOfOrigin;
    f.centralMeridian = parameters->centralMeridian;
    f.standardParallel1 = parameters->standardParallel1;
    f.standardParallel2 = parameters->standardParallel2;
    f.azimuth = parameters->azimuth;
    f.scaleFactor = parameters->scaleFactor;
    f.falseEasting = parameters->falseEasting;
    f.falseNorthing = parameters->falseNorthing;
    f.spheroidName = ktxt::twiden(parameters->proSpheroid->sphereName);
    f.semiMajorAxis = parameters->proSpheroid->semiMajorAxis;
    f.semiMinorAxis = parameters->proSpheroid->semiMinorAxis;
    f.inverseFlattening = parameters->proSpheroid->inverseFlattening;
    return f;
}

// A design with an object made for it. The member order matters: members are destroyed in reverse,
// so the object goes before the design it belongs to, as kmif_DesignDestroy demands.
struct Mifable {
    DesignPtr design;
    ObjectPtr object;
};

// Turns the record into a design and a filled object in three steps: flatten the record, declare
// all fields, then set all values. Since the values are set by name, only the declaring loops
// decide the order of the fields in the bytes.
Mifable ProjectionMifable(const _kprj_MapProjectionExKtxt_TextU* projection) {
    if (projection == nullptr) throw Failure("no projection");
    ProjectionFields fields = FieldsOf(*projection);
    Mifable m;
    m.design = NewDesign(KPRJ_MIF_TYPE_PROJECTION);
    for (const TextField& t : kProjectionTexts) AddField(*m.design, t.name, KMIF_TYPE_TEXT);
    AddField(*m.design, kProTypeField, KMIF_TYPE_INT32);
    for (const NumberField& n : kProjectionNumbers) AddField(*m.design, n.name, KMIF_TYPE_FLOAT64);
    // The object holds one value per field of its design, so it is made only after the last
    // AddField; a field added later would leave the object without a place for it.
    m.object = NewObject(*m.design);
    for (const TextField& t : kProjectionTexts) {
        // The parentheses are needed: without them .c_str() would be applied to t.member before
        // the member pointer is resolved. As c_str() is not null, a text with no content is stored
        // as an empty text (count 0) and not as a null one. SetText copies, so the local fields
        // may go at return.
        SetText(*m.object, *m.design, t.name, (fields.*t.member).c_str());
    }
    SetInt32(*m.object, *m.design, kProTypeField, fields.proType);
    for (const NumberField& n : kProjectionNumbers) {
        SetFloat64(*m.object, *m.design, n.name, fields.*n.member);
    }
    return m;
}

// Compares the type name only, which keeps an elevation object from being read as a projection and
// the reverse. Whether the design has the expected fields with the expected types shows later,
// when the getters look them up by name.
void RequireType(const KMIF_DESIGNKtxt_TextU* design, const char16_t* type) {
    if (design == nullptr) throw Failure("no design");
    if (ktxt_Text_strcmp(design->typeName, type) != 0) {
        throw Failure("the object is a " + Narrow(design->typeName) + ", not a " + Narrow(type));
    }
}

// Reads every value into a ProjectionFields first and builds the record only once all checks have
// passed, so a refused object leaves no half-made projection behind.
ProjectionPtr ProjectionFromMifable(const Kmif_Object* object,
                                    const KMIF_DESIGNKtxt_TextU* design) {
    RequireType(design, KPRJ_MIF_TYPE_PROJECTION);
    ProjectionFields fields;
    for (const TextField& t : kProjectionTexts) {
        // The text still belongs to the object; twiden takes it over into the fields before the
        // object can go away.
        const kchar* text = GetText(object, design, t.name);
        // An object with an empty crsWkt is refused with "the projection's crsWkt is missing",
        // while an empty datumName, unitsName or methodName is accepted.
        if (t.required && (text == nullptr || *text == 0)) {
            throw Failure("the projection's " + Narrow(t.name) + " is missing");
        }
        fields.*t.member = ktxt::twiden(text);
    }
    fields.proType = GetInt32(object, design, kProTypeField);
    // An INT32 field can hold any 32-bit value, so the number is held against the two known types
    // before it reaches a record.
    if (fields.proType != KPRJ_PROTYPE_GEOGRAPHIC && fields.proType != KPRJ_PROTYPE_PROJECTED) {
        throw Failure("unknown projection type " + std::to_string(fields.proType));
    }
    for (const NumberField& n : kProjectionNumbers) {
        fields.*n.member = GetFloat64(object, design, n.name);
    }
    return BuildProjection(fields);
}

Mifable ElevationMifable(const _kprj_ElevationInfoKtxt_TextU* info) {
    if (info == nullptr) throw Failure("no elevation information");
    // Lists the members in the order of kElevationTexts; the loop that sets the texts pairs the
    // two arrays by index.
    const kchar* values[] = {info->spheroidName, info->datumName, info->elevationUnits,
                             info->elevationType};
    Mifable m;
    m.design = NewDesign(KPRJ_MIF_TYPE_ELEVATION_INFO);
    for (const char16_t* name : kElevationTexts) AddField(*m.design, name, KMIF_TYPE_TEXT);
    m.object = NewObject(*m.design);
    // The bound 4 is the length of both arrays. A fifth elevation text needs a change here, in
    // ElevationFromMifable and in BuildElevationInfo.
    for (size_t k = 0; k < 4; ++k) SetText(*m.object, *m.design, kElevationTexts[k], values[k]);
    return m;
}

ElevationInfoPtr ElevationFromMifable(const Kmif_Object* object,
                                      const KMIF_DESIGNKtxt_TextU* design) {
    RequireType(design, KPRJ_MIF_TYPE_ELEVATION_INFO);
    // These pointers are borrowed from the object. They need to last only until BuildElevationInfo
    // has duplicated the texts, and that happens before this function returns.
    const kchar* values[4];
    for (size_t k = 0; k < 4; ++k) values[k] = GetText(object, design, kElevationTexts[k]);
    // No checks are made here, since a null or empty text and an unknown unit or type are all
    // refused by BuildElevationInfo.
    return BuildElevationInfo(values[0], values[1], values[2], values[3]);
}

}  // namespace

namespace kprj {
namespace detail {

// Makes the nested host-heap records from flat values. Each block and text is attached to the
// projection as soon as it exists, so that if a later allocation throws, the projection's owner
// can still reach everything made so far. It does not check the values; ProjectionFromMifable has
// done so before it calls.
ProjectionPtr BuildProjection(const ProjectionFields& f) {
    ProjectionPtr projection(HeapAllocate<_kprj_MapProjectionExKtxt_TextU>().release());
    projection->proName = DuplicateText(f.proName).release();
    projection->datumName = DuplicateText(f.datumName).release();
    projection->unitsName = DuplicateText(f.unitsName).release();
    projection->crsWkt = DuplicateText(f.crsWkt).release();
    projection->proParameters = HeapAllocate<_kprj_ProParametersKtxt_TextU>().release();
    _kprj_ProParametersKtxt_TextU& p = *projection->proParameters;
    // The method's name goes into the parameters' own proName, matching the way FieldsOf read it;
    // the projection's proName was set above from f.proName.
    p.proName = DuplicateText(f.methodName).release();
    p.proType = f.proType;
    p.latitudeOfOrigin = f.latitudeOfOrigin;
    p.centralMeridian = f.centralMeridian;
    p.standardParallel1 = f.standardParallel1;
    p.standardParallel2 = f.standardParallel2;
    p.azimuth = f.azimuth;
    p.scaleFactor = f.scaleFactor;
    p.falseEasting = f.falseEasting;
    p.falseNorthing = f.falseNorthing;
    // The spheroid is attached before its name is duplicated, so a failure in the next step does
    // not strand the block.
    p.proSpheroid = HeapAllocate<_kprj_SpheroidKtxt_TextU>().release();
    p.proSpheroid->sphereName = DuplicateText(f.spheroidName).release();
    p.proSpheroid->semiMajorAxis = f.semiMajorAxis;
    p.proSpheroid->semiMinorAxis = f.semiMinorAxis;
    p.proSpheroid->inverseFlattening = f.inverseFlattening;
    return projection;
}

}  // namespace detail
}  // namespace kprj

extern "C" {

// Checks all numbers, then deep-copies the arguments into a new record. The caller keeps its own
// structures and owns the result, to be freed with kprj_MapInfoFree; on failure the answer is
// null.
_kprj_MapInfoKtxt_TextU* kprj_MapInfoCreate(const kchar* proName,
                                            const Kprj_Coordinate* upperLeftCenter,
                                            const Kprj_Coordinate* lowerRightCenter,
                                            const Kprj_PixelSize* pixelSize, const kchar* units,
                                            Kerr_ErrorReport* report) {
    return Guarded(
        "kprj_MapInfoCreate", report, static_cast<_kprj_MapInfoKtxt_TextU*>(nullptr), [&] {
            // Must come before the numbers are gathered, since that reads through all three
            // pointers.
            if (upperLeftCenter == nullptr || lowerRightCenter == nullptr || pixelSize == nullptr) {
                throw Failure("the positions and the pixel size are required");
            }
            const double numbers[] = {upperLeftCenter->x,  upperLeftCenter->y, lowerRightCenter->x,
                                      lowerRightCenter->y, pixelSize->width,   pixelSize->height};
            // Covers NaN as well as the infinities. The zero test that follows would not stop a
            // NaN, because NaN compares unequal to 0.0.
            for (double v : numbers) {
                if (!std::isfinite(v)) throw Failure("a position or pixel size is not finite");
            }
            // Only zero is refused, and -0.0 with it, as it compares equal to 0.0. A negative size
            // such as a height of -30 passes.
            if (pixelSize->width == 0.0 || pixelSize->height == 0.0) {
                throw Failure("a pixel size of zero");
            }
            // From here on the record owns its parts: should one of the allocations below throw,
            // MapInfoDeleter frees those already attached.
            MapInfoPtr info(HeapAllocate<_kprj_MapInfoKtxt_TextU>().release());
            info->proName = DuplicateText(proName).release();
            // Each position gets a block of its own, because kprj_MapInfoFree frees the three
            // structures one by one.
            info->upperLeftCenter = HeapAllocate<Kprj_Coordinate>().release();
            *info->upperLeftCenter = *upperLeftCenter;
            info->lowerRightCenter = HeapAllocate<Kprj_Coordinate>().release();
            *info->lowerRightCenter = *lowerRightCenter;
            info->pixelSize = HeapAllocate<Kprj_PixelSize>().release();
            *info->pixelSize = *pixelSize;
            info->units = DuplicateText(units).release();
            return info.release();
        });
}

_kprj_ElevationInfoKtxt_TextU* kprj_ElevationInfoCreateByName(const kchar* spheroidName,
                                                              const kchar* datumName,
                                                              const kchar* elevationUnits,
                                                              const kchar* elevationType,
                                                              Kerr_ErrorReport* report) {
    return Guarded("kprj_ElevationInfoCreateByName", report,
                   static_cast<_kprj_ElevationInfoKtxt_TextU*>(nullptr), [&] {
                       // The record leaves its smart pointer only after it is complete; a refused
                       // name or unit throws before that and ends in the null given to Guarded.
                       return BuildElevationInfo(spheroidName, datumName, elevationUnits,
                                                 elevationType)
                           .release();
                   });
}

void kprj_ProjectionFree(_kprj_MapProjectionExKtxt_TextU** projection) {
    // Noted before the early return, so a call with nothing to free is noted too, with a null
    // pointer.
    NoteFree("kprj_ProjectionFree", projection != nullptr ? *projection : nullptr);
    if (projection == nullptr || *projection == nullptr) return;
    // The pointer is moved to a local and the caller's variable is nulled before anything is
    // freed. A second call with the same variable then finds null and returns; other copies of the
    // pointer are not changed.
    _kprj_MapProjectionExKtxt_TextU* p = *projection;
    *projection = nullptr;
    ktxt_TextFree(p->proName);
    ktxt_TextFree(p->datumName);
    ktxt_TextFree(p->unitsName);
    ktxt_TextFree(p->crsWkt);
    // Takes the spheroid along; the parameters and the spheroid are not shared, as BuildProjection
    // allocates them for each projection.
    FreeParameters(p->proParameters);
    kmsc_HeapFree(p);
}

void kprj_MapInfoFree(_kprj_MapInfoKtxt_TextU** mapInfo) {
    NoteFree("kprj_MapInfoFree", mapInfo != nullptr ? *mapInfo : nullptr);
    if (mapInfo == nullptr || *mapInfo == nullptr) return;
    _kprj_MapInfoKtxt_TextU* p = *mapInfo;
    *mapInfo = nullptr;
    ktxt_TextFree(p->proName);
    // The positions and the pixel size are flat structures with nothing hanging on them, so
    // freeing the block is enough; the two texts go through ktxt_TextFree instead.
    kmsc_HeapFree(p->upperLeftCenter);
    kmsc_HeapFree(p->lowerRightCenter);
    kmsc_HeapFree(p->pixelSize);
    ktxt_TextFree(p->units);
    kmsc_HeapFree(p);
}

void kprj_ElevationInfoFree(_kprj_ElevationInfoKtxt_TextU** elevationInfo) {
    NoteFree("kprj_ElevationInfoFree", elevationInfo != nullptr ? *elevationInfo : nullptr);
    if (elevationInfo == nullptr || *elevationInfo == nullptr) return;
    // Same order as in the other free functions: take the pointer, null the caller's variable,
    // free the texts, then the block that held their addresses.
    _kprj_ElevationInfoKtxt_TextU* p = *elevationInfo;
    *elevationInfo = nullptr;
    ktxt_TextFree(p->spheroidName);
    ktxt_TextFree(p->datumName);
    ktxt_TextFree(p->elevationUnits);
    ktxt_TextFree(p->elevationType);
    kmsc_HeapFree(p);
}

// Hands out a pointer into the projection and not a copy: the caller must not free it, and it is
// valid only as long as the projection is. The representation decides what the untyped result
// points to, the parameters record or the WKT text. An unknown representation gives null, with no
// failure recorded.
const void* kprj_MapProjectionCSRGet(const _kprj_MapProjectionExKtxt_TextU* projection,
                                     const kchar* representation) {
    if (projection == nullptr || representation == nullptr) return nullptr;
    if (ktxt_Text_strcmp(representation, u"Kprj_ProParameters") == 0) {
        return projection->proParameters;
    }
    if (ktxt_Text_strcmp(representation, u"Kprj_CRSWkt") == 0) return projection->crsWkt;
    return nullptr;
}

void kprj_ProjectionConvertToMIF(const _kprj_MapProjectionExKtxt_TextU* projection, uint8_t** mif,
                                 uint32_t* mifSize, uint8_t** design, uint32_t* designSize,
                                 kchar** typeName, kchar** crsWkt, kchar** projectionName,
                                 kchar** spheroidName, kchar** datumName,
                                 Kerr_ErrorReport* report) {
    GuardedVoid("kprj_ProjectionConvertToMIF", report, [&] {
        // All nine outputs are required, even for a caller interested in only some of them.
        // Testing them first means no work is done that could not be delivered.
        if (mif == nullptr || mifSize == nullptr || design == nullptr || designSize == nullptr ||
            typeName == nullptr || crsWkt == nullptr || projectionName == nullptr ||
            spheroidName == nullptr || datumName == nullptr) {
            throw Failure("an output is missing");
        }
        // Succeeds only for a projection that is not null and has parameters and a spheroid, which
        // is why the lines below may read through them directly.
        Mifable m = ProjectionMifable(projection);
        std::vector<uint8_t> objectBytes = ObjectBytes(m.object.get(), m.design.get());
        std::vector<uint8_t> designBytes = DesignBytes(*m.design);
        // Everything is made before the first output is written: a failure writes nothing.
        HeapPtr<uint8_t> objectBlock = BytesToHeap(objectBytes);
        HeapPtr<uint8_t> designBlock = BytesToHeap(designBytes);
        // The type name is duplicated because the design it belongs to is destroyed with m at the
        // end of this block.
        HeapPtr<kchar> type = DuplicateText(m.design->typeName);
        HeapPtr<kchar> wkt = DuplicateText(projection->crsWkt);
        HeapPtr<kchar> name = DuplicateText(projection->proName);
        HeapPtr<kchar> spheroid = DuplicateText(projection->proParameters->proSpheroid->sphereName);
        HeapPtr<kchar> datum = DuplicateText(projection->datumName);
        *mif = objectBlock.release();
        *mifSize = static_cast<uint32_t>(objectBytes.size());
        *design = designBlock.release();
        *designSize = static_cast<uint32_t>(designBytes.size());
        *typeName = type.release();
        *crsWkt = wkt.release();
        *projectionName = name.release();
        *spheroidName = spheroid.release();
        *datumName = datum.release();
    });
}

void kprj_ProjectionConvertToMIFable(const _kprj_MapProjectionExKtxt_TextU* projection,
                                     Kmif_Object** object, KMIF_DESIGNKtxt_TextU** design,
                                     Kerr_ErrorReport* report) {
    GuardedVoid("kprj_ProjectionConvertToMIFable", report, [&] {
        // Both outputs are needed together: without its design the object can be neither read nor
        // properly freed.
        if (object == nullptr || design == nullptr) throw Failure("an output is missing");
        // On success the caller owns both parts and must free the object, which takes the design
        // as an argument, before destroying the design.
        Mifable m = ProjectionMifable(projection);
        *object = m.object.release();
        *design = m.design.release();
    });
}

_kprj_MapProjectionExKtxt_TextU* kprj_ProjectionCreateFromMIFable(
    const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report) {
    // The object and design are only read and stay the caller's. The projection has its own copies
    // of the texts, so it can outlive both.
    return Guarded("kprj_ProjectionCreateFromMIFable", report,
                   static_cast<_kprj_MapProjectionExKtxt_TextU*>(nullptr),
                   [&] { return ProjectionFromMifable(object, design).release(); });
}

_kprj_MapProjectionExKtxt_TextU* kprj_ProjectionCreateFromMIF(const uint8_t* mif, uint32_t mifSize,
                                                              const uint8_t* design,
                                                              uint32_t designSize,
                                                              Kerr_ErrorReport* report) {
    return Guarded("kprj_ProjectionCreateFromMIF", report,
                   static_cast<_kprj_MapProjectionExKtxt_TextU*>(nullptr), [&] {
                       // The design has to be decoded first, because it tells the types of the
                       // object's values and gives the fingerprint the object must carry. Being
                       // declared first, it is also destroyed last, after the object made for it.
                       DesignPtr d = DesignFromBytes(design, designSize);
                       ObjectPtr o = ObjectFromBytes(mif, mifSize, d.get());
                       // The projection is released to the caller while the decoded object and
                       // design are dropped at return; nothing in the record points into them.
                       return ProjectionFromMifable(o.get(), d.get()).release();
                   });
}

void kprj_ElevationInfoConvertToMIFable(const _kprj_ElevationInfoKtxt_TextU* elevationInfo,
                                        Kmif_Object** object, KMIF_DESIGNKtxt_TextU** design,
                                        Kerr_ErrorReport* report) {
    GuardedVoid("kprj_ElevationInfoConvertToMIFable", report, [&] {
        if (object == nullptr || design == nullptr) throw Failure("an output is missing");
        // The elevation record is only read; the object gets copies of its texts, so the caller
        // may free the record at once.
        Mifable m = ElevationMifable(elevationInfo);
        *object = m.object.release();
        *design = m.design.release();
    });
}

_kprj_ElevationInfoKtxt_TextU* kprj_ElevationInfoCreateFromMIFable(
    const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report) {
    return Guarded("kprj_ElevationInfoCreateFromMIFable", report,
                   static_cast<_kprj_ElevationInfoKtxt_TextU*>(nullptr),
                   [&] { return ElevationFromMifable(object, design).release(); });
}

_kprj_ElevationInfoKtxt_TextU* kprj_ElevationInfoCreateFromMIF(const uint8_t* data,
                                                               uint32_t dataSize,
                                                               const uint8_t* design,
                                                               uint32_t designSize,
                                                               Kerr_ErrorReport* report) {
    return Guarded("kprj_ElevationInfoCreateFromMIF", report,
                   static_cast<_kprj_ElevationInfoKtxt_TextU*>(nullptr), [&] {
                       DesignPtr d = DesignFromBytes(design, designSize);
                       // Refused when the object was written with another design, even one of the
                       // same type name, since its fingerprint covers the whole design MIF.
                       ObjectPtr o = ObjectFromBytes(data, dataSize, d.get());
                       // A pair of bytes that decodes well but describes a projection is turned
                       // away here, by the type name check in ElevationFromMifable.
                       return ElevationFromMifable(o.get(), d.get()).release();
                   });
}

}  // extern "C"
