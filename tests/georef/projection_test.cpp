// The projection package: projections from CRS definitions, their machine-independent form
// and its reading back into a CRS that PROJ finds equivalent, the elevation information, and
// the release of every record.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "georef_test_support.h"
#include "kprj.h"

using namespace georef_test;

namespace {

// The widened string is a temporary that lives until the end of the full expression, so its
// pointer stays valid during the call.
ProjectionPtr FromDefinition(const char* definition, Report& report) {
    return ProjectionPtr(
        kprj_ProjectionCreateFromDefinition(ktxt::twiden(definition).c_str(), report.get()));
}

// The property getter returns an untyped pointer, hence the cast. It points into the record
// itself, as the comparison with p->proParameters shows, so callers must not free it or use it
// after the projection is gone.
const _kprj_ProParametersKtxt_TextU* Parameters(const _kprj_MapProjectionExKtxt_TextU* p) {
    return static_cast<const _kprj_ProParametersKtxt_TextU*>(
        kprj_MapProjectionCSRGet(p, u"Kprj_ProParameters"));
}

}  // namespace

// Runs one table over projected and geographic definitions, then looks at the spheroid, the datum
// and the lookup by property name on a single projection.
TEST(Projection, DescribesTheCrsOfADefinition) {
    struct Case {
        const char* definition;
        const char* name;
        const char* units;
        int32_t type;
        const char* method;
        double centralMeridian, scaleFactor, falseEasting;  // metres, also for a ftUS CRS
    };
    // Geographic systems have no projection method, so they carry the neutral values 0, 1 and 0.
    // EPSG:2263 shows the metre rule: its false easting is 984250 US survey feet, and 984250 *
    // 1200 / 3937 = 300000.
    const Case cases[] = {
        {"EPSG:3857", "WGS 84 / Pseudo-Mercator", "meters", KPRJ_PROTYPE_PROJECTED,
         "Popular Visualisation Pseudo Mercator", 0, 1, 0},
        {"OGC:CRS84", "WGS 84 (CRS84)", "degrees", KPRJ_PROTYPE_GEOGRAPHIC, "Geographic", 0, 1, 0},
        {"EPSG:4326", "WGS 84", "degrees", KPRJ_PROTYPE_GEOGRAPHIC, "Geographic", 0, 1, 0},
        {"EPSG:32633", "WGS 84 / UTM zone 33N", "meters", KPRJ_PROTYPE_PROJECTED,
         "Transverse Mercator", 15, 0.9996, 500000},
        {"EPSG:2263", "NAD83 / New York Long Island (ftUS)", "us_survey_feet",
         KPRJ_PROTYPE_PROJECTED, "Lambert Conic Conformal (2SP)", -74, 1, 300000},
    };
    for (const Case& c : cases) {
        Report report;
        ProjectionPtr p = FromDefinition(c.definition, report);
        ASSERT_NE(p, nullptr) << c.definition << ": " << report.Take();
        EXPECT_EQ(Narrow(p->proName), c.name);
        EXPECT_EQ(Narrow(p->unitsName), c.units);
        const _kprj_ProParametersKtxt_TextU* parameters = Parameters(p.get());
        // The lookup by name and the struct member must give the same pointer, not two equal
        // copies.
        ASSERT_EQ(parameters, p->proParameters);
        EXPECT_EQ(parameters->proType, c.type) << c.definition;
        EXPECT_EQ(Narrow(parameters->proName), c.method);
        EXPECT_NEAR(parameters->centralMeridian, c.centralMeridian, 1e-9) << c.definition;
        EXPECT_NEAR(parameters->scaleFactor, c.scaleFactor, 1e-12) << c.definition;
        EXPECT_NEAR(parameters->falseEasting, c.falseEasting, 1e-6) << c.definition;
        // An ASSERT, because the next line dereferences the spheroid.
        ASSERT_NE(parameters->proSpheroid, nullptr);
        EXPECT_FALSE(Narrow(parameters->proSpheroid->sphereName).empty());
        // Equivalence is asked of PROJ instead of comparing texts, since one CRS can be written as
        // WKT in more than one way.
        EXPECT_TRUE(ProjEquivalent(Narrow(p->crsWkt), c.definition)) << c.definition;
    }

    Report report;
    ProjectionPtr wgs84 = FromDefinition("EPSG:3857", report);
    // A reference into the record held by wgs84, valid as long as that pointer is.
    const _kprj_SpheroidKtxt_TextU& spheroid = *wgs84->proParameters->proSpheroid;
    EXPECT_EQ(Narrow(spheroid.sphereName), "WGS 84");
    EXPECT_EQ(spheroid.semiMajorAxis, 6378137.0);
    EXPECT_NEAR(spheroid.inverseFlattening, 298.257223563, 1e-9);
    EXPECT_EQ(Narrow(wgs84->datumName), "World Geodetic System 1984");
    // A text property comes back as the record's own pointer, so pointer equality is meant here.
    // An unknown property name gives null.
    EXPECT_EQ(kprj_MapProjectionCSRGet(wgs84.get(), u"Kprj_CRSWkt"), wgs84->crsWkt);
    EXPECT_EQ(kprj_MapProjectionCSRGet(wgs84.get(), u"Kprj_Unknown"), nullptr);
}

// A null result has two meanings, and only the report separates them: an empty report means there
// is no projection to describe, a message means the definition was refused.
TEST(Projection, DefinitionsWithoutAProjection) {
    Report report;
    // An engineering CRS has map units but no earth model: no projection and no failure.
    EXPECT_EQ(FromDefinition("ENGCRS[\"Site grid\",EDATUM[\"Site\"],CS[Cartesian,2],"
                             "AXIS[\"x\",east],AXIS[\"y\",north],LENGTHUNIT[\"metre\",1]]",
                             report),
              nullptr);
    EXPECT_EQ(report.Take(), "");

    // EPSG:4978 is geocentric, with X, Y and Z axes from the earth's centre, so it has no map
    // plane. PROJ takes "+proj=merc" without +type=crs as an operation, not a CRS. The empty text
    // covers a missing definition.
    const struct {
        const char* definition;
        const char* message;
    } failures[] = {
        {"EPSG:99999", "the CRS \"EPSG:99999\" cannot be built: "},
        {"EPSG:4978", "the CRS \"EPSG:4978\" cannot place a raster on a map"},
        {"+proj=merc", "is not a coordinate reference system"},
        {"", "cannot be built"},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(FromDefinition(f.definition, report), nullptr);
        std::string message = report.Take();
        // rfind with position 0 looks only at the start, so this checks that the message begins
        // with the function name.
        EXPECT_EQ(message.rfind("kprj_ProjectionCreateFromDefinition: ", 0), 0u) << message;
        // A substring is enough, because some messages go on with details after the part listed
        // above.
        EXPECT_NE(message.find(f.message), std::string::npos) << message;
    }
}

// The definitions cover both axis orders of geographic WGS 84, longitude first in OGC:CRS84 and
// latitude first in EPSG:4326, and projected systems in metres and in feet.
TEST(Projection, MifOutputsRebuildAnEquivalentCrs) {
    for (const char* definition : {"EPSG:3857", "OGC:CRS84", "EPSG:4326", "EPSG:2263"}) {
        Report report;
        ProjectionPtr p = FromDefinition(definition, report);
        ProjectionOutputs out;
        kprj_ProjectionConvertToMIF(p.get(), &out.mif, &out.mifSize, &out.design, &out.designSize,
                                    &out.typeName, &out.crsWkt, &out.projectionName,
                                    &out.spheroidName, &out.datumName, report.get());
        ASSERT_EQ(report.Take(), "") << definition;
        EXPECT_EQ(Narrow(out.typeName), "Kprj_MapProjection");
        // The sizes handed out beside the buffers must agree with those stated in the MIF headers,
        // as the reader refuses bytes whose length differs from the stated size.
        EXPECT_EQ(kmif_MIFSize(out.mif), out.mifSize);
        EXPECT_EQ(kmif_MIFSize(out.design), out.designSize);
        EXPECT_EQ(Narrow(out.projectionName), Narrow(p->proName));
        EXPECT_EQ(Narrow(out.spheroidName), Narrow(p->proParameters->proSpheroid->sphereName));
        EXPECT_EQ(Narrow(out.datumName), Narrow(p->datumName));
        // Either the WKT output or the MIF bytes give the host back the service's CRS.
        EXPECT_TRUE(ProjEquivalent(Narrow(out.crsWkt), definition)) << definition;
        // Built from the two byte buffers alone; p serves below just for comparison.
        ProjectionPtr back(kprj_ProjectionCreateFromMIF(out.mif, out.mifSize, out.design,
                                                        out.designSize, report.get()));
        ASSERT_NE(back, nullptr) << report.Take();
        EXPECT_TRUE(ProjEquivalent(Narrow(back->crsWkt), definition)) << definition;
        EXPECT_EQ(Narrow(back->proName), Narrow(p->proName));
        EXPECT_EQ(Narrow(back->unitsName), Narrow(p->unitsName));
        EXPECT_EQ(back->proParameters->proType, p->proParameters->proType);
        // Exact equality is meant: a FLOAT64 field stores all eight bytes of the double, so
        // nothing is rounded on the way.
        EXPECT_EQ(back->proParameters->falseEasting, p->proParameters->falseEasting);
        EXPECT_EQ(back->proParameters->proSpheroid->semiMinorAxis,
                  p->proParameters->proSpheroid->semiMinorAxis);
    }
}

TEST(Projection, ConversionFailuresWriteNothing) {
    Report report;
    ProjectionPtr p = FromDefinition("EPSG:3857", report);
    {
        // A record without parameters cannot be converted.
        _kprj_ProParametersKtxt_TextU* parameters = p->proParameters;
        // The parameters are detached only for this call and put back before the checks, because
        // the loop below converts p again and its release needs the whole record.
        p->proParameters = nullptr;
        ProjectionOutputs out;
        kprj_ProjectionConvertToMIF(p.get(), &out.mif, &out.mifSize, &out.design, &out.designSize,
                                    &out.typeName, &out.crsWkt, &out.projectionName,
                                    &out.spheroidName, &out.datumName, report.get());
        p->proParameters = parameters;
        EXPECT_NE(report.Take().find("no parameters"), std::string::npos);
        // The outputs must be all or nothing, so that a host seeing a failure has no buffers to
        // free.
        EXPECT_TRUE(out.AllNull());
        EXPECT_EQ(out.mifSize, 0u);
    }
    // Fail the n-th host-heap allocation, for every n until the conversion succeeds.
    for (int n = 0;; ++n) {
        // Fresh outputs in each round, so that a pointer from an earlier round cannot hide or fake
        // a write.
        ProjectionOutputs out;
        kmsc_HeapFailAfter(n);
        kprj_ProjectionConvertToMIF(p.get(), &out.mif, &out.mifSize, &out.design, &out.designSize,
                                    &out.typeName, &out.crsWkt, &out.projectionName,
                                    &out.spheroidName, &out.datumName, report.get());
        kmsc_HeapFailAfter(-1);
        std::string failure = report.Take();
        // The first n that covers all allocations of the conversion ends the loop; each smaller n
        // has failed a different one.
        if (failure.empty()) break;
        EXPECT_EQ(failure, "kprj_ProjectionConvertToMIF: out of memory");
        EXPECT_TRUE(out.AllNull()) << n;
        ASSERT_LT(n, 100);
    }
    // Bytes of another type are refused by the projection reader.
    ElevationInfoPtr info(
        kprj_ElevationInfoCreateByName(u"WGS 84", u"WGS 84", u"meters", u"height", report.get()));
    // The object and its design are handed over as raw pointers, so the test frees both at the
    // end, the object first because freeing it takes the design.
    Kmif_Object* object = nullptr;
    KMIF_DESIGNKtxt_TextU* design = nullptr;
    kprj_ElevationInfoConvertToMIFable(info.get(), &object, &design, report.get());
    // The object is well formed and fits its design, so the refusal can come only from the type
    // name, and the message names both the type found and the type wanted.
    EXPECT_EQ(kprj_ProjectionCreateFromMIFable(object, design, report.get()), nullptr);
    EXPECT_NE(report.Take().find("is a Kprj_ElevationInfo, not a Kprj_MapProjection"),
              std::string::npos);
    kmif_ObjectFree(&object, design, report.get());
    kmif_DesignDestroy(design);
}

TEST(ElevationInfo, RoundTripThroughMif) {
    Report report;
    ElevationInfoPtr info(
        kprj_ElevationInfoCreateByName(u"WGS 84", u"WGS 84", u"meters", u"height", report.get()));
    ASSERT_NE(info, nullptr) << report.Take();

    Kmif_Object* object = nullptr;
    KMIF_DESIGNKtxt_TextU* design = nullptr;
    kprj_ElevationInfoConvertToMIFable(info.get(), &object, &design, report.get());
    // The size has to be taken while the object still exists, since the conversion to bytes does
    // not return it.
    uint32_t size = kmif_ObjectSize(object, design, report.get());
    uint8_t* data = nullptr;
    uint8_t* designMif = nullptr;
    kchar* typeName = nullptr;
    kmif_MIFableObjectConvertToMIF(object, design, &data, &designMif, &typeName, report.get());
    // Object and design go before the reading back, so what follows can draw on the bytes alone.
    kmif_ObjectFree(&object, design, report.get());
    kmif_DesignDestroy(design);
    // One check covers all calls since the record was made, as they share the report.
    ASSERT_EQ(report.Take(), "");

    EXPECT_EQ(Narrow(typeName), "Kprj_ElevationInfo");
    ElevationInfoPtr back(kprj_ElevationInfoCreateFromMIF(data, size, designMif,
                                                          kmif_MIFSize(designMif), report.get()));
    // The buffers are freed before the ASSERT, which could leave the test early, and before the
    // texts are read, so back must hold copies of its own.
    kmsc_HeapFree(data);
    kmsc_HeapFree(designMif);
    kmsc_HeapFree(typeName);
    ASSERT_NE(back, nullptr) << report.Take();
    EXPECT_EQ(Narrow(back->spheroidName), "WGS 84");
    EXPECT_EQ(Narrow(back->datumName), "WGS 84");
    EXPECT_EQ(Narrow(back->elevationUnits), "meters");
    EXPECT_EQ(Narrow(back->elevationType), "height");
}

// Each case spoils one text and leaves the others acceptable. Null and empty both count as
// missing, and units and type must match a known word exactly: "metres" is refused where "meters"
// passes.
TEST(ElevationInfo, RefusesMissingAndUnknownTexts) {
    const struct {
        const kchar* texts[4];
        const char* message;
    } cases[] = {
        {{nullptr, u"d", u"meters", u"height"}, "no spheroid name"},
        {{u"s", u"", u"meters", u"height"}, "no datum name"},
        {{u"s", u"d", u"metres", u"height"}, "unknown elevation units \"metres\""},
        {{u"s", u"d", u"meters", u"altitude"}, "unknown elevation type \"altitude\""},
    };
    for (const auto& c : cases) {
        Report report;
        EXPECT_EQ(kprj_ElevationInfoCreateByName(c.texts[0], c.texts[1], c.texts[2], c.texts[3],
                                                 report.get()),
                  nullptr);
        // The whole message is compared, so the function name and the quoted value are part of
        // what is fixed here.
        EXPECT_EQ(report.Take(), std::string("kprj_ElevationInfoCreateByName: ") + c.message);
    }
}

TEST(Records, FreeFunctionsTakeNullAndClearThePointer) {
    // Two kinds of null are covered: no address at all, and the address of a pointer that is
    // already null.
    kprj_ProjectionFree(nullptr);
    kprj_MapInfoFree(nullptr);
    kprj_ElevationInfoFree(nullptr);
    _kprj_MapProjectionExKtxt_TextU* projection = nullptr;
    kprj_ProjectionFree(&projection);
    kmif_DesignDestroy(nullptr);

    Report report;
    projection = kprj_ProjectionCreateFromDefinition(u"EPSG:3857", report.get());
    ASSERT_NE(projection, nullptr);
    kprj_ProjectionFree(&projection);
    EXPECT_EQ(projection, nullptr);

    const Kprj_Coordinate upperLeft{1, 2}, lowerRight{3, 4};
    // A negative height is legal and must be kept as given, which the check on info->pixelSize
    // confirms.
    const Kprj_PixelSize pixel{1, -1};
    _kprj_MapInfoKtxt_TextU* info =
        kprj_MapInfoCreate(u"p", &upperLeft, &lowerRight, &pixel, u"meters", report.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->pixelSize->height, -1.0);
    kprj_MapInfoFree(&info);
    EXPECT_EQ(info, nullptr);

    // Only the height is zero here, so a single zero side is enough for the refusal.
    const Kprj_PixelSize flat{1, 0};
    EXPECT_EQ(kprj_MapInfoCreate(u"p", &upperLeft, &lowerRight, &flat, u"m", report.get()),
              nullptr);
    EXPECT_EQ(report.Take(), "kprj_MapInfoCreate: a pixel size of zero");
}
