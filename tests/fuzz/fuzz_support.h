// What the fuzz targets share: the entry point each defines, a scratch folder of the process,
// a silent host log, and the heights and masks that the RGB encodings give for RGBA pixels,
// written out here independently of the library so that a decoder can be checked against a
// reference library's pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tiledecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zts_fuzz {

/// A folder of the process's own under the system's temporary folder, removed at exit.
const std::string& ScratchFolder();

/// Sends the host's reports nowhere (a fuzzer makes millions of them).
void SilenceHostLog();

/// A finding: says what is wrong on standard error and aborts, so that the fuzzer keeps the
/// input.
[[noreturn]] void Finding(const std::string& what);

/// The height and validity that `encoding` (Terrarium or Mapbox) gives one RGBA pixel, with
/// the settings' no-data value.
void ExpectedRgbPixel(const kaldo::webserviceslib::DecodeSettings& s, const uint8_t* rgba,
                      float& height, bool& valid);

/// Compares a decoded RGB-encoded tile with the RGBA pixels of a reference decoder; a
/// difference is a finding that names the decoder and the first pixel that differs.
void CompareWithReference(const kaldo::webserviceslib::DecodeSettings& s,
                          const kpxm::MemoryPixelBlock& tile, const std::vector<uint8_t>& rgba,
                          const char* reference);

/// A tile as the library decoded it, with its settings.
struct DecodedTile {
    kaldo::webserviceslib::DecodeSettings settings;
    boost::shared_ptr<kpxm::MemoryPixelBlock> tile;
};

/// The image decoded by the library as a tile of the given side with each RGB encoding that
/// tells pixels apart differently (Terrarium: black is no data; Mapbox: it is -10000 m), within
/// the library's limit of encoded bytes; empty when the decoder refuses the image.
std::vector<DecodedTile> DecodeRgbTiles(const uint8_t* data, size_t size, uint32_t side);

}  // namespace zts_fuzz
