// The module's exports: exactly the entry points of the raster-format interface, nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf_exports.h"
#include "krf_loader.h"
#include "rasterformat.h"

namespace {

std::vector<std::string> InterfaceNames(const std::string& prefix) {
    std::vector<std::string> names;
#define KRF_NAME(result, name, params) names.push_back(prefix + #name);
    KRF_ENTRY_POINTS(KRF_NAME)
#undef KRF_NAME
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Exports, TheModuleExportsExactlyTheEntryPointsOfTheInterface) {
#if !defined(__ELF__)
    GTEST_SKIP() << "the export table is read from ELF files only";
#else
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    EXPECT_EQ(module->Path(), std::string(ZTS_PLUGIN_DIR) + "/zts.so");
    const std::vector<std::string> expected = InterfaceNames("zts");
    ASSERT_EQ(expected.size(), static_cast<size_t>(KRF_ENTRY_POINT_COUNT));
    ASSERT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(zts_test::ElfExportedNames(module->Path()), expected);
#endif
}

TEST(Exports, TheSymbolReaderSeesTheExportsOfAnotherModule) {
#if !defined(__ELF__)
    GTEST_SKIP() << "the export table is read from ELF files only";
#else
    EXPECT_EQ(zts_test::ElfExportedNames(KRF_FIXTURE_PARTIAL),
              (std::vector<std::string>{"partFileOpen"}));
    EXPECT_THROW(zts_test::ElfExportedNames(__FILE__), std::runtime_error);
#endif
}

}  // namespace
