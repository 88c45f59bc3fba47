/*
 * Gives the tests files, layers and outputs that clean up after themselves. ServedFile registers a
 * fake tile source under a scheme of its own, writes a descriptor naming that scheme and opens it
 * through the module; Layer opens from the file's handle, and each output struct calls one entry
 * point in its constructor. Pointer outputs start at one shared sentinel address, which the
 * destructors use to decide what to free and Untouched uses to see whether anything was written.
 */
#include "georef_plugin_support.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "scratch_dir.h"
#include "kmsc_heap.h"
#include "kprj.h"

namespace georef_plugin_test {

namespace {

// Its address, not its text, marks an output as unwritten. The array is static storage, so it must
// not reach kmsc_HeapFree.
kchar g_sentinel[] = u"sentinel";

void FreeOutput(void* output) {
    if (output != g_sentinel) kmsc_HeapFree(output);
}

const zts_test::ScratchDir& Scratch() {
    // One folder for the whole test program, removed when it ends.
    static const zts_test::ScratchDir dir;
    return dir;
}

}  // namespace

kchar* SentinelText() {
    return g_sentinel;
}

const krf::FormatFunctions& Zts() {
    // The static pointer keeps the module loaded until the program ends, and its initialisation is
    // thread-safe, so threads may call this at the same time.
    static const std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    return module->Fn();
}

std::u16string WriteDescriptor(const std::string& tiles, const std::string& tileMatrixSet,
                               uint32_t maxzoom, uint32_t tileSize) {
    static std::atomic<int> counter{0};
    std::ostringstream text;
    text << "{\"tilejson\": \"3.0.0\", \"tiles\": [\"" << tiles << "\"], \"minzoom\": 0, "
         << "\"maxzoom\": " << maxzoom << ", \"tileSize\": " << tileSize
         << ", \"tileMatrixSet\": \"" << tileMatrixSet << "\"}\n";
    return ktxt::twiden(Scratch().Write("georef" + std::to_string(++counter) + ".zts", text.str()));
}

Service Replaced(boost::shared_ptr<kaldo::raster::GridBoundary> boundary) {
    Service service;
    // A separate flag is needed because a null boundary is itself a valid replacement.
    service.replaceBoundary = true;
    service.boundary = std::move(boundary);
    return service;
}

ServedFile::ServedFile(const Service& service)
    : source_(std::make_shared<kaldo::webserviceslib::FakeTileSource>()) {
    static std::atomic<int> counter{0};
    const std::string scheme = "georef" + std::to_string(++counter);
    // Set before the scheme is registered and the file opened, so that no reader meets the
    // source's own boundary first.
    if (service.replaceBoundary) source_->SetGridBoundary(service.boundary);
    scheme_ = std::make_unique<kaldo::webserviceslib::ScopedTileScheme>(scheme, source_);
    path_ = WriteDescriptor(scheme + "://tiles/{z}/{x}/{y}", service.tileMatrixSet, service.maxzoom,
                            service.tileSize);
    file_ = Zts().FileOpen(path_.c_str(), u"r");
    // A throw here skips the destructor, so no null handle is closed, while the members already
    // built still unregister the scheme.
    if (file_ == nullptr) throw std::runtime_error("the served descriptor does not open");
}

ServedFile::~ServedFile() {
    // Runs before the members are destroyed, so the file closes while its scheme and source still
    // exist.
    Zts().FileClose(file_);
}

Layer::Layer(KrfFileHandle file, const std::u16string& name) {
    int32_t pixelType = 0;
    uint32_t width = 0, height = 0, reserved = 0, blockWidth = 0, blockHeight = 0;
    // The type and size outputs are only there to satisfy the signature; a nonzero result or a
    // null handle counts as failure.
    if (Zts().LayerOpen(file, name.c_str(), &pixelType, &width, &height, &reserved, &blockWidth,
                        &blockHeight, &layer_) != 0 ||
        layer_ == nullptr) {
        throw std::runtime_error("the layer " + ktxt::tnarrow(name) + " does not open");
    }
}

Layer::~Layer() {
    Zts().LayerClose(layer_);
}

MapInfoOutputs::MapInfoOutputs(KrfLayerHandle layer) {
    result = Zts().LayerMapInfoRead(layer, &projectionName, &upperLeftX, &upperLeftY, &pixelWidth,
                                    &pixelHeight, &units);
}

MapInfoOutputs::~MapInfoOutputs() {
    FreeOutput(projectionName);
    FreeOutput(units);
}

bool MapInfoOutputs::Untouched() const {
    // Exact comparison works because -12345.25 has an exact binary form.
    return projectionName == g_sentinel && units == g_sentinel && upperLeftX == kSentinel &&
           upperLeftY == kSentinel && pixelWidth == kSentinel && pixelHeight == kSentinel;
}

std::string MapInfoOutputs::Describe() const {
    std::ostringstream out;
    // Seventeen significant digits tell any two different doubles apart, so equal texts mean equal
    // numbers.
    out.precision(17);
    out << ktxt::tnarrow(projectionName) << " | " << upperLeftX << " " << upperLeftY << " | "
        << pixelWidth << " " << pixelHeight << " | " << ktxt::tnarrow(units);
    return out.str();
}

ProjectionReadOutputs::ProjectionReadOutputs(KrfLayerHandle layer) {
    result = Zts().LayerMapProjectionRead(layer, &mif, &mifSize, &design, &designSize, &typeName,
                                          &crsWkt, &projectionName, &spheroidName, &datumName);
}

ProjectionReadOutputs::~ProjectionReadOutputs() {
    for (void* output :
         {static_cast<void*>(mif), static_cast<void*>(design), static_cast<void*>(typeName),
          static_cast<void*>(crsWkt), static_cast<void*>(projectionName),
          static_cast<void*>(spheroidName), static_cast<void*>(datumName)}) {
        FreeOutput(output);
    }
}

bool ProjectionReadOutputs::Untouched() const {
    for (const void* output :
         {static_cast<const void*>(mif), static_cast<const void*>(design),
          static_cast<const void*>(typeName), static_cast<const void*>(crsWkt),
          static_cast<const void*>(projectionName), static_cast<const void*>(spheroidName),
          static_cast<const void*>(datumName)}) {
        if (output != g_sentinel) return false;
    }
    return mifSize == 777 && designSize == 777;
}

std::string ProjectionReadOutputs::MifBytes() const {
    // An unwritten mif still has size 777, which would read far past the sentinel's few
    // characters.
    if (mif == reinterpret_cast<uint8_t*>(g_sentinel) || mif == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(mif), mifSize);
}

DataReadOutputs::DataReadOutputs(KrfFileHandle file, const kchar* name) {
    result = Zts().FileDataRead(file, name, &data, &size, &design, &typeName);
}

DataReadOutputs::~DataReadOutputs() {
    FreeOutput(data);
    FreeOutput(design);
    FreeOutput(typeName);
}

std::string FreesDuring(const std::function<void()>& work) {
    kprj_TestTraceFrees(1);
    try {
        work();
    } catch (...) {
        // Tracing must stop on this path too, or later frees would go on being recorded.
        kprj_TestTraceFrees(0);
        throw;
    }
    std::string trace = kprj_TestTakeFreeTrace();
    kprj_TestTraceFrees(0);
    return trace;
}

std::string RecordsFreed(const std::string& trace, const std::string& prefix) {
    std::istringstream calls(trace);
    std::string call, kept;
    while (calls >> call) {
        // With prefix "kprj_", the trace "kprj_MapInfoFree kprj_ProjectionFree(null)" is reduced
        // to "kprj_MapInfoFree": the second call matches the prefix but freed no record.
        if (call.compare(0, prefix.size(), prefix) != 0) continue;
        if (call.find("(null)") != std::string::npos) continue;
        kept += (kept.empty() ? "" : " ") + call;
    }
    return kept;
}

}  // namespace georef_plugin_test
