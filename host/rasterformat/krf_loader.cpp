/*
 * Finds a raster-format module on disk, opens it as a shared library and resolves its entry
 * points. Load checks the short name, walks the search folders and passes the first existing file
 * to LoadFile, which collects the addresses and builds a FormatModule that owns the library. A
 * missing file, library or entry point raises LoadError. The C functions at the end wrap the same
 * Load: they keep the shared pointer in a KrfModule, copy the addresses to a C table and turn
 * exceptions into null and a text.
 */
#include "krf_loader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "krf_cloader.h"
#include "krf_platform.h"

namespace krf {

namespace {

const char kPathVariable[] = "KALDO_RASTER_FORMATS_PATH";

std::string JoinPath(const std::string& folder, const std::string& file) {
    if (folder.empty()) return file;
    // Either slash counts as a separator already present, whatever the platform.
    char last = folder.back();
    if (last == '/' || last == '\\') return folder + file;
    return folder + platform::kFolderSeparator + file;
}

bool IsFile(const std::string& path) {
    std::error_code ec;
    // With the error code, a failed query does not throw but reads as no file, and the search goes
    // on.
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

/// The folders of KALDO_RASTER_FORMATS_PATH, in order, without empty entries.
std::vector<std::string> FoldersOfVariable() {
    std::vector<std::string> folders;
    std::string value;
    if (!platform::GetEnvironment(kPathVariable, value)) return folders;
    size_t start = 0;
    // Two separators in a row leave an empty piece, where end equals start, and it is dropped. The
    // last piece ends at value.size(), which moves start past the end and stops the loop.
    while (start <= value.size()) {
        size_t end = value.find(platform::kPathListSeparator, start);
        if (end == std::string::npos) end = value.size();
        if (end > start) folders.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

/// The folders of the variable, or the default plug-in folder when it names none; fromVariable
/// tells which. The variable is read once, so the folders and the message agree.
std::vector<std::string> Folders(bool& fromVariable) {
    std::vector<std::string> folders = FoldersOfVariable();
    fromVariable = !folders.empty();
    if (!fromVariable) folders.push_back(platform::DefaultPluginFolder());
    return folders;
}

/// A short name is used as a file name and as the prefix of every entry point.
void CheckShortName(const std::string& shortName) {
    if (shortName.empty()) throw LoadError("raster-format module: the short name is empty");
    // A slash or colon would let the joined path point outside the search folder.
    if (shortName.find_first_of("/\\:") != std::string::npos || shortName == "." ||
        shortName == "..") {
        throw LoadError("raster-format module: the short name \"" + shortName +
                        "\" is not a plain name");
    }
}

/// Owns a loaded library until it is handed over.
class LibraryHolder {
  public:
    explicit LibraryHolder(void* library) : library_(library) {}
    // Runs with null too: after Release, and when OpenLibrary gave nothing.
    ~LibraryHolder() { platform::CloseLibrary(library_); }
    LibraryHolder(const LibraryHolder&) = delete;
    LibraryHolder& operator=(const LibraryHolder&) = delete;
    void* Get() const { return library_; }
    void* Release() {
        void* library = library_;
        library_ = nullptr;
        return library;
    }

  private:
    void* library_;
};

}  // namespace

std::vector<std::string> FormatModule::SearchFolders() {
    bool fromVariable = false;
    return Folders(fromVariable);
}

std::shared_ptr<FormatModule> FormatModule::Load(const std::string& shortName) {
    CheckShortName(shortName);
    const std::string file = shortName + platform::kModuleSuffix;
    bool fromVariable = false;
    const std::vector<std::string> folders = Folders(fromVariable);
    for (const std::string& folder : folders) {
        std::string candidate = JoinPath(folder, file);
        // The first folder that has the file decides: if LoadFile throws for it, later folders are
        // not tried.
        if (IsFile(candidate)) return LoadFile(candidate, shortName);
    }
    throw LoadError("raster-format module \"" + file + "\" not found; searched " +
                    (fromVariable ? std::string("the folders of ") + kPathVariable
                                  : std::string(platform::kDefaultFolderName) + " (" +
                                        kPathVariable + " is not set)") +
                    ": " + JoinNames(folders));
}

std::shared_ptr<FormatModule> FormatModule::LoadFile(const std::string& path,
                                                     const std::string& shortName) {
    // Repeated from Load, so that the rule also holds for a call with a path of its own.
    CheckShortName(shortName);
    std::string reason;
    LibraryHolder library(platform::OpenLibrary(path, reason));
    if (library.Get() == nullptr) {
        throw LoadError("raster-format module " + path + " cannot be loaded: " + reason);
    }

    FormatFunctions fn;
    // Gathers the absent symbols instead of stopping at the first, so that one message names them
    // all.
    std::vector<std::string> missing;
// Expanded for each entry point of the interface: short name "zts" and entry FileOpen look up
// "ztsFileOpen". The address is cast to the type declared for that entry; nothing compares it with
// the module's real signature, so the two must match.
#define KRF_RESOLVE(result, name, params)                                               \
    {                                                                                   \
        const std::string symbol = shortName + #name;                                   \
        platform::Symbol address = platform::FindSymbol(library.Get(), symbol.c_str()); \
        if (address == nullptr) {                                                       \
            missing.push_back(symbol);                                                  \
        } else {                                                                        \
            fn.name = reinterpret_cast<result(*) params>(address);                      \
        }                                                                               \
    }
    KRF_ENTRY_POINTS(KRF_RESOLVE)
#undef KRF_RESOLVE
    if (!missing.empty()) {
        throw LoadError("raster-format module " + path + " lacks the entry point" +
                        (missing.size() > 1 ? "s " : " ") + JoinNames(missing));
    }

    // Reached only with every entry point resolved, so users of the module need not test single
    // pointers.
    std::shared_ptr<FormatModule> module(new FormatModule);
    module->path_ = path;
    module->shortName_ = shortName;
    module->fn_ = fn;
    module->library_ = library.Release();  // last: nothing after it can throw
    return module;
}

FormatModule::~FormatModule() {
    // Pointers taken from Fn() dangle after this, so a caller must hold the shared pointer for as
    // long as it uses them.
    platform::CloseLibrary(library_);
}

}  // namespace krf

// ---- The loader for hosts written in C ----

struct KrfModule {
    std::shared_ptr<krf::FormatModule> module;
    KrfFunctionTable table;
};

extern "C" KrfModule* krf_ModuleLoad(const char* shortName, char* error, size_t errorSize) {
    std::string reason;
    try {
        // Owns the half-built module, so that a throw from Load frees it.
        std::unique_ptr<KrfModule> loaded(new KrfModule);
        // Null becomes an empty name, which CheckShortName refuses with a message.
        loaded->module = krf::FormatModule::Load(shortName != nullptr ? shortName : "");
        const krf::FormatFunctions& fn = loaded->module->Fn();
// Copied name by name, so the field order of the two structs need not agree.
#define KRF_COPY_POINTER(result, name, params) loaded->table.name = fn.name;
        KRF_ENTRY_POINTS(KRF_COPY_POINTER)
#undef KRF_COPY_POINTER
        return loaded.release();
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "the module cannot be loaded";
    }
    if (error != nullptr && errorSize > 0) {
        // Leaves one byte for the zero: an errorSize of 8 holds at most 7 bytes of the reason, and
        // 1 just the zero.
        const size_t n = std::min(reason.size(), errorSize - 1);
        std::memcpy(error, reason.data(), n);
        error[n] = '\0';
    }
    return nullptr;
}

extern "C" const KrfFunctionTable* krf_ModuleFunctions(const KrfModule* module) {
    return module != nullptr ? &module->table : nullptr;
}

extern "C" const char* krf_ModulePath(const KrfModule* module) {
    return module != nullptr ? module->module->Path().c_str() : nullptr;
}

extern "C" void krf_ModuleFree(KrfModule* module) {
    // Destroys the shared pointer that Load returned, and FormatModule's destructor then closes
    // the library; the table and the path go with it.
    delete module;
}
