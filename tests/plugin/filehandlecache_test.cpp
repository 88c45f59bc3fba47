// The host's file-handle cache on its own: hand-outs counted per path, handles destroyed only
// through their deleter, after their last release.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filehandlecache.h"

namespace {

using kaldo::filehandlecache::Cache;

std::vector<void*> destroyed;

void RecordDeleter(void* handle) {
    destroyed.push_back(handle);
}

class FileHandleCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { destroyed.clear(); }
    Cache cache{u"KALDO_RASTER_FORMATS_PATH", u"zts.dll"};
    int a = 0, b = 0;
};

TEST_F(FileHandleCacheTest, HandsTheHandleOutUntilEveryHandOutIsReleased) {
    EXPECT_EQ(cache.Get(u"/a.zts", nullptr), nullptr);
    ASSERT_TRUE(cache.Add(&a, u"/a.zts", RecordDeleter));
    EXPECT_EQ(cache.Get(u"/a.zts", nullptr), &a);
    EXPECT_EQ(cache.Get(u"/a.zts", nullptr), &a);
    EXPECT_EQ(cache.Get(u"/A.zts", nullptr), nullptr) << "the key is the path exactly";

    // Added once and got twice: three releases.
    cache.Release(u"/a.zts", nullptr);
    cache.Release(u"/a.zts", nullptr);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(cache.Get(u"/a.zts", nullptr), &a);
    cache.Release(u"/a.zts", nullptr);
    cache.Release(u"/a.zts", nullptr);
    EXPECT_EQ(destroyed, std::vector<void*>{&a});
    EXPECT_EQ(cache.Get(u"/a.zts", nullptr), nullptr);
    EXPECT_EQ(cache.Size(), 0u);

    // A release too many, or of a path never added, does nothing.
    cache.Release(u"/a.zts", nullptr);
    cache.Release(u"/never.zts", nullptr);
    EXPECT_EQ(destroyed.size(), 1u);
}

TEST_F(FileHandleCacheTest, RefusesWhatItCannotKeep) {
    ASSERT_TRUE(cache.Add(&a, u"/a.zts", RecordDeleter));
    EXPECT_FALSE(cache.Add(&b, u"/a.zts", RecordDeleter)) << "one handle a path";
    EXPECT_FALSE(cache.Add(nullptr, u"/b.zts", RecordDeleter));
    EXPECT_FALSE(cache.Add(&b, u"/b.zts", nullptr));
    EXPECT_FALSE(cache.Add(&b, nullptr, RecordDeleter));
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Get(nullptr, nullptr), nullptr);
    cache.Release(nullptr, nullptr);
    EXPECT_TRUE(destroyed.empty());
}

TEST_F(FileHandleCacheTest, DestroysWhatItStillHoldsAtItsEnd) {
    const size_t before = Cache::LiveCount();
    {
        Cache local(u"KALDO_RASTER_FORMATS_PATH", u"zts.dll");
        EXPECT_EQ(Cache::LiveCount(), before + 1);
        local.Add(&a, u"/a.zts", RecordDeleter);
        local.Add(&b, u"/b.zts", RecordDeleter);
        local.Release(u"/a.zts", nullptr);
        EXPECT_EQ(destroyed, std::vector<void*>{&a});
    }
    EXPECT_EQ(destroyed, (std::vector<void*>{&a, &b}));
    EXPECT_EQ(Cache::LiveCount(), before);
}

// The plug-in's handles hold the last share of their cache and are keyed by their own path:
// the deleter may destroy the cache and the path text before Release returns.
struct SelfOwningHandle {
    std::shared_ptr<Cache> cache;
    std::u16string path;
};

void DeleteSelfOwning(void* handle) {
    delete static_cast<SelfOwningHandle*>(handle);
}

TEST(FileHandleCacheDeleter, MayDestroyTheCacheAndThePathDuringRelease) {
    auto* handle = new SelfOwningHandle{
        std::make_shared<Cache>(u"KALDO_RASTER_FORMATS_PATH", u"zts.dll"), u"/self.zts"};
    Cache* cache = handle->cache.get();
    ASSERT_TRUE(cache->Add(handle, handle->path.c_str(), DeleteSelfOwning));
    const size_t before = Cache::LiveCount();
    cache->Release(handle->path.c_str(), nullptr);  // AddressSanitizer guards what follows
    EXPECT_EQ(Cache::LiveCount(), before - 1);
}

}  // namespace
