// Helpers of the plug-in's georeferencing suite: the loaded module, descriptor files served by
// an in-process tile source (whose grid boundary a test may replace), and the outputs of the
// three georeferencing entry points, which start as sentinels and are freed as the host frees
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "faketilesource.h"
#include "gridboundary.h"
#include "krf_loader.h"
#include "ktxt.h"

namespace georef_plugin_test {

/// The entry points of the loaded "zts" module, loaded once for the process.
const krf::FormatFunctions& Zts();

/// Writes a descriptor file to the process's scratch folder; answers its path.
std::u16string WriteDescriptor(const std::string& tiles, const std::string& tileMatrixSet,
                               uint32_t maxzoom, uint32_t tileSize = 256);

/// What a ServedFile is made of.
struct Service {
    std::string tileMatrixSet = "WebMercatorQuad";
    uint32_t maxzoom = 3;
    uint32_t tileSize = 256;
    bool replaceBoundary = false;  ///< give the coverage `boundary` instead of its own
    boost::shared_ptr<kaldo::raster::GridBoundary> boundary;
};

/// A service whose coverage gives `boundary` (empty allowed) instead of its own.
Service Replaced(boost::shared_ptr<kaldo::raster::GridBoundary> boundary);

/// A descriptor whose tiles come from a fake source under a scheme of its own, opened as the
/// host opens it; closed and unregistered at the end.
class ServedFile {
  public:
    explicit ServedFile(const Service& service = Service());
    ~ServedFile();
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    KrfFileHandle get() const { return file_; }
    const std::u16string& Path() const { return path_; }

  private:
    std::shared_ptr<kaldo::webserviceslib::FakeTileSource> source_;
    std::unique_ptr<kaldo::webserviceslib::ScopedTileScheme> scheme_;
    std::u16string path_;
    KrfFileHandle file_ = nullptr;
};

/// A layer opened by name, closed at the end.
class Layer {
  public:
    Layer(KrfFileHandle file, const std::u16string& name);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    KrfLayerHandle get() const { return layer_; }

  private:
    KrfLayerHandle layer_ = nullptr;
};

/// A text output's value on entry: a test sees whether a function wrote it.
kchar* SentinelText();
const double kSentinel = -12345.25;

/// The outputs of ztsLayerMapInfoRead.
struct MapInfoOutputs {
    int32_t result = 99;
    kchar* projectionName = SentinelText();
    double upperLeftX = kSentinel, upperLeftY = kSentinel;
    double pixelWidth = kSentinel, pixelHeight = kSentinel;
    kchar* units = SentinelText();

    explicit MapInfoOutputs(KrfLayerHandle layer);
    ~MapInfoOutputs();
    MapInfoOutputs(const MapInfoOutputs&) = delete;
    MapInfoOutputs& operator=(const MapInfoOutputs&) = delete;
    bool Untouched() const;
    /// The six outputs as one comparable text.
    std::string Describe() const;
};

/// The outputs of ztsLayerMapProjectionRead.
struct ProjectionReadOutputs {
    int32_t result = 99;
    uint8_t* mif = reinterpret_cast<uint8_t*>(SentinelText());
    uint32_t mifSize = 777;
    uint8_t* design = reinterpret_cast<uint8_t*>(SentinelText());
    uint32_t designSize = 777;
    kchar* typeName = SentinelText();
    kchar* crsWkt = SentinelText();
    kchar* projectionName = SentinelText();
    kchar* spheroidName = SentinelText();
    kchar* datumName = SentinelText();

    explicit ProjectionReadOutputs(KrfLayerHandle layer);
    ~ProjectionReadOutputs();
    ProjectionReadOutputs(const ProjectionReadOutputs&) = delete;
    ProjectionReadOutputs& operator=(const ProjectionReadOutputs&) = delete;
    bool Untouched() const;
    /// The MIF bytes (empty when not written).
    std::string MifBytes() const;
};

/// The outputs of ztsFileDataRead.
struct DataReadOutputs {
    int32_t result = 99;
    uint8_t* data = reinterpret_cast<uint8_t*>(SentinelText());
    uint32_t size = 777;
    uint8_t* design = reinterpret_cast<uint8_t*>(SentinelText());
    kchar* typeName = SentinelText();

    DataReadOutputs(KrfFileHandle file, const kchar* name);
    ~DataReadOutputs();
    DataReadOutputs(const DataReadOutputs&) = delete;
    DataReadOutputs& operator=(const DataReadOutputs&) = delete;
    bool AllZero() const {
        return data == nullptr && size == 0 && design == nullptr && typeName == nullptr;
    }
};

/// The projection package's freeing calls that work makes on the calling thread, in order, as
/// kprj_TestTakeFreeTrace gives them ("kprj_MapInfoFree kprj_ProjectionFree(null)").
std::string FreesDuring(const std::function<void()>& work);
/// Only the calls of a trace that freed a record, of the functions whose names start with
/// prefix.
std::string RecordsFreed(const std::string& trace, const std::string& prefix = "k");

}  // namespace georef_plugin_test
