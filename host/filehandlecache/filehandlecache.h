// The host's cache of open file handles, keyed by path.
//
// A format module registers each handle it opens under its path with a deleter. Get hands a
// registered handle out again; Release is called once for every time a handle was handed out
// (by Add or Get). When a handle's last hand-out is released, the cache destroys it through its
// deleter; the cache destroys handles in no other way. One cache belongs to one thread of one
// module and has no lock.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "ktxt.h"

namespace kaldo {
namespace filehandlecache {

class Cache {
  public:
    typedef void (*Deleter)(void* handle);
    /// Selects among several handles under one path; null selects the only one.
    typedef bool (*Selector)(void* handle);

    /// envVarName: the variable that lists the module folders; moduleName: the module's file.
    Cache(const std::u16string& envVarName, const std::u16string& moduleName);
    /// Destroys every handle still registered, through its deleter.
    ~Cache();

    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    /// The handle registered under path, counted as handed out once more; null when none.
    void* Get(const kchar* path, Selector selector);
    /// Registers handle under path, handed out once; false (and nothing registered) when path
    /// already has a handle or handle or deleter is null.
    bool Add(void* handle, const kchar* path, Deleter deleter);
    /// Releases one hand-out of the handle under path; after the last one the handle is
    /// removed and destroyed through its deleter (before Release returns). Releasing a path
    /// that has no handle does nothing. Calling the deleter is the last thing Release does, so
    /// path may be the handle's own text and the deleter may destroy this cache.
    void Release(const kchar* path, Selector selector);

    size_t Size() const { return entries_.size(); }
    const std::u16string& EnvVarName() const { return envVarName_; }
    const std::u16string& ModuleName() const { return moduleName_; }

    /// Number of caches alive in the process, for diagnostics and tests.
    static size_t LiveCount();

  private:
    struct Entry {
        void* handle;
        Deleter deleter;
        size_t handedOut;
    };
    std::u16string envVarName_;
    std::u16string moduleName_;
    std::unordered_map<std::u16string, Entry> entries_;
};

}  // namespace filehandlecache
}  // namespace kaldo
