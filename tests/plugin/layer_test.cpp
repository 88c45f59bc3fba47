// Layer names, layer handles and the reduced-resolution description, through ztsLayerOpen and
// the other layer entry points as the host calls them.
#include <cstdint>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kfnp.h"
#include "kmsc_heap.h"
#include "ktxt.h"
#include "layermethods.h"
#include "plugin_support.h"
#include "report_capture.h"

namespace zts_plugin_test {
namespace {

// Unlike -1 this never stands in the result column: a rejected name can still answer 0, so the
// table keeps the answer and the level opened apart.
const int32_t kRejected = -2;  // the table's mark for a name that opens no layer
// Compared whole with the message of the report, so both texts have to agree to the letter.
const char kBadLexicalCast[] =
    "bad lexical cast: source type value could not be interpreted as target";

// In a row with kRejected the mask field is not looked at, since there is no layer to compare it
// with.
struct NameCase {
    const char16_t* name;  // a node path: components separated by ':'
    // A refusal takes two forms. Text that cannot be read as a number, or a number too large such
    // as 99999999999, answers -1 with a report; a number that fits no level, such as 0, -4 or 16,
    // answers 0 with a null layer and no report.
    int32_t result;        // what ztsLayerOpen answers
    // The rows expect the base-two logarithm of the factor, rounded down: 8 gives level 3, 6 gives
    // level 2 and 1 gives level 0.
    int32_t level;         // the level opened, or kRejected
    bool mask;
};

// The grammar of layer names against a file of four levels (0 to 3).
const NameCase kNames[] = {
    {u"Elevation", 0, 0, false},
    {u"Elevation:Mask", 0, 0, true},
    {u"Elevation:_ss_2_", 0, 1, false},
    {u"Elevation:_ss_8_", 0, 3, false},
    {u"Elevation:_ss_8_:Mask", 0, 3, true},
    {u"Elevation:_ss_6_", 0, 2, false},
    {u"Elevation:_ss_1_", 0, 0, false},
    {u"Elevation:_ss_4", 0, 2, false},
    {u"Elevation:_ss_4_9_", 0, 2, false},
    {u"Elevation:_ss_+4_", 0, 2, false},
    {u"Elevation:_ss_04_", 0, 2, false},
    {u"Elevation:_ss_16_", 0, kRejected, false},  // level 4: the file has 0 to 3
    {u"Elevation:_ss_0_", 0, kRejected, false},
    {u"Elevation:_ss_-4_", 0, kRejected, false},
    {u"Elevation:_ss_x_", -1, kRejected, false},
    {u"Elevation:_ss__4_", -1, kRejected, false},
    {u"Elevation:_ss_ 4_", -1, kRejected, false},
    {u"Elevation:_ss_99999999999_", -1, kRejected, false},
    {u"Elevation:_ss_4_:Other", 0, kRejected, false},
    {u"Elevation:_ss_4_:Mask:Mask", 0, kRejected, false},
    {u"Elevation:_SS_4_", 0, kRejected, false},
    {u"Elevation:_ss_", 0, kRejected, false},
    {u"Elevation:Other", 0, kRejected, false},
    {u"Elevation:Other:Mask", 0, 0, true},
    {u"Mask", 0, kRejected, false},
    {u"Other", 0, kRejected, false},
    {u"", 0, kRejected, false},
};

// Indexed by level, each entry half the one before: level 2 is 4096 / 4 = 1024 wide and 2048 / 4 =
// 512 high.
const uint32_t kWidths[] = {4096, 2048, 1024, 512};
const uint32_t kHeights[] = {2048, 1024, 512, 256};

class FourLevelFile : public ::testing::Test {
  protected:
    // The order of these members matters: the descriptor is written from the store and the file is
    // opened from the path. Destruction runs the other way, so the file goes before the store it
    // reads from.
    std::shared_ptr<FakeStore> store = FakeStore::Make();
    std::u16string path = FourLevelDescriptor(*store);
    OpenFile file{path};
};

TEST_F(FourLevelFile, OpensTheLayersItsNamesDesignate) {
    ASSERT_TRUE(file);
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(ktxt::tnarrow(std::u16string(c.name)));
        // A fresh capture for each name, in place before the layer is opened, so that the counts
        // below belong to this name alone.
        zts_test::ReportCapture reports;
        OpenedLayer opened(file.get(), c.name);
        EXPECT_EQ(opened.result, c.result);
        if (c.level == kRejected) {
            EXPECT_EQ(opened.layer, nullptr);
            // 777 and -7 occur nowhere among the expected sizes and pixel type, so a write by a
            // refused call would show.
            EXPECT_EQ(opened.width, 777u) << "outputs stay as they were";
            EXPECT_EQ(opened.pixelType, -7);
            if (c.result == -1) {
                ASSERT_EQ(reports.Count(), 1u);
                EXPECT_EQ(reports.Reports()[0].message, kBadLexicalCast);
                EXPECT_EQ(reports.Reports()[0].function, "ztsLayerOpen");
            } else {
                EXPECT_EQ(reports.Count(), 0u);
            }
            // The checks below index kWidths and kHeights by level, which kRejected, being
            // negative, must never reach.
            continue;
        }
        ASSERT_NE(opened.layer, nullptr);
        EXPECT_EQ(reports.Count(), 0u);
        // Looks at the module's own record behind the handle, which tells a mask from values where
        // the outputs are the same for both.
        const zts::wlhData& record = zts::LayerRecord(opened.layer);
        EXPECT_EQ(record.level, static_cast<uint32_t>(c.level));
        EXPECT_EQ(record.mask, c.mask);
        EXPECT_EQ(record.band, 0);
        EXPECT_EQ(opened.width, kWidths[c.level]);
        EXPECT_EQ(opened.height, kHeights[c.level]);
        EXPECT_EQ(opened.blockWidth, 256u);
        EXPECT_EQ(opened.blockHeight, 256u);
        EXPECT_EQ(opened.reserved, 0u);
        EXPECT_EQ(opened.pixelType, 9) << "the tiles' f32, for values and masks alike";
    }
}

/// The reduced-resolution description as a host receives it; frees what it was handed.
struct ReducedLevels {
    // The starting values are marks that show whether a call wrote an output. The 0x1 pointers
    // must never be followed or freed.
    int32_t result = 12345;
    uint32_t count = 99;
    kchar** names = reinterpret_cast<kchar**>(0x1);
    kchar* label = reinterpret_cast<kchar*>(0x1);
    uint32_t* sizes = reinterpret_cast<uint32_t*>(0x1);

    // Judged by the count alone, which works while no list has 99 entries; those in these tests
    // have 3 or 10.
    bool Written() const { return count != 99; }
    // Copies the texts, so the result outlives the lists. Call it only once the count is known to
    // be written: before that it would walk 99 entries from address 0x1.
    std::vector<std::u16string> Names() const {
        std::vector<std::u16string> texts;
        for (uint32_t i = 0; i < count; ++i) texts.push_back(ktxt::twiden(names[i]));
        return texts;
    }
    // Once the count is written, names and label are taken to be written too. A test whose call
    // stopped halfway must set the rest to null first.
    ~ReducedLevels() {
        if (!Written()) return;
        for (uint32_t i = 0; i < count; ++i) kmsc_HeapFree(names[i]);
        kmsc_HeapFree(names);
        kmsc_HeapFree(label);
        // Checked on its own because LayerRRDLayerNamesGet has no sizes output: after it the count
        // is written while sizes still holds its mark.
        if (sizes != reinterpret_cast<uint32_t*>(0x1)) kmsc_HeapFree(sizes);
    }
};

// A full name carries the file as well as the layer; this keeps only the layer's part, such as
// "Elevation:_ss_2_".
std::u16string NodePathOf(const std::u16string& list) {
    KtxtTextU nodePath(kfnp_FileNodeListGetNodePath(list.c_str(), nullptr));
    return nodePath.str();
}

TEST_F(FourLevelFile, DescribesItsReducedLevels) {
    OpenedLayer full(file.get(), u"Elevation");
    ASSERT_NE(full.layer, nullptr);
    ReducedLevels info;
    info.result =
        Zts().LayerRRDInfoGet(full.layer, &info.count, &info.names, &info.label, &info.sizes);
    EXPECT_EQ(info.result, 0);
    // Level 0 is not a reduced level, so four levels give three entries. The test stops here on
    // another count, because the reads below rely on three names and six sizes.
    ASSERT_EQ(info.count, 3u);
    EXPECT_EQ(ktxt::twiden(info.label), u"ZTS Tile System");
    // One width and height pair per level, finest first: 2048 by 1024 for level 1, down to 512 by
    // 256 for level 3.
    EXPECT_EQ(std::vector<uint32_t>(info.sizes, info.sizes + 6),
              (std::vector<uint32_t>{2048, 1024, 1024, 512, 512, 256}));

    const std::vector<std::u16string> names = info.Names();
    const std::u16string components[] = {u"Elevation:_ss_2_", u"Elevation:_ss_4_",
                                         u"Elevation:_ss_8_"};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ktxt::tnarrow(names[i]));
        EXPECT_EQ(NodePathOf(names[i]), components[i]);
        KtxtTextU fileOfName(kfnp_FileNodeListGetFile(names[i].c_str(), nullptr));
        EXPECT_EQ(fileOfName.str(), path);
        // The host hands a name back whole or as its node path: both open that level.
        for (const std::u16string& asHanded : {names[i], NodePathOf(names[i])}) {
            OpenedLayer reduced(file.get(), asHanded);
            ASSERT_NE(reduced.layer, nullptr);
            // Entry i describes level i + 1, with factor 2 << i: the last entry, i = 2, has factor
            // 8 and opens level 3.
            EXPECT_EQ(zts::LayerRecord(reduced.layer).level, i + 1);
            EXPECT_EQ(reduced.width, kWidths[i + 1]);
            EXPECT_EQ(reduced.height, kHeights[i + 1]);
        }
    }

    // Every layer of the file gives the same list.
    for (const char16_t* other :
         {u"Elevation:Mask", u"Elevation:_ss_8_:Mask", u"Elevation:_ss_4_"}) {
        SCOPED_TRACE(ktxt::tnarrow(std::u16string(other)));
        OpenedLayer layer(file.get(), other);
        ASSERT_NE(layer.layer, nullptr);
        ReducedLevels again;
        again.result =
            Zts().LayerRRDLayerNamesGet(layer.layer, &again.count, &again.names, &again.label);
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.Names(), names);
        EXPECT_EQ(ktxt::twiden(again.label), u"ZTS Tile System");
    }
}

TEST(OneLevelFile, HasNoReducedLevelsAndWritesNothing) {
    auto store = FakeStore::Make();
    DescriptorFields fields;
    fields.tiles = store->TilesEntry();
    // Equal zooms leave a single level, so there is nothing coarser to list.
    fields.minzoom = fields.maxzoom = 2;
    OpenFile file(WriteDescriptor(fields));
    OpenedLayer layer(file.get(), u"Elevation");
    ASSERT_NE(layer.layer, nullptr);
    EXPECT_EQ(layer.width, 2048u);

    ReducedLevels info;
    EXPECT_EQ(
        Zts().LayerRRDInfoGet(layer.layer, &info.count, &info.names, &info.label, &info.sizes), 0);
    ReducedLevels names;
    EXPECT_EQ(Zts().LayerRRDLayerNamesGet(layer.layer, &names.count, &names.names, &names.label),
              0);
    // An answer of 0 does not mean the outputs were set: with no reduced levels they keep their
    // marks, and the destructor then frees nothing.
    for (const ReducedLevels* written : {&info, &names}) {
        EXPECT_EQ(written->count, 99u);
        EXPECT_EQ(written->names, reinterpret_cast<kchar**>(0x1));
        EXPECT_EQ(written->label, reinterpret_cast<kchar*>(0x1));
    }
    EXPECT_EQ(info.sizes, reinterpret_cast<uint32_t*>(0x1));
    OpenedLayer level1(file.get(), u"Elevation:_ss_2_");
    EXPECT_EQ(level1.result, 0);
    EXPECT_EQ(level1.layer, nullptr);
}

/// Digits grouped by threes with ',', as some hosts' locales do.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The character of value 3 is a group size, and the last size repeats: 1024 would print as
    // "1,024".
    std::string do_grouping() const override { return "\3"; }
};

TEST(ElevenLevelFile, NamesItsLevelsInPlainDigitsWhateverTheHostsLocale) {
    auto store = FakeStore::Make();
    DescriptorFields fields;
    fields.tiles = store->TilesEntry();
    // Ten reductions reach the factor 1 << 10 = 1024, the first with four digits and so the first
    // that grouping would alter.
    fields.maxzoom = 10;
    OpenFile file(WriteDescriptor(fields));
    OpenedLayer layer(file.get(), u"Elevation");
    ASSERT_NE(layer.layer, nullptr);

    // On Windows the module links a C++ run-time of its own, whose global locale this does not
    // change: there the test checks the names in the module's own locale only.
    const std::locale previous = std::locale::global(std::locale(std::locale(), new GroupingPunct));
    ReducedLevels names;
    names.result =
        Zts().LayerRRDLayerNamesGet(layer.layer, &names.count, &names.names, &names.label);
    // A factor is plain digits when read, too.
    OpenedLayer grouped(file.get(), u"Elevation:_ss_1,024_");
    // Put back before any check, so that an ASSERT leaving the test early cannot pass the grouping
    // locale on to later tests.
    std::locale::global(previous);
    EXPECT_EQ(grouped.result, -1);
    EXPECT_EQ(grouped.layer, nullptr);
    EXPECT_EQ(names.result, 0);
    ASSERT_EQ(names.count, 10u);
    EXPECT_EQ(NodePathOf(names.Names()[9]), u"Elevation:_ss_1024_");
    OpenedLayer coarsest(file.get(), names.Names()[9]);
    ASSERT_NE(coarsest.layer, nullptr);
    EXPECT_EQ(zts::LayerRecord(coarsest.layer).level, 10u);
}

TEST_F(FourLevelFile, ListsOneLayerOfOneType) {
    uint32_t count = 0;
    kchar** names = nullptr;
    EXPECT_EQ(Zts().FileLayerNamesGet(file.get(), &count, &names), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(ktxt::twiden(names[0]), u"Elevation");
    kmsc_HeapFree(names[0]);
    kmsc_HeapFree(names);

    OpenedLayer mask(file.get(), u"Elevation:Mask");
    // Starts at a value other than the expected 0, so the check proves that the call wrote it.
    int32_t type = 5;
    EXPECT_EQ(Zts().LayerLayerTypeRead(mask.layer, &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(Zts().LayerClose(nullptr), 0);
}

TEST_F(FourLevelFile, AHeapWithoutRoomFailsTheListsWithoutWritingThroughNull) {
    OpenedLayer layer(file.get(), u"Elevation");
    ASSERT_NE(layer.layer, nullptr);
    zts_test::ReportCapture reports;
    uint32_t count = 0;
    kchar** names = reinterpret_cast<kchar**>(0x1);
    // The argument is the number of allocations that still succeed before the heap refuses; -1
    // ends the refusals.
    kmsc_HeapFailAfter(0);
    EXPECT_EQ(Zts().FileLayerNamesGet(file.get(), &count, &names), -1);
    kmsc_HeapFailAfter(-1);
    // It started as 0x1, so null here was written by the failing call itself.
    EXPECT_EQ(names, nullptr);

    ReducedLevels info;
    kmsc_HeapFailAfter(1);  // the names list, then no sizes
    EXPECT_EQ(
        Zts().LayerRRDInfoGet(layer.layer, &info.count, &info.names, &info.label, &info.sizes), -1);
    kmsc_HeapFailAfter(-1);
    // The failed call has already written the count and an array of null entries, which shows that
    // the sizes are allocated before any name is copied.
    EXPECT_EQ(info.count, 3u);
    ASSERT_NE(info.names, nullptr);
    EXPECT_EQ(info.names[0], nullptr) << "no entry filled yet";
    EXPECT_EQ(info.sizes, nullptr);
    // The count was written, so the destructor will free the label, which may still hold its 0x1
    // mark because the call failed before reaching it.
    info.label = nullptr;
    info.sizes = nullptr;
    EXPECT_EQ(reports.Count(), 2u);
}

// Whichever allocation of a call the heap refuses (the list, a copy of a name, the label, or
// one the host's path functions make), the call fails: an answer of 0 is always complete.
TEST_F(FourLevelFile, ListsAnsweredAsSuccessHaveEveryTextInThem) {
    OpenedLayer layer(file.get(), u"Elevation");
    ASSERT_NE(layer.layer, nullptr);
    // Gives the three entry points one signature, so that one loop can drive them. Outputs that an
    // entry point lacks are ignored by its lambda and stay null.
    struct Call {
        const char* name;
        std::function<int32_t(uint32_t*, kchar***, kchar**, uint32_t**)> run;
        bool hasLabel;
    };
    const Call calls[] = {
        {"file layer names",
         [&](uint32_t* count, kchar*** names, kchar**, uint32_t**) {
             return Zts().FileLayerNamesGet(file.get(), count, names);
         },
         false},
        {"reduced-level names",
         [&](uint32_t* count, kchar*** names, kchar** label, uint32_t**) {
             return Zts().LayerRRDLayerNamesGet(layer.layer, count, names, label);
         },
         true},
        {"reduced-level description",
         [&](uint32_t* count, kchar*** names, kchar** label, uint32_t** sizes) {
             return Zts().LayerRRDInfoGet(layer.layer, count, names, label, sizes);
         },
         true},
    };
    for (const Call& call : calls) {
        bool answered = false;
        // Each round lets one more allocation through, so every allocation of the call is the
        // first refused in some round, until none is refused and the call answers 0. The bound of
        // 64 ends the loop if that never happens.
        for (int successes = 0; successes < 64 && !answered; ++successes) {
            SCOPED_TRACE(std::string(call.name) + ", the heap failing after " +
                         std::to_string(successes) + " allocations");
            zts_test::ReportCapture reports;
            // Null from the start, so that whatever a failing call leaves unwritten can go through
            // the clean-up below.
            uint32_t count = 0;
            kchar** names = nullptr;
            kchar* label = nullptr;
            uint32_t* sizes = nullptr;
            kmsc_HeapFailAfter(successes);
            const int32_t result = call.run(&count, &names, &label, &sizes);
            kmsc_HeapFailAfter(-1);
            answered = result == 0;
            if (answered) {
                EXPECT_EQ(reports.Count(), 0u);
                EXPECT_NE(names, nullptr);
                for (uint32_t i = 0; names != nullptr && i < count; ++i) {
                    EXPECT_NE(names[i], nullptr) << "entry " << i;
                }
                if (call.hasLabel) {
                    EXPECT_NE(label, nullptr);
                }
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(reports.Count(), 1u);
            }
            // Runs after failures too, since a failed call may leave a partly filled list with the
            // caller. The null test covers a count written without a list.
            for (uint32_t i = 0; names != nullptr && i < count; ++i) kmsc_HeapFree(names[i]);
            kmsc_HeapFree(names);
            kmsc_HeapFree(label);
            kmsc_HeapFree(sizes);
        }
        // Without this, a call that failed in all 64 rounds would pass, as each failure on its own
        // is as expected.
        EXPECT_TRUE(answered) << call.name << " never succeeded";
    }
}

}  // namespace
}  // namespace zts_plugin_test
