// The operating system's part of the projection package: one small source file per platform
// (kprj_platform_posix.cpp, kprj_platform_win32.cpp), chosen by the build.
#pragma once

#include <string>

namespace kprj {
namespace detail {

/// The folder, as UTF-8, whose proj.db PROJ is to use; empty for PROJ's own search.
std::string DatabaseFolder();

}  // namespace detail
}  // namespace kprj
