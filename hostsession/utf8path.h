// Files named by UTF-8 paths, the texts the subcommands take. Windows' narrow file functions
// read a path in the ANSI code page, which cannot hold every name: there the wide functions
// are called with the widened path. Elsewhere the narrow functions take UTF-8 as it is.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace zts_cli {

/// The UTF-8 path as a path of the standard library.
inline std::filesystem::path Utf8Path(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

/// A path of the standard library as UTF-8.
inline std::string Utf8Of(const std::filesystem::path& path) {
    return path.u8string();
}

#ifdef _WIN32
/// The UTF-8 text as the UTF-16 text of Windows' wide functions.
inline std::wstring WideOf(const std::string& utf8) {
    return Utf8Path(utf8).wstring();
}
#endif

/// std::fopen of a UTF-8 path.
inline std::FILE* OpenUtf8(const std::string& utf8, const char* mode) {
#ifdef _WIN32
    return _wfopen(WideOf(utf8).c_str(), WideOf(mode).c_str());
#else
    return std::fopen(utf8.c_str(), mode);
#endif
}

}  // namespace zts_cli
