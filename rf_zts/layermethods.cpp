// The ztsLayer... functions and the layer handle.
// (Entry points still to be written answer failure.)

#include <cstdint>

#include "layermethods.h"
#include "rasterformat.h"
#include "ztsentryframe.h"

ZTS_EXPORT int32_t ztsLayerOpen(KrfFileHandle, const kchar*, int32_t*, uint32_t*, uint32_t*,
                                uint32_t*, uint32_t*, uint32_t*, KrfLayerHandle*) {
    return -1;
}
ZTS_EXPORT int32_t ztsLayerClose(KrfLayerHandle) { return 0; }
ZTS_EXPORT int32_t ztsLayerLayerTypeRead(KrfLayerHandle, int32_t* layerType) {
    *layerType = 0;
    return 0;
}
ZTS_EXPORT int32_t ztsLayerRRDInfoGet(KrfLayerHandle, uint32_t*, kchar***, kchar**, uint32_t**) {
    return -1;
}
ZTS_EXPORT int32_t ztsLayerRRDLayerNamesGet(KrfLayerHandle, uint32_t*, kchar***, kchar**) {
    return -1;
}
ZTS_EXPORT int32_t ztsLayerRasterRead(KrfLayerHandle, int32_t, int32_t, void**) { return -1; }

// ---- Georeferencing (map information and projection) ----
ZTS_EXPORT int32_t ztsLayerMapInfoRead(KrfLayerHandle, kchar**, double*, double*, double*, double*,
                                       kchar**) {
    return -1;
}
ZTS_EXPORT int32_t ztsLayerMapProjectionRead(KrfLayerHandle, uint8_t**, uint32_t*, uint8_t**,
                                             uint32_t*, kchar**, kchar**, kchar**, kchar**,
                                             kchar**) {
    return -1;
}
