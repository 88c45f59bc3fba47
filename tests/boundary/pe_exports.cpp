// The export directory of a PE32+ file (a 64-bit Windows DLL), read from the file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "module_exports.h"

namespace zts_test {

namespace {

/// A little-endian unsigned number of the given width at offset, checked against the end.
uint64_t At(const std::vector<uint8_t>& bytes, uint64_t offset, unsigned width,
            const std::string& what) {
    // The first test keeps the subtraction from wrapping: in a 64-byte file a 2-byte read passes
    // at offset 62 and is refused at 63.
    if (offset > bytes.size() || bytes.size() - offset < width) {
        throw std::runtime_error("PE file: " + what + " lies beyond the end of the file");
    }
    uint64_t value = 0;
    // Assembled byte by byte, so the machine's own order does not matter: 4d 5a gives 0x5a4d.
    // Widening before the shift keeps the high bytes out of int arithmetic.
    for (unsigned k = 0; k < width; ++k) value |= uint64_t{bytes[offset + k]} << (8 * k);
    return value;
}

// Where a section lies in memory (address, size) and in the file (offset, rawSize).
struct Section {
    uint64_t address, size, offset, rawSize;
};

}  // namespace

std::vector<std::string> ExportedNames(const std::string& path) {
    const std::vector<uint8_t> bytes = ModuleFileBytes(path);

    if (At(bytes, 0, 2, "the DOS header") != 0x5a4d) {  // "MZ"
        throw std::runtime_error(path + " is not a PE file");
    }
    const uint64_t pe = At(bytes, 0x3c, 4, "the PE header offset");
    if (At(bytes, pe, 4, "the PE signature") != 0x4550) {  // "PE\0\0"
        throw std::runtime_error(path + " is not a PE file");
    }
    // The COFF header follows the 4-byte signature and is 20 bytes long. Its section count is at 4
    // + 2, its optional header size at 4 + 16, and the optional header starts at 4 + 20.
    const uint64_t sectionCount = At(bytes, pe + 6, 2, "the COFF header");
    const uint64_t optionalSize = At(bytes, pe + 20, 2, "the COFF header");
    const uint64_t optional = pe + 24;
    if (At(bytes, optional, 2, "the optional header") != 0x20b) {
        throw std::runtime_error(path + " is not a PE32+ file");
    }
    // PE32+: the data directories start 112 bytes into the optional header; export is first.
    if (At(bytes, optional + 108, 4, "the optional header") < 1 || optionalSize < 120) {
        // An entry takes 8 bytes, so the first one ends at 112 + 8 = 120.
        throw std::runtime_error(path + " has no export directory entry");
    }
    const uint64_t exportAddress = At(bytes, optional + 112, 4, "the export directory entry");

    std::vector<Section> sections;
    for (uint64_t k = 0; k < sectionCount; ++k) {
        // Section headers are 40 bytes each and start where the optional header ends, by the size
        // the file states.
        const uint64_t header = optional + optionalSize + 40 * k;
        // Given in the order of Section's members, which differs from the order in the file.
        sections.push_back({At(bytes, header + 12, 4, "a section header"),
                            At(bytes, header + 8, 4, "a section header"),
                            At(bytes, header + 20, 4, "a section header"),
                            At(bytes, header + 16, 4, "a section header")});
    }
    // The file offset of a relative virtual address.
    auto offsetOf = [&](uint64_t rva, const std::string& what) {
        for (const Section& s : sections) {
            // Bounded by the smaller size, as memory past the raw data has no bytes in the file.
            // With address 0x1000 and offset 0x400, rva 0x1010 maps to 0x410.
            if (rva >= s.address && rva - s.address < std::min(s.size, s.rawSize)) {
                return s.offset + (rva - s.address);
            }
        }
        throw std::runtime_error(path + ": " + what + " lies in no section");
    };

    std::vector<std::string> names;
    // A module without exports is valid and gives an empty list.
    if (exportAddress == 0) return names;
    const uint64_t directory = offsetOf(exportAddress, "the export directory");
    // Counts named exports; those exported by ordinal alone do not appear.
    const uint64_t nameCount = At(bytes, directory + 24, 4, "the export directory");
    const uint64_t nameTable =
        offsetOf(At(bytes, directory + 32, 4, "the export directory"), "the name table");
    for (uint64_t k = 0; k < nameCount; ++k) {
        // A table entry is itself a relative virtual address and needs its own translation.
        uint64_t at = offsetOf(At(bytes, nameTable + 4 * k, 4, "the name table"), "a name");
        std::string name;
        // Each byte goes through At, so a name with no terminator ends in an exception at the
        // file's end.
        for (char c; (c = static_cast<char>(At(bytes, at, 1, "a name"))) != '\0'; ++at) {
            name.push_back(c);
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zts_test
