// The module loader: where it looks, what it resolves, and what its messages say.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "krf_loader.h"
#include "scoped_environment.h"

namespace {

using zts_test::ScopedEnvironment;

const char kVariable[] = "KALDO_RASTER_FORMATS_PATH";

#if defined(_WIN32)
const char kSeparator = ';';
const std::string kSuffix = ".dll";
#else
const char kSeparator = ':';
const std::string kSuffix = ".so";
#endif

/// A folder of its own under the system's temporary folder, removed at the end.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + std::to_string(reinterpret_cast<uintptr_t>(this)))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Path() const { return path_.string(); }
    std::string Write(const std::string& file, const std::string& content) const {
        std::ofstream(path_ / file, std::ios::binary) << content;
        return (path_ / file).string();
    }

  private:
    std::filesystem::path path_;
};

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
    ScratchFolder empty("krf-empty");
    ScopedEnvironment path(kVariable, std::string(1, kSeparator) + empty.Path() + kSeparator +
                                          kSeparator + ZTS_PLUGIN_DIR + kSeparator);
    EXPECT_EQ(krf::FormatModule::SearchFolders(),
              (std::vector<std::string>{empty.Path(), ZTS_PLUGIN_DIR}));
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    EXPECT_EQ(module->Path(), std::string(ZTS_PLUGIN_DIR) + "/zts" + kSuffix);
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
        std::unique_ptr<ScopedEnvironment> env =
            setting.set ? std::make_unique<ScopedEnvironment>(kVariable, setting.value)
                        : std::make_unique<ScopedEnvironment>(kVariable);
        EXPECT_EQ(krf::FormatModule::SearchFolders(), std::vector<std::string>{ZTS_PLUGIN_DIR});
        EXPECT_NE(krf::FormatModule::Load("zts"), nullptr);
    }
}

TEST(Loader, EveryEntryPointIsResolved) {
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    int resolved = 0;
#define KRF_COUNT(result, name, params) resolved += module->Fn().name != nullptr ? 1 : 0;
    KRF_ENTRY_POINTS(KRF_COUNT)
#undef KRF_COUNT
    EXPECT_EQ(resolved, KRF_ENTRY_POINT_COUNT);
}

TEST(Loader, AModuleNotFoundNamesTheFileAndEveryFolderSearched) {
    ScratchFolder a("krf-a"), b("krf-b");
    ScopedEnvironment path(kVariable, a.Path() + kSeparator + b.Path());
    const std::string message = LoadMessage([] { krf::FormatModule::Load("zts"); });
    EXPECT_TRUE(Contains(message, "\"zts" + kSuffix + "\" not found")) << message;
    EXPECT_TRUE(Contains(message, kVariable)) << message;
    EXPECT_TRUE(Contains(message, a.Path() + ", " + b.Path())) << message;
}

TEST(Loader, AModuleLackingEntryPointsNamesEveryMissingOne) {
    const std::string message =
        LoadMessage([] { krf::FormatModule::LoadFile(KRF_FIXTURE_PARTIAL, "part"); });
    EXPECT_TRUE(Contains(message, KRF_FIXTURE_PARTIAL)) << message;
    EXPECT_TRUE(Contains(message, "lacks the entry points partFileClose, ")) << message;
    EXPECT_TRUE(Contains(message, "partLayerMapProjectionRead")) << message;
    EXPECT_FALSE(Contains(message, "partFileOpen")) << message;
}

TEST(Loader, AFileThatIsNoLibraryNamesTheFileAndTheSystemsReason) {
    ScratchFolder folder("krf-bad");
    const std::string file = folder.Write("zts" + kSuffix, "not a library\n");
    ScopedEnvironment path(kVariable, folder.Path());
    const std::string message = LoadMessage([] { krf::FormatModule::Load("zts"); });
    EXPECT_TRUE(Contains(message, file + " cannot be loaded: ")) << message;
    EXPECT_GT(message.size(), (file + " cannot be loaded: ").size() + 20) << message;
}

TEST(Loader, AShortNameMustBeAPlainName) {
    for (const char* name : {"", "../zts", "sub/zts", "..", "c:zts"}) {
        SCOPED_TRACE(name);
        const std::string message = LoadMessage([&] { krf::FormatModule::Load(name); });
        EXPECT_TRUE(Contains(message, "short name")) << message;
    }
}

}  // namespace
