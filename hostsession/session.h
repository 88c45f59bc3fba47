// What a host of the zts module (the command-line host, the GDAL driver) does with it: load
// it, open the file as the host opens one it identifies, open layers by level, read blocks, and
// read the map information and projection. Everything goes through the module's exported
// functions; the web-services library is asked only for the reason a descriptor does not open.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kaldolog.h"
#include "krf_loader.h"

namespace kaldo {
namespace webserviceslib {
class Service;
}
}  // namespace kaldo

namespace zts_cli {

/// Loads the zts module; null after a one-line message "zts COMMAND: why" on err.
std::shared_ptr<krf::FormatModule> LoadModule(const std::string& command, std::ostream& err);

/// A file the module opened; closed at the end.
class OpenFile {
  public:
    OpenFile(const krf::FormatFunctions& fn, KrfFileHandle handle) : fn_(fn), handle_(handle) {}
    ~OpenFile() {
        if (handle_ != nullptr) fn_.FileClose(handle_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    KrfFileHandle Get() const { return handle_; }

  private:
    const krf::FormatFunctions& fn_;
    KrfFileHandle handle_;
};

/// Opens path as the host opens a file it identifies. Null when it does not open, after the
/// line "zts COMMAND: cannot open "PATH": reason" on err.
std::unique_ptr<OpenFile> OpenDescriptor(const krf::FormatFunctions& fn, const std::string& path,
                                         const std::string& command, std::ostream& err);

/// A layer the module opened, with what LayerOpen said of it; closed at the end.
class OpenLayer {
  public:
    explicit OpenLayer(const krf::FormatFunctions& fn) : fn_(fn) {}
    ~OpenLayer() {
        if (handle != nullptr) fn_.LayerClose(handle);
    }
    OpenLayer(const OpenLayer&) = delete;
    OpenLayer& operator=(const OpenLayer&) = delete;

    /// LayerOpen on the file; its status.
    int32_t Open(KrfFileHandle file, const std::u16string& name);

    KrfLayerHandle handle = nullptr;
    int32_t pixelType = -1;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;

  private:
    const krf::FormatFunctions& fn_;
};

/// The layer name of a level (0 full resolution) of the elevation layer or of its mask.
std::u16string LevelLayerName(uint32_t level, bool mask);

/// Calls f with a zero of the C++ type of a module pixel-type code (uint8_t{} for u8 ...
/// double{} for f64); false, without calling it, for types below a byte and unknown codes.
template <typename F>
bool WithPixelType(int32_t pixelType, F&& f) {
    switch (pixelType) {
        case 3:
            f(uint8_t{});
            return true;
        case 4:
            f(int8_t{});
            return true;
        case 5:
            f(uint16_t{});
            return true;
        case 6:
            f(int16_t{});
            return true;
        case 7:
            f(uint32_t{});
            return true;
        case 8:
            f(int32_t{});
            return true;
        case 9:
            f(float{});
            return true;
        case 10:
            f(double{});
            return true;
        default:
            return false;
    }
}

/// Bytes of one pixel of a module pixel-type code; 0 for types below a byte or unknown codes.
uint32_t PixelBytes(int32_t pixelType);

/// The value of the pixel at p (in the host's byte order); NaN for a type PixelBytes refuses.
double PixelValue(const uint8_t* p, int32_t pixelType);

/// The reports the module sends through the host's log while an object of this class lives,
/// kept per thread instead of printed: the reason of a failed call for the message that names
/// what failed. The sink it replaced is restored at its end.
class ReportKeeper {
  public:
    ReportKeeper();
    ~ReportKeeper();
    ReportKeeper(const ReportKeeper&) = delete;
    ReportKeeper& operator=(const ReportKeeper&) = delete;

    /// Forgets the calling thread's last report.
    static void Clear();
    /// The calling thread's last report since Clear, or "" when there was none.
    static std::string Last();

  private:
    KaldoLog::Sink previous_;
};

/// A pixel type of the module's list in GDAL's words: "u8" Byte, "s16" Int16, "f32" Float32 ...
/// ("u1" 1-bit); a name it does not know as given.
std::string PixelTypeWords(const std::string& name);
/// A layer type of the module's list in a GIS user's words: "athematic" is "continuous".
std::string LayerTypeWords(const std::string& name);

/// The module's reason for a tile that failed, led by what it means for the user: "the
/// service refused: ..." for an HTTP status 401 or 403, "the service cannot be reached: ..."
/// for a connection that fails, "the service answered without a tile: ..." for a page in
/// place of a tile, "a tile does not read: ..." otherwise.
std::string TileFailure(const std::string& reason);

/// "the zts module opens no level of "PATH"", with the module's reason when it gave one (a
/// failing first tile: the pixel type is asked of it).
std::string NoLevelMessage(const std::string& path);

/// The service of a descriptor as the web-services library loads it (an archive's metadata and
/// a fetched TileJSON merged), for its texts and the files it reads: the module's own load
/// when the file the calling thread opened through the module holds it (the descriptor is not
/// read and probed twice), else a load of its own. Throws std::runtime_error with the
/// library's reason when it does not load.
boost::shared_ptr<kaldo::webserviceslib::Service> ServiceOf(const std::string& path);
/// ServiceOf, null when the descriptor does not load.
boost::shared_ptr<kaldo::webserviceslib::Service> LoadService(const std::string& path);

/// What the subcommands that read a descriptor hold: the module, the module's reports kept for
/// messages, and the file opened through it. Members end in reverse: the file is closed before
/// the module is unloaded.
struct OpenedDescriptor {
    std::shared_ptr<krf::FormatModule> module;
    std::unique_ptr<ReportKeeper> reports;
    std::unique_ptr<OpenFile> file;

    /// Loads the module and opens path; false after the one-line message on err.
    bool Open(const std::string& command, const std::string& path, std::ostream& err);
    const krf::FormatFunctions& Fn() const { return module->Fn(); }
    KrfFileHandle File() const;
};

/// The georeferencing of the full-resolution level: the corner of the upper-left pixel, the
/// pixel size (north up), the CRS as WKT and the EPSG code PROJ finds for it (0 when none).
struct Georeference {
    bool known = false;
    double west = 0;   ///< x of the upper-left corner
    double north = 0;  ///< y of the upper-left corner
    double pixelWidth = 0;
    double pixelHeight = 0;  ///< positive; y falls by it from row to row
    std::string projectionName;
    std::string units;
    std::string wkt;
    int epsg = 0;
    bool geographic = false;  ///< the CRS's units are degrees
};

/// The georeferencing of a layer from LayerMapInfoRead and LayerMapProjectionRead; `known`
/// false when the layer has none or a call failed.
Georeference ReadGeoreference(const krf::FormatFunctions& fn, KrfLayerHandle layer);

/// The EPSG code PROJ identifies for a CRS given as WKT (or any PROJ text); 0 when none.
int IdentifyEpsg(const std::string& crs, bool* geographic = nullptr);

/// The auxiliary data object that carries the elevation information.
constexpr const kchar* kElevationInfoName = u"zts:Elevation_Info";

/// The elevation information of a file (FileDataRead of kElevationInfoName), decoded.
struct ElevationInfo {
    enum class State {
        kNotAvailable,  ///< FileDataRead failed
        kNone,          ///< the file has none
        kNoDesign,      ///< the object came without its design
        kUnreadable,    ///< the object is no elevation information
        kRead,
    };
    State state = State::kNotAvailable;
    uint32_t size = 0;     ///< bytes of the object (from kNoDesign on)
    std::string typeName;  ///< the design's name (from kNoDesign on)
    std::string spheroid;  ///< the fields, for kRead; "(none)" for a field the object lacks
    std::string datum;
    std::string units;
    std::string elevationType;
};

ElevationInfo ReadElevationInfo(const krf::FormatFunctions& fn, KrfFileHandle file);

/// A window of a level, in pixels: columns x0 .. x0 + width - 1, rows y0 .. y0 + height - 1;
/// columns past the level's width are those from column 0 on (a window across the
/// antimeridian, boxwindow.h).
struct Window {
    uint32_t x0 = 0;
    uint32_t y0 = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// What LayerOpen says of one level of the elevation layer.
struct LevelInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t blockWidth = 0;
    uint32_t blockHeight = 0;
    int32_t pixelType = -1;
};

/// The levels of the elevation layer that open, from the full resolution down, and the
/// georeferencing of the full resolution.
std::vector<LevelInfo> ReadLevels(const krf::FormatFunctions& fn, KrfFileHandle file,
                                  Georeference* geo = nullptr);

/// Fills count pixels with copies of one pixel (its bytes).
void FillPixels(uint8_t* pixels, size_t count, const std::vector<uint8_t>& pixel);

/// Reads blocks of the levels of one opened file, each with its mask, through LayerRasterRead;
/// opens each level's layers on first use and closes them at its end. One per thread.
class BlockReader {
  public:
    /// `fill` is one pixel of the value that pixels the service does not have get.
    BlockReader(const krf::FormatFunctions& fn, KrfFileHandle file, uint32_t blockWidth,
                uint32_t blockHeight, std::vector<uint8_t> fill);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    /// Reads block (row, column) of a level and its mask into Data() and Mask() (1 valid, 0 not),
    /// made on the first call (empty before); a block the service does not give stays masked.
    /// Throws std::runtime_error naming the block and the module's reason.
    void Read(uint32_t level, uint32_t row, uint32_t column);
    /// Read() into pixels and valid of one block each instead of Data() and Mask().
    void ReadInto(uint32_t level, uint32_t row, uint32_t column, uint8_t* pixels, uint8_t* valid);

    /// Copies the part of a level inside `window` into pixels and valid, whose rows are
    /// `stride` pixels long (pixels and valid keep what they held outside the level's blocks).
    void ReadWindow(uint32_t level, const Window& window, uint32_t stride, uint8_t* pixels,
                    uint8_t* valid);

    const std::vector<uint8_t>& Data() const { return data_; }
    const std::vector<uint8_t>& Mask() const { return mask_; }

  private:
    struct LevelLayers;
    /// The layers of a level, opened on first use. Throws std::runtime_error.
    const LevelLayers& Layers(uint32_t level);
    /// LayerRasterRead of the values and the mask of a block of an open level.
    void ReadParts(uint32_t level, uint32_t row, uint32_t column, uint8_t* pixels, uint8_t* valid);
    const krf::FormatFunctions& fn_;
    KrfFileHandle file_;
    uint32_t blockWidth_;
    uint32_t blockHeight_;
    std::vector<uint8_t> fill_;
    std::vector<std::unique_ptr<LevelLayers>> layers_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> mask_;
};

}  // namespace zts_cli
