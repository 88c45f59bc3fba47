// Reading a local file without ever blocking on one that is not a regular file (a named
// pipe, a device, a socket): its type is checked before it is opened, it is opened without
// waiting for a writer, and the type of what was opened is checked again; and writing a new
// file that cannot be a link to another. The only piece of the library with calls of the
// operating system; one source file for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kaldo {
namespace webserviceslib {

struct LocalFileRead {
    enum class Result {
        Read,      ///< the whole file is in the output
        NotFound,  ///< there is no such file (or a folder on its way does not exist)
        Folder,    ///< it is a folder
        NotAFile,  ///< it is something else than a regular file; `what` says what
        TooLarge,  ///< it has more than the bytes allowed; `size` says how many
        Failed,    ///< it cannot be opened or read; `what` is the system's reason
    };
    Result result = Result::Failed;
    uint64_t size = 0;
    std::string what;
};

/// How ReadRegularFile treats the file it names.
struct LocalFileOptions {
    /// false: a symbolic link (a reparse point on Windows) in the path's last place is
    /// NotAFile ("a symbolic link"), and neither it nor its target is opened.
    bool followLinks = true;
    /// true: the file's modification time is set to now through the opened file once it is
    /// read (a mark of use that never reaches another file).
    bool touch = false;
};

/// Reads the regular file at path (UTF-8) into out when it has at most maxBytes bytes (checked
/// before anything is read). Never blocks on a named pipe or a device and never throws for a
/// failure of the file system; the answer says what happened.
LocalFileRead ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
                              const LocalFileOptions& options = LocalFileOptions());

/// Creates the file at path (UTF-8), which must not exist yet (a symbolic link in its place
/// counts as existing and is not followed), and writes bytes into it. False when any of it
/// fails; no file is left behind then.
bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes);

/// A regular local file held open for reads at any offset, from many threads at once (an
/// archive of tiles).
class LocalFileRanges {
  public:
    /// Opens the regular file at path (UTF-8), checked as ReadRegularFile checks it; null with
    /// the answer saying why not (its `size` is the file's size when it opens).
    static std::unique_ptr<LocalFileRanges> Open(const std::string& path, LocalFileRead& answer);
    ~LocalFileRanges();
    LocalFileRanges(const LocalFileRanges&) = delete;
    LocalFileRanges& operator=(const LocalFileRanges&) = delete;

    /// The file's size when it was opened.
    uint64_t Size() const { return size_; }
    /// Reads length bytes from offset into out. False with the system's reason in `what`,
    /// also when the file ends before them.
    bool ReadAt(uint64_t offset, size_t length, uint8_t* out, std::string& what) const;

  private:
    LocalFileRanges(intptr_t handle, uint64_t size) : handle_(handle), size_(size) {}
    intptr_t handle_;
    uint64_t size_;
};

/// Whether the process is ending with the library still loaded, its other threads already gone
/// (on Windows, whose process end stops every other thread before it runs a library's exit
/// handlers); always false where threads outlive the exit handlers.
bool ProcessIsEnding();

/// How many cores the process may run on: the cores of its affinity mask (at least 1).
unsigned UsableCores();

}  // namespace webserviceslib
}  // namespace kaldo
