// The files zts export and zts preview write: the checks of the output name, the temporary the
// output is written under and renamed from at the end, and the signals that stop the writing.
//
// A temporary is named OUT.part-PID-RANDOM (its side files, such as the mask tiles' spill
// file, add a suffix) and created exclusively, so that no file or link that is already there
// is written through. An export to OUT removes the temporaries of OUT whose process is gone.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kaldo {
namespace webserviceslib {
struct ServiceDescriptor;
}
}  // namespace kaldo

namespace zts_cli {

/// Why an output name says another format than the command writes ("" when it does not):
/// `command` writes `format` ("a GeoTIFF") under one of the extensions `own` (".tif").
std::string OtherFormatReason(const std::string& out, const std::string& format,
                              const std::vector<std::string>& own);

/// Why OUT must not be written ("" when it may): it is the descriptor, or (with the descriptor
/// as the service loaded it, `d`) an archive the service reads or a file under one of its tile
/// folders.
std::string ServiceFileReason(const std::string& descriptor,
                              const kaldo::webserviceslib::ServiceDescriptor* d,
                              const std::string& out);

/// Catches SIGINT, SIGTERM and SIGHUP while it lives, instead of letting them end the process
/// with the output half written; the handlers it replaced are put back at its end.
class InterruptCatcher {
  public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    /// The signal caught, 0 while none was.
    static int Caught();
    /// The exit status of a program that a caught signal ends: 128 + the signal's number
    /// (130 for Ctrl-C), as a shell gives it.
    static int ExitStatus();

  private:
    void (*previous_[3])(int);
};

/// The file a command writes under a temporary name beside OUT until Commit renames it to OUT;
/// the temporary and its side files are removed at the end unless committed.
class OutputFile {
  public:
    /// Removes the temporaries of OUT whose process is gone, then creates a new one. Throws
    /// std::runtime_error naming the file when it cannot be created.
    explicit OutputFile(const std::string& out);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& Path() const { return temporary_; }
    /// The temporary's descriptor, open for reading and writing; whoever takes it closes it.
    int TakeDescriptor();
    /// A side file TEMPORARY + suffix, created exclusively and removed with the temporary.
    /// Null when it cannot be created (errno says why).
    std::FILE* CreateSideFile(const std::string& suffix);
    /// Removes the temporary and the side files now (their files must be closed).
    void Discard();
    /// Renames the temporary to OUT and removes the side files (closed by then); false with
    /// the reason when it cannot. OUT is not replaced unless `overwrite`.
    bool Commit(bool overwrite, std::string& reason);

  private:
    std::string out_;
    std::string temporary_;
    std::vector<std::string> sideFiles_;
    int descriptor_ = -1;
    bool committed_ = false;
};

/// Removes the temporaries of OUT (OUT.part-PID-...) whose process no longer runs; the count.
size_t RemoveStaleTemporaries(const std::string& out);

}  // namespace zts_cli
