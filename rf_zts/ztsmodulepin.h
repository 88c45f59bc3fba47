// Keeping the plug-in's code in memory for the per-thread handle caches.
//
// Every thread that opens a file gets a holder in a thread slot, and the thread library deletes
// it when the thread ends, by calling a cleanup function that is part of this module. A host
// that unloads the module while such a thread still runs would make that call jump into code
// that is gone. So, once a first holder has been made, the module asks the system loader to
// keep it loaded until the process ends; unloading it then only drops the host's reference.
// This is the plug-in's one piece of platform code.
#pragma once

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// Internal linkage throughout: the header is meant for the one source file that makes holders.
namespace zts {
namespace {

/// An address inside this module, to find the module by.
const char kModuleAnchor = 0;

void PinModule() {
#if defined(_WIN32)
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
#else
    Dl_info info;
    if (dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return;
    // Reopening the loaded module with RTLD_NODELETE marks it to stay; the extra reference
    // this takes is given back at once, the mark stays.
    void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (self != nullptr) dlclose(self);
#endif
}

/// Keeps this module loaded until the process ends; only the first call does anything.
void PinModuleOnce() {
    static std::atomic<bool> pinned{false};
    if (!pinned.exchange(true, std::memory_order_acq_rel)) PinModule();
}

}  // namespace
}  // namespace zts
