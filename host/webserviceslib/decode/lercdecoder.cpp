// LERC blobs through the library's C interface: the checks of lercblobcheck.h first (the
// library is never handed a blob that could end the process or make it read past the blob),
// then the blob's header (size, bands, values a pixel, sample type), checked before anything
// is allocated, then the decoding, straight into the tile's values when the blob holds
// float32, through doubles otherwise.
#include "lercdecoder.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef ZTS_HAVE_LERC
#include <Lerc_c_api.h>

#include "lercblobcheck.h"
#endif

namespace kaldo {
namespace webserviceslib {

#ifdef ZTS_HAVE_LERC
namespace {

// The places of the blob information (the library's InfoArrOrder).
enum Info { kVersion, kDataType, kDim, kCols, kRows, kBands, kValidPixels, kBlobSize, kMasks };
constexpr int kInfoSize = 9;
constexpr unsigned kFloat = 6;  // the library's code of float32 samples

// The blob's information; false when the bytes are no LERC blob the library may read, with
// fault saying why when they look like one.
bool BlobInfo(const uint8_t* data, size_t size, unsigned info[kInfoSize], std::string& fault) {
    if (size == 0 || size > std::numeric_limits<unsigned>::max()) return false;
    fault = LercBlobFault(data, size);
    if (!fault.empty()) return false;
    double ranges[3];
    return lerc_getBlobInfo(data, static_cast<unsigned>(size), info, ranges, kInfoSize, 3) == 0;
}

std::string Failure(lerc_status status) {
    switch (status) {
        case 2:
            return "the LERC library refuses its parameters";
        case 3:
            return "its data is truncated";
        case 4:
            return "it holds NaN where it may not";
        case 5:
            return "it holds no-data values within pixels";
        default:
            return "its data is corrupt";
    }
}

}  // namespace

bool LercSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
    unsigned info[kInfoSize] = {};
    std::string fault;
    if (!BlobInfo(data, size, info, fault)) return false;
    width = info[kCols];
    height = info[kRows];
    return true;
}

void DecodeLerc(const uint8_t* data, size_t size, uint32_t width, uint32_t height, float* values,
                uint8_t* mask) {
    unsigned info[kInfoSize] = {};
    std::string fault;
    if (!BlobInfo(data, size, info, fault)) {
        throw std::runtime_error(fault.empty() ? "not a LERC blob"
                                               : "LERC blob refused before decoding: " + fault);
    }
    if (info[kCols] != width || info[kRows] != height) {
        throw std::runtime_error("LERC blob is " + std::to_string(info[kCols]) + " x " +
                                 std::to_string(info[kRows]) + " pixels, expected " +
                                 std::to_string(width) + " x " + std::to_string(height));
    }
    if (info[kBands] != 1 || info[kDim] != 1) {
        throw std::runtime_error("LERC blob has " + std::to_string(info[kBands]) + " bands of " +
                                 std::to_string(info[kDim]) +
                                 " values a pixel; elevations need one band of one value");
    }
    const int cols = static_cast<int>(width), rows = static_cast<int>(height);
    const unsigned blobSize = static_cast<unsigned>(size);
    lerc_status status;
    if (info[kDataType] == kFloat) {
        status = lerc_decode(data, blobSize, 1, mask, 1, cols, rows, 1, kFloat, values);
    } else {
        std::vector<double> wide(static_cast<size_t>(width) * height);
        status = lerc_decodeToDouble(data, blobSize, 1, mask, 1, cols, rows, 1, wide.data());
        if (status == 0) {
            for (size_t k = 0; k < wide.size(); ++k) values[k] = static_cast<float>(wide[k]);
        }
    }
    if (status != 0) throw std::runtime_error("LERC blob cannot be decoded: " + Failure(status));
}

#else

bool LercSize(const uint8_t*, size_t, uint32_t&, uint32_t&) {
    return false;
}

void DecodeLerc(const uint8_t*, size_t, uint32_t, uint32_t, float*, uint8_t*) {
    throw std::runtime_error(
        "this build decodes no LERC tiles (it was made without the LERC "
        "library)");
}

#endif

}  // namespace webserviceslib
}  // namespace kaldo
