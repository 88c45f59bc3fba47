// The raster-format interface: the C functions a raster-format module exports, each named
// with the format's short name as prefix (for this plug-in "zts": ztsFileOpen, ...).
//
// KRF_ENTRY_POINTS(X) lists them as X(result, Name, (parameters)); the plug-in declares its
// exports from it and the host's loader resolves every one of them by prefix + Name.
//
// Conventions: texts are zero-terminated UTF-16 (kchar). Lists, texts and flag blocks that a
// function hands out come from the host heap and belong to the caller (kmsc_HeapFree; a list
// is an array of text pointers, each freed on its own). Status results are 0 for success and
// -1 for failure. File and layer handles are opaque.
#pragma once

#include <stdint.h>

#include "ktxt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* KrfFileHandle;
typedef void* KrfLayerHandle;

// clang-format off
#define KRF_ENTRY_POINTS(X)                                                                      \
    /* Files */                                                                                  \
    X(KrfFileHandle, FileOpen, (const kchar* path, const kchar* mode))                           \
    X(int32_t, FileClose, (KrfFileHandle file))                                                  \
    X(int32_t, FileTitleIdentify, (const kchar* path))                                           \
    X(KrfFileHandle, FileTitleIdentifyAndOpen,                                                   \
      (const kchar* path, int32_t* status, intptr_t keepOpen))                                   \
    X(int32_t, FileDataModTimeGet, (KrfFileHandle file, int64_t* modTime))                       \
    X(int32_t, FileLayerNamesGet, (KrfFileHandle file, uint32_t* count, kchar*** names))         \
    X(int32_t, FileDataRead,                                                                     \
      (KrfFileHandle file, const kchar* dataName, uint8_t** data, uint32_t* size,                \
       uint8_t** design, kchar** typeName))                                                      \
    /* Instance: the format's description */                                                    \
    X(int32_t, InstanceTitleListGet, (int32_t* count, kchar*** titles))                          \
    X(int32_t, InstanceTemplateListGet, (kchar*** templates, void** reserved))                   \
    X(int32_t, InstanceExtListGet, (kchar*** extensions))                                        \
    X(int32_t, InstanceShortNameListGet, (kchar*** shortNames))                                  \
    X(int32_t, InstanceFilterFlagsGet, (uint8_t** flags))                                        \
    X(int32_t, InstanceIsDirFlagsGet, (uint8_t** flags))                                         \
    X(int32_t, InstancePixelTypesGet, (uint32_t* count, kchar*** pixelTypes))                    \
    X(int32_t, InstanceLayerTypesGet, (uint32_t* count, kchar*** layerTypes))                    \
    X(int32_t, InstanceSupportsMasks, (uint8_t** flags))                                         \
    X(int32_t, InstanceIsThreadsafe, (void))                                                     \
    X(int32_t, InstanceSupportsUnicode, (void))                                                  \
    /* Layers */                                                                                 \
    X(int32_t, LayerOpen,                                                                        \
      (KrfFileHandle file, const kchar* layerName, int32_t* pixelType, uint32_t* width,          \
       uint32_t* height, uint32_t* reserved, uint32_t* blockWidth, uint32_t* blockHeight,        \
       KrfLayerHandle* layer))                                                                   \
    X(int32_t, LayerClose, (KrfLayerHandle layer))                                               \
    X(int32_t, LayerLayerTypeRead, (KrfLayerHandle layer, int32_t* layerType))                   \
    X(int32_t, LayerRRDInfoGet,                                                                  \
      (KrfLayerHandle layer, uint32_t* count, kchar*** names, kchar** label, uint32_t** sizes))  \
    X(int32_t, LayerRRDLayerNamesGet,                                                            \
      (KrfLayerHandle layer, uint32_t* count, kchar*** names, kchar** label))                    \
    X(int32_t, LayerRasterRead,                                                                  \
      (KrfLayerHandle layer, int32_t firstIndex, int32_t secondIndex, void** buffer))            \
    X(int32_t, LayerMapInfoRead,                                                                 \
      (KrfLayerHandle layer, kchar** projectionName, double* upperLeftX, double* upperLeftY,    \
       double* pixelWidth, double* pixelHeight, kchar** units))                                  \
    X(int32_t, LayerMapProjectionRead,                                                           \
      (KrfLayerHandle layer, uint8_t** mif, uint32_t* mifSize, uint8_t** design,                 \
       uint32_t* designSize, kchar** typeName, kchar** crsWkt, kchar** projectionName,           \
       kchar** spheroidName, kchar** datumName))
// clang-format on

/// Number of entry points of a raster-format module.
#define KRF_ENTRY_POINT_COUNT 26

#ifdef __cplusplus
}
#endif
