// The derivation of georeferencing from grid boundaries (BoundaryUtils): map information with
// the centre of the upper-left pixel and the pixel height's sign, the projection, and what is
// derived, or refused, for boundaries that place no grid.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "boundaryutils.h"
#include "georef_test_support.h"

using namespace georef_test;
using kaldo::raster::BoundaryUtils;
using kaldo::raster::GridBoundary;
using kaldo::raster::GridCRS;
namespace crs = iso::referencing::crs;
namespace operation = iso::referencing::operation;

namespace {

// The level-0 grids of two tile matrix sets at zoom 5 with 256-pixel tiles, as GDAL reports
// them: gdalinfo of a GDAL_WMS description with <Service name="TMS">, the set's extent as
// DataWindow, TileLevel 5, TileCountX 1 (WebMercatorQuad) or 2 (WorldCRS84Quad), BlockSize 256
// and Projection EPSG:3857 or OGC:CRS84 (GDAL 3.6.2).
const double kWebMercatorQuadZ5[6] = {
    -20037508.342789244, 4891.96981025128, 0.0, 20037508.342789244, 0.0, -4891.96981025128};
// The six numbers stand in GDAL's geotransform order: left edge, pixel width, row term of x, top
// edge, column term of y, pixel height. Here 360 degrees over 16384 columns and 180 degrees over
// 8192 rows both give 0.02197265625.
const double kWorldCrs84QuadZ5[6] = {-180.0, 0.02197265625, 0.0, 90.0, 0.0, -0.02197265625};

/// The outputs of one derivation.
struct Derived {
    // The holders start empty, and the tests of refused boundaries rely on that when they check
    // that nothing was stored.
    KxfrXForm transform;
    LegacyHelperTemplate<_kprj_MapProjectionExKtxt_TextU> projection;
    KtxtTextU text;
    KprjMapInfoT mapInfo;

    // Takes the operation from the grid's own CRS, so it stays null when that CRS is not a
    // GridCRS. Tests that need an operation other than the grid's call BoundaryUtils directly.
    void From(const boost::shared_ptr<GridBoundary>& grid) {
        auto gridCrs = boost::dynamic_pointer_cast<GridCRS>(grid->GetCoordinateReferenceSystem());
        boost::shared_ptr<operation::CoordinateOperation> op;
        if (gridCrs) op = gridCrs->GetCoordinateOperation();
        BoundaryUtils::ExtractGeoreferencingWithGrid(grid, op, transform, projection, text,
                                                     mapInfo);
    }
};

// The tolerance scales with the expected value: about 0.02 for an edge at 20037508, about 5e-6 for
// a pixel of 4892. An expected zero therefore allows only an exact zero, and a NaN fails because
// its comparison is false.
void ExpectRelative(double actual, double expected, const char* what) {
    EXPECT_LE(std::fabs(actual - expected), 1e-9 * std::fabs(expected))
        << what << ": " << actual << " vs " << expected;
}

// A boundary that is no GridBoundary, for the case refused by its type.
class OtherBoundary : public kaldo::raster::Boundary {};
// Has a name but carries no definition; the name must turn up in the refusal's message.
class UndefinedCRS : public crs::CoordinateReferenceSystem {
  public:
    std::string GetName() const override { return "Undefined"; }
};
// An operation that is no AffineConversion, refused by its name.
class OtherOperation : public operation::CoordinateOperation {
  public:
    std::string GetName() const override { return "Polynomial"; }
};

}  // namespace

TEST(Derivation, MapInformationOfTileMatrixSetsMatchesGdal) {
    const struct {
        const char* definition;
        const double* gdal;
        uint32_t width, height;
        const char* name;
        const char* units;
    } cases[] = {
        {"EPSG:3857", kWebMercatorQuadZ5, 8192, 8192, "WGS 84 / Pseudo-Mercator", "meters"},
        {"OGC:CRS84", kWorldCrs84QuadZ5, 16384, 8192, "WGS 84 (CRS84)", "degrees"},
        {"EPSG:4326", kWorldCrs84QuadZ5, 16384, 8192, "WGS 84", "degrees"},
    };
    // EPSG:4326 puts latitude first, yet its case expects the same longitude-first numbers as
    // OGC:CRS84, so the loop also catches an axis order that leaks into x and y.
    for (const auto& c : cases) {
        Derived d;
        d.From(GridOver(c.definition, c.gdal, c.width, c.height));
        ASSERT_FALSE(d.mapInfo.IsEmpty()) << c.definition;
        const _kprj_MapInfoKtxt_TextU& info = *d.mapInfo.Get();
        EXPECT_EQ(Narrow(info.proName), c.name);
        EXPECT_EQ(Narrow(info.units), c.units);
        // The record holds the centre of the upper-left pixel and a negative height (north up).
        ExpectRelative(info.pixelSize->width, c.gdal[1], "pixel width");
        ExpectRelative(info.pixelSize->height, c.gdal[5], "pixel height");
        // Half a signed pixel leads from a centre back to the outer edge. For the degree grids the
        // top centre is 89.989013671875, and subtracting half of the negative height gives 90.
        ExpectRelative(info.upperLeftCenter->x - info.pixelSize->width / 2, c.gdal[0], "left");
        ExpectRelative(info.upperLeftCenter->y - info.pixelSize->height / 2, c.gdal[3], "top");
        // Right and bottom are the negated left and top only because these grids lie evenly around
        // zero; a case with another extent would need its own values here.
        ExpectRelative(info.lowerRightCenter->x + info.pixelSize->width / 2, -c.gdal[0], "right");
        ExpectRelative(info.lowerRightCenter->y + info.pixelSize->height / 2, -c.gdal[3], "bottom");

        ASSERT_FALSE(d.projection.IsEmpty());
        EXPECT_EQ(Narrow(d.projection.Get()->proName), c.name);
        // Compared by meaning, since the derived text need not be spelled like the short code in
        // the case.
        EXPECT_TRUE(ProjEquivalent(Narrow(d.text.c_str()), c.definition));
        EXPECT_FALSE(d.transform.IsEmpty());
        // Exact equality: the coefficient must pass through unchanged, unlike the centres, which
        // are computed.
        EXPECT_EQ(d.transform.Coefficients()[5], c.gdal[5]);
    }
}

// Both grids cover y from 300 to 900 and differ only in which edge row 0 lies on. North up starts
// at 900 - 15 = 885; south up starts at 300 + 15 = 315 and ends at 300 + 20 * 30 - 15 = 885. These
// values are exact in binary, so no tolerance is needed.
TEST(Derivation, PixelHeightKeepsTheGridsDirection) {
    const double northUp[6] = {100.0, 30.0, 0.0, 900.0, 0.0, -30.0};
    const double southUp[6] = {100.0, 30.0, 0.0, 300.0, 0.0, 30.0};
    Derived north;
    north.From(GridOver("EPSG:32633", northUp, 20, 20));
    Derived south;
    south.From(GridOver("EPSG:32633", southUp, 20, 20));
    EXPECT_EQ(north.mapInfo.Get()->pixelSize->height, -30.0);
    EXPECT_EQ(north.mapInfo.Get()->upperLeftCenter->y, 885.0);
    EXPECT_EQ(south.mapInfo.Get()->pixelSize->height, 30.0);
    EXPECT_EQ(south.mapInfo.Get()->upperLeftCenter->y, 315.0);
    EXPECT_EQ(south.mapInfo.Get()->lowerRightCenter->y, 885.0);
    EXPECT_EQ(south.mapInfo.Get()->upperLeftCenter->x, 115.0);
}

TEST(Derivation, PartialAnswers) {
    const double affine[6] = {0.0, 2.0, 0.0, 0.0, 0.0, -2.0};
    {
        // A local engineering CRS: map information in its units, no projection.
        Derived d;
        d.From(
            GridOver("ENGCRS[\"Site grid\",EDATUM[\"Site\"],CS[Cartesian,2],AXIS[\"x\",east],"
                     "AXIS[\"y\",north],LENGTHUNIT[\"metre\",1]]",
                     affine));
        EXPECT_TRUE(d.projection.IsEmpty());
        ASSERT_FALSE(d.mapInfo.IsEmpty());
        EXPECT_EQ(Narrow(d.mapInfo.Get()->proName), "Site grid");
        // The definition says "metre" and the record "meters", so the unit's name is translated,
        // not copied.
        EXPECT_EQ(Narrow(d.mapInfo.Get()->units), "meters");
        EXPECT_FALSE(d.text.empty());
    }
    {
        // No grid-to-map operation: the projection, but no map information.
        Derived d;
        d.From(GridOver("EPSG:3857", nullptr));
        EXPECT_FALSE(d.projection.IsEmpty());
        EXPECT_TRUE(d.mapInfo.IsEmpty());
        EXPECT_TRUE(d.transform.IsEmpty());
    }
    {
        // A rotated grid: map information cannot describe it; the transform keeps it.
        const double rotated[6] = {0.0, 2.0, 0.5, 0.0, 0.5, -2.0};
        Derived d;
        d.From(GridOver("EPSG:3857", rotated));
        EXPECT_FALSE(d.projection.IsEmpty());
        EXPECT_TRUE(d.mapInfo.IsEmpty());
        EXPECT_EQ(d.transform.Coefficients()[2], 0.5);
        double column = 0, row = 0;
        // Column 1, row 1 maps to x = 2 + 0.5 = 2.5 and y = 0.5 - 2 = -1.5; the inverse must lead
        // back, which it can only do with both rotation terms kept.
        ASSERT_TRUE(d.transform.Inverse(2.5, -1.5, column, row));
        EXPECT_DOUBLE_EQ(column, 1.0);
        EXPECT_DOUBLE_EQ(row, 1.0);
    }
    {
        // Boundaries that place no grid give nothing and leave the outputs as they were.
        Derived d;
        const Kprj_Coordinate at{1, 1};
        const Kprj_PixelSize pixel{1, -1};
        // A record set beforehand lets the check below tell outputs left alone from outputs
        // cleared.
        d.mapInfo.Reset(kprj_MapInfoCreate(u"before", &at, &at, &pixel, u"meters", nullptr));
        _kprj_MapInfoKtxt_TextU* before = d.mapInfo.Get();
        auto op = boost::make_shared<operation::AffineConversion>(affine);
        // The base CRS is usable and an operation is passed, but without a GridCRS the boundary
        // still places no grid.
        auto notAGrid = boost::make_shared<GridBoundary>(
            boost::make_shared<crs::DefinedCRS>("EPSG:3857", "x"), 10, 10);
        BoundaryUtils::ExtractGeoreferencingWithGrid(notAGrid, op, d.transform, d.projection,
                                                     d.text, d.mapInfo);
        // The opposite lack: a GridCRS with an operation but no base CRS.
        auto unplaced =
            boost::make_shared<GridBoundary>(boost::make_shared<GridCRS>(nullptr, op), 10, 10);
        BoundaryUtils::ExtractGeoreferencingWithGrid(unplaced, op, d.transform, d.projection,
                                                     d.text, d.mapInfo);
        EXPECT_EQ(d.mapInfo.Get(), before);
        EXPECT_TRUE(d.projection.IsEmpty());
        EXPECT_TRUE(d.transform.IsEmpty());
        EXPECT_TRUE(d.text.empty());
    }
}

TEST(Derivation, RefusedBoundariesLeaveEveryOutputEmpty) {
    const double good[6] = {0.0, 2.0, 0.0, 0.0, 0.0, -2.0};
    // A pixel height of zero puts every row on the same y, so the determinant 2 * 0 - 0 * 0 is
    // zero and no inverse exists.
    const double flat[6] = {0.0, 2.0, 0.0, 0.0, 0.0, 0.0};
    const double nan[6] = {0.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0, -2.0};
    auto goodOp = boost::make_shared<operation::AffineConversion>(good);
    auto undefinedBase = boost::make_shared<GridBoundary>(
        boost::make_shared<GridCRS>(boost::make_shared<UndefinedCRS>(), goodOp), 10, 10);
    // This grid's own operation is good; the cases below pass a bad one beside it, so a refusal
    // shows that the argument is the one examined.
    auto otherOpGrid = GridOver("EPSG:3857", good);

    const struct {
        const char* what;
        boost::shared_ptr<kaldo::raster::Boundary> boundary;
        boost::shared_ptr<operation::CoordinateOperation> op;
        const char* message;
    } cases[] = {
        {"not a grid", boost::make_shared<OtherBoundary>(), goodOp, "not a grid boundary"},
        {"no boundary", nullptr, goodOp, "not a grid boundary"},
        {"undefined base", undefinedBase, goodOp, "\"Undefined\" has no definition"},
        {"other operation", otherOpGrid, boost::make_shared<OtherOperation>(),
         "\"Polynomial\" is not affine"},
        {"degenerate", otherOpGrid, boost::make_shared<operation::AffineConversion>(flat),
         "degenerate"},
        {"not finite", otherOpGrid, boost::make_shared<operation::AffineConversion>(nan),
         "not finite"},
        {"unknown code", GridOver("EPSG:99999", good), goodOp, "\"EPSG:99999\" cannot be built"},
        {"geocentric", GridOver("EPSG:4978", good), goodOp, "cannot place a raster on a map"},
    };
    for (const auto& c : cases) {
        Derived d;
        try {
            BoundaryUtils::ExtractGeoreferencingWithGrid(c.boundary, c.op, d.transform,
                                                         d.projection, d.text, d.mapInfo);
            // Records the failure without leaving the loop body, so the outputs are still checked.
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::exception& e) {
            std::string message = e.what();
            // With a start position of 0, rfind can match only at the beginning, which makes this
            // a prefix test.
            EXPECT_EQ(message.rfind("BoundaryUtils::ExtractGeoreferencingWithGrid: ", 0), 0u)
                << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        }
        EXPECT_TRUE(d.projection.IsEmpty()) << c.what;
        EXPECT_TRUE(d.mapInfo.IsEmpty()) << c.what;
        EXPECT_TRUE(d.transform.IsEmpty()) << c.what;
        EXPECT_TRUE(d.text.empty()) << c.what;
    }
}

TEST(Derivation, ThreadsDeriveAtTheSameTime) {
    // Each thread has its own PROJ context; nothing is shared but the grid boundaries.
    auto mercator = GridOver("EPSG:3857", kWebMercatorQuadZ5);
    auto geographic = GridOver("OGC:CRS84", kWorldCrs84QuadZ5, 16384, 8192);
    std::vector<std::thread> threads;
    // One int for each thread, so the counts need no lock. A vector<bool> would not do, because
    // its neighbouring elements share memory.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The index is copied because the loop changes it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                Derived d;
                // Four threads share each boundary, so the same grid is read at the same time as
                // well as different ones.
                d.From(t % 2 == 0 ? mercator : geographic);
                if (!d.projection.IsEmpty() && !d.mapInfo.IsEmpty()) ++good[t];
            }
        });
    }
    // The counts may be read only after every join.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 10) << t;
}
