// The raster-format interface: the C functions a raster-format module exports, each named
// with the format's short name as prefix (for this plug-in "zts": ztsFileOpen, ...). This
// header is C as well as C++: a host written in either language includes it.
//
// KRF_ENTRY_POINTS(X) lists them as X(result, Name, (parameters)); the plug-in declares its
// exports from it and the host's loader resolves every one of them by prefix + Name.
//
// Conventions
// - Texts are zero-terminated UTF-16 (kchar), taken and given as wide strings.
// - Status results are 0 for success and -1 for failure; a failure is reported through the
//   host's log with the module's source file, the function and the reason. A question without
//   an answer (a layer name the module does not know, a file without georeferencing) is no
//   failure: 0, and the outputs keep what the caller put there.
// - Everything a function hands out (texts, lists, blocks of bytes) is allocated from the
//   host heap and belongs to the caller, who frees it with kmsc_HeapFree. A list is an array
//   of text pointers (its count is a separate output); each entry is freed on its own, then
//   the array. Null entries are allowed and need no freeing.
// - An output argument is the address of the caller's variable: `kchar***` the address of
//   the caller's list pointer, `kchar**` of its text pointer, `uint8_t**` of its block pointer.
// - File and layer handles are opaque. A layer handle must be closed before its file handle,
//   and neither may be passed to another thread; a file opened twice on one thread gives the
//   same handle, to be closed as often as it was opened.
//
// Files
//   FileOpen(path, mode): opens the descriptor at path; the handle, or null when it does not
//     open (mode is not read).
//   FileClose(file): releases the handle (null allowed).
//   FileTitleIdentify(path): 0 when the file opens, else -1; nothing stays open.
//   FileTitleIdentifyAndOpen(path, status, keepOpen): *status as FileTitleIdentify; when the
//     file opens and keepOpen is not zero, the open handle.
//   FileDataModTimeGet(file, modTime): 0; *modTime is not written.
//   FileLayerNamesGet(file, count, names): *count = 1 and *names a list of the one layer,
//     "Elevation" (masks and reduced levels are not listed).
//   FileDataRead(file, dataName, data, size, design, typeName): for a data name matching
//     "*:Elevation_Info", the elevation information in the machine-independent format: *data
//     the object's bytes (*size of them), *design its design, *typeName the design's name;
//     all three outputs host-heap blocks. Other names: 0 and nothing written.
//
// Instance: the format's description, the same on every call
//   InstanceTitleListGet(count, titles): adds 1 to *count (it does not set it) and makes
//     *titles a list of one title.
//   InstanceTemplateListGet(templates, reserved): *templates a list of one file-name template
//     ("*.zts"); *reserved is set to null.
//   InstanceExtListGet(extensions), InstanceShortNameListGet(shortNames): a list of one entry.
//   InstanceFilterFlagsGet(flags), InstanceIsDirFlagsGet(flags), InstanceSupportsMasks(flags):
//     *flags a host-heap block of one byte holding the flag; -1 when the heap gives none.
//   InstancePixelTypesGet(count, pixelTypes), InstanceLayerTypesGet(count, layerTypes): the
//     names of the pixel types ("u1" ... "f64") and layer types ("athematic"); a pixel or
//     layer type elsewhere is an index into these lists.
//   InstanceIsThreadsafe(), InstanceSupportsUnicode(): 1.
//
// Layers
//   LayerOpen(file, layerName, pixelType, width, height, reserved, blockWidth, blockHeight,
//     layer): opens a layer by name ("Elevation", "Elevation:Mask", a reduced level's name as
//     LayerRRDLayerNamesGet gives it). *layer the handle, or null for a name the file does not
//     have (result 0, other outputs untouched); *pixelType an index into the pixel-type list
//     (a mask layer reports the type of the values); *width, *height its size in pixels;
//     *blockWidth, *blockHeight the size of one block; *reserved 0.
//   LayerClose(layer): destroys the handle (null allowed).
//   LayerLayerTypeRead(layer, layerType): *layerType an index into the layer-type list.
//   LayerRRDInfoGet(layer, count, names, label, sizes): the reduced-resolution levels below
//     the full one, coarser by 2, 4, ...: *count of them, *names a list of their layer names,
//     *label a text naming the scheme, *sizes a host-heap array of 2 x *count uint32_t (width
//     then height of each level). A file of one level: 0 and nothing written.
//   LayerRRDLayerNamesGet(layer, count, names, label): the same without the sizes.
//   LayerRasterRead(layer, firstIndex, secondIndex, buffer): reads one block: firstIndex is
//     the block's row and secondIndex its column (both from 0 at the upper left, in blocks of
//     blockWidth x blockHeight). *buffer is the caller's buffer, which the module only writes
//     into: it must hold one block, blockWidth x blockHeight values of the pixel type for a
//     layer of values, or blockWidth x blockHeight bytes, one a pixel (1 valid, 0 no data),
//     for a mask layer. Rows run from the top, without padding. A block the service has no
//     tile for leaves the buffer as it was (result 0).
//   LayerMapInfoRead(layer, projectionName, upperLeftX, upperLeftY, pixelWidth, pixelHeight,
//     units): the layer's map information: the projection's name and the units (texts), the
//     upper-left corner of the upper-left pixel and the size of a pixel, in those units. A
//     layer without georeferencing: 0 and nothing written.
//   LayerMapProjectionRead(layer, mif, mifSize, design, designSize, typeName, crsWkt,
//     projectionName, spheroidName, datumName): the projection in the machine-independent
//     format (*mif and *design host-heap blocks of *mifSize and *designSize bytes, *typeName
//     the design's name), its CRS as WKT and the names of projection, spheroid and datum.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
/// One UTF-16 code unit (as in ktxt.h).
typedef char16_t kchar;
#else
#include <uchar.h>
/// One UTF-16 code unit.
typedef char16_t kchar;
#endif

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
