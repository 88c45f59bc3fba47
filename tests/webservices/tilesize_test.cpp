// The tile size taken from the first tile of the coarsest level when the descriptor gives
// none, the one-line message of a tile that contradicts the size, and the note of a coarsest
// level without tiles.
#include <thread>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "tile_writers.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

/// A Terrarium PNG of width x height pixels, all at sea level.
std::vector<uint8_t> Tile(uint32_t width, uint32_t height) {
    return zts_test::EncodePng(zts_test::Repeat({128, 0, 0}, width * height), width, height, 3);
}

class TileSize : public ::testing::Test {
  protected:
    void SetUp() override { ws::ClearTileCache(); }

    /// Writes the descriptor of the tree "t" (zooms 0 and 1) with `extra` keys.
    std::string Descriptor(const std::string& extra) {
        return dir_.Write("t.zts", R"({"tiles": ["t/{z}/{x}/{y}.png"], "maxzoom": 1,
                                       "encoding": "terrarium")" +
                                       extra + "}");
    }

    /// The service, or null with the reason in `reason`.
    boost::shared_ptr<ws::Service> Load(const std::string& path, std::string& reason) {
        boost::shared_ptr<ws::Service> service = ws::Service::LoadFromFile(zts_test::Wide(path));
        reason = ws::Service::GetLastLoadError();
        return service;
    }

    std::string File(const std::string& relative) const { return dir_.PathOf(relative); }

    zts_test::ScratchDir dir_;
};

TEST_F(TileSize, TakenFromTheFirstTileOfTheCoarsestLevel) {
    dir_.Write("t/0/0/0.png", Tile(2, 2));
    dir_.Write("t/1/1/0.png", Tile(2, 2));
    std::string reason;
    auto service = Load(Descriptor(""), reason);
    ASSERT_TRUE(service) << reason;
    const std::string from = "the tile at zoom 0, x 0, y 0 from file " + File("t/0/0/0.png");
    ASSERT_EQ(service->GetNotes().size(), 1u);
    EXPECT_EQ(service->GetNotes()[0].label, "tile size");
    EXPECT_EQ(service->GetNotes()[0].text, "2, taken from " + from);
    EXPECT_EQ(ws::Service::GetLastLoadNotes()[0].text, "2, taken from " + from);
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    EXPECT_EQ(coverage->GetBlockWidth(), 2u);
    EXPECT_EQ(coverage->GetWidth(0), 4u);
    EXPECT_EQ(coverage->GetTileInPixelBlock(0, 1, 0)->GetWidth(), 2);

    // A tile of another size at a finer level: one line with both sizes and both tiles.
    dir_.Write("t/1/1/0.png", Tile(4, 4));
    ws::ClearTileCache();
    try {
        coverage->GetTileInPixelBlock(0, 1, 0);
        ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  File("t.zts") +
                      ": the tile at level 0, column 1, row 0 (zoom 1, x 1, y 0) from file " +
                      File("t/1/1/0.png") +
                      " is 4 x 4 pixels, but the service's tiles are 2 x 2 pixels (the size of " +
                      from + ")");
    }
}

TEST_F(TileSize, AGivenSizeThatTheTilesContradictIsOneLine) {
    dir_.Write("t/0/0/0.png", Tile(2, 2));
    std::string reason;
    EXPECT_FALSE(Load(Descriptor(R"(, "tileSize": 4)"), reason));
    EXPECT_EQ(reason, File("t.zts") +
                          ": key \"tileSize\": 4, but the tile at zoom 0, x 0, y 0 from file " +
                          File("t/0/0/0.png") + " is 2 x 2 pixels");

    // Agreeing at the coarsest level, contradicted at a finer one when the block is read.
    dir_.Write("t/1/0/1.png", Tile(4, 4));
    auto service = Load(Descriptor(R"(, "tileSize": 2)"), reason);
    ASSERT_TRUE(service) << reason;
    ASSERT_EQ(service->GetNotes().size(), 1u);
    EXPECT_EQ(service->GetNotes()[0].text, "2, from the descriptor");
    try {
        ws::ZTSCoverage::CreateCoverage(service)->GetTileInPixelBlock(0, 0, 1);
        ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  File("t.zts") +
                      ": key \"tileSize\": 2, but the tile at level 0, column 0, row 1 (zoom 1, x "
                      "0, y 1) from file " +
                      File("t/1/0/1.png") + " is 4 x 4 pixels");
    }

    dir_.Write("t/0/0/0.png", Tile(4, 2));
    EXPECT_FALSE(Load(Descriptor(""), reason));
    EXPECT_EQ(reason, File("t.zts") + ": the tile at zoom 0, x 0, y 0 from file " +
                          File("t/0/0/0.png") +
                          " is 4 x 2 pixels; the tiles of a service must be square");
}

TEST_F(TileSize, ACoarsestLevelWithoutTilesIsNotedAndTheServiceOpens) {
    // The zoom folders begin at 1: without minzoom, that is where the service begins.
    dir_.Write("t/1/0/0.png", Tile(2, 2));
    std::string reason;
    auto service = Load(Descriptor(""), reason);
    ASSERT_TRUE(service) << reason;
    ASSERT_EQ(service->GetNotes().size(), 2u);
    EXPECT_EQ(service->GetNotes()[0].label, "zoom range");
    EXPECT_EQ(service->GetNotes()[0].text, "minzoom 1, from the zoom folders in " + File("t"));
    EXPECT_EQ(service->GetNotes()[1].text,
              "2, taken from the tile at zoom 1, x 0, y 0 from file " + File("t/1/0/0.png"));

    // A minzoom below the store's: the tile size comes from where the tiles begin.
    service = Load(Descriptor(R"(, "minzoom": 0)"), reason);
    ASSERT_TRUE(service) << reason;
    ASSERT_EQ(service->GetNotes().size(), 2u);
    EXPECT_EQ(service->GetNotes()[0].text,
              "2, taken from the tile at zoom 1, x 0, y 0 from file " + File("t/1/0/0.png"));
    EXPECT_EQ(service->GetNotes()[1].label, "coarsest level");
    EXPECT_EQ(service->GetNotes()[1].text,
              "zoom 0 has no tiles: those of the store begin at zoom 1, as the zoom folders in " +
                  File("t") + " tell; the coarser levels have no data");

    // A store that does not tell its zooms (the zoom in the file name) and has no tile at
    // the coarsest: the default size, and a tile of another size blames no key unwritten.
    dir_.Write("f/1-0-0.png", Tile(2, 2));
    dir_.Write("f.zts", R"({"tiles": ["f/{z}-{x}-{y}.png"], "maxzoom": 1,
                           "encoding": "terrarium"})");
    service = Load(File("f.zts"), reason);
    ASSERT_TRUE(service) << reason;
    ASSERT_EQ(service->GetNotes().size(), 2u);
    EXPECT_EQ(service->GetNotes()[0].text, "512, the default: no tile was found to take it from");
    EXPECT_EQ(service->GetNotes()[1].label, "coarsest level");
    EXPECT_EQ(service->GetNotes()[1].text,
              "no tile of zoom 0 was found (1 of 1 tried); the layer opens, but its blocks may "
              "have no data");
    try {
        ws::ZTSCoverage::CreateCoverage(service)->GetTileInPixelBlock(0, 0, 0);
        ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  File("f.zts") +
                      ": the tile at level 0, column 0, row 0 (zoom 1, x 0, y 0) from "
                      "file " +
                      File("f/1-0-0.png") +
                      " is 2 x 2 pixels, but the service's tiles are 512 x 512 pixels by default "
                      "(no tile was found to take it from); give \"tileSize\": 2");
    }

    // Only a bounded number of tiles is looked at.
    dir_.Write("w.zts", R"({"tiles": ["t/{z}/{x}/{y}.png"], "minzoom": 3, "maxzoom": 3,
                           "tileSize": 2})");
    service = Load(File("w.zts"), reason);
    ASSERT_TRUE(service) << reason;
    ASSERT_EQ(service->GetNotes().size(), 2u);
    EXPECT_EQ(service->GetNotes()[1].text,
              "no tile of zoom 3 was found (16 of 64 tried); the layer opens, but its blocks may "
              "have no data");
}

}  // namespace

TEST_F(TileSize, HeightsOfTheProbedTileAreNotedWhenTheNotesAreAskedFor) {
    // Terrarium pixels of 32767 m: the probe's tile is decoded for its heights only when the
    // notes are asked for, and they still say so, while the service is held.
    dir_.Write("t/0/0/0.png", zts_test::EncodePng(zts_test::Repeat({255, 255, 0}, 4), 2, 2, 3));
    std::string reason;
    auto service = Load(Descriptor(R"(, "tileSize": 2)"), reason);
    ASSERT_TRUE(service) << reason;
    const std::vector<ws::ServiceNote> last = ws::Service::GetLastLoadNotes();
    ASSERT_EQ(service->GetNotes().size(), 2u);
    EXPECT_EQ(service->GetNotes()[1].label, "heights");
    EXPECT_NE(service->GetNotes()[1].text.find("heights from 32767 to 32767 m"), std::string::npos)
        << service->GetNotes()[1].text;
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].text, service->GetNotes()[1].text);
}

TEST_F(TileSize, FindLoadedGivesTheThreadsLastLoadOfThePathWhileItIsHeld) {
    dir_.Write("t/0/0/0.png", Tile(2, 2));
    const std::string path = Descriptor("");
    std::string reason;
    auto service = Load(path, reason);
    ASSERT_TRUE(service) << reason;
    EXPECT_EQ(ws::Service::FindLoaded(zts_test::Wide(path)), service);
    EXPECT_FALSE(ws::Service::FindLoaded(zts_test::Wide(path + ".other")));
    boost::shared_ptr<ws::Service> elsewhere;
    std::thread([&] { elsewhere = ws::Service::FindLoaded(zts_test::Wide(path)); }).join();
    EXPECT_FALSE(elsewhere) << "another thread's load";

    // Gone when nobody holds it, and after a load that fails.
    service.reset();
    EXPECT_FALSE(ws::Service::FindLoaded(zts_test::Wide(path)));
    service = Load(path, reason);
    EXPECT_FALSE(Load(File("missing.zts"), reason));
    EXPECT_FALSE(ws::Service::FindLoaded(zts_test::Wide(path)));
}
