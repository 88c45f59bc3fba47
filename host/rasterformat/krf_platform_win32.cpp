// The module loader on Windows: LoadLibraryW and GetProcAddress, with UTF-16 paths and
// environment values.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "krf_platform.h"
#include "ktxt.h"

namespace krf {
namespace platform {

const char kPathListSeparator = ';';
const char* const kModuleSuffix = ".dll";

namespace {
std::wstring Wide(const std::string& utf8) {
    std::u16string text = ktxt::twiden(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text) {
    std::u16string wide;
    for (; *text != 0; ++text) wide.push_back(static_cast<char16_t>(*text));
    return ktxt::tnarrow(wide);
}
}  // namespace

void* OpenLibrary(const std::string& path, std::string& error) {
    // No error dialog for a library that is missing or damaged: the caller reports it.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH finds the module's own dependencies
    // in the module's folder first.
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(Wide(path)), ec);
    if (ec) full = std::filesystem::path(Wide(path));
    HMODULE library = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    DWORD code = library == nullptr ? GetLastError() : 0;
    SetErrorMode(previous);
    if (library == nullptr) {
        wchar_t* message = nullptr;
        DWORD n =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
        error = n != 0 && message != nullptr ? Narrow(message) : "error " + std::to_string(code);
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        if (message != nullptr) LocalFree(message);
    }
    return library;
}

Symbol FindSymbol(void* library, const char* name) {
    return reinterpret_cast<Symbol>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

bool GetEnvironment(const char* name, std::string& value) {
    const wchar_t* text = _wgetenv(Wide(name).c_str());
    if (text == nullptr) return false;
    value = Narrow(text);
    return true;
}

}  // namespace platform
}  // namespace krf
