// The ztsFile... functions and the per-thread handle cache.
// (Entry points still to be written answer failure.)

#include <cstdint>

#include "rasterformat.h"
#include "ztsentryframe.h"

ZTS_EXPORT KrfFileHandle ztsFileOpen(const kchar*, const kchar*) { return nullptr; }
ZTS_EXPORT int32_t ztsFileClose(KrfFileHandle) { return 0; }
ZTS_EXPORT int32_t ztsFileTitleIdentify(const kchar*) { return -1; }
ZTS_EXPORT KrfFileHandle ztsFileTitleIdentifyAndOpen(const kchar*, int32_t* status, intptr_t) {
    *status = -1;
    return nullptr;
}
ZTS_EXPORT int32_t ztsFileDataModTimeGet(KrfFileHandle, int64_t*) { return 0; }
ZTS_EXPORT int32_t ztsFileLayerNamesGet(KrfFileHandle, uint32_t*, kchar***) { return -1; }

// ---- Auxiliary data (elevation information) ----
ZTS_EXPORT int32_t ztsFileDataRead(KrfFileHandle, const kchar*, uint8_t**, uint32_t*, uint8_t**,
                                   kchar**) {
    return -1;
}
