// The names a shared object exports, read from its dynamic symbol table.
#pragma once

#include <string>
#include <vector>

namespace zts_test {

/// The names of the defined global and weak symbols of default or protected visibility in the
/// .dynsym section of the ELF64 file at path, sorted. Throws std::runtime_error when the file
/// cannot be read or is not a well-formed ELF64 shared object of this machine's byte order.
std::vector<std::string> ElfExportedNames(const std::string& path);

}  // namespace zts_test
