// The layer handle: a separately allocated shared pointer to one fixed wlhData record.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "ztsfilehandle.h"

namespace zts {

/// A layer of an opened file: its file handle (not owned), band, level and mask flag.
struct wlhData {
    ZTSFileHandle* fileHandle;
    int32_t band;
    uint32_t level;
    bool mask;
};

/// What the host holds as a layer handle.
using LayerHandle = boost::shared_ptr<wlhData>;

/// The record behind a layer handle as the host passed it.
inline wlhData& LayerRecord(void* layer) {
    return **static_cast<LayerHandle*>(layer);
}

}  // namespace zts
