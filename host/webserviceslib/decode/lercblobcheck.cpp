// LERC2: the header is read as the library reads it, the mask's RLE walked (it must fill the
// mask) and the ranges skipped; when the data that follows is the lossless float encoding (version
// 6, float or double, no error allowed, mode 3), its predictor and each byte plane are checked: a
// plane is a run of one byte, the bytes as they are, PackBits, or Huffman codes. The library
// decodes a Huffman plane with the plane's pixel count as its byte budget instead of the plane's
// own size, so the walk below keeps both: the library's budget decides what the library does, the
// plane's bytes decide what may be read.
#include "lercblobcheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kaldo {
namespace webserviceslib {
namespace {

// A view of bytes with a position; every read is checked against the end.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    size_t Left() const { return size - pos; }
    bool Skip(size_t n) {
        if (Left() < n) return false;
        pos += n;
        return true;
    }
    template <typename T>
    bool Read(T& v) {
        if (Left() < sizeof(T)) return false;
        std::memcpy(&v, data + pos, sizeof(T));
        pos += sizeof(T);
        return true;
    }
};

constexpr int kFloat = 6, kDouble = 7;  // the library's codes of float and double samples
constexpr size_t kSampleBytes[] = {1, 1, 2, 2, 4, 4, 4, 8};

// The code lengths of a Huffman table: the library's bit stuffing (LERC2 version 3 and later)
// of up to maxCount values, optionally through a table of distinct values.
class CodeLengths {
  public:
    explicit CodeLengths(Bytes& in) : in_(in) {}

    bool Decode(std::vector<uint32_t>& out, size_t maxCount, size_t& libLeft) {
        uint8_t head;
        if (libLeft < 1 || !in_.Read(head)) return false;
        libLeft -= 1;
        const int bits67 = head >> 6;
        const int nb = bits67 == 0 ? 4 : 3 - bits67;
        const bool lut = (head & 32) != 0;
        const int numBits = head & 31;
        uint32_t count = 0;
        if (!UInt(nb, count, libLeft) || count > maxCount) return false;
        if (!lut) {
            if (numBits > 0 && !Unstuff(out, count, numBits, libLeft)) return false;
            return true;
        }
        uint8_t lutByte;
        if (numBits == 0 || libLeft < 1 || !in_.Read(lutByte)) return false;
        libLeft -= 1;
        const int nLut = lutByte - 1;
        std::vector<uint32_t> table;
        if (nLut <= 0 || !Unstuff(table, static_cast<uint32_t>(nLut), numBits, libLeft)) {
            return false;
        }
        int lutBits = 0;
        while (nLut >> lutBits) ++lutBits;
        if (!Unstuff(out, count, lutBits, libLeft)) return false;
        table.insert(table.begin(), 0);
        for (uint32_t& v : out) {
            if (v >= table.size()) return false;  // the library would read past its table
            v = table[v];
        }
        return true;
    }

  private:
    bool UInt(int n, uint32_t& v, size_t& libLeft) {
        if (n != 1 && n != 2 && n != 4) return false;
        if (libLeft < static_cast<size_t>(n) || in_.Left() < static_cast<size_t>(n)) return false;
        v = 0;
        std::memcpy(&v, in_.data + in_.pos, n);  // little-endian, as the library's hosts
        in_.pos += n;
        libLeft -= n;
        return true;
    }

    bool Unstuff(std::vector<uint32_t>& out, uint32_t count, int numBits, size_t& libLeft) {
        if (count == 0 || numBits >= 32) return false;
        const uint64_t numUInts = (static_cast<uint64_t>(count) * numBits + 31) / 32;
        const int tailBits = static_cast<int>((static_cast<uint64_t>(count) * numBits) & 31);
        const int tailBytes = (tailBits + 7) >> 3;
        const uint64_t used = numUInts * 4 - (tailBytes > 0 ? 4 - tailBytes : 0);
        if (libLeft < used || in_.Left() < used) return false;
        std::vector<uint32_t> words(numUInts, 0);
        std::memcpy(words.data(), in_.data + in_.pos, used);
        out.assign(count, 0);
        const uint32_t* src = words.data();
        int bitPos = 0;
        const int nb = 32 - numBits;
        for (uint32_t& v : out) {
            if (nb - bitPos >= 0) {
                v = (*src << (nb - bitPos)) >> nb;
                bitPos += numBits;
                if (bitPos == 32) {
                    ++src;
                    bitPos = 0;
                }
            } else {
                v = *src++ >> bitPos;
                v |= (*src << (64 - numBits - bitPos)) >> nb;
                bitPos -= nb;
            }
        }
        in_.pos += used;
        libLeft -= used;
        return true;
    }

    Bytes& in_;
};

// A Huffman byte plane: the code table (the library's format of LERC2 version 5) and then
// `count` codes, decoded through the library's lookup table of 12 bits and its tree for the
// longer codes, so that a table or code the library cannot decode is found here.
class HuffmanPlane {
  public:
    HuffmanPlane(const uint8_t* data, size_t size) : in_{data, size} {}

    bool Check(size_t count) {
        size_t libLeft = count;  // the library's budget, see above
        if (!ReadTable(libLeft) || !BuildLookup()) return false;
        for (size_t m = 0; m < count; ++m) {
            if (!DecodeOne(libLeft)) return false;
        }
        return true;
    }

  private:
    struct Node {
        int value = -1;
        int child[2] = {-1, -1};
    };

    static int Wrap(int i, int size) { return i - (i < size ? 0 : size); }

    bool Word(size_t at, uint32_t& w) const {
        if (at > in_.size || in_.size - at < 4) return false;
        std::memcpy(&w, in_.data + at, 4);
        return true;
    }

    bool ReadTable(size_t& libLeft) {
        int32_t head[4];
        if (libLeft < sizeof(head) || !in_.Read(head)) return false;
        libLeft -= sizeof(head);
        const int version = head[0], size = head[1], i0 = head[2], i1 = head[3];
        if (version < 2 || i0 >= i1 || i0 < 0 || size < 0 || size > (1 << 15)) return false;
        if (Wrap(i0, size) >= size || Wrap(i1 - 1, size) >= size) return false;
        std::vector<uint32_t> lengths(static_cast<size_t>(i1 - i0), 0);
        if (!CodeLengths(in_).Decode(lengths, lengths.size(), libLeft)) return false;
        if (lengths.size() != static_cast<size_t>(i1 - i0)) return false;
        codes_.assign(static_cast<size_t>(size), {0, 0});
        for (int i = i0; i < i1; ++i) {
            codes_[Wrap(i, size)].first = static_cast<uint16_t>(lengths[i - i0]);
        }
        // The codes, bit stuffed.
        const size_t start = in_.pos;
        size_t at = start, left = libLeft;
        int bitPos = 0;
        for (int i = i0; i < i1; ++i) {
            auto& code = codes_[Wrap(i, size)];
            const int len = code.first;
            if (len == 0) continue;
            uint32_t w;
            if (left < 4 || len > 32 || !Word(at, w)) return false;
            code.second = len == 32 ? (w << bitPos) : ((w << bitPos) >> (32 - len));
            if (32 - bitPos >= len) {
                bitPos += len;
                if (bitPos == 32) {
                    bitPos = 0;
                    at += 4;
                    left -= 4;
                }
            } else {
                bitPos += len - 32;
                at += 4;
                left -= 4;
                if (left < 4 || !Word(at, w)) return false;
                code.second |= w >> (32 - bitPos);
            }
        }
        const size_t used = at - start + (bitPos > 0 ? 4 : 0);
        if (libLeft < used || in_.Left() < used) return false;
        if (left != libLeft - used && left != libLeft - used + 4) return false;
        in_.pos += used;
        libLeft -= used;
        return true;
    }

    bool BuildLookup() {
        const int size = static_cast<int>(codes_.size());
        if (size == 0 || size >= (1 << 15)) return false;
        // The range of the codes (the library's GetRange), wrapping around the largest gap.
        int i0 = 0, i1;
        while (i0 < size && codes_[i0].first == 0) ++i0;
        i1 = size - 1;
        while (i1 >= 0 && codes_[i1].first == 0) --i1;
        ++i1;
        if (i1 <= i0) return false;
        int gapStart = 0, gapLen = 0;
        for (int j = 0; j < size;) {
            while (j < size && codes_[j].first > 0) ++j;
            const int k0 = j;
            while (j < size && codes_[j].first == 0) ++j;
            if (j - k0 > gapLen) {
                gapStart = k0;
                gapLen = j - k0;
            }
        }
        if (size - gapLen < i1 - i0) {
            i0 = gapStart + gapLen;
            i1 = gapStart + size;
        }
        int maxLen = 0;
        for (int i = i0; i < i1; ++i) maxLen = std::max<int>(maxLen, codes_[Wrap(i, size)].first);
        if (maxLen <= 0 || maxLen > 32) return false;

        const bool needTree = maxLen > 12;
        lutBits_ = std::min(maxLen, 12);
        lut_.assign(size_t{1} << lutBits_, {-1, -1});
        int minZeroBits = 32;
        for (int i = i0; i < i1; ++i) {
            const int k = Wrap(i, size);
            const int len = codes_[k].first;
            if (len == 0) continue;
            uint32_t code = codes_[k].second;
            if (len <= lutBits_) {
                code <<= (lutBits_ - len);
                const uint32_t n = 1u << (lutBits_ - len);
                for (uint32_t j = 0; j < n; ++j) lut_[code | j] = {len, k};
            } else {
                int shift = 1;
                while (code >>= 1) ++shift;
                minZeroBits = std::min(minZeroBits, len - shift);
            }
        }
        skip_ = needTree ? minZeroBits : 0;
        tree_.clear();
        if (!needTree) return true;
        tree_.emplace_back();
        for (int i = i0; i < i1; ++i) {
            const int k = Wrap(i, size);
            const int len = codes_[k].first;
            if (len <= lutBits_) continue;
            const uint32_t code = codes_[k].second;
            int node = 0;
            for (int j = len - skip_ - 1; j >= 0; --j) {
                const int bit = (code >> j) & 1;
                if (tree_[node].child[bit] < 0) {
                    tree_[node].child[bit] = static_cast<int>(tree_.size());
                    tree_.emplace_back();
                }
                node = tree_[node].child[bit];
                if (j == 0) tree_[node].value = k;
            }
        }
        return true;
    }

    // One code, as the library's DecodeOneValue (with its budget checks) when fewer than 16
    // bytes of its budget are left, and as DecodeOneValue_NoOverrunCheck otherwise.
    bool DecodeOne(size_t& libLeft) {
        const bool checked = libLeft < 16;
        uint32_t w;
        if ((checked && libLeft < 4) || !Word(in_.pos, w)) return false;
        uint32_t index = (w << bitPos_) >> (32 - lutBits_);
        if (32 - bitPos_ < lutBits_) {
            uint32_t next;
            if ((checked && libLeft < 8) || !Word(in_.pos + 4, next)) return false;
            index |= next >> (64 - bitPos_ - lutBits_);
        }
        if (lut_[index].first >= 0) {
            Advance(lut_[index].first, libLeft);
            return true;
        }
        if (tree_.empty()) return false;
        Advance(skip_, libLeft);
        int node = 0;
        for (;;) {
            if (checked && libLeft < 4) return false;
            if (!Word(in_.pos, w)) return false;
            const int bit = static_cast<int>((w << bitPos_) >> 31);
            Advance(1, libLeft);
            node = tree_[node].child[bit];
            if (node < 0) return false;
            if (tree_[node].value >= 0) return true;
        }
    }

    void Advance(int bits, size_t& libLeft) {
        bitPos_ += bits;
        if (bitPos_ >= 32) {
            bitPos_ -= 32;
            in_.pos += 4;
            libLeft -= 4;  // the library's budget may wrap around too; it is only compared
        }
    }

    Bytes in_;
    std::vector<std::pair<uint16_t, uint32_t>> codes_;
    std::vector<std::pair<int, int>> lut_;
    std::vector<Node> tree_;
    int lutBits_ = 0, skip_ = 0, bitPos_ = 0;
};

// PackBits as the library undoes it: a header byte up to 127 is that many literal bytes plus
// one, a larger one a run of (header - 126) copies of the next byte.
bool PackBitsFits(const uint8_t* p, size_t size, size_t count) {
    size_t out = 0;
    for (size_t i = 0; i < size;) {
        const unsigned b = p[i];
        const size_t bytes = b <= 127 ? b + 1 : 1;
        const size_t produced = b <= 127 ? b + 1 : b - 126;
        if (size - i - 1 < bytes || count - out < produced) return false;
        out += produced;
        i += 1 + bytes;
    }
    return out == count;
}

// One byte plane of `count` bytes, compressed into `size` bytes.
std::string PlaneFault(const uint8_t* p, size_t size, size_t count) {
    if (size == 0) return "an empty byte plane";
    switch (p[0]) {
        case 1: {  // one byte repeated
            uint32_t n = 0;
            if (size < 6) return "a truncated byte plane";
            std::memcpy(&n, p + 2, 4);
            return n == count ? "" : "a byte plane of the wrong size";
        }
        case 2:  // the bytes as they are
            return size - 1 >= count ? "" : "a truncated byte plane";
        case 3:
            return PackBitsFits(p + 1, size - 1, count) ? "" : "a corrupt PackBits byte plane";
        case 0:
            return HuffmanPlane(p + 1, size - 1).Check(count) ? "" : "a corrupt Huffman byte plane";
        default:
            return "a byte plane of unknown compression " + std::to_string(p[0]);
    }
}

// The lossless float data: a predictor code, then one plane per byte of the sample type.
std::string LosslessFloatFault(Bytes in, size_t pixels, size_t sampleBytes) {
    uint8_t predictor;
    if (!in.Read(predictor)) return "no predictor";
    if (predictor > 2) return "predictor " + std::to_string(predictor);
    std::vector<bool> seen(sampleBytes, false);
    for (size_t plane = 0; plane < sampleBytes; ++plane) {
        uint8_t index, level;
        uint32_t size;
        if (!in.Read(index) || !in.Read(level) || !in.Read(size) || in.Left() < size) {
            return "a truncated byte plane";
        }
        // The library fills the samples from the planes by their index and leaves the bytes
        // of a plane that never comes undefined.
        if (index >= sampleBytes || seen[index]) {
            return "byte plane " + std::to_string(index) + " out of place";
        }
        seen[index] = true;
        if (level > 5) return "a byte plane of delta order " + std::to_string(level);
        const std::string fault = PlaneFault(in.data + in.pos, size, pixels);
        if (!fault.empty()) return fault + " (byte " + std::to_string(index) + ")";
        in.pos += size;
    }
    return "";
}

// The library's RLE of a bit mask: counts of two bytes, a positive one followed by that many
// bytes, a negative one by one byte to repeat, -32768 at the end. The library leaves the bytes
// of the mask it does not fill undefined: the mask must come out whole.
std::string RleMask(Bytes in, size_t maskBytes, std::vector<uint8_t>* bits) {
    size_t filled = 0;
    for (;;) {
        int16_t count;
        if (!in.Read(count)) return "a mask cut short";
        if (count == -32768) break;
        const size_t n = count < 0 ? -static_cast<int>(count) : count;
        if (n > maskBytes - filled) return "a mask larger than the tile";
        if (count > 0) {
            if (in.Left() < n) return "a mask cut short";
            if (bits) bits->insert(bits->end(), in.data + in.pos, in.data + in.pos + n);
            in.pos += n;
        } else {
            uint8_t b;
            if (!in.Read(b)) return "a mask cut short";
            if (bits) bits->insert(bits->end(), n, b);
        }
        filled += n;
    }
    return filled == maskBytes ? "" : "a mask smaller than the tile";
}

std::string Lerc2Fault(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    int32_t version;
    uint32_t checksum;
    if (!in.Skip(6) || !in.Read(version) || version < 2 || version > 6) return "";
    if (version >= 3 && !in.Read(checksum)) return "";
    // rows, columns, values a pixel (from 4), valid pixels, micro block, blob size, type,
    // blobs more (6); four flags (6); error, minimum, maximum, no-data values (6).
    int32_t ints[8] = {};
    double dbls[3] = {};
    const bool v4 = version >= 4, v6 = version >= 6;
    const size_t numInts = 6 + v4 + v6;
    if (in.Left() < numInts * 4) return "";
    std::memcpy(ints, in.data + in.pos, numInts * 4);
    in.pos += numInts * 4;
    if ((v6 && !in.Skip(4)) || !in.Read(dbls) || (v6 && !in.Skip(16))) return "";
    const int32_t rows = ints[0], cols = ints[1], depth = v4 ? ints[2] : 1;
    const int32_t valid = ints[2 + v4], blobSize = ints[4 + v4], dataType = ints[5 + v4];
    if (rows <= 0 || cols <= 0 || depth <= 0 || valid < 0 || dataType < 0 || dataType > 7) {
        return "";
    }
    // A blob cut short the library refuses itself; its data ends within its own size.
    if (blobSize <= 0 || static_cast<size_t>(blobSize) > size) return "";
    if (static_cast<size_t>(blobSize) < in.pos) {
        return "it says it has " + std::to_string(blobSize) + " bytes, fewer than its header";
    }
    in.size = static_cast<size_t>(blobSize);
    const uint64_t pixels = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    int32_t maskBytes;
    if (!in.Read(maskBytes)) return "";
    if (valid > 0 && static_cast<uint64_t>(valid) < pixels) {
        // The first blob's mask; without one the library keeps the undefined bytes it made.
        if (maskBytes <= 0) {
            return "it has " + std::to_string(valid) + " valid pixels of " +
                   std::to_string(pixels) + " and no mask";
        }
        if (in.Left() < static_cast<size_t>(maskBytes)) return "";
        const std::string fault = RleMask(Bytes{in.data + in.pos, static_cast<size_t>(maskBytes)},
                                          (pixels + 7) / 8, nullptr);
        if (!fault.empty()) return "it holds " + fault;
        in.pos += static_cast<size_t>(maskBytes);
    }
    const double maxZError = dbls[0], zMin = dbls[1], zMax = dbls[2];
    if (!v6 || valid == 0 || zMin == zMax || maxZError != 0 ||
        (dataType != kFloat && dataType != kDouble)) {
        return "";  // no lossless float data
    }
    const size_t sample = kSampleBytes[dataType];
    const size_t rangeBytes = static_cast<size_t>(depth) * sample;
    if (in.Left() / 2 < rangeBytes) return "";
    bool allEqual = true;
    for (size_t d = 0; d < static_cast<size_t>(depth); ++d) {
        double lo = 0, hi = 0;
        if (dataType == kFloat) {
            float f[2];
            std::memcpy(&f[0], in.data + in.pos + d * sample, sample);
            std::memcpy(&f[1], in.data + in.pos + rangeBytes + d * sample, sample);
            lo = f[0];
            hi = f[1];
        } else {
            std::memcpy(&lo, in.data + in.pos + d * sample, sample);
            std::memcpy(&hi, in.data + in.pos + rangeBytes + d * sample, sample);
        }
        allEqual = allEqual && std::memcmp(&lo, &hi, sizeof lo) == 0;  // as the library
    }
    if (allEqual) return "";
    in.pos += 2 * rangeBytes;
    uint8_t oneSweep, mode;
    if (!in.Read(oneSweep) || oneSweep != 0 || !in.Read(mode) || mode != 3) return "";
    const std::string fault =
        LosslessFloatFault(in, static_cast<size_t>(pixels * static_cast<uint64_t>(depth)), sample);
    return fault.empty() ? "" : "its lossless float data holds " + fault;
}

// LERC1 ("CntZImage ", version 11): a header, then a part of counts (the mask) and a part of
// heights, each a grid of tiles or, for the counts, one value or an RLE bit mask; more bands
// may follow with a part of heights each. Where the library's reader would stop on its own
// (a wrong header, an unknown tile code) the walk stops too; every count it would follow is
// checked against the bytes of its part.
class Lerc1Walk {
  public:
    Lerc1Walk(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    std::string Fault() {
        constexpr size_t kHeader = 10 + 4 * 4 + 8;
        constexpr size_t kBandHeader = kHeader + 16 + 1;  // a further band's least bytes
        int32_t head[4];
        std::memcpy(head, data_ + 10, sizeof head);
        if (head[0] != 11 || head[1] != 8) return "";  // the library refuses it
        height_ = head[2];
        width_ = head[3];
        if (width_ <= 0 || height_ <= 0 || width_ > kMaxSide || height_ > kMaxSide) {
            return "LERC1 blob of " + std::to_string(width_) + " x " + std::to_string(height_) +
                   " pixels";
        }
        valid_.assign(static_cast<size_t>(width_) * height_, 0);
        // The first band; the library reads every band that follows, each as long as the
        // first to walk, and an elevation tile has one band, so a blob of more is refused
        // before any of them is walked.
        Bytes in{data_, size_, 0};
        bool stop = false;
        const std::string fault = Band(in, stop);
        if (!fault.empty()) return "LERC1 band at byte 0 holds " + fault;
        if (!stop && in.pos + kBandHeader < size_ &&
            std::memcmp(data_ + in.pos, "CntZImage ", 10) == 0) {
            return "LERC1 blob of more than one band";
        }
        return "";
    }

    static constexpr int32_t kMaxSide = 4096;  // no tile is larger

  private:
    // One band from its header; stop when the library's reader would return false.
    std::string Band(Bytes& in, bool& stop) {
        int32_t head[4];
        double maxZError;
        if (std::memcmp(in.data + in.pos, "CntZImage ", 10) != 0) return stop = true, "";
        in.pos += 10;
        in.Read(head);
        in.Read(maxZError);
        if (head[0] != 11 || head[1] != 8 || head[2] > 20000 || head[3] > 20000 ||
            maxZError > 1e12) {
            return stop = true, "";
        }
        ignoreMask_ = false;
        for (int part = 0; part < 2; ++part) {
            int32_t tilesV, tilesH, bytes;
            float maxValue;
            if (!in.Read(tilesV) || !in.Read(tilesH) || !in.Read(bytes) || !in.Read(maxValue)) {
                return "a truncated part header";
            }
            if (bytes < 0 || in.Left() < static_cast<size_t>(bytes)) {
                return "a part of " + std::to_string(bytes) + " bytes";
            }
            Bytes body{in.data + in.pos, static_cast<size_t>(bytes)};
            const bool zPart = part == 1;
            std::string fault;
            if (!zPart && tilesV == 0 && tilesH == 0) {
                fault = bytes == 0 ? ConstCounts(maxValue) : MaskCounts(body);
            } else if (tilesV <= 0 || tilesH <= 0 || tilesV > height_ || tilesH > width_) {
                return "a grid of " + std::to_string(tilesV) + " x " + std::to_string(tilesH) +
                       " tiles";
            } else {
                fault = Tiles(body, zPart, tilesV, tilesH, stop);
            }
            if (!fault.empty() || stop) return fault;
            in.pos += static_cast<size_t>(bytes);
        }
        return "";
    }

    std::string ConstCounts(float count) {
        std::fill(valid_.begin(), valid_.end(), count > 0 ? 1 : 0);
        ignoreMask_ = count > 0;
        return "";
    }

    std::string MaskCounts(Bytes in) {
        std::vector<uint8_t> bits;
        const std::string fault = RleMask(in, (valid_.size() + 7) / 8, &bits);
        if (!fault.empty()) return fault;
        for (size_t k = 0; k < valid_.size(); ++k) valid_[k] = (bits[k >> 3] >> (7 - (k & 7))) & 1;
        return "";
    }

    std::string Tiles(Bytes& in, bool zPart, int tilesV, int tilesH, bool& stop) {
        for (int ti = 0; ti <= tilesV; ++ti) {
            int tileH = height_ / tilesV;
            const int i0 = ti * tileH;
            if (ti == tilesV) tileH = height_ % tilesV;
            if (tileH == 0) continue;
            for (int tj = 0; tj <= tilesH; ++tj) {
                int tileW = width_ / tilesH;
                const int j0 = tj * tileW;
                if (tj == tilesH) tileW = width_ % tilesH;
                if (tileW == 0) continue;
                const std::string fault = zPart
                                              ? HeightTile(in, i0, i0 + tileH, j0, j0 + tileW, stop)
                                              : CountTile(in, i0, i0 + tileH, j0, j0 + tileW, stop);
                if (!fault.empty() || stop) return fault;
            }
        }
        return "";
    }

    size_t ValidIn(int i0, int i1, int j0, int j1) const {
        size_t n = 0;
        for (int i = i0; i < i1; ++i) {
            for (int j = j0; j < j1; ++j) n += valid_[static_cast<size_t>(i) * width_ + j];
        }
        return n;
    }

    // A tile's offset of n bytes (1 and 2 a signed integer, 4 a float).
    static bool Offset(Bytes& in, int n, float& v) {
        if (n == 1) {
            int8_t c;
            if (!in.Read(c)) return false;
            v = c;
        } else if (n == 2) {
            int16_t c;
            if (!in.Read(c)) return false;
            v = c;
        } else {
            if (!in.Read(v)) return false;
        }
        return true;
    }

    // The library's bit stuffing of LERC1: at least `needed` and at most `most` values.
    static std::string Stuffed(Bytes& in, size_t needed, size_t most, std::vector<uint32_t>& out,
                               bool& stop) {
        uint8_t head;
        if (!in.Read(head)) return "a truncated tile";
        const int n = (head >> 6) == 0 ? 4 : 3 - (head >> 6);
        const int numBits = head & 63;
        if (n == 0) return stop = true, "";
        uint32_t count = 0;
        if (in.Left() < static_cast<size_t>(n)) return "a truncated tile";
        std::memcpy(&count, in.data + in.pos, n);
        in.pos += n;
        if (numBits >= 32) return stop = true, "";
        if (count < needed || count > most) {
            return "a tile of " + std::to_string(count) + " values for " + std::to_string(needed);
        }
        out.assign(count, 0);
        const uint64_t bits = static_cast<uint64_t>(count) * numBits;
        if (bits == 0) return "";
        const size_t numUInts = (bits + 31) / 32, copy = (bits + 7) / 8;
        if (in.Left() < copy) return "a truncated tile";
        std::vector<uint32_t> words(numUInts, 0);
        std::memcpy(words.data(), in.data + in.pos, copy);
        in.pos += copy;
        const int tailBytes = static_cast<int>(((bits & 31) + 7) >> 3);
        for (int t = tailBytes > 0 ? 4 - tailBytes : 0; t > 0; --t) words.back() <<= 8;
        const uint32_t* src = words.data();
        int bitPos = 0;
        for (uint32_t& v : out) {
            if (32 - bitPos >= numBits) {
                v = (*src << bitPos) >> (32 - numBits);
                bitPos += numBits;
                if (bitPos == 32) {
                    bitPos = 0;
                    ++src;
                }
            } else {
                v = (*src++ << bitPos) >> (32 - numBits);
                bitPos -= 32 - numBits;
                v |= *src >> (32 - bitPos);
            }
        }
        return "";
    }

    std::string CountTile(Bytes& in, int i0, int i1, int j0, int j1, bool& stop) {
        const size_t pixels = static_cast<size_t>(i1 - i0) * (j1 - j0);
        uint8_t flag;
        if (!in.Read(flag)) return "a truncated tile";
        auto set = [&](auto countOf) {
            size_t k = 0;
            for (int i = i0; i < i1; ++i) {
                for (int j = j0; j < j1; ++j)
                    valid_[static_cast<size_t>(i) * width_ + j] = countOf(k++) > 0;
            }
        };
        if (flag == 2) return "";  // counts stay 0
        if (flag == 3 || flag == 4) {
            set([&](size_t) { return flag == 4 ? 1.0f : -1.0f; });
            return "";
        }
        if ((flag & 63) > 4) return stop = true, "";
        if (flag == 0) {
            if (in.Left() / 4 < pixels) return "a truncated tile";
            const uint8_t* p = in.data + in.pos;
            set([&](size_t k) {
                float f;
                std::memcpy(&f, p + 4 * k, 4);
                return f;
            });
            in.pos += 4 * pixels;
            return "";
        }
        float offset;
        const int n = (flag >> 6) == 0 ? 4 : 3 - (flag >> 6);
        if (n == 0) return stop = true, "";
        if (!Offset(in, n, offset)) return "a truncated tile";
        std::vector<uint32_t> values;
        const std::string fault = Stuffed(in, pixels, pixels, values, stop);
        if (!fault.empty() || stop) return fault;
        set([&](size_t k) { return offset + static_cast<float>(values[k]); });
        return "";
    }

    std::string HeightTile(Bytes& in, int i0, int i1, int j0, int j1, bool& stop) {
        const size_t pixels = static_cast<size_t>(i1 - i0) * (j1 - j0);
        uint8_t flag;
        if (!in.Read(flag)) return "a truncated tile";
        const int bits67 = flag >> 6;
        flag &= 63;
        if (flag == 2) return "";
        if (flag > 3) return stop = true, "";
        const size_t valid = ValidIn(i0, i1, j0, j1);
        if (flag == 0) return in.Skip(4 * valid) ? "" : "a truncated tile";
        float offset;
        const int n = bits67 == 0 ? 4 : 3 - bits67;
        if (n == 0) return stop = true, "";
        if (!Offset(in, n, offset)) return "a truncated tile";
        if (flag == 3) return "";
        std::vector<uint32_t> values;
        return Stuffed(in, ignoreMask_ ? pixels : valid, pixels, values, stop);
    }

    const uint8_t* data_;
    size_t size_;
    int32_t width_ = 0, height_ = 0;
    std::vector<uint8_t> valid_;  // count > 0, pixel by pixel
    bool ignoreMask_ = false;
};

}  // namespace

std::string LercBlobFault(const uint8_t* data, size_t size) {
    if (size >= 6 && std::memcmp(data, "Lerc2 ", 6) == 0) return Lerc2Fault(data, size);
    // The library reads a LERC1 header only from a blob of at least 67 bytes.
    if (size >= 67 && std::memcmp(data, "CntZImage ", 10) == 0)
        return Lerc1Walk(data, size).Fault();
    return "";
}

}  // namespace webserviceslib
}  // namespace kaldo
