// Opening, identifying and closing descriptor files: one file handle per file and thread, kept
// in the thread's handle cache.
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "filehandlecache.h"
#include "ktxt.h"
#include "plugin_support.h"
#include "report_capture.h"

namespace zts_plugin_test {
namespace {

using kaldo::filehandlecache::Cache;

/// Runs fn on a thread of its own, so that it starts without a handle cache.
void OnNewThread(const std::function<void()>& fn) {
    std::thread thread(fn);
    thread.join();
}

TEST(FileOpen, SamePathOnOneThreadGivesTheSameHandleAndLoadsOnce) {
    auto store = FakeStore::Make();
    const std::u16string path = FourLevelDescriptor(*store);
    const size_t caches = Cache::LiveCount();
    OnNewThread([&] {
        KrfFileHandle first = Zts().FileOpen(path.c_str(), u"r");
        ASSERT_NE(first, nullptr);
        KrfFileHandle second = Zts().FileOpen(path.c_str(), u"rw");
        EXPECT_EQ(second, first);
        EXPECT_EQ(Zts().FileTitleIdentify(path.c_str()), 0);
        EXPECT_EQ(store->Loads(), 1) << "the descriptor is loaded once";
        EXPECT_EQ(Cache::LiveCount(), caches + 1);

        // Closed once of twice: still registered, still usable.
        EXPECT_EQ(Zts().FileClose(first), 0);
        EXPECT_EQ(store->LiveSources(), 1);
        {
            OpenedLayer layer(second, u"Elevation");
            EXPECT_EQ(layer.result, 0);
            EXPECT_NE(layer.layer, nullptr);
        }
        EXPECT_EQ(Zts().FileClose(second), 0);
        EXPECT_EQ(store->LiveSources(), 0) << "the last close destroys the handle";
        EXPECT_EQ(Cache::LiveCount(), caches) << "and the cache goes with its last handle";

        // Gone from the cache: the next open binds the descriptor afresh.
        OpenFile again(path);
        EXPECT_TRUE(again);
        EXPECT_EQ(store->Loads(), 2);
    });
    EXPECT_EQ(store->LiveSources(), 0);
    EXPECT_EQ(Cache::LiveCount(), caches);
}

TEST(FileOpen, TwoThreadsGetTwoHandlesEachWithItsOwnCoverage) {
    auto store = FakeStore::Make();
    const std::u16string path = FourLevelDescriptor(*store);
    std::promise<void> bothOpen;
    std::shared_future<void> bothOpenFuture = bothOpen.get_future().share();
    std::promise<KrfFileHandle> firstHandle;
    std::thread other([&] {
        OpenFile file(path);
        firstHandle.set_value(file.get());
        bothOpenFuture.wait();  // keep it open while the other thread opens
    });
    KrfFileHandle mine = nullptr;
    {
        OpenFile file(path);
        mine = file.get();
        KrfFileHandle theirs = firstHandle.get_future().get();
        EXPECT_NE(mine, nullptr);
        EXPECT_NE(theirs, nullptr);
        EXPECT_NE(mine, theirs);
        EXPECT_EQ(store->Loads(), 2);
        EXPECT_EQ(store->LiveSources(), 2);
        bothOpen.set_value();
        other.join();
        EXPECT_EQ(store->LiveSources(), 1);
        // The handle of this thread still answers from its own coverage.
        OpenedLayer layer(mine, u"Elevation");
        EXPECT_EQ(layer.result, 0);
        EXPECT_EQ(layer.width, 4096u);
    }
    EXPECT_EQ(store->LiveSources(), 0);
}

TEST(FileOpen, ADescriptorThatCannotBeBoundLeavesNothingBehind) {
    auto store = FakeStore::Make();
    DescriptorFields unknownStore;
    unknownStore.tiles = "test://no-such-store/{z}/{x}/{y}";
    const std::u16string cases[] = {
        ktxt::twiden(ScratchDir() + "/missing.zts"),
        ktxt::twiden(WriteScratchFile("not-json.zts", "{\"tiles\": [")),
        ktxt::twiden(WriteScratchFile("no-tiles.zts", "{\"tilejson\": \"3.0.0\"}")),
        WriteDescriptor(unknownStore),
    };
    const std::u16string good = FourLevelDescriptor(*store);
    zts_test::ReportCapture reports;
    const size_t caches = Cache::LiveCount();
    for (const std::u16string& path : cases) {
        SCOPED_TRACE(ktxt::tnarrow(path));
        OnNewThread([&] {
            EXPECT_EQ(Zts().FileOpen(path.c_str(), u"r"), nullptr);
            EXPECT_EQ(Cache::LiveCount(), caches) << "the cache made by the open is gone";
            EXPECT_EQ(Zts().FileTitleIdentify(path.c_str()), -1);
            int32_t status = 99;
            EXPECT_EQ(Zts().FileTitleIdentifyAndOpen(path.c_str(), &status, 1), nullptr);
            EXPECT_EQ(status, -1);
            EXPECT_EQ(Cache::LiveCount(), caches);

            // A cache that holds a good file lives on through a failed open.
            OpenFile open(good);
            ASSERT_TRUE(open);
            EXPECT_EQ(Zts().FileOpen(path.c_str(), u"r"), nullptr);
            EXPECT_EQ(Zts().FileOpen(good.c_str(), u"r"), open.get());
            Zts().FileClose(open.get());
        });
    }
    EXPECT_EQ(reports.Count(), 0u) << "a file that does not open is no failure to report";
    EXPECT_EQ(Cache::LiveCount(), caches);
    EXPECT_EQ(store->LiveSources(), 0);
}

TEST(FileOpen, IdentifyAndOpenKeepsTheFileOpenOnlyWhenAsked) {
    auto store = FakeStore::Make();
    const std::u16string path = FourLevelDescriptor(*store);
    const size_t caches = Cache::LiveCount();
    OnNewThread([&] {
        int32_t status = 99;
        EXPECT_EQ(Zts().FileTitleIdentifyAndOpen(path.c_str(), &status, 0), nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(store->LiveSources(), 0) << "nothing is left open";
        EXPECT_EQ(Cache::LiveCount(), caches);

        status = 99;
        KrfFileHandle kept = Zts().FileTitleIdentifyAndOpen(path.c_str(), &status, 1);
        EXPECT_NE(kept, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Zts().FileClose(kept), 0);
        EXPECT_EQ(store->LiveSources(), 0);
    });
    EXPECT_EQ(store->Loads(), 2);
}

TEST(FileClose, ANullHandleIsNoError) {
    zts_test::ReportCapture reports;
    EXPECT_EQ(Zts().FileClose(nullptr), 0);
    EXPECT_EQ(reports.Count(), 0u);
}

TEST(FileDataModTimeGet, AnswersZeroAndWritesNothing) {
    auto store = FakeStore::Make();
    OpenFile file(FourLevelDescriptor(*store));
    int64_t modTime = 4242;
    EXPECT_EQ(Zts().FileDataModTimeGet(file.get(), &modTime), 0);
    EXPECT_EQ(Zts().FileDataModTimeGet(nullptr, nullptr), 0);
    EXPECT_EQ(modTime, 4242);
}

/// True when the library at the UTF-8 path is still loaded in the process.
bool StillLoaded(const std::string& path) {
#if defined(_WIN32)
    const std::u16string wide = ktxt::twiden(path);
    HMODULE resident = nullptr;
    if (!GetModuleHandleExW(0, reinterpret_cast<const wchar_t*>(wide.c_str()), &resident)) {
        return false;
    }
    FreeLibrary(resident);
#else
    void* resident = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (resident == nullptr) return false;
    dlclose(resident);
#endif
    return true;
}

// A thread that used the module keeps its handle-cache holder until it ends, and the thread
// library then runs the module's cleanup of it. The host may unload the module before that.
TEST(ModuleUnload, AThreadThatUsedTheModuleMayEndAfterTheHostUnloadedIt) {
    auto store = FakeStore::Make();
    const std::u16string path = FourLevelDescriptor(*store);
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    const std::string modulePath = module->Path();
    std::promise<void> used;
    std::promise<void> unloaded;
    std::thread worker([&, fn = module->Fn()] {
        KrfFileHandle file = fn.FileOpen(path.c_str(), u"r");
        EXPECT_NE(file, nullptr);
        fn.FileClose(file);
        used.set_value();
        unloaded.get_future().wait();
    });  // the holder's cleanup runs as the worker ends
    used.get_future().wait();
    module.reset();
    EXPECT_TRUE(StillLoaded(modulePath)) << "the module stays loaded for the worker's cleanup";
    unloaded.set_value();
    worker.join();
    EXPECT_EQ(store->LiveSources(), 0);
}

}  // namespace
}  // namespace zts_plugin_test
