// The nesting bound of outside JSON.
#include "jsondepth.h"

namespace kaldo {
namespace webserviceslib {

// Guards recursive walks of JSON by counting open brackets in one scan, with its state held in a
// depth counter and an in-quotes flag. Kinds of bracket are not matched against each other.
size_t JsonTooDeepAt(const std::string& text, size_t maxDepth) {
    size_t depth = 0;
    bool quoted = false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quoted) {
            if (c == '\\') {
                ++k;  // the escaped character, a quote or a backslash included
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                quoted = true;
                break;
            case '[':
            case '{':
                // With maxDepth 2, "[[[" returns 2, the offset of the third bracket.
                if (++depth > maxDepth) return k;
                break;
            case ']':
            case '}':
                // A stray closer leaves depth at 0, as the unsigned count would otherwise wrap.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::string::npos;
}

std::string JsonTooDeepReason() {
    return "nests lists and objects more than " + std::to_string(kMaxJsonDepth) + " deep";
}

}  // namespace webserviceslib
}  // namespace kaldo
