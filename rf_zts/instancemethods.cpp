// The ztsInstance... functions: the format's description, answered from constant tables.

#include <cstdint>
#include <cstring>

#include "kmsc_heap.h"
#include "ktxt.h"
#include "rasterformat.h"
#include "ztsentryframe.h"

namespace {

const kchar kTitle[] = u"Zorvan Terrain Service";
const kchar kTemplate[] = u"*.zts";
const kchar kExtension[] = u".zts";
const kchar kShortName[] = u"zts";
const uint8_t kFilterFlag = 1;
const uint8_t kSupportsMasksFlag = 1;
const uint8_t kIsDirFlag = 0;

const kchar* const kPixelTypes[] = {u"u1",  u"u2",  u"u4",  u"u8",  u"s8", u"u16",
                                    u"s16", u"u32", u"s32", u"f32", u"f64"};
const uint32_t kPixelTypeCount = sizeof(kPixelTypes) / sizeof(kPixelTypes[0]);

const kchar* const kLayerTypes[] = {u"athematic"};
const uint32_t kLayerTypeCount = sizeof(kLayerTypes) / sizeof(kLayerTypes[0]);

/// Allocates a host-heap list of n entries, stores it in the output at once, and fills it
/// with host-heap copies of the names. A heap that gives no list leaves null in the output
/// and stores no names.
void MakeList(kchar*** list, const kchar* const* names, uint32_t n) {
    *list = static_cast<kchar**>(kmsc_HeapCalloc(n, sizeof(kchar*)));
    if (*list == nullptr) return;
    for (uint32_t i = 0; i < n; ++i) (*list)[i] = kstr_Duplicate(names[i]);
}

/// The result of a flag function: whether its output holds a block.
int32_t FlagResult(uint8_t** flags) {
    return *flags != nullptr ? 0 : -1;
}

void CopyFlag(uint8_t** flags, const uint8_t& flag) {
    *flags = static_cast<uint8_t*>(kmsc_MemDup(&flag, sizeof flag));
}

}  // namespace

ZTS_EXPORT int32_t ztsInstanceTitleListGet(int32_t* count, kchar*** titles) {
    ZTS_ENTRY_FRAME("ztsInstanceTitleListGet", [&](KerrException&) {
        const kchar* names[] = {kTitle};
        MakeList(titles, names, 1);
        *count += 1;
    });
    return 0;
}

ZTS_EXPORT int32_t ztsInstanceTemplateListGet(kchar*** templates, void** reserved) {
    ZTS_ENTRY_FRAME("ztsInstanceTemplateListGet", [&](KerrException&) {
        const kchar* names[] = {kTemplate};
        MakeList(templates, names, 1);
        *reserved = nullptr;
    });
    return 0;
}

ZTS_EXPORT int32_t ztsInstanceExtListGet(kchar*** extensions) {
    ZTS_ENTRY_FRAME("ztsInstanceExtListGet", [&](KerrException&) {
        const kchar* names[] = {kExtension};
        MakeList(extensions, names, 1);
    });
    return 0;
}

ZTS_EXPORT int32_t ztsInstanceShortNameListGet(kchar*** shortNames) {
    ZTS_ENTRY_FRAME("ztsInstanceShortNameListGet", [&](KerrException&) {
        const kchar* names[] = {kShortName};
        MakeList(shortNames, names, 1);
    });
    return 0;
}

ZTS_EXPORT int32_t ztsInstanceFilterFlagsGet(uint8_t** flags) {
    ZTS_ENTRY_FRAME("ztsInstanceFilterFlagsGet",
                    [&](KerrException&) { CopyFlag(flags, kFilterFlag); });
    return FlagResult(flags);
}

ZTS_EXPORT int32_t ztsInstanceIsDirFlagsGet(uint8_t** flags) {
    ZTS_ENTRY_FRAME("ztsInstanceIsDirFlagsGet",
                    [&](KerrException&) { CopyFlag(flags, kIsDirFlag); });
    return FlagResult(flags);
}

ZTS_EXPORT int32_t ztsInstancePixelTypesGet(uint32_t* count, kchar*** pixelTypes) {
    ZTS_ENTRY_FRAME("ztsInstancePixelTypesGet", [&](KerrException&) {
        *count = kPixelTypeCount;
        MakeList(pixelTypes, kPixelTypes, kPixelTypeCount);
    });
    return 0;
}

ZTS_EXPORT int32_t ztsInstanceLayerTypesGet(uint32_t* count, kchar*** layerTypes) {
    ZTS_ENTRY_FRAME("ztsInstanceLayerTypesGet", [&](KerrException&) {
        *count = kLayerTypeCount;
        MakeList(layerTypes, kLayerTypes, kLayerTypeCount);
    });
    return 0;
}

ZTS_EXPORT int32_t ztsInstanceSupportsMasks(uint8_t** flags) {
    *flags = static_cast<uint8_t*>(kmsc_HeapCalloc(1, 1));
    if (*flags == nullptr) return -1;
    **flags = kSupportsMasksFlag;
    return 0;
}

/// One function answers both ztsInstanceIsThreadsafe and ztsInstanceSupportsUnicode: every
/// file handle belongs to one thread, and every name taken and given is a wide string.
ZTS_EXPORT int32_t ztsInstanceIsThreadsafe(void) {
    return 1;
}

#if defined(_WIN32)
// On Windows the module definition file exports ztsInstanceSupportsUnicode as another name of
// ztsInstanceIsThreadsafe.
#else
ZTS_EXPORT int32_t ztsInstanceSupportsUnicode(void)
    __attribute__((alias("ztsInstanceIsThreadsafe")));
#endif
