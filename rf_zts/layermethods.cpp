// The ztsLayer... functions and the layer handle.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "kmsc_heap.h"
#include "ktxt.h"
#include "layermethods.h"
#include "rasterformat.h"
#include "ztsentryframe.h"
#include "ztsgeoreferencing.h"

namespace {

const kchar kReducedLevelsLabel[] = u"ZTS Tile System";

/// A zero-filled host-heap array of count entries of T, stored in the output at once.
template <class T>
void HandOverArray(T** output, size_t count) {
    *output = static_cast<T*>(kmsc_HeapCalloc(count, sizeof(T)));
    if (*output == nullptr) throw std::runtime_error("the host heap gives no block");
}

/// A host-heap copy of text, stored in the output at once; a heap that gives none fails the
/// call, so that an empty name or label is never handed over as an answer.
void HandOverCopy(kchar** output, const kchar* text, const char* what) {
    *output = kstr_Duplicate(text);
    if (*output == nullptr)
        throw std::runtime_error(std::string("the host heap gives no copy of ") + what);
}

/// The reduced-resolution description of the layer's file: count, names and label, and the
/// sizes when asked for. A file of one level writes nothing.
void DescribeReducedLevels(KrfLayerHandle layer, uint32_t* count, kchar*** names, kchar** label,
                           uint32_t** sizes) {
    zts::ZTSFileHandle& file = *zts::LayerRecord(layer).fileHandle;
    const uint32_t levels = file.GetNumLevels();
    if (levels <= 1) return;
    const uint32_t reduced = levels - 1;
    *count = reduced;
    HandOverArray(names, reduced);
    if (sizes != nullptr) HandOverArray(sizes, 2 * static_cast<size_t>(reduced));
    for (uint32_t i = 0; i < reduced; ++i) {
        const uint32_t level = i + 1;
        HandOverCopy(&(*names)[i], file.GetRRDLayerName(level).c_str(), "a reduced level's name");
        if (sizes != nullptr) {
            (*sizes)[2 * static_cast<size_t>(i)] = file.GetWidth(level);
            (*sizes)[2 * static_cast<size_t>(i) + 1] = file.GetHeight(level);
        }
    }
    HandOverCopy(label, kReducedLevelsLabel, "the reduced levels' label");
}

}  // namespace

ZTS_EXPORT int32_t ztsLayerOpen(KrfFileHandle file, const kchar* layerName, int32_t* pixelType,
                                uint32_t* width, uint32_t* height, uint32_t* reserved,
                                uint32_t* blockWidth, uint32_t* blockHeight,
                                KrfLayerHandle* layer) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsLayerOpen", [&](KerrException&) {
        *layer = nullptr;
        zts::ZTSFileHandle* fileHandle = static_cast<zts::ZTSFileHandle*>(file);
        const std::u16string name = layerName != nullptr ? layerName : u"";
        int32_t band = 0;
        uint32_t level = 0;
        bool mask = false;
        // Levels compare without sign: a level that decoded negative exists in no file.
        if (!fileHandle->DecodeLayerName(name, band, level, mask) ||
            level >= fileHandle->GetNumLevels()) {
            result = 0;
            return;
        }
        // Owned here until handed over, so that a failing step below leaves no handle behind.
        std::unique_ptr<zts::LayerHandle> handle(new zts::LayerHandle(
            boost::make_shared<zts::wlhData>(zts::wlhData{fileHandle, band, level, mask})));
        *width = fileHandle->GetWidth(level);
        *height = fileHandle->GetHeight(level);
        *blockWidth = fileHandle->GetBlockWidth(level);
        *blockHeight = fileHandle->GetBlockHeight(level);
        *reserved = 0;
        *pixelType = fileHandle->GetPixelType();
        *layer = handle.release();
        result = 0;
    });
    return result;
}

ZTS_EXPORT int32_t ztsLayerClose(KrfLayerHandle layer) {
    ZTS_ENTRY_FRAME("ztsLayerClose",
                    [&](KerrException&) { delete static_cast<zts::LayerHandle*>(layer); });
    return 0;
}

ZTS_EXPORT int32_t ztsLayerLayerTypeRead(KrfLayerHandle, int32_t* layerType) {
    *layerType = 0;
    return 0;
}

ZTS_EXPORT int32_t ztsLayerRRDInfoGet(KrfLayerHandle layer, uint32_t* count, kchar*** names,
                                      kchar** label, uint32_t** sizes) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsLayerRRDInfoGet", [&](KerrException&) {
        DescribeReducedLevels(layer, count, names, label, sizes);
        result = 0;
    });
    return result;
}

ZTS_EXPORT int32_t ztsLayerRRDLayerNamesGet(KrfLayerHandle layer, uint32_t* count, kchar*** names,
                                            kchar** label) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsLayerRRDLayerNamesGet", [&](KerrException&) {
        DescribeReducedLevels(layer, count, names, label, nullptr);
        result = 0;
    });
    return result;
}

ZTS_EXPORT int32_t ztsLayerRasterRead(KrfLayerHandle layer, int32_t firstIndex, int32_t secondIndex,
                                      void** buffer) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsLayerRasterRead", [&](KerrException&) {
        const zts::wlhData& record = zts::LayerRecord(layer);
        record.fileHandle->ReadBlock(record.band, record.level, record.mask, firstIndex,
                                     secondIndex, buffer);
        result = 0;
    });
    return result;
}

// ---- Georeferencing (map information and projection) ----
ZTS_EXPORT int32_t ztsLayerMapInfoRead(KrfLayerHandle layer, kchar** projectionName,
                                       double* upperLeftX, double* upperLeftY, double* pixelWidth,
                                       double* pixelHeight, kchar** units) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsLayerMapInfoRead", [&](KerrException&) {
        // Derived anew from the file's one grid boundary: the same for every level and mask.
        zts::ZTSGeoreferencing georeferencing;
        if (georeferencing.Derive(*zts::LayerRecord(layer).fileHandle) &&
            georeferencing.MapInfo() != nullptr) {
            const _kprj_MapInfoKtxt_TextU& info = *georeferencing.MapInfo();
            if (info.upperLeftCenter == nullptr || info.pixelSize == nullptr) {
                throw std::runtime_error("the map information has no position or pixel size");
            }
            *projectionName = kstr_Duplicate(info.proName);
            *upperLeftX = info.upperLeftCenter->x;
            *upperLeftY = info.upperLeftCenter->y;
            *pixelWidth = info.pixelSize->width;
            // The record's height is negative for a north-up grid; the host takes it reversed.
            *pixelHeight = info.pixelSize->height * -1.0;
            *units = kstr_Duplicate(info.units);
        }
        result = 0;
    });
    return result;
}
ZTS_EXPORT int32_t ztsLayerMapProjectionRead(KrfLayerHandle layer, uint8_t** mif, uint32_t* mifSize,
                                             uint8_t** design, uint32_t* designSize,
                                             kchar** typeName, kchar** crsWkt,
                                             kchar** projectionName, kchar** spheroidName,
                                             kchar** datumName) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsLayerMapProjectionRead", [&](KerrException& err) {
        zts::ZTSGeoreferencing georeferencing;
        if (georeferencing.Derive(*zts::LayerRecord(layer).fileHandle) &&
            georeferencing.Projection() != nullptr) {
            kprj_ProjectionConvertToMIF(georeferencing.Projection(), mif, mifSize, design,
                                        designSize, typeName, crsWkt, projectionName, spheroidName,
                                        datumName, err.ErrorReport());
            err.Check(__LINE__);
        }
        result = 0;
    });
    return result;
}
