// Projection records from coordinate reference systems, with PROJ doing the geodesy.
#include "kprj_crs.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <proj.h>

#include "kprj_frame.h"
#include "kprj_platform.h"
#include "kprj_records.h"
#include "kthreadslot.h"

namespace kprj {

namespace {

// PROJ gives angular units as radians per unit, so this constant serves both to recognise a unit
// by its factor and to turn parameters into degrees.
constexpr double kPi = 3.14159265358979323846;

/// A PROJ context for the calling thread, made at its first use and destroyed when the thread
/// ends: a context may not be used by two threads at once, and making one per call would
/// reopen PROJ's database every time. It keeps the last error PROJ logged, for messages.
class ThreadContext {
  public:
    // The log function is installed before the search path is set, so an error PROJ logs from then
    // on is kept for TakeReason. An empty folder leaves PROJ's own search paths in force.
    ThreadContext() : context_(proj_context_create()) {
        if (context_ == nullptr) throw std::runtime_error("PROJ gives no context");
        proj_log_func(context_, this, &ThreadContext::Log);
        proj_log_level(context_, PJ_LOG_ERROR);
        const std::string folder = detail::DatabaseFolder();
        if (!folder.empty()) {
            const char* paths[] = {folder.c_str()};
            proj_context_set_search_paths(context_, 1, paths);
        }
    }
    ~ThreadContext() { proj_context_destroy(context_); }
    // A copy would destroy the same context twice, and PROJ holds the address of this object for
    // Log, so the object has to stay where it was made.
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    PJ_CONTEXT* Get() { return context_; }

    /// Why the last PROJ call failed, and forgets it.
    std::string TakeReason() {
        // The logged text is preferred because it names the particular cause; the context's error
        // number is only the fallback. Clearing the text keeps an old message from being given as
        // the reason of a later failure.
        std::string reason = lastMessage_;
        lastMessage_.clear();
        if (reason.empty()) {
            int error = proj_context_errno(context_);
            const char* text = error != 0 ? proj_context_errno_string(context_, error) : nullptr;
            reason = text != nullptr ? text : "unknown reason";
        }
        return reason;
    }

    static ThreadContext& OfThisThread() {
        // Made at the first use, after PROJ's own objects, so destroyed before them at exit.
        static boost::thread_specific_ptr<ThreadContext> slot;
        return kthread::ValueOfThisThread(slot);
    }

  private:
    // PROJ takes a plain function pointer, so this is static and gets the object back through the
    // pointer given to proj_log_func. Each message replaces the one before, which leaves
    // TakeReason the latest.
    static void Log(void* self, int, const char* message) {
        static_cast<ThreadContext*>(self)->lastMessage_ = message != nullptr ? message : "";
    }

    PJ_CONTEXT* context_;
    std::string lastMessage_;
};

// Lets a unique_ptr own PROJ objects, so that the throws between the steps below still release
// what was already made.
struct PjDeleter {
    void operator()(PJ* object) const { proj_destroy(object); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// The tolerance is relative to b, which must therefore be the nonzero reference value. It has to
// stay tight: the foot (0.3048) and the US survey foot (1200/3937, about 0.3048006) differ by only
// two parts in a million.
bool Near(double a, double b) {
    return std::fabs(a - b) <= 1e-12 * std::fabs(b);
}

/// The host's name of the units of the CRS's first axis.
std::u16string UnitsName(PJ_CONTEXT* context, const PJ* crs, ThreadContext& thread) {
    PjPtr cs(proj_crs_get_coordinate_system(context, crs));
    if (!cs) throw std::runtime_error("the CRS has no coordinate system: " + thread.TakeReason());
    const char* unitName = nullptr;
    double factor = 0.0;
    // Only axis 0 is asked, so a CRS whose axes had different units would be described by the
    // first. The factor converts one unit to radians or metres.
    if (proj_cs_get_axis_count(context, cs.get()) < 1 ||
        !proj_cs_get_axis_info(context, cs.get(), 0, nullptr, nullptr, nullptr, &factor, &unitName,
                               nullptr, nullptr)) {
        throw std::runtime_error("the CRS's axes have no unit: " + thread.TakeReason());
    }
    // The kind of coordinate system must be known before the factor is read, since 1.0 means
    // radians on an ellipsoidal system and metres on others. For EPSG:4326 the factor is about
    // 0.0174533, which is pi/180 and gives "degrees".
    if (proj_cs_get_type(context, cs.get()) == PJ_CS_TYPE_ELLIPSOIDAL) {
        if (Near(factor, kPi / 180.0)) return u"degrees";
        if (Near(factor, 1.0)) return u"radians";
        if (Near(factor, kPi / 200.0)) return u"grads";
    } else {
        if (Near(factor, 1.0)) return u"meters";
        if (Near(factor, 0.3048)) return u"feet";
        if (Near(factor, 1200.0 / 3937.0)) return u"us_survey_feet";
        if (Near(factor, 1000.0)) return u"kilometers";
    }
    // A unit outside the lists keeps PROJ's name. The text is copied here, before cs releases the
    // object it belongs to.
    return ktxt::twiden(unitName);
}

/// Copies the parameters of a projected CRS's conversion that the record names.
void ReadConversion(PJ_CONTEXT* context, const PJ* crs, detail::ProjectionFields& fields,
                    ThreadContext& thread) {
    PjPtr conversion(proj_crs_get_coordoperation(context, crs));
    if (!conversion) throw std::runtime_error("the CRS has no conversion: " + thread.TakeReason());
    const char* method = nullptr;
    if (!proj_coordoperation_get_method_info(context, conversion.get(), &method, nullptr,
                                             nullptr)) {
        throw std::runtime_error("the conversion has no method: " + thread.TakeReason());
    }
    fields.methodName = ktxt::twiden(method);
    int count = proj_coordoperation_get_param_count(context, conversion.get());
    for (int k = 0; k < count; ++k) {
        const char* authority = nullptr;
        const char* code = nullptr;
        const char* category = nullptr;
        double value = 0.0;
        double factor = 1.0;
        // A parameter that cannot be read is passed over, not treated as a failure; its field then
        // keeps the value it had.
        if (!proj_coordoperation_get_param(context, conversion.get(), k, nullptr, &authority, &code,
                                           &value, nullptr, &factor, nullptr, nullptr, nullptr,
                                           &category)) {
            continue;
        }
        // Parameters are recognised by EPSG code, because names vary between definitions. One
        // without an EPSG code stays out of the record's fields.
        if (authority == nullptr || code == nullptr || std::string(authority) != "EPSG") continue;
        // Multiplying by the factor brings the value to the base unit, and angles then go on to
        // degrees. A central meridian of 9 degrees becomes 0.15708 radians and then 9 again; a
        // false easting of 2000000 US survey feet becomes about 609601.22 metres.
        double v = value * factor;  // radians, metres or a bare scale
        if (category != nullptr && std::string(category) == "angular") v *= 180.0 / kPi;
        switch (std::atoi(code)) {
            case 8801:  // latitude of natural origin
            case 8811:  // latitude of projection centre
            case 8821:  // latitude of false origin
                fields.latitudeOfOrigin = v;
                break;
            // The longitudes of the same three origins, in the same order. The record has one
            // origin, so the three forms share a field here and in the false easting and northing
            // below.
            case 8802:
            case 8812:
            case 8822:
                fields.centralMeridian = v;
                break;
            case 8823:
                fields.standardParallel1 = v;
                break;
            case 8824:
                fields.standardParallel2 = v;
                break;
            case 8813:
                fields.azimuth = v;
                break;
            case 8805:
            case 8815:
                fields.scaleFactor = v;
                break;
            case 8806:
            case 8816:
            case 8826:
                fields.falseEasting = v;
                break;
            case 8807:
            case 8817:
            case 8827:
                fields.falseNorthing = v;
                break;
            default:
                break;  // kept in the WKT only
        }
    }
}

// Fills the spheroid and datum fields. It is called with the horizontal CRS, and throws if a part
// is missing, so no record is built with an incomplete earth model.
void ReadEarthModel(PJ_CONTEXT* context, const PJ* crs, detail::ProjectionFields& fields,
                    ThreadContext& thread) {
    PjPtr ellipsoid(proj_get_ellipsoid(context, crs));
    if (!ellipsoid) throw std::runtime_error("the CRS has no spheroid: " + thread.TakeReason());
    int computed = 0;
    if (!proj_ellipsoid_get_parameters(context, ellipsoid.get(), &fields.semiMajorAxis,
                                       &fields.semiMinorAxis, &computed,
                                       &fields.inverseFlattening)) {
        throw std::runtime_error("the spheroid has no axes: " + thread.TakeReason());
    }
    fields.spheroidName = ktxt::twiden(proj_get_name(ellipsoid.get()));
    // The forced form also answers for a CRS defined on a datum ensemble, as EPSG:4326 is in
    // recent PROJ databases; the plain datum query would give null there.
    PjPtr datum(proj_crs_get_datum_forced(context, crs));
    if (!datum) throw std::runtime_error("the CRS has no datum: " + thread.TakeReason());
    fields.datumName = ktxt::twiden(proj_get_name(datum.get()));
}

}  // namespace

_kprj_MapProjectionExKtxt_TextU* ProjectionFromDefinition(const std::string& definition,
                                                          CRSDescription& description) {
    ThreadContext& thread = ThreadContext::OfThisThread();
    PJ_CONTEXT* context = thread.Get();
    auto fail = [&](const std::string& why) {
        return std::runtime_error("the CRS \"" + definition + "\" " + why);
    };

    PjPtr crs(proj_create(context, definition.c_str()));
    if (!crs) throw fail("cannot be built: " + thread.TakeReason());
    // proj_create also builds things that are not CRSs, such as an ellipsoid or a coordinate
    // operation. A PROJ string like "+proj=merc" without "+type=crs" is an operation and stops
    // here.
    if (!proj_is_crs(crs.get())) throw fail("is not a coordinate reference system");

    // The horizontal part places the raster: the source of a bound CRS, the first component of
    // a compound one. The name and the WKT stay those of the whole CRS.
    PjPtr part;
    // This pointer owns nothing: it refers to crs, part or component, which must all live until
    // the last use of it. The bound CRS is unwrapped first because its source may itself be
    // compound.
    const PJ* horizontal = crs.get();
    if (proj_get_type(horizontal) == PJ_TYPE_BOUND_CRS) {
        part.reset(proj_get_source_crs(context, horizontal));
        horizontal = part.get();
    }
    PjPtr component;
    if (horizontal != nullptr && proj_get_type(horizontal) == PJ_TYPE_COMPOUND_CRS) {
        component.reset(proj_crs_get_sub_crs(context, horizontal, 0));
        horizontal = component.get();
    }
    // Null here means that PROJ could not hand out the source or the first component; the test
    // must come before the type is asked for.
    if (horizontal == nullptr) throw fail("has no horizontal part: " + thread.TakeReason());

    PJ_TYPE type = proj_get_type(horizontal);
    bool geographic = type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS;
    bool projected = type == PJ_TYPE_PROJECTED_CRS;
    if (!geographic && !projected && type != PJ_TYPE_ENGINEERING_CRS) {
        throw fail("cannot place a raster on a map");
    }

    // Results are gathered in a local, so a throw further down leaves the caller's description as
    // it was.
    CRSDescription result;
    result.name = ktxt::twiden(proj_get_name(crs.get()));
    const char* wkt = proj_as_wkt(context, crs.get(), PJ_WKT2_2019, nullptr);
    if (wkt == nullptr) throw fail("has no WKT form: " + thread.TakeReason());
    result.wkt = ktxt::twiden(wkt);
    result.units = UnitsName(context, horizontal, thread);

    // Only a CRS with an earth model has a projection record.
    detail::ProjectionPtr record;
    if (geographic || projected) {
        detail::ProjectionFields fields;
        fields.proName = result.name;
        fields.unitsName = result.units;
        fields.crsWkt = result.wkt;
        ReadEarthModel(context, horizontal, fields, thread);
        if (projected) {
            fields.proType = KPRJ_PROTYPE_PROJECTED;
            ReadConversion(context, horizontal, fields, thread);
        } else {
            fields.proType = KPRJ_PROTYPE_GEOGRAPHIC;
            fields.methodName = u"Geographic";
        }
        record = detail::BuildProjection(fields);
    }
    // Nothing after this point can fail, so description and record are handed over together. For
    // an engineering CRS the record is null while the description is still filled.
    description = std::move(result);
    return record.release();
}

int IdentifyEpsg(const std::string& text, bool* geographic) {
    if (text.empty()) return 0;
    try {
        ThreadContext& thread = ThreadContext::OfThisThread();
        PJ_CONTEXT* context = thread.Get();
        PjPtr crs(proj_create(context, text.c_str()));
        thread.TakeReason();  // a text PROJ does not read is no failure of the package
        // Returning here leaves *geographic unwritten, as do an empty text and an exception, so a
        // caller should set it beforehand.
        if (!crs) return 0;
        if (geographic != nullptr) {
            // The type is that of the whole CRS: unlike ProjectionFromDefinition, nothing is
            // unwrapped, so a bound or compound CRS with a geographic part gives false.
            const PJ_TYPE type = proj_get_type(crs.get());
            *geographic = type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS ||
                          type == PJ_TYPE_GEOGRAPHIC_CRS;
        }
        // A CRS that carries its own identifier is answered at once, which spares the costlier
        // search below: "EPSG:3857" gives 3857.
        const char* authority = proj_get_id_auth_name(crs.get(), 0);
        const char* code = proj_get_id_code(crs.get(), 0);
        if (authority != nullptr && code != nullptr) {
            if (std::string(authority) == "EPSG") return std::atoi(code);
            // OGC's CRS84 is EPSG:4326 with the longitude first, as GeoTIFF has it anyway.
            if (std::string(authority) == "OGC" && std::string(code) == "CRS84") return 4326;
        }
        int* confidence = nullptr;
        PJ_OBJ_LIST* candidates = proj_identify(context, crs.get(), "EPSG", nullptr, &confidence);
        int epsg = 0;
        // Candidates come best first, so only the first is looked at. PROJ gives 70 to an
        // equivalent definition under another name and 25 to a mere resemblance, which therefore
        // answers 0. The count is tested first because confidence has no element to read when the
        // list is empty.
        if (candidates != nullptr && proj_list_get_count(candidates) > 0 && confidence[0] >= 70) {
            PjPtr best(proj_list_get(context, candidates, 0));
            const char* bestCode = best ? proj_get_id_code(best.get(), 0) : nullptr;
            if (bestCode != nullptr) epsg = std::atoi(bestCode);
        }
        // Both lists belong to the caller of proj_identify; the destroy functions accept null, so
        // this also serves when nothing was found.
        proj_int_list_destroy(confidence);
        proj_list_destroy(candidates);
        // Drops whatever the search logged, lest a later failure on this thread report it as its
        // reason.
        thread.TakeReason();
        return epsg;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace kprj

extern "C" _kprj_MapProjectionExKtxt_TextU* kprj_ProjectionCreateFromDefinition(
    const kchar* definition, Kerr_ErrorReport* report) {
    return kprj::detail::Guarded("kprj_ProjectionCreateFromDefinition", report,
                                 static_cast<_kprj_MapProjectionExKtxt_TextU*>(nullptr), [&] {
                                     // Tested inside the guarded body, so that a null definition
                                     // is recorded like other failures and never reaches the
                                     // narrowing.
                                     if (definition == nullptr)
                                         throw kprj::detail::Failure("no definition");
                                     // Filled only because the call needs it; C callers get the
                                     // same name, units and WKT from the record.
                                     kprj::CRSDescription description;
                                     return kprj::ProjectionFromDefinition(
                                         ktxt::tnarrow(definition), description);
                                 });
}
