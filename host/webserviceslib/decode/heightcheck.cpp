// Heights beyond the Earth's and the RGB encoding that reads the same pixels as the Earth's.
#include "heightcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kaldo {
namespace webserviceslib {

namespace {

// Scans count samples of type T in one pass and returns false when none is both valid and finite;
// low and high are then left as the caller had them. The first accepted sample seeds both ends, so
// no starting sentinel has to fit T.
template <typename T>
bool Range(const uint8_t* values, const uint8_t* mask, size_t count, double& low, double& high) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (mask[i] == 0) continue;
        T v;
        // Copies the bytes instead of casting the pointer, which needs neither alignment nor a T
        // object at that address.
        std::memcpy(&v, values + i * sizeof(T), sizeof(T));
        const double h = static_cast<double>(v);
        // A NaN taken as the first sample would stay in low and high, because every later
        // comparison with it is false.
        if (!std::isfinite(h)) continue;
        low = any ? std::min(low, h) : h;
        high = any ? std::max(high, h) : h;
        any = true;
    }
    return any;
}

// Both limits are inclusive, and a NaN at either end counts as implausible.
bool Plausible(double low, double high) {
    return low >= kLowestPlausibleHeight && high <= kHighestPlausibleHeight;
}

std::string Metres(double h) {
    return std::to_string(static_cast<long long>(std::llround(h)));
}

/// An RGB encoding is a line through the pixel's 24-bit value v = R·65536 + G·256 + B:
/// height = scale · v − shift. False for custom factors that are no such line.
bool Line(const ServiceDescriptor& d, Encoding e, double& scale, double& shift) {
    switch (e) {
        case Encoding::Mapbox:
            scale = 0.1;
            shift = 10000.0;
            return true;
        case Encoding::Terrarium:
            scale = 1.0 / 256.0;
            shift = 32768.0;
            return true;
        case Encoding::Custom: {
            // Blue weighs the lowest byte, so its factor is the step per unit of v; red and green
            // must be 65536 and 256 times it, within a billionth of red. Factors 6553.6, 25.6 and
            // 0.1 pass with scale 0.1. Zero is refused because ImplausibleHeights divides by
            // scale.
            const double b = d.blueFactor;
            const double close = 1e-9 * std::fabs(d.redFactor);
            scale = b;
            shift = d.baseShift;
            return b != 0.0 && std::fabs(d.redFactor - 65536.0 * b) <= close &&
                   std::fabs(d.greenFactor - 256.0 * b) <= close;
        }
        default:
            return false;
    }
}

}  // namespace

bool TileHeightRange(kpxm::IPixelBlock& tile, double& minimum, double& maximum) {
    // Widened before multiplying, so that the product is not computed in a narrower type.
    const int64_t count = int64_t{tile.GetWidth()} * tile.GetHeight();
    if (count <= 0) return false;
    const auto data = tile.GetBandData(0, true);
    const auto mask = tile.GetBandMask(0, true);
    if (!data || !mask) return false;
    const uint8_t* values = static_cast<const uint8_t*>(data->GetData(0));
    const uint8_t* valid = static_cast<const uint8_t*>(mask->GetData(0));
    const size_t n = static_cast<size_t>(count);
    // The case must match the sample's real width, since Range steps through the buffer by
    // sizeof(T).
    switch (tile.GetPixelType()) {
        case kpxm::PT_U8:
            return Range<uint8_t>(values, valid, n, minimum, maximum);
        case kpxm::PT_S8:
            return Range<int8_t>(values, valid, n, minimum, maximum);
        case kpxm::PT_U16:
            return Range<uint16_t>(values, valid, n, minimum, maximum);
        case kpxm::PT_S16:
            return Range<int16_t>(values, valid, n, minimum, maximum);
        case kpxm::PT_U32:
            return Range<uint32_t>(values, valid, n, minimum, maximum);
        case kpxm::PT_S32:
            return Range<int32_t>(values, valid, n, minimum, maximum);
        case kpxm::PT_F32:
            return Range<float>(values, valid, n, minimum, maximum);
        case kpxm::PT_F64:
            return Range<double>(values, valid, n, minimum, maximum);
        default:
            return false;
    }
}

std::string ImplausibleHeights(const ServiceDescriptor& d, double minimum, double maximum) {
    if (Plausible(minimum, maximum)) return std::string();
    const std::string name = std::string("\"") + EncodingName(d.encoding) + "\"";
    std::string text = "heights from " + Metres(minimum) + " to " + Metres(maximum) +
                       " m, beyond what the Earth has (" + Metres(kLowestPlausibleHeight) + " to " +
                       Metres(kHighestPlausibleHeight) + " m): ";
    text += d.encodingGiven ? "key \"encoding\": " + name + " reads them so"
                            : "they are read as " + name +
                                  ", the default, as the descriptor gives no \"encoding\"";
    // The same pixels through the other lines.
    double scale = 0, shift = 0;
    // Inverts the line to recover the pixel values at both ends, then reads them through the other
    // encodings. For example, 828860.8 m read as Mapbox gives v = 838860.8 / 0.1 = 8388608, which
    // Terrarium reads as 32768 - 32768 = 0 m. Without a line there is nothing to invert, and the
    // general ending below is used.
    if (Line(d, d.encoding, scale, shift)) {
        const double v[2] = {(minimum + shift) / scale, (maximum + shift) / scale};
        // The first encoding with a plausible result is named, so Terrarium wins if both fit.
        for (Encoding other : {Encoding::Terrarium, Encoding::Mapbox}) {
            double s = 0, o = 0;
            if (other == d.encoding || !Line(d, other, s, o)) continue;
            // A custom encoding with a negative scale swaps the ends, hence the min and max below.
            const double a = s * v[0] - o, b = s * v[1] - o;
            if (!Plausible(std::min(a, b), std::max(a, b))) continue;
            const std::string otherName = std::string("\"") + EncodingName(other) + "\"";
            return text + "; as " + otherName + " the same pixels give " + Metres(std::min(a, b)) +
                   " to " + Metres(std::max(a, b)) + " m: " + (d.encodingGiven ? "write" : "add") +
                   " \"encoding\": " + otherName;
        }
    }
    return text +
           (d.encodingGiven ? "; is it the tiles' encoding?" : "; give the tiles' \"encoding\"");
}

}  // namespace webserviceslib
}  // namespace kaldo
