// The module loader on Windows: LoadLibraryExW and GetProcAddress, with UTF-16 paths and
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
const char kFolderSeparator = '\\';
const char* const kDefaultFolderName = "the program's plug-in folder";
const char* const kModuleSuffix = ".dll";

namespace {

// A module's own imports are searched in its folder, then in the program's folder, the
// system's folder and those added to the process's search (the host's DLLs sit beside the
// program, the module in its plug-in folder).
const DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

std::wstring Wide(const std::string& utf8) {
    std::u16string text = ktxt::twiden(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) {
    return ktxt::tnarrow(std::u16string(text.begin(), text.end()));
}

/// The system's text for an error code, its inserts (%1) filled with name.
std::string SystemMessage(DWORD code, const std::string& name) {
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text =
        n != 0 && message != nullptr ? Narrow(message) : "error " + std::to_string(code);
    if (message != nullptr) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    for (size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at)) {
        text.replace(at, 2, name);
        at += name.size();
    }
    return text;
}

/// The first DLL that the module at path imports and that cannot be loaded from the module's
/// folder or the default folders; empty when all of them load or the module cannot be read.
std::string MissingImport(const std::filesystem::path& path) {
    // Mapped without its imports and without running its code, only to read its import table.
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (image == nullptr) return std::string();
    std::string missing;
    const BYTE* base = reinterpret_cast<const BYTE*>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress != 0 && imports.Size != 0) {
        const auto* entry =
            reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
        for (; entry->Name != 0 && missing.empty(); ++entry) {
            const std::string name = reinterpret_cast<const char*>(base + entry->Name);
            std::filesystem::path beside = path.parent_path() / Wide(name);
            std::error_code ec;
            HMODULE dependency =
                std::filesystem::is_regular_file(beside, ec)
                    ? LoadLibraryExW(beside.c_str(), nullptr, kSearchFlags)
                    : LoadLibraryExW(Wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            if (dependency == nullptr) {
                missing = name;
            } else {
                FreeLibrary(dependency);
            }
        }
    }
    FreeLibrary(image);
    return missing;
}

}  // namespace

std::string DefaultPluginFolder() {
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (n == 0) return "plugins";
        if (n < program.size()) {
            program.resize(n);
            break;
        }
        program.resize(program.size() * 2);
    }
    return Narrow((std::filesystem::path(program).parent_path() / L"plugins").wstring());
}

void* OpenLibrary(const std::string& path, std::string& error) {
    // No error dialog for a library that is missing or damaged: the caller reports it.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The folder of the module is searched only for an absolute path.
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(Wide(path)), ec);
    if (ec) full = std::filesystem::path(Wide(path));
    HMODULE library = LoadLibraryExW(full.c_str(), nullptr, kSearchFlags);
    DWORD code = library == nullptr ? GetLastError() : 0;
    if (library == nullptr) {
        error = SystemMessage(code, Narrow(full.filename().wstring()));
        if (code == ERROR_MOD_NOT_FOUND && std::filesystem::is_regular_file(full, ec)) {
            const std::string missing = MissingImport(full);
            if (!missing.empty()) error += " (the DLL " + missing + " that it imports is missing)";
        }
    }
    SetErrorMode(previous);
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
