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
    return static_cast<kchar*>(kmsc_MemDup(text, (n + 1) * sizeof(kchar)));
}

extern "C" void ktxt_TextFree(kchar* text) {
    kmsc_HeapFree(text);
}

extern "C" int ktxt_Text_strcmp(const kchar* a, const kchar* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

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

std::u16string twiden(const std::string& utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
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
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // A sequence cut short, by the end of the text or by a byte that does not continue it,
        // becomes one U+FFFD for the bytes read so far; the byte that cut it is read afresh.
        size_t k = 1;
        while (k < len && i + k < n && (s[i + k] & 0xC0) == 0x80) {
            cp = (cp << 6) | (s[i + k] & 0x3F);
            ++k;
        }
        if (k < len) {
            out.push_back(u'\uFFFD');
            i += k;
            continue;
        }
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            i += len;
            continue;
        }
        if (cp >= 0x10000) {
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

std::u16string twiden(const char* utf8) {
    return utf8 != nullptr ? twiden(std::string(utf8)) : std::u16string();
}

std::string tnarrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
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
