// LERC elevation tiles (LERC1 and LERC2 blobs) through the LERC library, from memory: one band
// of one value a pixel, in float32 whatever the blob's own sample type, with the blob's
// validity mask.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaldo {
namespace webserviceslib {

/// The size of a LERC blob from its header; false when the bytes are no LERC blob.
bool LercSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

/// Decodes a one-band LERC blob of exactly width x height pixels into values (float32, rows
/// from the top) and mask (1 valid, 0 not, from the blob's own mask). Throws
/// std::runtime_error saying what is wrong (size, bands, values a pixel, corrupt data).
void DecodeLerc(const uint8_t* data, size_t size, uint32_t width, uint32_t height, float* values,
                uint8_t* mask);

}  // namespace webserviceslib
}  // namespace kaldo
