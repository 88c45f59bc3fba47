// Wide texts of the host. A wide text is zero-terminated UTF-16 on every platform (the same
// layout as wchar_t on Windows); a "wide string of the standard library" is std::u16string.
// Texts that host functions return come from the host heap (kmsc_HeapFree frees them); a
// KtxtTextU takes such a text over and releases it.
#pragma once

#include <string>

/// One UTF-16 code unit.
typedef char16_t kchar;

extern "C" {
/// A host-heap copy of a zero-terminated wide text; null for null or when the heap gives none.
kchar* kstr_Duplicate(const kchar* text);

/// Nonzero when text matches the wildcard pattern: '*' matches any run of characters
/// (also none), '?' exactly one, every other character itself (case counts). Null never matches.
int kstr_WildCompare(const kchar* pattern, const kchar* text);

/// 0 when the two texts are equal code unit by code unit (case counts); negative or positive
/// as the first differing unit orders them. A null text orders before every other text and
/// equals only null.
int ktxt_Text_strcmp(const kchar* a, const kchar* b);

/// Length in code units of a zero-terminated wide text; 0 for null.
size_t ktxt_Text_strlen(const kchar* text);

/// Frees a text that a host function returned (host heap); null allowed.
void ktxt_TextFree(kchar* text);
}

/// Holder of a wide text that a host function returned. Made empty or from such a text; it
/// frees the text at its end, and assigning a new text frees the old one.
class KtxtTextU {
  public:
    KtxtTextU() = default;
    explicit KtxtTextU(kchar* text) : text_(text) {}
    ~KtxtTextU() { ktxt_TextFree(text_); }

    KtxtTextU(const KtxtTextU&) = delete;
    KtxtTextU& operator=(const KtxtTextU&) = delete;
    KtxtTextU(KtxtTextU&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
    KtxtTextU& operator=(KtxtTextU&& other) noexcept {
        if (this != &other) {
            ktxt_TextFree(text_);
            text_ = other.text_;
            other.text_ = nullptr;
        }
        return *this;
    }

    /// Takes over text, freeing the one held so far.
    KtxtTextU& operator=(kchar* text) {
        if (text != text_) ktxt_TextFree(text_);
        text_ = text;
        return *this;
    }

    /// The text, or null when empty.
    const kchar* c_str() const { return text_; }
    operator const kchar*() const { return text_; }
    bool empty() const { return text_ == nullptr || *text_ == 0; }
    /// The text as a wide string (empty for none).
    std::u16string str() const {
        return text_ != nullptr ? std::u16string(text_) : std::u16string();
    }

  private:
    kchar* text_ = nullptr;
};

namespace ktxt {

/// The text as a wide string of the standard library (empty for null).
std::u16string twiden(const kchar* text);
inline std::u16string twiden(const std::u16string& text) {
    return text;
}
/// UTF-8 to wide; invalid sequences become U+FFFD.
std::u16string twiden(const char* utf8);
std::u16string twiden(const std::string& utf8);

/// The offset of the first byte of the text that is not part of valid UTF-8, or
/// std::string::npos when the whole text is valid.
size_t tinvalidutf8(const std::string& utf8);

/// The length in bytes of the character at offset `at` of the UTF-8 text when it is valid
/// UTF-8 and printable (no C0 or C1 control, no DEL), else 0.
size_t tprintablelength(const std::string& utf8, size_t at);

/// The UTF-8 text as it may stand in a message: every byte that is not part of valid UTF-8
/// is written "\xNN" and every control character (C0, DEL, C1; NUL too) "\uNNNN" ("\n",
/// "\r", "\t" for those three), so that a message is valid UTF-8, printable, and not cut
/// short at a NUL. Everything else, backslashes too, stays as it is: a text already made
/// printable comes back the same.
std::string tprintable(const std::string& utf8);

/// The text with the ASCII letters A to Z in lower case and every other byte as it is, in any
/// locale: for names that compare without regard to case (keys, schemes, hosts, HTTP values).
std::string tlowerascii(std::string text);

/// Wide to UTF-8; lone surrogates become U+FFFD. For messages and file-system calls.
std::string tnarrow(const kchar* text);
std::string tnarrow(const std::u16string& text);

}  // namespace ktxt
