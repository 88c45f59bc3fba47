// The module loader on POSIX systems: dlopen and dlsym.

#include <dlfcn.h>

#include <cstdlib>

#include "krf_platform.h"

namespace krf {
namespace platform {

#ifndef ZTS_PLUGIN_DIR
#error "ZTS_PLUGIN_DIR (the build's plug-in folder) must be defined by the build"
#endif

const char kPathListSeparator = ':';
const char kFolderSeparator = '/';
const char* const kDefaultFolderName = "the build's plug-in folder";
const char* const kModuleSuffix = ".so";

std::string DefaultPluginFolder() {
    return ZTS_PLUGIN_DIR;
}

void* OpenLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW: a module with an unresolved dependency fails here, not at its first call.
    // RTLD_LOCAL: two modules may export the same names.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown reason";
    }
    return library;
}

Symbol FindSymbol(void* library, const char* name) {
    // POSIX guarantees that the object pointer dlsym answers can be converted to a function
    // pointer.
    return reinterpret_cast<Symbol>(dlsym(library, name));
}

void CloseLibrary(void* library) {
    if (library != nullptr) dlclose(library);
}

bool GetEnvironment(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    value = text;
    return true;
}

}  // namespace platform
}  // namespace krf
