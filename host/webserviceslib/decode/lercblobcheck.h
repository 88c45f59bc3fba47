// The checks a LERC blob passes before the LERC library sees it. The library trusts parts of
// a blob: its LERC2 lossless float decoding (version 6) ends the process on an assertion, or
// reads and writes past its buffers, for byte planes that do not decode; it keeps undefined
// bytes as the mask of a LERC2 blob whose mask leaves pixels out; and its LERC1 reader follows
// the blob's tile counts and byte counts without bounds. These checks walk those parts of the
// blob the way the library will, within the blob's bytes, and name the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kaldo {
namespace webserviceslib {

/// Why the LERC library must not be handed this blob, or "" when it may be. Blobs that are no
/// LERC blob at all, or whose faults the library reports itself, pass: the library refuses
/// them with its own error.
std::string LercBlobFault(const uint8_t* data, size_t size);

}  // namespace webserviceslib
}  // namespace kaldo
