// The operating system's part of the module loader: one small source file per platform
// (krf_platform_posix.cpp, krf_platform_win32.cpp), chosen by the build.
#pragma once

#include <string>

namespace krf {
namespace platform {

/// A symbol's address as a generic function pointer; cast it to the entry point's own type.
using Symbol = void (*)();

/// Separator of the folders in KALDO_RASTER_FORMATS_PATH.
extern const char kPathListSeparator;
/// The separator the system writes between a folder and a file name.
extern const char kFolderSeparator;
/// What the folder of DefaultPluginFolder is, for messages.
extern const char* const kDefaultFolderName;
/// File name ending of a module ("zts" + this).
extern const char* const kModuleSuffix;

/// The folder searched when KALDO_RASTER_FORMATS_PATH names none, as UTF-8.
std::string DefaultPluginFolder();
/// Loads the library at a UTF-8 path; null on failure, with the system's reason in error.
void* OpenLibrary(const std::string& path, std::string& error);
/// The exported function of that name, or null.
Symbol FindSymbol(void* library, const char* name);
/// Unloads a library that OpenLibrary gave; null is allowed.
void CloseLibrary(void* library);
/// The value of an environment variable as UTF-8; false when it is not set.
bool GetEnvironment(const char* name, std::string& value);

}  // namespace platform
}  // namespace krf
