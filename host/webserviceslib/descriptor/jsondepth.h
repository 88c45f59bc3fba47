// The nesting bound of JSON documents that come from outside the program (descriptors, fetched
// TileJSON, archive metadata, style documents). The parser itself keeps its own stack, but
// copying, printing and walking a parsed value recurse once a level, on threads of the host
// whose stacks may be small: a document that nests deeper than the bound is refused before it
// is parsed.
#pragma once

#include <cstddef>
#include <string>

namespace kaldo {
namespace webserviceslib {

/// The deepest nesting of lists and objects accepted; a descriptor or a TileJSON document
/// needs three or four levels, a style document's expressions a few dozen.
constexpr size_t kMaxJsonDepth = 64;

/// The offset of the first '[' or '{' that opens a level deeper than maxDepth, or npos when
/// the text never nests that deep. One pass over the text, texts in quotes skipped, no
/// recursion; the text need not be valid JSON.
size_t JsonTooDeepAt(const std::string& text, size_t maxDepth = kMaxJsonDepth);

/// What a message says of a document that nests too deep ("nests lists and objects more than
/// 64 deep").
std::string JsonTooDeepReason();

}  // namespace webserviceslib
}  // namespace kaldo
