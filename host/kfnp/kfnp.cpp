/*
 * Reads and rewrites node paths (components split by ':') and file-node lists ('<' file '>' then a
 * node path) for C callers. Apart from the function that returns the root, each exported function
 * runs its work inside Guarded, which turns an exception into an error report and a failure value.
 * The work checks its arguments, lets Parse validate and split the whole text, then unescapes one
 * span or joins escaped pieces into a new text. HostText puts every new text on the host heap.
 * Spans point into the caller's texts, so those must stay alive and unchanged until the call
 * returns.
 */
#include "kfnp.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kmsc_heap.h"

// Every text is read by one forward scan up to its terminating zero. The scan keeps the
// components as spans of the text in their written (escaped) form, so that a component is
// unescaped only when it is asked for and copied unchanged when a path is written again.

namespace {

constexpr kchar kEscape = u'\\';
constexpr kchar kSeparator = u':';
constexpr kchar kFileOpen = u'<';
constexpr kchar kFileClose = u'>';

// ParseNodePath accepts an escape only before these characters, and Escape adds one before each of
// them. Both sides share this set, so a component written here can be read back.
bool EscapedInComponent(kchar c) {
    return c == kEscape || c == kSeparator || c == kFileOpen || c == kFileClose;
}

// Inside the brackets only '\' and '>' are special, so ':' and '<' stand for themselves: C:\a is
// written as C:\\a.
bool EscapedInFile(kchar c) {
    return c == kEscape || c == kFileClose;
}

/// A failure of one call; its text becomes the message of the error report.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A run of a text: [begin, end).
struct Span {
    const kchar* begin = nullptr;
    const kchar* end = nullptr;
};

/// A text read as a file-node list or a node path. Components are spans in their escaped form.
struct Parsed {
    bool hasFile = false;
    Span file;  // escaped form, without the angle brackets
    std::vector<Span> components;
};

// Counts code units from zero at the start of the whole text, so in a list the file part is
// included.
std::string Position(const kchar* text, const kchar* at) {
    return std::to_string(at - text);
}

/// Reads a node path from `p` to the terminating zero; `text` is the start of the whole text,
/// for the positions named in messages.
void ParseNodePath(const kchar* text, const kchar* p, std::vector<Span>& components) {
    // Without this return the empty text would give one empty component instead of none.
    if (*p == 0) return;  // the root: no components
    Span current{p, p};
    for (;; ++p) {
        kchar c = *p;
        if (c == 0) break;
        if (c == kEscape) {
            kchar next = p[1];  // p[1] exists: at worst it is the terminating zero
            if (next == 0) throw Failure("malformed node path: '\\' at the end of the text");
            if (!EscapedInComponent(next)) {
                throw Failure(
                    "malformed node path: '\\' before a character that takes no escape "
                    "at position " +
                    Position(text, p));
            }
            // Steps over the escaped character so that it cannot act as a separator: a\:b:c gives
            // the two components a\:b and c.
            ++p;
        } else if (c == kSeparator) {
            current.end = p;
            components.push_back(current);
            // The next component starts out empty, so neighbouring or trailing separators give
            // empty components: "a:" has two, the second empty.
            current = Span{p + 1, p + 1};
        } else if (c == kFileOpen || c == kFileClose) {
            throw Failure(std::string("malformed node path: unescaped '") + static_cast<char>(c) +
                          "' at position " + Position(text, p));
        }
    }
    // The last component has no separator after it, so it is closed at the terminating zero.
    current.end = p;
    components.push_back(current);
    // Keeps the count within int32_t, which kfnp_NodePathLength returns and the index arithmetic
    // relies on.
    if (components.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw Failure("node path has too many components");
    }
}

/// Reads a file-node list ('<' file '>' node-path) or a bare node path.
Parsed Parse(const kchar* text) {
    Parsed parsed;
    const kchar* p = text;
    // A text without a leading '<' is taken as a bare node path, so the node-path functions accept
    // lists too and work on the path behind the file.
    if (*p == kFileOpen) {
        ++p;
        parsed.hasFile = true;
        parsed.file.begin = p;
        for (;; ++p) {
            kchar c = *p;
            if (c == 0) throw Failure("malformed file-node list: the file is not closed with '>'");
            if (c == kFileClose) break;
            if (c == kEscape) {
                kchar next = p[1];
                if (next == 0)
                    throw Failure("malformed file-node list: '\\' at the end of the text");
                if (!EscapedInFile(next)) {
                    throw Failure(
                        "malformed file-node list: '\\' before a character that takes no "
                        "escape at position " +
                        Position(text, p));
                }
                // Skips the escaped character, so that an escaped '>' does not close the file.
                ++p;
            }
        }
        parsed.file.end = p;
        if (parsed.file.begin == parsed.file.end) {
            throw Failure("malformed file-node list: the file is empty");
        }
        ++p;  // past '>'
    }
    ParseNodePath(text, p, parsed.components);
    return parsed;
}

// Works only on spans that Parse has validated; the result is never longer than the span, so one
// reservation is enough.
std::u16string Unescape(const Span& span) {
    std::u16string out;
    out.reserve(static_cast<size_t>(span.end - span.begin));
    for (const kchar* p = span.begin; p < span.end; ++p) {
        if (*p == kEscape) ++p;  // validated by the parse: an escape is followed by its character
        out.push_back(*p);
    }
    return out;
}

// Steps as Unescape does but allocates nothing: the four units a\:b count as 3.
size_t UnescapedLength(const Span& span) {
    size_t n = 0;
    for (const kchar* p = span.begin; p < span.end; ++p, ++n) {
        if (*p == kEscape) ++p;
    }
    return n;
}

std::u16string Escape(const kchar* text, bool (*escaped)(kchar)) {
    std::u16string out;
    for (const kchar* p = text; *p != 0; ++p) {
        if (escaped(*p)) out.push_back(kEscape);
        out.push_back(*p);
    }
    return out;
}

/// Writes components (each in escaped form) as a node path. A single empty component has no
/// text of its own (the empty text is the root), so it cannot be written.
std::u16string JoinNodePath(const std::vector<std::u16string>& components) {
    // Parsing never yields a lone empty component, but edits can: setting component 0 of "a" to
    // the empty text ends here, since writing it would silently give the root.
    if (components.size() == 1 && components[0].empty()) {
        throw Failure("an empty component cannot be the only component of a node path");
    }
    std::u16string out;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i != 0) out.push_back(kSeparator);
        out += components[i];
    }
    return out;
}

// Copies the spans in their escaped form, so untouched components come out exactly as they were
// written.
std::vector<std::u16string> Written(const std::vector<Span>& components) {
    std::vector<std::u16string> out;
    out.reserve(components.size());
    for (const Span& s : components) out.emplace_back(s.begin, s.end);
    return out;
}

// Expects the file already escaped. With no components the result is just the bracketed file,
// which Parse reads back as a list at the root.
std::u16string WriteList(const std::u16string& escapedFile,
                         const std::vector<std::u16string>& components) {
    std::u16string out;
    out.push_back(kFileOpen);
    out += escapedFile;
    out.push_back(kFileClose);
    out += JoinNodePath(components);
    return out;
}

/// A host-heap copy of text.
kchar* HostText(const std::u16string& text) {
    // The extra unit holds the terminating zero. Only the text itself is copied below, so the zero
    // comes from the zeroed block.
    auto* out = static_cast<kchar*>(kmsc_HeapCalloc(text.size() + 1, sizeof(kchar)));
    if (out == nullptr) throw Failure("the host heap gave no block for the text");
    if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(kchar));
    return out;
}

void Require(const void* text, const char* what) {
    if (text == nullptr) throw Failure(std::string("no ") + what + " given (null)");
}

void RequireLimit(int32_t maxLength) {
    if (maxLength < 0) {
        throw Failure("the length limit " + std::to_string(maxLength) + " is negative");
    }
}

/// Runs the work of a C function; a failure is recorded into err with the function's name and
/// gives the function's failure value. Nothing is thrown out of here.
template <class Result, class Work>
Result Guarded(const char* function, Kerr_ErrorReport* err, Result failure, Work&& work) noexcept {
    // The exported functions have C linkage and their callers expect no exceptions, so everything
    // that can throw in the work has to run inside this try.
    try {
        return work();
    } catch (const Failure& e) {
        kerr_ReportError(err, (std::string(function) + ": " + e.what()).c_str());
    } catch (const std::bad_alloc&) {
        kerr_ReportError(err, (std::string(function) + ": out of memory").c_str());
    } catch (...) {
        kerr_ReportError(err, (std::string(function) + ": unexpected failure").c_str());
    }
    return failure;
}

}  // namespace

extern "C" int32_t kfnp_NodePathLength(const kchar* path, Kerr_ErrorReport* err) {
    return Guarded("kfnp_NodePathLength", err, int32_t{-1}, [&] {
        Require(path, "node path");
        return static_cast<int32_t>(Parse(path).components.size());
    });
}

extern "C" kchar* kfnp_NodePathGet(const kchar* path, int32_t maxLength, int32_t index,
                                   Kerr_ErrorReport* err) {
    return Guarded("kfnp_NodePathGet", err, static_cast<kchar*>(nullptr), [&]() -> kchar* {
        Require(path, "node path");
        RequireLimit(maxLength);
        Parsed parsed = Parse(path);
        const int64_t count = static_cast<int64_t>(parsed.components.size());
        // A negative index counts from the end: with 3 components, -1 gives 2 and -4 gives -1,
        // which is rejected. The 64-bit type keeps the sum from overflowing.
        const int64_t at = index >= 0 ? index : count + index;
        // Null comes back here without an error report, so a caller tells a missing component from
        // a failure by looking at err.
        if (at < 0 || at >= count) return nullptr;  // no such component: no failure
        const Span& span = parsed.components[static_cast<size_t>(at)];
        size_t length = UnescapedLength(span);
        // The limit applies to the unescaped text, without its terminating zero, and is checked
        // before anything is allocated.
        if (length > static_cast<size_t>(maxLength)) {
            throw Failure("component " + std::to_string(at) + " is " + std::to_string(length) +
                          " code units long, over the limit of " + std::to_string(maxLength));
        }
        return HostText(Unescape(span));
    });
}

// Returns a string literal, not a host-heap block, so the caller must not free it.
extern "C" const kchar* kfnp_NodePathRoot(void) {
    return u"";
}

extern "C" kchar* kfnp_NodePathSet(const kchar* path, const kchar* component, int32_t maxLength,
                                   int32_t index, Kerr_ErrorReport* err) {
    return Guarded("kfnp_NodePathSet", err, static_cast<kchar*>(nullptr), [&] {
        Require(path, "node path");
        Require(component, "component");
        RequireLimit(maxLength);
        Parsed parsed = Parse(path);
        std::vector<std::u16string> components = Written(parsed.components);
        const int64_t count = static_cast<int64_t>(components.size());
        const int64_t at = index >= 0 ? index : count + index;
        // An index equal to the count is allowed and appends. For an empty path 0 therefore works,
        // while -1 is out of range.
        if (at < 0 || at > count) {
            throw Failure("index " + std::to_string(index) + " is out of range for a path of " +
                          std::to_string(count) + " components");
        }
        std::u16string escaped = Escape(component, EscapedInComponent);
        if (at == count) {
            components.push_back(std::move(escaped));
        } else {
            components[static_cast<size_t>(at)] = std::move(escaped);
        }
        // The file's span is still escaped, so it goes back in as it stands; escaping it again
        // would double its backslashes.
        std::u16string result =
            parsed.hasFile
                ? WriteList(std::u16string(parsed.file.begin, parsed.file.end), components)
                : JoinNodePath(components);
        // Here the limit covers the whole written result, with escapes, separators and any file
        // part, unlike in kfnp_NodePathGet.
        if (result.size() > static_cast<size_t>(maxLength)) {
            throw Failure("the path would be " + std::to_string(result.size()) +
                          " code units long, over the limit of " + std::to_string(maxLength));
        }
        return HostText(result);
    });
}

extern "C" kchar* kfnp_FileNodeListSet(const kchar* list, const kchar* text, int32_t parts,
                                       int32_t entry, int32_t component, Kerr_ErrorReport* err) {
    return Guarded("kfnp_FileNodeListSet", err, static_cast<kchar*>(nullptr), [&] {
        Require(text, "text");
        if (entry != 0) {
            throw Failure("entry " + std::to_string(entry) +
                          " does not exist; a list holds one file");
        }
        // A null list counts as empty, so a new list can be started by setting its file first.
        Parsed parsed = Parse(list != nullptr ? list : u"");
        if (parts == KFNP_PART_FILE) {
            if (component != -1) {
                throw Failure("component must be -1 when the file is set, not " +
                              std::to_string(component));
            }
            if (*text == 0) throw Failure("the file path is empty");
            // Replaces the file, or adds one to a bare node path, and keeps the node path. The
            // text is a plain file path and is escaped here.
            return HostText(WriteList(Escape(text, EscapedInFile), Written(parsed.components)));
        }
        if (parts == KFNP_PART_NODEPATH) {
            if (!parsed.hasFile) throw Failure("the list has no file to set a node path into");
            const size_t count = parsed.components.size();
            if (component < 0 || static_cast<size_t>(component) > count) {
                throw Failure("component " + std::to_string(component) +
                              " is out of range for a node path of " + std::to_string(count) +
                              " components");
            }
            // Unlike the file, this text is read as an already escaped node path and may bring
            // several components. If it is a list, its file is checked but not used.
            Parsed from = Parse(text);
            // Everything from the given component on is dropped before the new ones are added:
            // a:b:c with component 1 and text x:y becomes a:x:y. A component equal to the count
            // only appends.
            parsed.components.resize(static_cast<size_t>(component));
            parsed.components.insert(parsed.components.end(), from.components.begin(),
                                     from.components.end());
            return HostText(WriteList(std::u16string(parsed.file.begin, parsed.file.end),
                                      Written(parsed.components)));
        }
        throw Failure("parts " + std::to_string(parts) + " cannot be set; use " +
                      std::to_string(KFNP_PART_FILE) + " (file) or " +
                      std::to_string(KFNP_PART_NODEPATH) + " (node path)");
    });
}

extern "C" kchar* kfnp_FileNodeListGetFile(const kchar* list, Kerr_ErrorReport* err) {
    return Guarded("kfnp_FileNodeListGetFile", err, static_cast<kchar*>(nullptr), [&]() -> kchar* {
        Require(list, "file-node list");
        Parsed parsed = Parse(list);
        // A bare node path has no file, which is no failure: null is returned and nothing is
        // reported.
        if (!parsed.hasFile) return nullptr;
        return HostText(Unescape(parsed.file));
    });
}

extern "C" kchar* kfnp_FileNodeListGetNodePath(const kchar* list, Kerr_ErrorReport* err) {
    return Guarded("kfnp_FileNodeListGetNodePath", err, static_cast<kchar*>(nullptr), [&] {
        Require(list, "file-node list");
        // The node path stays escaped, so it can be passed to the node-path functions again. A
        // list without components gives an empty text, not null.
        return HostText(JoinNodePath(Written(Parse(list).components)));
    });
}
