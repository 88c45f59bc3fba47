// Where the loader finds the zts module of the build, written as the loader writes it: the
// plug-in folder (ZTS_PLUGIN_DIR, defined by the test's build), the system's separator and the
// module's file name.
#pragma once

#include <string>

namespace zts_test {

#if defined(_WIN32)
const char kModuleSuffix[] = ".dll";
const char kFolderSeparator = '\\';
#else
const char kModuleSuffix[] = ".so";
const char kFolderSeparator = '/';
#endif

/// The path of the module named shortName in the folder, as the loader joins them.
inline std::string ModuleFileIn(const std::string& folder, const std::string& shortName) {
    return folder + kFolderSeparator + shortName + kModuleSuffix;
}

#ifdef ZTS_PLUGIN_DIR
/// The path of the zts module in the build's plug-in folder.
inline std::string BuiltModulePath() {
    return ModuleFileIn(ZTS_PLUGIN_DIR, "zts");
}
#endif

}  // namespace zts_test
