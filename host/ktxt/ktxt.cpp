/*
 * Measures, copies and compares zero-terminated UTF-16 texts and converts between them and UTF-8.
 * The C functions work on raw pointers; a copy made by kstr_Duplicate goes back to the host heap
 * through ktxt_TextFree. On the UTF-8 side, ReadUtf8 decodes one sequence at a time, and widening,
 * validation and the making of printable messages step through a text by the length it reports.
 * tnarrow goes the other way and joins surrogate pairs itself.
 */
#include "ktxt.h"

#include <cstring>

#include "kmsc_heap.h"

extern "C" size_t ktxt_Text_strlen(const kchar* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

extern "C" kchar* kstr_Duplicate(const kchar* text) {
    if (text == nullptr) return nullptr;
    size_t n = ktxt_Text_strlen(text);
    // One unit more than the length, so that the terminating zero is copied too.
    return static_cast<kchar*>(kmsc_MemDup(text, (n + 1) * sizeof(kchar)));
}

extern "C" void ktxt_TextFree(kchar* text) {
    kmsc_HeapFree(text);
}

extern "C" int ktxt_Text_strcmp(const kchar* a, const kchar* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    // Testing *a for the end is enough: if b ends first, its zero differs from *a.
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

// After a mismatch the last '*' swallows one more unit and matching restarts behind it. Pattern
// "a*bc" on "abbc" first tries the first b, fails at the second, and succeeds from there. '?'
// takes one code unit, so a surrogate pair needs two.
extern "C" int kstr_WildCompare(const kchar* pattern, const kchar* text) {
    if (pattern == nullptr || text == nullptr) return 0;
    // Iterative matching with one backtrack point for the last '*': linear in practice and
    // never recursive, whatever the pattern.
    const kchar* star = nullptr;
    const kchar* resume = nullptr;
    while (*text != 0) {
        if (*pattern == u'*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == u'?' || (*pattern != 0 && *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == u'*') ++pattern;
    return *pattern == 0 ? 1 : 0;
}

namespace ktxt {

std::u16string twiden(const kchar* text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

namespace {

/// Reads the UTF-8 sequence at s[i]: its code point and the bytes it takes. False for a byte
/// that starts no sequence, a sequence cut short (by the end of the text or by a byte that
/// does not continue it; `length` is then the bytes read so far, the byte that cut it is read
/// afresh), an overlong form, a surrogate or a value beyond U+10FFFF.
bool ReadUtf8(const unsigned char* s, size_t n, size_t i, char32_t& cp, size_t& length) {
    unsigned char c = s[i];
    size_t len;
    if (c < 0x80) {
        cp = c;
        length = 1;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        len = 4;
    } else {
        length = 1;
        return false;
    }
    size_t k = 1;
    // Stops before a byte that does not continue the sequence: E2 82 41 gives length 2, and 41 is
    // decoded next.
    while (k < len && i + k < n && (s[i + k] & 0xC0) == 0x80) {
        cp = (cp << 6) | (s[i + k] & 0x3F);
        ++k;
    }
    // The length is at least 1 on each path, so a caller's loop advances even over invalid bytes.
    length = k;
    if (k < len) return false;
    // Indexed by length: the smallest code point that needs so many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    return !(cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
}

}  // namespace

std::u16string twiden(const std::string& utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        char32_t cp = 0;
        size_t len = 1;
        if (!ReadUtf8(s, n, i, cp, len)) {
            out.push_back(u'\uFFFD');
        } else if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits give D83D
            // and lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

size_t tinvalidutf8(const std::string& utf8) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        char32_t cp = 0;
        size_t len = 1;
        if (!ReadUtf8(s, n, i, cp, len)) return i;
        i += len;
    }
    return std::string::npos;
}

size_t tprintablelength(const std::string& utf8, size_t at) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    char32_t cp = 0;
    size_t len = 1;
    // An offset at or past the end gives 0, as does one inside a character, where a continuation
    // byte starts no sequence.
    if (at >= utf8.size() || !ReadUtf8(s, utf8.size(), at, cp, len)) return 0;
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) ? 0 : len;
}

std::string tlowerascii(std::string text) {
    for (char& c : text) {
        // Bytes of multi-byte UTF-8 characters fall outside this range, so such text stays valid.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string tprintable(const std::string& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        char32_t cp = 0;
        size_t len = 1;
        if (!ReadUtf8(s, n, i, cp, len)) {
            for (size_t k = 0; k < len; ++k) {
                out += "\\x";
                out += kHex[s[i + k] >> 4];
                out += kHex[s[i + k] & 15];
            }
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            // The code point is below 0xA0, so two digits after the fixed zeros suffice: U+0085
            // ends in 8 and 5.
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 15];
        } else {
            out.append(utf8, i, len);
        }
        i += len;
    }
    return out;
}

std::u16string twiden(const char* utf8) {
    // The text ends at its first NUL here, while the std::string overload converts NULs like other
    // characters.
    return utf8 != nullptr ? twiden(std::string(utf8)) : std::u16string();
}

std::string tnarrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate counts only with a low one right after it: D83D DE00 joins to U+1F600,
        // and the extra step skips the second half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone half has no valid UTF-8 form; its replacement is written below as EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string tnarrow(const kchar* text) {
    return tnarrow(twiden(text));
}

}  // namespace ktxt
