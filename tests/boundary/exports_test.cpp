// The module's exports: exactly the entry points of the raster-format interface, nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krf_loader.h"
#include "module_file.h"
#include "module_exports.h"
#include "rasterformat.h"

namespace {

// The macro turns an entry point's name into text and puts the prefix before it: FileClose with
// "zts" would give "ztsFileClose". Sorted, because ExportedNames returns its list sorted too.
std::vector<std::string> InterfaceNames(const std::string& prefix) {
    std::vector<std::string> names;
#define KRF_NAME(result, name, params) names.push_back(prefix + #name);
    KRF_ENTRY_POINTS(KRF_NAME)
#undef KRF_NAME
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Exports, TheModuleExportsExactlyTheEntryPointsOfTheInterface) {
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    // Ties the exports read below to the module of this build, not to another one found on the
    // search path.
    EXPECT_EQ(module->Path(), zts_test::BuiltModulePath());
    const std::vector<std::string> expected = InterfaceNames("zts");
    ASSERT_EQ(expected.size(), static_cast<size_t>(KRF_ENTRY_POINT_COUNT));
    // Equal names are neighbours in a sorted list, so this finds duplicates.
    ASSERT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(zts_test::ExportedNames(module->Path()), expected);
}

TEST(Exports, TheSymbolReaderSeesTheExportsOfAnotherModule) {
    EXPECT_EQ(zts_test::ExportedNames(KRF_FIXTURE_PARTIAL),
              (std::vector<std::string>{"partFileOpen"}));
    // Source text lacks a module's signature, so the reader must throw instead of returning a
    // list.
    EXPECT_THROW(zts_test::ExportedNames(__FILE__), std::runtime_error);
}

}  // namespace
