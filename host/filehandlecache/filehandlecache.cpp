#include "filehandlecache.h"

#include <atomic>
#include <utility>

namespace kaldo {
namespace filehandlecache {

namespace {
std::atomic<size_t> liveCaches{0};
}  // namespace

Cache::Cache(const std::u16string& envVarName, const std::u16string& moduleName)
    : envVarName_(envVarName), moduleName_(moduleName) {
    liveCaches.fetch_add(1, std::memory_order_relaxed);
}

size_t Cache::LiveCount() {
    return liveCaches.load(std::memory_order_relaxed);
}

Cache::~Cache() {
    // A deleter may reach back into the cache (a handle that releases others as it goes), so
    // the entries leave the map before any of them is destroyed.
    std::unordered_map<std::u16string, Entry> entries;
    entries.swap(entries_);
    for (auto& item : entries) item.second.deleter(item.second.handle);
    liveCaches.fetch_sub(1, std::memory_order_relaxed);
}

void* Cache::Get(const kchar* path, Selector selector) {
    if (path == nullptr) return nullptr;
    auto it = entries_.find(std::u16string(path));
    if (it == entries_.end()) return nullptr;
    if (selector != nullptr && !selector(it->second.handle)) return nullptr;
    ++it->second.handedOut;
    return it->second.handle;
}

bool Cache::Add(void* handle, const kchar* path, Deleter deleter) {
    if (handle == nullptr || path == nullptr || deleter == nullptr) return false;
    // emplace leaves the map as it was when it throws, so a failed Add registers nothing.
    return entries_.emplace(std::u16string(path), Entry{handle, deleter, 1}).second;
}

void Cache::Release(const kchar* path, Selector selector) {
    if (path == nullptr) return;
    auto it = entries_.find(std::u16string(path));
    if (it == entries_.end()) return;
    if (selector != nullptr && !selector(it->second.handle)) return;
    if (--it->second.handedOut > 0) return;
    // The path may be the handle's own text, and destroying the handle may destroy this cache:
    // the entry is removed first, and calling the deleter is the very last thing done here.
    const Entry entry = it->second;
    entries_.erase(it);
    entry.deleter(entry.handle);
}

}  // namespace filehandlecache
}  // namespace kaldo
