// The module loader: where it looks, what it resolves, and what its messages say.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krf_loader.h"
#include "module_file.h"
#include "scoped_environment.h"
#include "scratch_dir.h"

namespace {

using zts_test::ScopedEnvironment;
using zts_test::ScratchDir;

const char kVariable[] = "KALDO_RASTER_FORMATS_PATH";

#if defined(_WIN32)
const char kSeparator = ';';
#else
const char kSeparator = ':';
#endif
const std::string kSuffix = zts_test::kModuleSuffix;

// Runs load and returns the text of the LoadError it throws. An exception of another type passes
// through and fails the test. When nothing is thrown, the failure is recorded and the empty text
// lets the caller go on to its own checks.
std::string LoadMessage(const std::function<void()>& load) {
    try {
        load();
    } catch (const krf::LoadError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no LoadError";
    return "";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Loader, SearchesTheFoldersOfTheVariableInOrderSkippingEmptyEntries) {
    ScratchDir empty;
    // Puts empty entries at the front, in the middle and at the end, as in ":A::B:". The
    // expression starts with a std::string so that + joins text; a separator added straight to a
    // literal would be pointer arithmetic.
    ScopedEnvironment path(kVariable, std::string(1, kSeparator) + empty.Str() + kSeparator +
                                          kSeparator + ZTS_PLUGIN_DIR + kSeparator);
    EXPECT_EQ(krf::FormatModule::SearchFolders(),
              (std::vector<std::string>{empty.Str(), ZTS_PLUGIN_DIR}));
    // The first folder holds no module, so Load has to go on to the second.
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    EXPECT_EQ(module->Path(), zts_test::BuiltModulePath());
    EXPECT_EQ(module->ShortName(), "zts");
}

TEST(Loader, DefaultsToThePluginFolderWhenTheVariableIsUnsetOrEmpty) {
    struct Setting {
        const char* name;
        bool set;
        std::string value;
    };
    const Setting settings[] = {
        {"unset", false, ""},
        {"empty", true, ""},
        {"separators only", true, std::string(2, kSeparator)},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        // Held by pointer so that one of two constructors can be chosen at run time while the
        // setting lasts for the whole pass.
        std::unique_ptr<ScopedEnvironment> env =
            setting.set ? std::make_unique<ScopedEnvironment>(kVariable, setting.value)
                        : std::make_unique<ScopedEnvironment>(kVariable);
        // The build's plug-in folder; on Windows the "plugins" folder beside the program.
        const std::vector<std::string> folders = krf::FormatModule::SearchFolders();
        ASSERT_EQ(folders.size(), 1u);
        // Compares the folders themselves, since one folder can be spelled in several ways.
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(folders[0]),
                                                std::filesystem::u8path(ZTS_PLUGIN_DIR)))
            << folders[0];
        EXPECT_NE(krf::FormatModule::Load("zts"), nullptr);
    }
}

TEST(Loader, EveryEntryPointIsResolved) {
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    int resolved = 0;
// Adds 1 for each function pointer that is not null. The sum also falls short or runs over when
// the list of entry points and KRF_ENTRY_POINT_COUNT disagree.
#define KRF_COUNT(result, name, params) resolved += module->Fn().name != nullptr ? 1 : 0;
    KRF_ENTRY_POINTS(KRF_COUNT)
#undef KRF_COUNT
    EXPECT_EQ(resolved, KRF_ENTRY_POINT_COUNT);
}

TEST(Loader, AModuleNotFoundNamesTheFileAndEveryFolderSearched) {
    ScratchDir a, b;
    ScopedEnvironment path(kVariable, a.Str() + kSeparator + b.Str());
    const std::string message = LoadMessage([] { krf::FormatModule::Load("zts"); });
    EXPECT_TRUE(Contains(message, "\"zts" + kSuffix + "\" not found")) << message;
    EXPECT_TRUE(Contains(message, kVariable)) << message;
    // Both folders must appear, in the order searched and joined by a comma.
    EXPECT_TRUE(Contains(message, a.Str() + ", " + b.Str())) << message;
}

TEST(Loader, AModuleLackingEntryPointsNamesEveryMissingOne) {
    const std::string message =
        LoadMessage([] { krf::FormatModule::LoadFile(KRF_FIXTURE_PARTIAL, "part"); });
    EXPECT_TRUE(Contains(message, KRF_FIXTURE_PARTIAL)) << message;
    // The comma after the name shows that the list goes on past its first entry.
    EXPECT_TRUE(Contains(message, "lacks the entry points partFileClose, ")) << message;
    EXPECT_TRUE(Contains(message, "partLayerMapProjectionRead")) << message;
    // Looks at the whole message, path included, so the fixture's path must not contain this name.
    EXPECT_FALSE(Contains(message, "partFileOpen")) << message;
}

TEST(Loader, AFileThatIsNoLibraryNamesTheFileAndTheSystemsReason) {
    ScratchDir folder;
    // The file bears the name searched for, so it is found and the failure comes from loading it.
    const std::string file = folder.Write("zts" + kSuffix, "not a library\n");
    ScopedEnvironment path(kVariable, folder.Str());
    const std::string message = LoadMessage([] { krf::FormatModule::Load("zts"); });
    EXPECT_TRUE(Contains(message, file + " cannot be loaded: ")) << message;
    // Asks for more than 20 characters beyond the fixed text, so a missing or very short reason
    // fails.
    EXPECT_GT(message.size(), (file + " cannot be loaded: ").size() + 20) << message;
    // Windows messages can carry %1 as a placeholder for the file name.
    EXPECT_FALSE(Contains(message, "%1")) << "the system's message is filled in: " << message;
}

TEST(Loader, AModuleWhoseDependencyIsMissingNamesTheLibraryItLacks) {
    const std::string message =
        LoadMessage([] { krf::FormatModule::LoadFile(KRF_FIXTURE_NEEDING, "need"); });
    EXPECT_TRUE(Contains(message, std::string(KRF_FIXTURE_NEEDING) + " cannot be loaded: "))
        << message;
    // A substring match, so a platform's prefix before the library's name does no harm.
    EXPECT_TRUE(Contains(message, "krf_fixture_dependency" + kSuffix)) << message;
}

TEST(Loader, AShortNameMustBeAPlainName) {
    // Covers the empty name, path separators, the parent folder and a drive-like colon. The text
    // "short name" tells this refusal from a search that found nothing.
    for (const char* name : {"", "../zts", "sub/zts", "..", "c:zts"}) {
        SCOPED_TRACE(name);
        const std::string message = LoadMessage([&] { krf::FormatModule::Load(name); });
        EXPECT_TRUE(Contains(message, "short name")) << message;
    }
}

}  // namespace
