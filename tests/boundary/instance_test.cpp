// The format description, read through the loaded module as the host reads it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kmsc_heap.h"
#include "krf_loader.h"
#include "report_capture.h"

namespace {

using zts_test::HostTextList;

/// A flag block handed out by the module.
struct FlagBlock {
    // Frees the block even when a failed ASSERT leaves the test early.
    ~FlagBlock() { kmsc_HeapFree(block); }
    uint8_t* block = nullptr;
};

// Loads the module for each test and captures reports from construction until TearDown, which
// expects none. The tests that make the heap fail are held to this too: a failed allocation must
// show in the outputs, not as a report.
class Instance : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = krf::FormatModule::Load("zts");
        // The failure setting belongs to the heap, not to the fixture, so it is reset here and in
        // TearDown. Otherwise a test that armed it with 0 would affect the next one.
        kmsc_HeapFailAfter(-1);
    }
    void TearDown() override {
        kmsc_HeapFailAfter(-1);
        EXPECT_EQ(reports_.Count(), 0u) << "nothing here is a failure to report";
    }
    const krf::FormatFunctions& Fn() const { return module_->Fn(); }

    // Declared before reports_ and so destroyed after it: the capture ends while the module is
    // still held.
    std::shared_ptr<krf::FormatModule> module_;
    zts_test::ReportCapture reports_;
};

TEST_F(Instance, TitleListAddsOneToTheCountItIsGiven) {
    // Starting from 0 cannot tell adding from setting, since both give 1. Starting from 3 can: the
    // count must become 4.
    for (int32_t before : {0, 3}) {
        int32_t count = before;
        HostTextList titles;
        EXPECT_EQ(Fn().InstanceTitleListGet(&count, titles.Out()), 0);
        EXPECT_EQ(count, before + 1);
        // The number of titles in this list, not the running count, which is 4 in the second pass.
        titles.SetCount(1);
        ASSERT_NE(titles.Get(), nullptr);
        EXPECT_EQ(titles.Texts(), std::vector<std::u16string>{u"Zorvan Terrain Service"});
    }
}

TEST_F(Instance, SingleNameLists) {
    HostTextList templates, extensions, shortNames;
    // Supplies a non-null address, so that clearing the second output can be seen.
    int sentinel = 0;
    void* reserved = &sentinel;
    EXPECT_EQ(Fn().InstanceTemplateListGet(templates.Out(), &reserved), 0);
    EXPECT_EQ(reserved, nullptr) << "the second output is cleared even when it held something";
    EXPECT_EQ(Fn().InstanceExtListGet(extensions.Out()), 0);
    EXPECT_EQ(Fn().InstanceShortNameListGet(shortNames.Out()), 0);
    for (HostTextList* list : {&templates, &extensions, &shortNames}) list->SetCount(1);
    EXPECT_EQ(templates.Texts(), std::vector<std::u16string>{u"*.zts"});
    EXPECT_EQ(extensions.Texts(), std::vector<std::u16string>{u".zts"});
    EXPECT_EQ(shortNames.Texts(), std::vector<std::u16string>{u"zts"});
}

TEST_F(Instance, PixelAndLayerTypesSetTheirCount) {
    // Here the count is set, not added to: adding 11 to 99 would give 110.
    uint32_t count = 99;
    HostTextList pixelTypes;
    EXPECT_EQ(Fn().InstancePixelTypesGet(&count, pixelTypes.Out()), 0);
    // An ASSERT, because the count decides how many names are read from the list.
    ASSERT_EQ(count, 11u);
    pixelTypes.SetCount(count);
    EXPECT_EQ(pixelTypes.Texts(),
              (std::vector<std::u16string>{u"u1", u"u2", u"u4", u"u8", u"s8", u"u16", u"s16",
                                           u"u32", u"s32", u"f32", u"f64"}));

    count = 99;
    HostTextList layerTypes;
    EXPECT_EQ(Fn().InstanceLayerTypesGet(&count, layerTypes.Out()), 0);
    ASSERT_EQ(count, 1u);
    layerTypes.SetCount(count);
    EXPECT_EQ(layerTypes.Texts(), std::vector<std::u16string>{u"athematic"});
}

// The return value is the status and the flag lies in the block. For "is directory" both are 0,
// and the block must still be there.
TEST_F(Instance, FlagBlocksHoldTheirFlagAndAZeroFlagIsNoFailure) {
    struct Case {
        const char* name;
        int32_t (*get)(uint8_t**);
        uint8_t flag;
    };
    const Case cases[] = {
        {"filter", Fn().InstanceFilterFlagsGet, 1},
        {"is directory", Fn().InstanceIsDirFlagsGet, 0},
        {"supports masks", Fn().InstanceSupportsMasks, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlagBlock flags;
        EXPECT_EQ(c.get(&flags.block), 0);
        ASSERT_NE(flags.block, nullptr);
        EXPECT_EQ(*flags.block, c.flag);
    }
}

// Fresh means separate lists and separate name strings within them. The caller frees what it is
// given, so a block handed out twice would be freed twice.
TEST_F(Instance, EveryCallHandsOutFreshAllocations) {
    int32_t count = 0;
    HostTextList first, second;
    Fn().InstanceTitleListGet(&count, first.Out());
    Fn().InstanceTitleListGet(&count, second.Out());
    first.SetCount(1);
    second.SetCount(1);
    ASSERT_NE(first.Get(), nullptr);
    ASSERT_NE(second.Get(), nullptr);
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_NE(first.Get()[0], second.Get()[0]);
    EXPECT_EQ(first.Texts(), second.Texts());

    FlagBlock a, b;
    Fn().InstanceFilterFlagsGet(&a.block);
    Fn().InstanceFilterFlagsGet(&b.block);
    ASSERT_NE(a.block, nullptr);
    ASSERT_NE(b.block, nullptr);
    EXPECT_NE(a.block, b.block);
    EXPECT_EQ(*a.block, *b.block);
}

TEST_F(Instance, ThreadSafeAndUnicodeAreOneFunctionAnsweringOne) {
    // Compares the addresses, so two separate functions that both answer 1 would fail.
    EXPECT_EQ(Fn().InstanceIsThreadsafe, Fn().InstanceSupportsUnicode);
    EXPECT_EQ(Fn().InstanceIsThreadsafe(), 1);
    EXPECT_EQ(Fn().InstanceSupportsUnicode(), 1);
}

TEST_F(Instance, FlagFunctionsAnswerMinusOneWhenTheHeapGivesNoBlock) {
    const std::pair<const char*, int32_t (*)(uint8_t**)> cases[] = {
        {"filter", Fn().InstanceFilterFlagsGet},
        {"is directory", Fn().InstanceIsDirFlagsGet},
        {"supports masks", Fn().InstanceSupportsMasks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        uint8_t sentinel = 7;
        // A non-null start value shows that the function itself stores the null.
        uint8_t* block = &sentinel;
        // Makes the next allocation fail; armed again for each case.
        kmsc_HeapFailAfter(0);
        EXPECT_EQ(c.second(&block), -1);
        EXPECT_EQ(block, nullptr);
        // If the function left the pointer alone, it still points at the local variable, which
        // must not go to the heap's free.
        if (block != &sentinel) kmsc_HeapFree(block);
    }
}

// Unlike the flag functions, the list functions answer 0 even when the allocation fails, so a host
// learns of it from the null list, not from the status.
TEST_F(Instance, ListFunctionsStoreNoNameThroughANullList) {
    // Each call fails at the list; a name stored through the null list would crash here.
    using Call = void (*)(const krf::FormatFunctions&, kchar***);
    // The lambdas bring the differing signatures into one form; capturing nothing, they convert to
    // plain function pointers.
    const std::pair<const char*, Call> cases[] = {
        {"titles",
         [](const krf::FormatFunctions& fn, kchar*** list) {
             int32_t count = 0;
             EXPECT_EQ(fn.InstanceTitleListGet(&count, list), 0);
         }},
        {"templates",
         [](const krf::FormatFunctions& fn, kchar*** list) {
             void* reserved = nullptr;
             EXPECT_EQ(fn.InstanceTemplateListGet(list, &reserved), 0);
         }},
        {"extensions", [](const krf::FormatFunctions& fn,
                          kchar*** list) { EXPECT_EQ(fn.InstanceExtListGet(list), 0); }},
        {"short names", [](const krf::FormatFunctions& fn,
                           kchar*** list) { EXPECT_EQ(fn.InstanceShortNameListGet(list), 0); }},
        {"pixel types",
         [](const krf::FormatFunctions& fn, kchar*** list) {
             uint32_t count = 0;
             EXPECT_EQ(fn.InstancePixelTypesGet(&count, list), 0);
         }},
        {"layer types",
         [](const krf::FormatFunctions& fn, kchar*** list) {
             uint32_t count = 0;
             EXPECT_EQ(fn.InstanceLayerTypesGet(&count, list), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Gives the list a non-null start value, so the null expected below must come from the
        // call.
        kchar* sentinel[1] = {nullptr};
        kchar** list = sentinel;
        kmsc_HeapFailAfter(0);
        c.second(Fn(), &list);
        EXPECT_EQ(list, nullptr);
    }
}

}  // namespace
