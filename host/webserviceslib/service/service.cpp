// Loading a service: descriptor, tile matrix set, coverage grid and tile sources, with the
// reason of a failure kept for the calling thread.
#include <algorithm>
#include <atomic>

#include <boost/weak_ptr.hpp>

#include "descriptorload.h"
#include "httprequest.h"
#include "httpsource.h"
#include "kthreadslot.h"
#include "ktxt.h"
#include "localfile.h"
#include "serviceimpl.h"
#include "runtime.h"
#include "sourcefactory.h"
#include "tilebudget.h"
#include "tilecache.h"
#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The reason the calling thread's last load failed.
std::string& LastLoadError() {
    // One static slot object serves the process, but each thread sees its own string in it, so
    // loads on different threads do not overwrite each other's reason and no lock is needed.
    static boost::thread_specific_ptr<std::string> slot;
    return kthread::ValueOfThisThread(slot);
}

/// The calling thread's last successful load: the service while someone holds it, its path,
/// and the notes it had when it loaded (for when it is gone).
struct LastLoad {
    // Weak, so that this record does not keep a service, with its grid and sources, alive after
    // the last caller has dropped it.
    boost::weak_ptr<Service> service;
    std::u16string path;
    std::vector<ServiceNote> notes;
};

LastLoad& LastLoadOfThisThread() {
    static boost::thread_specific_ptr<LastLoad> slot;
    return kthread::ValueOfThisThread(slot);
}

/// A number no other source of the process gets, for sources without an identity.
std::string UniqueSourceTag() {
    // Atomic because services may be opened on several threads at once. The increment comes first,
    // so the tags run "#1", "#2" and so on.
    static std::atomic<uint64_t> counter{0};
    return "#" + std::to_string(++counter);
}

}  // namespace

void SetLastLoadError(const std::string& reason) {
    LastLoadError() = ktxt::tprintable(reason);
}

// The order of steps matters: each one reads what the earlier ones left in the descriptor. Every
// failure leaves as an exception, and the half-built impl is then freed with its shared pointer.
boost::shared_ptr<Service> ServiceImpl::Open(const std::string& path) {
    boost::shared_ptr<ServiceImpl> impl(new ServiceImpl);
    impl->descriptor = LoadDescriptorFile(path);
    // Before ApplyStoreZooms, which fills in only a zoom that neither the descriptor nor this
    // metadata gave.
    impl->ApplyArchiveMetadata();
    impl->ApplyStoreZooms();
    const ServiceDescriptor& d = impl->descriptor;
    if (!d.styleSource.empty()) {
        // Put at the front because the two Apply steps may already have added notes.
        impl->notes.insert(impl->notes.begin(),
                           {"style source", "the \"raster-dem\" source \"" + d.styleSource +
                                                "\" of the style document"});
    }
    impl->settings = DecodeSettings::FromDescriptor(d);

    TileMatrixSet tms;
    if (!TileMatrixSet::Find(d.tileMatrixSet, tms)) {
        throw DescriptorError(path + ": key \"tileMatrixSet\": \"" + d.tileMatrixSet +
                              "\" is not a known tile matrix set");
    }
    // The grid comes before the probe, which takes the coarsest zoom and the tile matrix set from
    // it.
    impl->MakeGrid(tms);
    if (d.tileSizeGiven) {
        impl->MakeSources(impl->settings.MaxEncodedBytes());
        // The result is not needed here: the size is already fixed, and a found tile of another
        // size throws DescriptorError.
        impl->ProbeCoarsestLevel();
    } else {
        // The tiles tell their size: look with room for the largest, then keep the bound of
        // the size found.
        DecodeSettings largest = impl->settings;
        largest.tileSize = kMaxTileSize;
        impl->MakeSources(largest.MaxEncodedBytes());
        // True means that the probe looked, even if it found no tile. The descriptor then holds
        // the size found or still the default, and settings, grid and sources are all rebuilt from
        // it because each was made before that was known. When false, the first grid stays, as do
        // the sources with room for the largest tile.
        if (impl->ProbeCoarsestLevel()) {
            impl->settings = DecodeSettings::FromDescriptor(d);
            impl->MakeGrid(tms);
            impl->MakeSources(impl->settings.MaxEncodedBytes());
        }
    }
    // Mirrors give the same tiles: the first names the store in the cache.
    impl->readAhead = impl->sources.front()->WantsReadAhead();
    impl->cores = UsableCores();
    impl->decodeAhead = impl->sources.front()->DecodesAheadLocally() && impl->cores > 1;
    std::string identity = impl->sources.front()->Identity();
    // Built last, since the signature must come from the final settings. A store without an
    // identity gets a fresh tag on each load, as in "<signature>|#1", so two loads of it never
    // share cached tiles.
    impl->storeKey =
        impl->settings.Signature() + "|" + (identity.empty() ? UniqueSourceTag() : identity);
    return boost::shared_ptr<Service>(new Service(impl));
}

void ServiceImpl::MakeGrid(const TileMatrixSet& tms) {
    const ServiceDescriptor& d = descriptor;
    try {
        // Run a second time when the probe has settled the tile size, replacing the earlier grid.
        grid = std::make_shared<CoverageGrid>(tms, d.bounds, d.minzoom, d.maxzoom, d.tileSize);
    } catch (const std::exception& e) {
        // The key is named only when the descriptor wrote it.
        if (d.maxzoomGiven) throw DescriptorError(d.path + ": key \"maxzoom\": " + e.what());
        // Nobody wrote the key, so the message says where the value came from: the default, or the
        // source recorded in maxzoomFrom, such as an archive's metadata.
        throw DescriptorError(d.path + ": " + e.what() +
                              (maxzoomFrom.empty() ? " (maxzoom is 30 when not given)"
                                                   : " (maxzoom from " + maxzoomFrom + ")"));
    }
}

void ServiceImpl::MakeSources(size_t maxTileBytes) {
    const ServiceDescriptor& d = descriptor;
    // Open may call this twice with different limits, so sources and the cacheable flag start
    // afresh instead of adding to the first round.
    sources.clear();
    cacheable = true;
    // Kept for the probe, which reserves this many bytes of the budget before each fetch.
    sourceMaxBytes = maxTileBytes;
    for (size_t k = 0; k < d.tiles.size(); ++k) {
        try {
            std::shared_ptr<TileSource> source = MakeTileSource(d.tiles[k], d, maxTileBytes);
            // One entry that is not cacheable makes the whole service so, because the mirrors
            // share a single storeKey.
            cacheable = cacheable && source->Cacheable();
            sources.push_back(std::move(source));
        } catch (const std::exception& e) {
            throw DescriptorError(d.path + ": key \"tiles[" + std::to_string(k) +
                                  "]\": " + e.what());
        }
    }
}

Service::Service(boost::shared_ptr<ServiceImpl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;

const ServiceDescriptor& Service::GetDescriptor() const {
    return impl_->descriptor;
}

const std::vector<ServiceNote>& Service::GetNotes() const {
    return impl_->Notes();
}

std::vector<std::string> Service::GetShownTiles() const {
    const ServiceDescriptor& d = impl_->descriptor;
    std::vector<std::string> shown;
    for (const std::string& entry : d.tiles) {
        const std::string scheme = TileEntryScheme(entry);
        if (scheme == "http" || scheme == "https") {
            // The service loaded, so every variable of the query and headers is set.
            // The query as it is sent: only to the origins that get it (SendsCredentials).
            const bool sends = SendsCredentials(entry, d);
            shown.push_back(RequestBuilder(entry, sends ? d.query : NamedValues(),
                                           sends ? d.headers : NamedValues(), false)
                                .PublicTemplate());
        } else {
            // Entries of other schemes, such as local paths, are shown as the descriptor has them.
            shown.push_back(entry);
        }
    }
    return shown;
}

std::string Service::GetTileSizeSource() const {
    // "tile" requires that the probe really read a size; a probe that found nothing, or was not
    // made, leaves tileSizeFrom empty and gives "default".
    if (impl_->descriptor.tileSizeGiven) return "descriptor";
    return impl_->tileSizeFrom.empty() ? "default" : "tile";
}

boost::shared_ptr<Service> Service::Load(const std::u16string& path) {
    SetLastLoadError(std::string());
    LastLoad& last = LastLoadOfThisThread();
    // Forgets the previous load before trying, so that after a failure FindLoaded and
    // GetLastLoadNotes do not answer with an older service.
    last = LastLoad();
    try {
        boost::shared_ptr<Service> service = ServiceImpl::Open(ktxt::tnarrow(path));
        last.service = service;
        last.path = path;
        // Copies the field and does not call Notes(), which would decode the probe's tile during
        // the load.
        last.notes = service->impl_->notes;
        return service;
    } catch (const std::exception& e) {
        SetLastLoadError(e.what());
        // Callers get a runtime_error with the printable text just stored, whatever the type of
        // the original exception.
        throw std::runtime_error(LastLoadError());
    }
}

boost::shared_ptr<Service> Service::LoadFromFile(const std::u16string& path) {
    try {
        return Load(path);
    } catch (const std::exception&) {
        // Load has already recorded the reason, so an empty pointer is enough.
        return {};
    } catch (...) {
        // Load catches only std::exception; for anything else the reason is still the empty string
        // it set at the start, so a general one is recorded here.
        SetLastLoadError(ktxt::tnarrow(path) + ": cannot be loaded");
        return {};
    }
}

std::string Service::GetLastLoadError() {
    return LastLoadError();
}

std::vector<ServiceNote> Service::GetLastLoadNotes() {
    const LastLoad& last = LastLoadOfThisThread();
    const boost::shared_ptr<Service> service = last.service.lock();
    // A living service may add a note on heights on this call; once it is gone, the copy made at
    // load time is returned, without that note.
    return service ? service->GetNotes() : last.notes;
}

boost::shared_ptr<Service> Service::FindLoaded(const std::u16string& path) {
    const LastLoad& last = LastLoadOfThisThread();
    // Matches only the calling thread's latest load and an identical path string. The result is
    // empty when that service has been released.
    return last.path == path ? last.service.lock() : boost::shared_ptr<Service>();
}

void SetTileCacheLimit(size_t bytes) {
    Runtime::Get().Cache().SetLimit(bytes);
}
size_t GetTileCacheLimit() {
    return Runtime::Get().Cache().GetLimit();
}
void SetDefaultTileCacheLimit(size_t bytes) {
    size_t chosen = 0;
    if (TileCache::LimitChosen(chosen)) return;
    TileCache& cache = Runtime::Get().Cache();
    // Only ever lowers the limit: with a limit of 512 MB, a default of 256 MB takes effect, while
    // one of 1024 MB changes nothing. A limit already chosen is left alone above.
    cache.SetLimit(std::min(cache.GetLimit(), bytes));
}
void ClearTileCache() {
    Runtime::Get().Cache().Clear();
}

void SetReadWindows(const std::u16string& path, const std::vector<ReadWindow>& windows) {
    std::vector<LevelRange> ranges;
    for (const ReadWindow& w : windows) {
        ranges.push_back(LevelRange{w.level, BlockRange{w.i0, w.j0, w.i1, w.j1}});
    }
    // The windows are passed under the narrowed path, and an empty list is passed on as well.
    Runtime::Get().SetReadRanges(ktxt::tnarrow(path), ranges);
}

size_t TakeOfflineMissCount() {
    return Runtime::Get().TakeOfflineMisses();
}

void SetTileBytesInFlightLimit(size_t bytes) {
    // The same budget from which the probe at open reserves its bytes, so this limit bears on
    // loading a service too.
    Runtime::Get().Budget().SetLimit(bytes);
}
size_t GetTileBytesInFlightLimit() {
    return Runtime::Get().Budget().GetLimit();
}
size_t GetTileBytesInFlight() {
    return Runtime::Get().Budget().GetBytes();
}

}  // namespace webserviceslib
}  // namespace kaldo
