// The checks of an output name, the temporary an output is written under, and the signals
// that stop the writing.

#include "outputfile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "descriptor.h"
#include "ktxt.h"
#include "sourcefactory.h"
#include "utf8path.h"

namespace zts_cli {

namespace fs = std::filesystem;

namespace {

/// The formats an output name may say by its extension.
struct NamedFormat {
    const char* extension;
    const char* format;
};
// Lookup compares whole strings, so each extension here is lower case and starts with a dot, the
// form OtherFormatReason builds before it searches.
const NamedFormat kFormats[] = {
    {".tif", "a GeoTIFF"},
    {".tiff", "a GeoTIFF"},
    {".png", "a PNG picture"},
    {".jpg", "a JPEG picture"},
    {".jpeg", "a JPEG picture"},
    {".webp", "a WebP picture"},
    {".gif", "a GIF picture"},
    {".bmp", "a BMP picture"},
    {".jp2", "a JPEG 2000 image"},
    {".vrt", "a GDAL virtual raster"},
    {".img", "an Erdas Imagine image"},
    {".asc", "an ASCII grid"},
    {".nc", "a netCDF file"},
    {".hgt", "an SRTM height file"},
    {".zts", "a zts descriptor"},
    {".json", "a JSON document"},
    {".mbtiles", "an MBTiles archive"},
    {".pmtiles", "a PMTiles archive"},
};

/// Whether `inner` is `outer` or lies under it, component by component.
bool IsUnder(const fs::path& inner, const fs::path& outer) {
    // Whole components are compared, not characters: /a/tiles/3 is under /a/tiles, but /a/tiles2
    // is not. Both paths must have been through Resolved first, or a link or a ".." would make
    // equal places look different.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

/// The path with its links and dots resolved as far as it exists.
fs::path Resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    // An output usually does not exist yet, so the strict canonical form would fail; this one
    // resolves the existing leading part and normalises the rest as text.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

// Compares the identity of the files, not their names, so a hard or symbolic link to the same file
// counts. A name that does not exist yields false.
bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

/// A new file, created only if nothing (no file, no link) has the name; -1 with errno.
int CreateExclusive(const std::string& path) {
#ifdef _WIN32
    return _wopen(WideOf(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
}

void CloseDescriptor(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
}

unsigned long ThisProcess() {
#ifdef _WIN32
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

/// Whether a process of that number runs (one that may not be signalled runs too).
bool ProcessRuns(unsigned long pid) {
#ifdef _WIN32
    // SYNCHRONIZE is the one right the wait below needs. A refusal proves that the process exists;
    // other errors are taken as no such process.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    // A process handle is signalled once the process has ended, so a zero wait that times out
    // means it still runs.
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
#else
    // kill() takes 0 or a negative number as a process group, so numbers that would become one are
    // answered as running, which keeps their files.
    if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX)) return true;  // not ours
    // Signal 0 delivers nothing and only checks that the process exists.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

/// The signal caught; lock-free, so that the handler may set it on any thread.
std::atomic<int> gCaught{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets gCaught");

// Only stores the number; the writing code has to poll Caught() and stop by itself.
extern "C" void OnSignal(int signal) {
    gCaught = signal;
}

// A 0 marks a signal the platform lacks, and both loops of InterruptCatcher skip it.
const int kSignals[3] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#else
    0,
#endif
};

}  // namespace

// An empty result means the name is acceptable, which includes unknown extensions. With own
// {".tif", ".tiff"}, "map.PNG" is lowered to ".png", found in the table and refused with the
// advice to use ".tif". The list must not be empty, since its first entry is the one advised.
std::string OtherFormatReason(const std::string& out, const std::string& format,
                              const std::vector<std::string>& own) {
    const std::string extension = ktxt::tlowerascii(Utf8Of(Utf8Path(out).extension()));
    if (extension.empty() || std::find(own.begin(), own.end(), extension) != own.end()) return "";
    for (const NamedFormat& named : kFormats) {
        if (extension != named.extension) continue;
        return "\"" + out + "\" is named as " + named.format + " (" + extension + "), but " +
               format + " is written: name it " + own.front();
    }
    return "";
}

std::string ServiceFileReason(const std::string& descriptor,
                              const kaldo::webserviceslib::ServiceDescriptor* d,
                              const std::string& out) {
    const std::string never = "; the service's own files are never written";
    const fs::path target = Resolved(Utf8Path(out));
    if (SameFile(target, Utf8Path(descriptor))) {
        return "\"" + out + "\" is the service's descriptor" + never;
    }
    // Without a parsed descriptor only the descriptor file itself can be protected.
    if (d == nullptr) return "";
    for (const std::string& entry : d->tiles) {
        std::string local;
        try {
            if (!kaldo::webserviceslib::LocalEntryPath(entry, *d, local)) continue;
        } catch (const std::exception&) {
            continue;
        }
        // No brace means the entry names one file; otherwise it is a template, and its whole
        // folder is protected.
        const size_t brace = local.find('{');
        if (brace == std::string::npos) {
            if (SameFile(target, Utf8Path(local))) {
                return "\"" + out + "\" is the archive the service reads" + never;
            }
            continue;
        }
        // The folder of the tiles: the template up to the separator before its first field.
        const size_t slash = local.find_last_of("/\\", brace);
        if (slash == std::string::npos) continue;
        // For "/data/tiles/{z}/{x}/{y}.png" the brace is at 12 and the slash at 11, which gives
        // "/data/tiles".
        const fs::path folder = Resolved(Utf8Path(local.substr(0, slash)));
        if (IsUnder(target, folder)) {
            return "\"" + out + "\" lies in the service's tile folder \"" + Utf8Of(folder) + "\"" +
                   never;
        }
    }
    return "";
}

InterruptCatcher::InterruptCatcher() {
    // Cleared before the handlers are installed; afterwards it could wipe out a signal that had
    // just arrived.
    gCaught = 0;
    for (int k = 0; k < 3; ++k) {
        previous_[k] = kSignals[k] != 0 ? std::signal(kSignals[k], OnSignal) : SIG_DFL;
    }
}

InterruptCatcher::~InterruptCatcher() {
    for (int k = 0; k < 3; ++k) {
        if (kSignals[k] != 0) {
            // SIG_ERR reports a failed installation and is no handler to restore, so the default
            // takes its place.
            std::signal(kSignals[k], previous_[k] == SIG_ERR ? SIG_DFL : previous_[k]);
        }
    }
}

int InterruptCatcher::Caught() {
    return gCaught;
}

// SIGINT (2) gives 130. Meaningful only once Caught() is non-zero: main's Exit treats values above
// 128 as a stopped command.
int InterruptCatcher::ExitStatus() {
    return 128 + gCaught;
}

// Removes what ended processes left beside the output, such as "a.tif.part-4711-9f3c". Side files
// extend the temporary's name, so they match too.
size_t RemoveStaleTemporaries(const std::string& out) {
    const fs::path path = Utf8Path(out);
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = Utf8Of(path.filename()) + ".part-";
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // PREFIX + digits + "-": the number of the process that made it.
        size_t k = prefix.size();
        unsigned long pid = 0;
        // The limit keeps the number at 999999999 or less, within 32 bits. A longer run of digits
        // stops on a digit, fails the "-" test below and is kept.
        while (k < name.size() && std::isdigit(static_cast<unsigned char>(name[k])) &&
               pid < 100000000UL) {
            pid = pid * 10 + static_cast<unsigned long>(name[k++] - '0');
        }
        if (k == prefix.size() || k >= name.size() || name[k] != '-') continue;
        // This process may have another output of the same name in progress.
        if (pid == ThisProcess() || ProcessRuns(pid)) continue;
        std::error_code status;
        // The link itself is examined, not its target, so links and folders stay.
        if (!fs::is_regular_file(it->symlink_status(status)) || status) continue;
        if (fs::remove(it->path(), status)) ++removed;
    }
    return removed;
}

OutputFile::OutputFile(const std::string& out) : out_(out) {
    RemoveStaleTemporaries(out);
    std::random_device random;
    // Only a name already taken leads to another random try; other errors throw. The temporary
    // lies beside the output, so Commit can rename it without crossing file systems.
    for (;;) {
        std::ostringstream name;
        name << out << ".part-" << ThisProcess() << "-" << std::hex << random();
        descriptor_ = CreateExclusive(name.str());
        if (descriptor_ >= 0) {
            temporary_ = name.str();
            return;
        }
        if (errno != EEXIST) {
            throw std::runtime_error("cannot create \"" + name.str() +
                                     "\": " + std::strerror(errno));
        }
    }
}

OutputFile::~OutputFile() {
    if (!committed_) Discard();
}

// The caller owns the descriptor from here on and must close it; a second call returns -1.
int OutputFile::TakeDescriptor() {
    const int fd = descriptor_;
    descriptor_ = -1;
    return fd;
}

std::FILE* OutputFile::CreateSideFile(const std::string& suffix) {
    const std::string path = temporary_ + suffix;
    const int fd = CreateExclusive(path);
    if (fd < 0) return nullptr;
    // Recorded before the stream is made, so the file is removed later even if that fails.
    sideFiles_.push_back(path);
#ifdef _WIN32
    std::FILE* file = _fdopen(fd, "w+b");
#else
    std::FILE* file = fdopen(fd, "w+b");
#endif
    if (file == nullptr) CloseDescriptor(fd);
    return file;
}

void OutputFile::Discard() {
    // Closed before the removal, because Windows does not normally delete a file opened this way.
    if (descriptor_ >= 0) CloseDescriptor(TakeDescriptor());
    std::error_code ec;
    for (const std::string& side : sideFiles_) fs::remove(Utf8Path(side), ec);
    sideFiles_.clear();
    if (!temporary_.empty()) fs::remove(Utf8Path(temporary_), ec);
}

// On failure committed_ stays false, so the destructor still removes the temporary and the side
// files.
bool OutputFile::Commit(bool overwrite, std::string& reason) {
    std::error_code ec;
    if (!overwrite && fs::exists(Utf8Path(out_), ec)) {
        reason = "\"" + out_ + "\" appeared while writing it; --overwrite replaces it";
        return false;
    }
    fs::rename(Utf8Path(temporary_), Utf8Path(out_), ec);
    if (ec) {
        reason = "cannot rename \"" + temporary_ + "\" to \"" + out_ + "\": " + ec.message();
        return false;
    }
    committed_ = true;
    for (const std::string& side : sideFiles_) fs::remove(Utf8Path(side), ec);
    sideFiles_.clear();
    return true;
}

}  // namespace zts_cli
