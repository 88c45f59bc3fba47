// The host's loader of raster-format modules.
//
// A module is found by its short name ("zts" -> "zts.so" on Linux, "zts.dll" on Windows) along
// the folders of the environment variable KALDO_RASTER_FORMATS_PATH (separated by ':' on
// Linux, ';' on Windows); when the variable is not set or empty, the build's own plug-in
// folder is searched. Every entry point of KRF_ENTRY_POINTS is resolved by prefix + name.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rasterformat.h"

namespace krf {

/// The entry points of one module, as function pointers named after the interface's names
/// (FileOpen, LayerRasterRead, ...).
struct FormatFunctions {
#define KRF_DECLARE_POINTER(result, name, params) result(*name) params = nullptr;
    KRF_ENTRY_POINTS(KRF_DECLARE_POINTER)
#undef KRF_DECLARE_POINTER
};

/// A module that cannot be found, loaded or resolved; the message names the module, the
/// folders searched or the missing symbol.
class LoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A loaded raster-format module. The module stays loaded while the object lives.
class FormatModule {
  public:
    /// Finds and loads the module of the format with this short name; throws LoadError.
    static std::shared_ptr<FormatModule> Load(const std::string& shortName);
    /// Loads the module file at path; throws LoadError.
    static std::shared_ptr<FormatModule> LoadFile(const std::string& path,
                                                  const std::string& shortName);
    /// The folders Load searches, in order.
    static std::vector<std::string> SearchFolders();

    ~FormatModule();
    FormatModule(const FormatModule&) = delete;
    FormatModule& operator=(const FormatModule&) = delete;

    const FormatFunctions& Fn() const { return fn_; }
    const std::string& Path() const { return path_; }
    const std::string& ShortName() const { return shortName_; }

  private:
    FormatModule() = default;
    void* library_ = nullptr;
    std::string path_;
    std::string shortName_;
    FormatFunctions fn_;
};

}  // namespace krf
