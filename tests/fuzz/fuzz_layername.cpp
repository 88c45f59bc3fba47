// Layer names through ztsLayerOpen of the loaded module, against the grammar of layer names
// written out here on the host's node-path components: (Elevation), (Elevation, Mask), a
// reduced level (Elevation, _ss_N_) with an optional Mask, N read as a signed 32-bit number
// and the level the whole part of log2 N. The input is the name in UTF-16 code units.
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "faketilesource.h"
#include "fuzz_support.h"
#include "kerrexception.h"
#include "kfnp.h"
#include "kmsc_heap.h"
#include "krf_loader.h"
#include "ktxt.h"
#include "layermethods.h"

namespace ws = kaldo::webserviceslib;

namespace {

// The number of zooms, 0 to 3, in the descriptor the fuzzer writes below; the two have to change
// together.
const uint32_t kLevels = 4;

// A finding prints these as numbers, 0 to 2 in this order.
enum class Outcome { Failure, Rejected, Opened };

// Starts as a rejection, so Grammar can return it untouched for a name it refuses. Level and mask
// count only when the outcome is Opened.
struct Expected {
    Outcome outcome = Outcome::Rejected;
    uint32_t level = 0;
    bool mask = false;
};

/// One component through the host, or false when the host fails on it.
bool Component(const std::u16string& name, int32_t index, std::u16string& out, bool& present) {
    // A context of its own for each call, so an error on one component is not taken for one on the
    // next.
    KerrException context("fuzz_layername", "component");
    kchar* text = kfnp_NodePathGet(name.c_str(), 256, index, context.ErrorReport());
    if (kerr_HasError(context.ErrorReport())) {
        kmsc_HeapFree(text);
        return false;
    }
    // Null means there is no such component, which is kept apart from an empty one. The text is
    // copied before the host's buffer is freed.
    present = text != nullptr;
    out = present ? std::u16string(text) : std::u16string();
    kmsc_HeapFree(text);
    return true;
}

/// Boost's lexical_cast to int32_t: an optional sign, one or more digits, in range.
bool Int32(const std::u16string& text, int32_t& value) {
    size_t k = 0;
    bool negative = false;
    if (k < text.size() && (text[k] == u'+' || text[k] == u'-')) negative = text[k++] == u'-';
    if (k == text.size()) return false;
    int64_t v = 0;
    for (; k < text.size(); ++k) {
        if (text[k] < u'0' || text[k] > u'9') return false;
        v = v * 10 + (text[k] - u'0');
        // Lets 2147483648 through, since a minus may still make it INT32_MIN, and stops longer
        // digit runs before v can overflow.
        if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The order of the checks is part of the grammar: the last component is fetched before the first
// is judged, so a host failure on it is a Failure even where the name would be rejected.
Expected Grammar(const std::u16string& name) {
    Expected e;
    KerrException context("fuzz_layername", "length");
    const int32_t n = kfnp_NodePathLength(name.c_str(), context.ErrorReport());
    if (kerr_HasError(context.ErrorReport())) return {Outcome::Failure};
    std::u16string first, last, second;
    bool hasFirst = false, hasLast = false, hasSecond = false;
    if (!Component(name, 0, first, hasFirst) || !Component(name, -1, last, hasLast)) {
        return {Outcome::Failure};
    }
    const bool mask = hasLast && last == u"Mask";
    if (!hasFirst || first != u"Elevation") return e;
    if (n <= 1) return {Outcome::Opened, 0, false};
    if (!Component(name, 1, second, hasSecond)) return {Outcome::Failure};
    // "_ss_" alone is too short to be a reduced level. It falls to the next line, where any name
    // ending in Mask opens the full resolution's mask, whatever stands between.
    const bool reduced = second.size() > 4 && second.compare(0, 4, u"_ss_") == 0;
    if (!reduced) return mask ? Expected{Outcome::Opened, 0, true} : e;
    if (n > 3 || (n == 3 && !mask)) return e;
    // The third piece of the component split at every "_": what follows "_ss_" up to the next.
    const size_t end = second.find(u'_', 4);
    // For "_ss_4_" the search finds position 5 and the text is "4"; "_ss_4" and "_ss_4_x" give "4"
    // too.
    const std::u16string factorText = second.substr(4, end == std::u16string::npos ? end : end - 4);
    int32_t factor = 0;
    // A factor that is no number, as in "_ss_x_", is a Failure and not a rejection.
    if (!Int32(factorText, factor)) return {Outcome::Failure};
    // As unsigned this is 2147483648, far above kLevels, so a factor of zero or less ends as a
    // rejection.
    uint32_t level = static_cast<uint32_t>(INT32_MIN);
    if (factor > 0) {
        level = 0;
        // Factor 8 steps through 4, 2 and 1 to level 3. Factor 5 steps through 2 and 1, so it
        // names level 2 just as 4 does; 16 gives level 4 and is rejected.
        for (uint32_t rest = static_cast<uint32_t>(factor) >> 1; rest != 0; rest >>= 1) ++level;
    }
    if (level >= kLevels) return e;
    return {Outcome::Opened, level, mask};
}

// The static pointer keeps the module loaded, so the returned reference stays good between inputs.
const krf::FormatFunctions& Zts() {
    static const std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    return module->Fn();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zts_fuzz::SilenceHostLog();
    static std::shared_ptr<ws::FakeTileSource> source = std::make_shared<ws::FakeTileSource>();
    // Registered before the file is opened, because the descriptor's tile address uses this
    // scheme. These statics are set up once and serve every input.
    static ws::ScopedTileScheme scheme("fuzzlayers", source);
    static const std::u16string path = [] {
        std::string p = zts_fuzz::ScratchFolder() + "/layers.zts";
        std::ofstream(p) << R"({"tiles": ["fuzzlayers://x/{z}/{x}/{y}"], "minzoom": 0,
            "maxzoom": 3, "tileSize": 16, "encoding": "terrarium"})";
        return ktxt::twiden(p);
    }();
    static KrfFileHandle file = Zts().FileOpen(path.c_str(), u"r");
    if (file == nullptr) zts_fuzz::Finding("the descriptor of the layer names does not open");

    std::u16string name;
    // Two bytes make a unit, the low one first: 0x45 0x00 is "E". An odd last byte is dropped, and
    // a zero unit ends the name because it is passed on as a terminated string.
    for (size_t k = 0; k + 1 < size; k += 2) {
        char16_t unit = static_cast<char16_t>(data[k] | data[k + 1] << 8);
        if (unit == 0) break;
        name.push_back(unit);
    }
    const Expected want = Grammar(name);

    int32_t pixelType = 0;
    uint32_t width = 0, height = 0, reserved = 0, blockWidth = 0, blockHeight = 0;
    KrfLayerHandle layer = nullptr;
    const int32_t result = Zts().LayerOpen(file, name.c_str(), &pixelType, &width, &height,
                                           &reserved, &blockWidth, &blockHeight, &layer);
    // The result is looked at first; a null layer with result 0 is a rejection, not a failure.
    const Outcome got = result != 0        ? Outcome::Failure
                        : layer == nullptr ? Outcome::Rejected
                                           : Outcome::Opened;
    if (got != want.outcome) {
        if (layer != nullptr) Zts().LayerClose(layer);
        zts_fuzz::Finding("ztsLayerOpen answered " + std::to_string(static_cast<int>(got)) +
                          ", the grammar says " + std::to_string(static_cast<int>(want.outcome)));
    }
    if (layer != nullptr) {
        // The record belongs to the open layer, so the comparison is finished before LayerClose.
        const zts::wlhData& record = zts::LayerRecord(layer);
        const bool same = record.level == want.level && record.mask == want.mask &&
                          record.band == 0 && blockWidth == 16 && blockHeight == 16;
        Zts().LayerClose(layer);
        if (!same) zts_fuzz::Finding("a layer opened at another level or mask than its name's");
    }
    return 0;
}
