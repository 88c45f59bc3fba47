// The projection package on Windows: PROJ's database travels with the host, as proj.db beside
// the package's DLL, and PROJ is pointed there rather than at the folder it was built for (or
// at the PROJ_DATA of another program's PROJ, whose database may not fit this one).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kprj_platform.h"

namespace kprj {
namespace detail {

std::string DatabaseFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&DatabaseFolder), &self)) {
        return std::string();
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / L"proj.db", ec)) return std::string();
    return folder.u8string();
}

}  // namespace detail
}  // namespace kprj
