// The names a module exports, read from its file: the dynamic symbol table of an ELF shared
// object (elf_exports.cpp), the export directory of a Windows DLL (pe_exports.cpp).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace zts_test {

/// The bytes of the module file at path; throws std::runtime_error when it cannot be opened.
inline std::vector<uint8_t> ModuleFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
}

/// The exported names of the module file at path, sorted. For ELF64: the defined global and
/// weak symbols of default or protected visibility in .dynsym. For PE32+: the names of the
/// export directory. Throws std::runtime_error when the file cannot be read or is not a
/// well-formed module of this platform's format.
std::vector<std::string> ExportedNames(const std::string& path);

}  // namespace zts_test
