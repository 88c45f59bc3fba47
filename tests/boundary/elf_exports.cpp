/*
 * Reads the names an ELF64 shared object exports from the file's bytes, without loading the
 * module. The file is held in memory and its structures are copied out through At, which checks
 * their bounds. The ELF header leads to the section headers, a section of type SHT_DYNSYM leads to
 * the symbols, and its sh_link leads to the string table with their names. A failed check throws
 * std::runtime_error, so no partial list is returned.
 */
#include "module_exports.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zts_test {

namespace {

/// A T read from offset of the file's bytes, checked against their end.
template <class T>
T At(const std::vector<uint8_t>& bytes, uint64_t offset, const std::string& what) {
    // The first test keeps the subtraction from wrapping below zero. For a 64-byte T in a 100-byte
    // file, offset 36 passes and 37 is refused.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        throw std::runtime_error("ELF file: " + what + " lies beyond the end of the file");
    }
    T value;
    // Copied rather than cast, because offset may not be aligned for T.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

bool LittleEndianMachine() {
    // The value 1 is stored as bytes 01 00 on a little-endian machine and as 00 01 on a big-endian
    // one.
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

std::vector<std::string> ExportedNames(const std::string& path) {
    const std::vector<uint8_t> bytes = ModuleFileBytes(path);

    const auto header = At<Elf64_Ehdr>(bytes, 0, "the header");
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        throw std::runtime_error(path + " is not an ELF file");
    }
    // Fields are used as read, with no byte swapping, so the file must have the machine's own
    // order.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != (LittleEndianMachine() ? ELFDATA2LSB : ELFDATA2MSB)) {
        throw std::runtime_error(path + " is not an ELF64 file of this machine's byte order");
    }
    // The section lambda steps by sizeof(Elf64_Shdr); another stride would misread the entries
    // after the first.
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
        throw std::runtime_error(path + ": unexpected section header size");
    }
    auto section = [&](uint64_t index) {
        if (index >= header.e_shnum)
            throw std::runtime_error(path + ": section index out of range");
        return At<Elf64_Shdr>(bytes, header.e_shoff + index * sizeof(Elf64_Shdr),
                              "a section header");
    };

    std::vector<std::string> names;
    bool found = false;
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        found = true;
        if (symbols.sh_entsize != sizeof(Elf64_Sym)) {
            throw std::runtime_error(path + ": unexpected symbol size");
        }
        const Elf64_Shdr strings = section(symbols.sh_link);
        // Checking the whole table here keeps the name search below inside bytes.
        if (strings.sh_offset > bytes.size() ||
            bytes.size() - strings.sh_offset < strings.sh_size) {
            throw std::runtime_error(path + ": the string table lies beyond the end of the file");
        }
        const uint64_t count = symbols.sh_size / sizeof(Elf64_Sym);
        for (uint64_t k = 1; k < count; ++k) {  // entry 0 is the null symbol
            const auto symbol =
                At<Elf64_Sym>(bytes, symbols.sh_offset + k * sizeof(Elf64_Sym), "a symbol");
            const unsigned bind = ELF64_ST_BIND(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            // An undefined symbol is an import, not an export.
            if (symbol.st_shndx == SHN_UNDEF) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            if (symbol.st_name >= strings.sh_size) {
                throw std::runtime_error(path + ": a symbol name lies outside the string table");
            }
            const char* begin = reinterpret_cast<const char*>(bytes.data() + strings.sh_offset);
            const char* name = begin + symbol.st_name;
            // The search stops at the table's end: with sh_size 20 and st_name 15 it covers 5
            // bytes.
            const void* end = std::memchr(name, 0, strings.sh_size - symbol.st_name);
            if (end == nullptr) throw std::runtime_error(path + ": an unterminated symbol name");
            names.emplace_back(name, static_cast<const char*>(end));
        }
    }
    // A table without exports gives an empty list; a missing table is an error.
    if (!found) throw std::runtime_error(path + " has no dynamic symbol table");
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zts_test
