// ztsLayerMapInfoRead and ztsLayerMapProjectionRead, driven through the loaded module: the
// answer for tile matrix sets against GDAL, the same answer for every layer, the pixel
// height's sign, the round trip of the projection, and every path without an answer or with
// a failure.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "georef_plugin_support.h"
#include "georef_test_support.h"
#include "kaldolog.h"
#include "kprj.h"
#include "report_capture.h"

using namespace georef_plugin_test;
using georef_test::GridOver;
using georef_test::Narrow;
using georef_test::ProjEquivalent;
using kaldo::raster::GridBoundary;
namespace crs = iso::referencing::crs;

namespace {

// An engineering CRS has a name, axes and a unit but no tie to the earth, which is why it can give
// map information without a projection.
const char kSiteGrid[] =
    "ENGCRS[\"Site grid\",EDATUM[\"Site\"],CS[Cartesian,2],AXIS[\"x\",east],AXIS[\"y\",north],"
    "LENGTHUNIT[\"metre\",1]]";

/// A grid boundary whose reference system cannot be had: the coverage's failure.
class FailingBoundary : public GridBoundary {
  public:
    // The null system passed to the base is not handed out by this class, because the getter below
    // throws instead.
    FailingBoundary() : GridBoundary(nullptr, 1, 1) {}
    boost::shared_ptr<crs::CoordinateReferenceSystem> GetCoordinateReferenceSystem()
        const override {
        throw KaldoLog::Exception("the boundary's reference system is not available");
    }
};

bool EndsWith(const std::string& text, const std::string& end) {
    // The length test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// Exactly one report, from the named entry point of the named source, holding `message`.
void ExpectOneReport(const zts_test::ReportCapture& capture, const char* function,
                     const char* source, const std::string& message) {
    const std::vector<KaldoLog::Report> reports = capture.Reports();
    // Stops this helper before reports[0] is read from an empty list; the calling test itself
    // carries on.
    ASSERT_EQ(reports.size(), 1u) << function;
    EXPECT_EQ(reports[0].function, function);
    EXPECT_TRUE(EndsWith(reports[0].file, source)) << reports[0].file;
    EXPECT_NE(reports[0].message.find(message), std::string::npos) << reports[0].message;
}

}  // namespace

// The expected pixel sizes follow from extent over pixel count. WebMercatorQuad at zoom 5 with
// 256-pixel tiles has 256 * 32 = 8192 columns over 40075016.69 metres, so 4891.97 each;
// WorldCRS84Quad starts with two tiles across, so 360 / (2 * 256 * 32) = 0.02197265625 degrees.
TEST(MapInfo, TileMatrixSetsGiveWhatGdalReports) {
    // The reference grids: gdalinfo (GDAL 3.6.2) of a GDAL_WMS description with
    // <Service name="TMS">, the matrix set's extent as DataWindow, TileLevel = maxzoom,
    // TileCountX 1 (WebMercatorQuad) or 2 (WorldCRS84Quad) and BlockSize = tileSize.
    const struct {
        const char* set;
        uint32_t maxzoom, tileSize;
        // In GDAL's order: corner x, pixel width, row rotation, corner y, column rotation, pixel
        // height. The height is negative when rows run southwards.
        double gdal[6];
        const char* name;
        const char* units;
        const char* definition;
    } cases[] = {
        {"WebMercatorQuad",
         5,
         256,
         {-20037508.342789244, 4891.96981025128, 0.0, 20037508.342789244, 0.0, -4891.96981025128},
         "WGS 84 / Pseudo-Mercator",
         "meters",
         "EPSG:3857"},
        {"WebMercatorQuad",
         3,
         512,
         {-20037508.342789244, 9783.93962050256, 0.0, 20037508.342789244, 0.0, -9783.93962050256},
         "WGS 84 / Pseudo-Mercator",
         "meters",
         "EPSG:3857"},
        {"WorldCRS84Quad",
         5,
         256,
         {-180.0, 0.02197265625, 0.0, 90.0, 0.0, -0.02197265625},
         "WGS 84 (CRS84)",
         "degrees",
         "OGC:CRS84"},
        {"WorldCRS84Quad",
         2,
         512,
         {-180.0, 0.087890625, 0.0, 90.0, 0.0, -0.087890625},
         "WGS 84 (CRS84)",
         "degrees",
         "OGC:CRS84"},
    };
    for (const auto& c : cases) {
        // Names the matrix set and zoom in every failure message of this round, since all the
        // cases share the same assertions.
        SCOPED_TRACE(std::string(c.set) + " z" + std::to_string(c.maxzoom));
        Service service;
        service.tileMatrixSet = c.set;
        service.maxzoom = c.maxzoom;
        service.tileSize = c.tileSize;
        ServedFile file(service);
        Layer layer(file.get(), u"Elevation");
        MapInfoOutputs info(layer.get());
        ASSERT_EQ(info.result, 0);
        EXPECT_EQ(Narrow(info.projectionName), c.name);
        EXPECT_EQ(Narrow(info.units), c.units);
        // The host receives the centre of the upper-left pixel and a positive pixel height.
        const double pixelWidth = c.gdal[1], pixelHeight = -c.gdal[5];
        // The tolerance is relative, one part in 10^9, so the same check suits metres in the
        // thousands and small fractions of a degree.
        EXPECT_NEAR(info.pixelWidth, pixelWidth, 1e-9 * pixelWidth);
        EXPECT_NEAR(info.pixelHeight, pixelHeight, 1e-9 * pixelHeight);
        // Taking half a pixel off the centre gives back the corner that GDAL reports. In y the
        // half is added, because the corner lies north of the centre and the height is positive
        // here.
        EXPECT_NEAR(info.upperLeftX - info.pixelWidth / 2, c.gdal[0], 1e-9 * std::fabs(c.gdal[0]));
        EXPECT_NEAR(info.upperLeftY + info.pixelHeight / 2, c.gdal[3], 1e-9 * std::fabs(c.gdal[3]));

        ProjectionReadOutputs projection(layer.get());
        ASSERT_EQ(projection.result, 0);
        EXPECT_EQ(Narrow(projection.projectionName), c.name);
        // Compared through PROJ rather than as text, since one CRS can be written as WKT in
        // several ways.
        EXPECT_TRUE(ProjEquivalent(Narrow(projection.crsWkt), c.definition));
    }
}

TEST(MapInfo, ShippedExampleMatchesGdalsMosaicOfItsTiles) {
    // gdal_translate (GDAL 3.6.2) of a GDAL_WMS description with <Service name="TMS">, the
    // ServerUrl file:///.../examples/world/${z}/${x}/${y}.png, the WebMercatorQuad extent as
    // DataWindow, TileLevel 3, BlockSize 256, Projection EPSG:3857, to a GeoTIFF whose pixels
    // equal the tiles' (checked for tile 3/5/2); gdalinfo of that GeoTIFF gives this grid.
    const double gdal[6] = {-20037508.342789244, 19567.87924100512, 0.0, 20037508.342789244, 0.0,
                            -19567.87924100512};
    const std::u16string path = ktxt::twiden(std::string(ZTS_EXAMPLES_DIR) + "/world.zts");
    KrfFileHandle file = Zts().FileOpen(path.c_str(), u"r");
    // A null handle must end the test here, before a layer is opened from it.
    ASSERT_NE(file, nullptr);
    {
        // The inner scope closes the layer, and frees the outputs, before the file is closed by
        // hand below.
        Layer layer(file, u"Elevation");
        MapInfoOutputs info(layer.get());
        ASSERT_EQ(info.result, 0);
        EXPECT_EQ(Narrow(info.projectionName), "WGS 84 / Pseudo-Mercator");
        EXPECT_EQ(Narrow(info.units), "meters");
        EXPECT_NEAR(info.pixelWidth, gdal[1], 1e-9 * gdal[1]);
        EXPECT_NEAR(info.pixelHeight, -gdal[5], 1e-9 * gdal[1]);
        // The corner x is negative, so it is negated to make a positive tolerance.
        EXPECT_NEAR(info.upperLeftX - info.pixelWidth / 2, gdal[0], 1e-9 * -gdal[0]);
        EXPECT_NEAR(info.upperLeftY + info.pixelHeight / 2, gdal[3], 1e-9 * gdal[3]);
        ProjectionReadOutputs projection(layer.get());
        ASSERT_EQ(projection.result, 0);
        EXPECT_TRUE(ProjEquivalent(Narrow(projection.crsWkt), "EPSG:3857"));
    }
    Zts().FileClose(file);
}

TEST(MapInfo, EveryLayerGetsTheSameAnswer) {
    Service service;
    service.maxzoom = 3;
    ServedFile file(service);
    Layer full(file.get(), u"Elevation");
    MapInfoOutputs expected(full.get());
    ProjectionReadOutputs expectedProjection(full.get());
    ASSERT_EQ(expected.result, 0);
    ASSERT_EQ(expectedProjection.result, 0);
    // Without this, two empty results would compare equal in the loop below and prove nothing.
    ASSERT_FALSE(expectedProjection.MifBytes().empty());

    for (const char16_t* name :
         {u"Elevation:Mask", u"Elevation:_ss_2_", u"Elevation:_ss_8_", u"Elevation:_ss_8_:Mask"}) {
        SCOPED_TRACE(ktxt::tnarrow(name));
        Layer layer(file.get(), name);
        MapInfoOutputs info(layer.get());
        EXPECT_EQ(info.result, 0);
        // Not scaled by 2^level, not shifted: exactly the full-resolution layer's outputs.
        EXPECT_EQ(info.Describe(), expected.Describe());
        ProjectionReadOutputs projection(layer.get());
        EXPECT_EQ(projection.result, 0);
        EXPECT_EQ(projection.MifBytes(), expectedProjection.MifBytes());
        EXPECT_EQ(Narrow(projection.crsWkt), Narrow(expectedProjection.crsWkt));
    }
    // Asked again, the same layer answers the same: nothing is kept or used up between calls.
    MapInfoOutputs again(full.get());
    EXPECT_EQ(again.Describe(), expected.Describe());
}

TEST(MapInfo, PixelHeightReachesTheHostWithItsSignReversed) {
    // Both grids have 30-metre cells and differ in the direction of their rows: the first starts
    // at its northern edge, the second at its southern edge.
    const double northUp[6] = {500000.0, 30.0, 0.0, 6000000.0, 0.0, -30.0};
    const double southUp[6] = {500000.0, 30.0, 0.0, 5000000.0, 0.0, 30.0};
    ServedFile north(Replaced(GridOver("EPSG:32633", northUp)));
    ServedFile south(Replaced(GridOver("EPSG:32633", southUp)));
    Layer northLayer(north.get(), u"Elevation");
    Layer southLayer(south.get(), u"Elevation");
    MapInfoOutputs n(northLayer.get());
    MapInfoOutputs s(southLayer.get());
    ASSERT_EQ(n.result, 0);
    ASSERT_EQ(s.result, 0);
    // The height is the negated sixth coefficient, so -30 becomes 30 and, for the grid that runs
    // north, 30 becomes -30. Exact comparison is fine, as these values and their halves have exact
    // binary forms.
    EXPECT_EQ(n.pixelHeight, 30.0);
    EXPECT_EQ(s.pixelHeight, -30.0);
    EXPECT_EQ(n.pixelWidth, 30.0);
    EXPECT_EQ(n.upperLeftX, 500015.0);
    // Half a cell from the corner along the row direction: 6000000 - 15 for the north-up grid and
    // 5000000 + 15 for the other.
    EXPECT_EQ(n.upperLeftY, 5999985.0);
    EXPECT_EQ(s.upperLeftY, 5000015.0);
    EXPECT_EQ(Narrow(n.projectionName), "WGS 84 / UTM zone 33N");
    EXPECT_EQ(Narrow(n.units), "meters");
}

TEST(MapProjection, OutputsRebuildTheServicesCrs) {
    ServedFile file;
    Layer layer(file.get(), u"Elevation");
    ProjectionReadOutputs out(layer.get());
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(Narrow(out.typeName), "Kprj_MapProjection");
    EXPECT_EQ(Narrow(out.spheroidName), "WGS 84");
    EXPECT_EQ(Narrow(out.datumName), "World Geodetic System 1984");
    // The size found from the buffer itself must agree with the size reported beside it, for the
    // MIF and the design alike.
    EXPECT_EQ(kmif_MIFSize(out.mif), out.mifSize);
    EXPECT_EQ(kmif_MIFSize(out.design), out.designSize);
    EXPECT_TRUE(ProjEquivalent(Narrow(out.crsWkt), "EPSG:3857"));

    georef_test::Report report;
    // The MIF and its design are read back as a pair into a new record, which shows that the bytes
    // are enough to restore the CRS without the other outputs.
    georef_test::ProjectionPtr back(kprj_ProjectionCreateFromMIF(out.mif, out.mifSize, out.design,
                                                                 out.designSize, report.get()));
    // The report is read only if the assertion fails, so its text explains why no record came
    // back.
    ASSERT_NE(back, nullptr) << report.Take();
    EXPECT_TRUE(ProjEquivalent(Narrow(back->crsWkt), "EPSG:3857"));
    EXPECT_EQ(Narrow(back->proName), "WGS 84 / Pseudo-Mercator");
    EXPECT_EQ(back->proParameters->proType, KPRJ_PROTYPE_PROJECTED);
}

TEST(MapInfo, NoGridBoundaryAndNoProjectionAreNoFailures) {
    // One capture spans all three cases, so the count at the end covers every open and read in
    // them.
    zts_test::ReportCapture capture;
    {
        ServedFile file(Replaced(nullptr));
        Layer layer(file.get(), u"Elevation");
        MapInfoOutputs info(layer.get());
        ProjectionReadOutputs projection(layer.get());
        EXPECT_EQ(info.result, 0);
        // The result is 0 although nothing was written, so success alone does not tell a caller
        // that there is map information.
        EXPECT_TRUE(info.Untouched());
        EXPECT_EQ(projection.result, 0);
        EXPECT_TRUE(projection.Untouched());
    }
    {
        // A grid boundary whose system is not a grid reference system places nothing either.
        ServedFile file(Replaced(boost::make_shared<GridBoundary>(
            boost::make_shared<crs::DefinedCRS>("EPSG:3857", "x"), 16, 16)));
        Layer layer(file.get(), u"Elevation");
        // The temporary lives until the end of the full expression, so its outputs are checked
        // before its destructor runs.
        EXPECT_TRUE(MapInfoOutputs(layer.get()).Untouched());
        EXPECT_TRUE(ProjectionReadOutputs(layer.get()).Untouched());
    }
    {
        // A local grid: map information, but no projection.
        const double affine[6] = {1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0};
        ServedFile file(Replaced(GridOver(kSiteGrid, affine)));
        Layer layer(file.get(), u"Elevation:Mask");
        MapInfoOutputs info(layer.get());
        EXPECT_EQ(info.result, 0);
        EXPECT_EQ(Narrow(info.projectionName), "Site grid");
        EXPECT_EQ(Narrow(info.units), "meters");
        // The centre of the first cell: corner 1000 plus half of the cell width 2.
        EXPECT_EQ(info.upperLeftX, 1001.0);
        EXPECT_EQ(info.pixelHeight, 2.0);
        ProjectionReadOutputs projection(layer.get());
        EXPECT_EQ(projection.result, 0);
        EXPECT_TRUE(projection.Untouched());
    }
    EXPECT_EQ(capture.Count(), 0u);
}

TEST(MapInfo, RecordsAreMadeOnlyForAGridAndFreedInReverseOrder) {
    ServedFile placed;
    ServedFile none(Replaced(nullptr));
    ServedFile notGrid(Replaced(boost::make_shared<GridBoundary>(
        boost::make_shared<crs::DefinedCRS>("EPSG:3857", "x"), 16, 16)));
    const struct {
        const char* what;
        // A reference, because ServedFile cannot be copied; the three files above outlive the
        // table.
        const ServedFile& file;
        const char* freed;  // records freed by each call, in order; "" also: no free called
    } cases[] = {
        {"grid", placed, "kprj_MapInfoFree kprj_ProjectionFree"},
        {"no grid boundary", none, ""},
        {"no grid reference system", notGrid, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer(c.file.get(), u"Elevation");
        // The outputs are made and destroyed inside the traced work, so the trace covers both the
        // entry point's own frees and those of the destructor.
        const std::string info = FreesDuring([&] { MapInfoOutputs out(layer.get()); });
        const std::string projection = FreesDuring([&] { ProjectionReadOutputs out(layer.get()); });
        // Map information before projection; without a grid, no holder is made, so none frees.
        EXPECT_EQ(RecordsFreed(info, "kprj_"), c.freed);
        EXPECT_EQ(RecordsFreed(projection, "kprj_"), c.freed);
        // RecordsFreed drops calls marked "(null)", so the unfiltered trace is checked as well:
        // with no grid there must not even be a free of a null record.
        if (*c.freed == 0) {
            EXPECT_EQ(info, "");
            EXPECT_EQ(projection, "");
        }
    }
}

TEST(MapInfo, FailuresReachTheFrameWithNothingWritten) {
    const double affine[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    const struct {
        const char* what;
        boost::shared_ptr<GridBoundary> boundary;
        const char* message;
    } cases[] = {
        {"unknown CRS", GridOver("EPSG:99999", affine), "\"EPSG:99999\" cannot be built"},
        {"failing coverage", boost::make_shared<FailingBoundary>(),
         "the boundary's reference system is not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServedFile file(Replaced(c.boundary));
        Layer layer(file.get(), u"Elevation");
        {
            // Each call gets a capture of its own, so that one report from each entry point is
            // required rather than two from either.
            zts_test::ReportCapture capture;
            MapInfoOutputs info(layer.get());
            EXPECT_EQ(info.result, -1);
            EXPECT_TRUE(info.Untouched());
            ExpectOneReport(capture, "ztsLayerMapInfoRead", "layermethods.cpp", c.message);
        }
        {
            zts_test::ReportCapture capture;
            ProjectionReadOutputs projection(layer.get());
            EXPECT_EQ(projection.result, -1);
            EXPECT_TRUE(projection.Untouched());
            ExpectOneReport(capture, "ztsLayerMapProjectionRead", "layermethods.cpp", c.message);
        }
    }
}

TEST(MapProjection, RecordedConversionFailuresReachTheFrame) {
    ServedFile file;
    Layer layer(file.get(), u"Elevation");
    {
        // Failing at once: −1, logged, no output written.
        zts_test::ReportCapture capture;
        // Armed before the outputs are built, because their constructor makes the call that is to
        // fail.
        kprj_TestInjectFailure("kprj_ProjectionConvertToMIF", 0);
        ProjectionReadOutputs out(layer.get());
        EXPECT_EQ(out.result, -1);
        EXPECT_TRUE(out.Untouched());
        ExpectOneReport(capture, "ztsLayerMapProjectionRead", "layermethods.cpp",
                        "kprj_ProjectionConvertToMIF: injected failure");
    }
    {
        // Failing after writing: −1, logged, and the outputs keep what the conversion wrote.
        zts_test::ReportCapture capture;
        kprj_TestInjectFailure("kprj_ProjectionConvertToMIF", 1);
        ProjectionReadOutputs out(layer.get());
        EXPECT_EQ(out.result, -1);
        // The destructor still frees these outputs in spite of the -1: it goes by the sentinel and
        // not by the result.
        EXPECT_EQ(Narrow(out.typeName), "Kprj_MapProjection");
        EXPECT_EQ(kmif_MIFSize(out.mif), out.mifSize);
        EXPECT_EQ(capture.Count(), 1u);
    }
    // Nothing resets the injection, so success here shows that it was used up by the call before
    // and that the layer still works after two failures.
    ProjectionReadOutputs after(layer.get());
    EXPECT_EQ(after.result, 0);
}

TEST(MapInfo, ThreadsReadTheSameFileAtTheSameTime) {
    ServedFile file;
    Layer layer(file.get(), u"Elevation");
    // Read once on the main thread before any other starts, as the text that every thread must
    // reproduce.
    const std::string expected = MapInfoOutputs(layer.get()).Describe();
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so each writes only its own element
    // and no lock is needed.
    std::vector<int> same(6, 0);
    for (int t = 0; t < 6; ++t) {
        // The index is copied because the loop goes on changing it; the rest is taken by reference
        // and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // Each thread opens the descriptor for itself: a file handle of its own.
            KrfFileHandle own = Zts().FileOpen(file.Path().c_str(), u"r");
            // Leaves this thread's count at 0, which the final check on the main thread turns into
            // a failure.
            if (own == nullptr) return;
            {
                // Even threads read the full layer and odd ones a reduced mask; both must match
                // the same text, as the answer does not depend on the layer.
                Layer ownLayer(own, t % 2 == 0 ? u"Elevation" : u"Elevation:_ss_4_:Mask");
                for (int k = 0; k < 8; ++k) {
                    MapInfoOutputs info(ownLayer.get());
                    ProjectionReadOutputs projection(ownLayer.get());
                    if (info.Describe() == expected && projection.result == 0) ++same[t];
                }
            }
            Zts().FileClose(own);
        });
    }
    // Every thread must be finished before the counts are read, and before the file and layer they
    // refer to are closed.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(same[t], 8) << t;
}
