// The host's loader of raster-format modules for hosts written in C: the same search and
// checks as krf::FormatModule::Load (krf_loader.h), behind an opaque module and a table of
// the module's entry points.
#pragma once

#include <stddef.h>

#include "rasterformat.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The entry points of one module, named after the interface's names (FileOpen, ...).
typedef struct KrfFunctionTable {
#define KRF_DECLARE_TABLE_POINTER(result, name, params) result(*name) params;
    KRF_ENTRY_POINTS(KRF_DECLARE_TABLE_POINTER)
#undef KRF_DECLARE_TABLE_POINTER
} KrfFunctionTable;

/// A loaded module; it stays loaded until krf_ModuleFree.
typedef struct KrfModule KrfModule;

/// Finds and loads the module of the format with this short name ("zts"). Null when it cannot
/// be found, loaded or resolved; the reason (UTF-8, one line, zero-terminated, cut to fit) is
/// then written into error when error is not null and errorSize is not 0.
KrfModule* krf_ModuleLoad(const char* shortName, char* error, size_t errorSize);

/// The module's entry points, valid while the module is loaded.
const KrfFunctionTable* krf_ModuleFunctions(const KrfModule* module);

/// The path of the module file (UTF-8), valid while the module is loaded.
const char* krf_ModulePath(const KrfModule* module);

/// Unloads the module (null allowed). Every handle it gave must be closed before.
void krf_ModuleFree(KrfModule* module);

#ifdef __cplusplus
}
#endif
