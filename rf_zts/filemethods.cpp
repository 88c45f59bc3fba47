// The ztsFile... functions and the per-thread handle cache.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/tss.hpp>
#include <boost/weak_ptr.hpp>

#include "filehandlecache.h"
#include "kmsc_heap.h"
#include "ktxt.h"
#include "rasterformat.h"
#include "ztsentryframe.h"
#include "ztsfilehandle.h"
#include "ztsgeoreferencing.h"
#include "ztsmodulepin.h"

namespace zts {

/// A thread's holder in the slot: it only observes the thread's cache, which lives as long as
/// one of its file handles does.
struct TLSFileHandleCache {
    boost::weak_ptr<kaldo::filehandlecache::Cache> cache;
};

namespace {

/// One slot for the whole process, with no value in any thread until that thread opens a file.
/// The slot deletes a thread's holder when it is replaced and when the thread ends; the holder
/// of the thread that unloads the module goes with the slot.
boost::thread_specific_ptr<TLSFileHandleCache> fileHandleCaches;

const kchar kFormatsPathVariable[] = u"KALDO_RASTER_FORMATS_PATH";
const kchar kModuleName[] = u"zts.dll";

/// The calling thread's cache, made (with a new holder in the slot) when the thread has none.
boost::shared_ptr<kaldo::filehandlecache::Cache> ThreadCache() {
    TLSFileHandleCache* holder = fileHandleCaches.get();
    if (holder != nullptr) {
        boost::shared_ptr<kaldo::filehandlecache::Cache> cache = holder->cache.lock();
        if (cache) return cache;
    }
    boost::shared_ptr<kaldo::filehandlecache::Cache> cache =
        boost::make_shared<kaldo::filehandlecache::Cache>(kFormatsPathVariable, kModuleName);
    // The thread's end will run this module's cleanup of the holder.
    PinModuleOnce();
    fileHandleCaches.reset(new TLSFileHandleCache{cache});
    return cache;
}

}  // namespace
}  // namespace zts

using zts::ZTSFileHandle;

ZTS_EXPORT KrfFileHandle ztsFileOpen(const kchar* path, const kchar*) {
    // No error context: a file that cannot be opened is answered with null and nothing else.
    ZTSFileHandle* answer = nullptr;
    ZTSFileHandle* made = nullptr;
    try {
        if (path == nullptr) return nullptr;
        // This share keeps the thread's cache alive for the call; a cache made here for an
        // open that registers nothing goes when it is dropped.
        boost::shared_ptr<kaldo::filehandlecache::Cache> cache = zts::ThreadCache();
        answer = static_cast<ZTSFileHandle*>(cache->Get(path, nullptr));
        if (answer == nullptr) {
            made = new ZTSFileHandle();
            if (made->Open(std::u16string(path))) {
                made->SetCache(cache);
                // A handle the cache does not take would never be destroyed, nor found again.
                if (cache->Add(made, path, zts::DeleteFileHandle)) {
                    answer = made;
                    made = nullptr;
                }
            }
            // Not bound (or not taken): the handle is never handed out.
            delete made;
            made = nullptr;
        }
    } catch (...) {
        delete made;
        answer = nullptr;
    }
    return answer;
}

ZTS_EXPORT int32_t ztsFileClose(KrfFileHandle file) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsFileClose", [&](KerrException&) {
        if (file != nullptr) static_cast<ZTSFileHandle*>(file)->ReleaseFromCache();
        result = 0;
    });
    return result;
}

ZTS_EXPORT int32_t ztsFileTitleIdentify(const kchar* path) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsFileTitleIdentify", [&](KerrException&) {
        KrfFileHandle file = ztsFileOpen(path, u"r");
        if (file != nullptr) {
            result = 0;
            ztsFileClose(file);
        }
    });
    return result;
}

ZTS_EXPORT KrfFileHandle ztsFileTitleIdentifyAndOpen(const kchar* path, int32_t* status,
                                                     intptr_t keepOpen) {
    if (status != nullptr) *status = -1;
    KrfFileHandle answer = nullptr;
    ZTS_ENTRY_FRAME("ztsFileTitleIdentifyAndOpen", [&](KerrException&) {
        KrfFileHandle file = ztsFileOpen(path, u"r");
        if (file != nullptr) {
            if (keepOpen == 0) {
                ztsFileClose(file);
                file = nullptr;
            }
            if (status != nullptr) *status = 0;
        }
        answer = file;
    });
    return answer;
}

ZTS_EXPORT int32_t ztsFileDataModTimeGet(KrfFileHandle, int64_t*) {
    int32_t result = 0;
    ZTS_ENTRY_FRAME("ztsFileDataModTimeGet", [&](KerrException&) {});
    return result;
}

ZTS_EXPORT int32_t ztsFileLayerNamesGet(KrfFileHandle file, uint32_t* count, kchar*** names) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsFileLayerNamesGet", [&](KerrException&) {
        *count = 1;
        *names = static_cast<kchar**>(kmsc_HeapCalloc(1, sizeof(kchar*)));
        if (*names == nullptr)
            throw std::runtime_error("the host heap gives no list of layer names");
        (*names)[0] = kstr_Duplicate(static_cast<ZTSFileHandle*>(file)->GetLayerName().c_str());
        // A list with a hole in it is no answer: the host would take the empty entry for a name.
        if ((*names)[0] == nullptr)
            throw std::runtime_error("the host heap gives no copy of the layer name");
        result = 0;
    });
    return result;
}

// ---- Auxiliary data (elevation information) ----
ZTS_EXPORT int32_t ztsFileDataRead(KrfFileHandle file, const kchar* dataName, uint8_t** data,
                                   uint32_t* size, uint8_t** design, kchar** typeName) {
    int32_t result = -1;
    ZTS_ENTRY_FRAME("ztsFileDataRead", [&](KerrException& err) {
        *data = nullptr;
        *size = 0;
        *design = nullptr;
        *typeName = nullptr;
        // The file's one auxiliary object: its elevation information, for any prefix.
        if (kstr_WildCompare(u"*:Elevation_Info", dataName) == 0) {
            result = 0;
            return;
        }
        zts::ZTSGeoreferencing georeferencing;
        if (!georeferencing.Derive(*static_cast<ZTSFileHandle*>(file)) ||
            georeferencing.Projection() == nullptr) {
            result = 0;
            return;
        }
        const auto* parameters = static_cast<const _kprj_ProParametersKtxt_TextU*>(
            kprj_MapProjectionCSRGet(georeferencing.Projection(), u"Kprj_ProParameters"));
        if (parameters == nullptr || parameters->proSpheroid == nullptr ||
            parameters->proSpheroid->sphereName == nullptr) {
            throw std::runtime_error("the projection has no parameters with a spheroid name");
        }
        const kchar* spheroidName = parameters->proSpheroid->sphereName;

        LegacyHelperTemplate<_kprj_ElevationInfoKtxt_TextU> elevationInfo;
        elevationInfo.Reset(kprj_ElevationInfoCreateByName(spheroidName, spheroidName, u"meters",
                                                           u"height", err.ErrorReport()));
        err.Check(__LINE__);
        zts::KmifObject mifObject;
        kprj_ElevationInfoConvertToMIFable(elevationInfo.Get(), &mifObject.object,
                                           &mifObject.design.design, err.ErrorReport());
        err.Check(__LINE__);
        *size = kmif_ObjectSize(mifObject.object, mifObject.design.design, err.ErrorReport());
        err.Check(__LINE__);
        kmif_MIFableObjectConvertToMIF(mifObject.object, mifObject.design.design, data, design,
                                       typeName, err.ErrorReport());
        err.Check(__LINE__);
        // Leaving frees the MIF object (object, then design), the elevation information and
        // then the georeferencing, in that order.
        result = 0;
    });
    return result;
}
