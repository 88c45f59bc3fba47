// ztsFileDataRead, driven through the loaded module: the elevation information for every name
// that matches "*:Elevation_Info", read back by the host, zero outputs for every other name
// and for files without a projection, and the outputs kept after each recorded failure.
#include <gtest/gtest.h>

#include "georef_plugin_support.h"
#include "georef_test_support.h"
#include "kprj.h"
#include "report_capture.h"

using namespace georef_plugin_test;
using georef_test::GridOver;
using georef_test::Narrow;
using kaldo::raster::GridBoundary;

namespace {

std::string Bytes(const uint8_t* data, uint32_t size) {
    return data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : "";
}

}  // namespace

TEST(ElevationInfo, EveryMatchingNameGivesTheSameRecord) {
    ServedFile file;
    std::string expected;
    for (const char16_t* name : {u"Elevation:Elevation_Info", u":Elevation_Info",
                                 u"anything at all: even this:Elevation_Info"}) {
        SCOPED_TRACE(ktxt::tnarrow(name));
        DataReadOutputs out(file.get(), name);
        ASSERT_EQ(out.result, 0);
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(kmif_MIFSize(out.data), out.size);
        EXPECT_EQ(Narrow(out.typeName), "Kprj_ElevationInfo");

        // The host turns the outputs back into the record.
        georef_test::Report report;
        georef_test::ElevationInfoPtr info(kprj_ElevationInfoCreateFromMIF(
            out.data, out.size, out.design, kmif_MIFSize(out.design), report.get()));
        ASSERT_NE(info, nullptr) << report.Take();
        EXPECT_EQ(Narrow(info->spheroidName), "WGS 84");
        EXPECT_EQ(Narrow(info->datumName), "WGS 84");
        EXPECT_EQ(Narrow(info->elevationUnits), "meters");
        EXPECT_EQ(Narrow(info->elevationType), "height");

        const std::string bytes = Bytes(out.data, out.size);
        if (expected.empty()) expected = bytes;
        EXPECT_EQ(bytes, expected);
    }
}

TEST(ElevationInfo, RecordsAreFreedInReverseOrderOfTheirMaking) {
    ServedFile file;
    const std::string trace =
        FreesDuring([&] { DataReadOutputs out(file.get(), u":Elevation_Info"); });
    // The MIF object, then its design, the elevation information, then the georeferencing.
    EXPECT_EQ(RecordsFreed(trace),
              "kmif_ObjectFree kmif_DesignDestroy kprj_ElevationInfoFree kprj_MapInfoFree "
              "kprj_ProjectionFree");
    // A name that does not match makes nothing.
    EXPECT_EQ(FreesDuring([&] { DataReadOutputs out(file.get(), u"x:Other"); }), "");
}

TEST(ElevationInfo, OtherNamesAndFilesWithoutProjectionGiveZeros) {
    zts_test::ReportCapture capture;
    ServedFile file;
    for (const char16_t* name : {u"Elevation_Info", u"x:elevation_info", u"x:Elevation_Info2",
                                 u"x:Elevation_Info:y", u""}) {
        DataReadOutputs out(file.get(), name);
        EXPECT_EQ(out.result, 0) << ktxt::tnarrow(name);
        EXPECT_TRUE(out.AllZero()) << ktxt::tnarrow(name);
    }
    DataReadOutputs none(file.get(), nullptr);
    EXPECT_EQ(none.result, 0);
    EXPECT_TRUE(none.AllZero());

    const double affine[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    auto siteGrid = GridOver(
        "ENGCRS[\"Site grid\",EDATUM[\"Site\"],CS[Cartesian,2],AXIS[\"x\",east],"
        "AXIS[\"y\",north],LENGTHUNIT[\"metre\",1]]",
        affine, 64, 64);
    for (const auto& boundary : {boost::shared_ptr<GridBoundary>(), siteGrid}) {
        ServedFile without(Replaced(boundary));
        DataReadOutputs out(without.get(), u"Elevation:Elevation_Info");
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(out.AllZero());
    }
    EXPECT_EQ(capture.Count(), 0u);
}

TEST(ElevationInfo, RecordedFailuresKeepTheOutputsOfTheirStep) {
    ServedFile file;
    const uint32_t size = [&] {
        DataReadOutputs out(file.get(), u":Elevation_Info");
        return out.size;
    }();
    ASSERT_GT(size, 0u);

    // For each checked host call, failing at once and failing after its work: result −1, one
    // report, zeros before the size is asked for, the size from then on, and after the final
    // conversion what it wrote. Every record made so far is freed (the sanitizer build checks).
    const struct {
        const char* function;
        bool afterWork;
        uint32_t size;
        bool data;
    } cases[] = {
        {"kprj_ElevationInfoCreateByName", false, 0, false},
        {"kprj_ElevationInfoCreateByName", true, 0, false},
        {"kprj_ElevationInfoConvertToMIFable", false, 0, false},
        {"kprj_ElevationInfoConvertToMIFable", true, 0, false},
        {"kmif_ObjectSize", false, 0, false},
        {"kmif_ObjectSize", true, size, false},
        {"kmif_MIFableObjectConvertToMIF", false, size, false},
        {"kmif_MIFableObjectConvertToMIF", true, size, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + (c.afterWork ? " after its work" : " at once"));
        zts_test::ReportCapture capture;
        kprj_TestInjectFailure(c.function, c.afterWork ? 1 : 0);
        DataReadOutputs out(file.get(), u"Elevation:Elevation_Info");
        kprj_TestInjectFailure(nullptr, 0);
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.size, c.size);
        EXPECT_EQ(out.data != nullptr, c.data);
        EXPECT_EQ(out.design != nullptr, c.data);
        EXPECT_EQ(out.typeName != nullptr, c.data);
        const std::vector<KaldoLog::Report> reports = capture.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].function, "ztsFileDataRead");
        EXPECT_EQ(reports[0].message, std::string(c.function) + ": injected failure");
    }

    {
        // A failure to free the MIF object is not raised: the read succeeds, nothing is logged.
        zts_test::ReportCapture capture;
        kprj_TestInjectFailure("kmif_ObjectFree", 0);
        DataReadOutputs out(file.get(), u"Elevation:Elevation_Info");
        kprj_TestInjectFailure(nullptr, 0);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.size, size);
        EXPECT_EQ(capture.Count(), 0u);
    }
    {
        // A derivation that fails: −1, logged, and the four outputs zero.
        const double affine[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
        ServedFile failing(Replaced(GridOver("EPSG:99999", affine, 64, 64)));
        zts_test::ReportCapture capture;
        DataReadOutputs out(failing.get(), u"Elevation:Elevation_Info");
        EXPECT_EQ(out.result, -1);
        EXPECT_TRUE(out.AllZero());
        ASSERT_EQ(capture.Count(), 1u);
        EXPECT_NE(capture.Reports()[0].message.find("EPSG:99999"), std::string::npos);
    }
}
