// Regular-file reading on POSIX systems: stat, then open with O_NONBLOCK (a named pipe without
// a writer opens at once instead of waiting), then fstat of what was opened.
#include "localfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kaldo {
namespace webserviceslib {

namespace {

// Reads regular files whole or in ranges, and turns away everything else with a reason.
// ReadRegularFile and LocalFileRanges::Open both go through stat, open and fstat, with Classify
// judging the type before and after opening and Failure turning errno into an answer.
// ReadRegularFile closes its descriptor on return through Descriptor, while Open passes its own to
// the LocalFileRanges it returns, which ReadAt then uses until the destructor closes it.
const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

/// The answer for a stat of anything that is not a regular file.
bool Classify(const struct stat& st, LocalFileRead& answer) {
    if (S_ISREG(st.st_mode)) return true;
    answer.result =
        S_ISDIR(st.st_mode) ? LocalFileRead::Result::Folder : LocalFileRead::Result::NotAFile;
    answer.what = KindOf(st.st_mode);
    return false;
}

LocalFileRead Failure(int error) {
    // ENOTDIR means that a part of the path before the last is not a folder, so the file cannot
    // exist either. Other errors, such as a denied permission, are Failed.
    LocalFileRead answer;
    answer.result = error == ENOENT || error == ENOTDIR ? LocalFileRead::Result::NotFound
                                                        : LocalFileRead::Result::Failed;
    answer.what = std::strerror(error);
    return answer;
}

// Closes the descriptor on every way out of a function. Copying is deleted because two owners
// would close the same number twice; a negative value, from a failed open, is left alone.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

LocalFileRead ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out) {
    LocalFileRead answer;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Failure(errno);
    // Checked before opening, as opening a device can itself have effects.
    if (!Classify(st, answer)) return answer;

    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return Failure(errno);
    // What was opened may not be what was looked at: look again.
    if (::fstat(fd.get(), &st) != 0) return Failure(errno);
    if (!Classify(st, answer)) return answer;
    answer.size = static_cast<uint64_t>(st.st_size);
    // Compared before the buffer is sized, so a huge file costs no memory. Exactly maxBytes is
    // still accepted.
    if (answer.size > maxBytes) {
        answer.result = LocalFileRead::Result::TooLarge;
        return answer;
    }

    out.resize(static_cast<size_t>(answer.size));
    size_t done = 0;
    // read may return fewer bytes than asked for, so it goes on from done. An empty file skips the
    // loop and counts as Read.
    while (done < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure(errno);
        // The file became shorter after fstat; the check below reports it.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != out.size()) {
        answer.result = LocalFileRead::Result::Failed;
        answer.what = "it ends after " + std::to_string(done) + " of its " +
                      std::to_string(out.size()) + " bytes";
        return answer;
    }
    answer.result = LocalFileRead::Result::Read;
    return answer;
}

std::unique_ptr<LocalFileRanges> LocalFileRanges::Open(const std::string& path,
                                                       LocalFileRead& answer) {
    answer = LocalFileRead();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        answer = Failure(errno);
        return nullptr;
    }
    if (!Classify(st, answer)) return nullptr;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        answer = Failure(errno);
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !Classify(st, answer)) {
        // Failed is the value the answer started with, so finding it here means fstat failed;
        // Classify would have set Folder or NotAFile. errno is read before close can change it.
        if (answer.result == LocalFileRead::Result::Failed) answer = Failure(errno);
        ::close(fd);
        return nullptr;
    }
    answer.result = LocalFileRead::Result::Read;
    answer.size = static_cast<uint64_t>(st.st_size);
    // From here the returned object owns the descriptor; the exits above had to close it
    // themselves.
    return std::unique_ptr<LocalFileRanges>(new LocalFileRanges(fd, answer.size));
}

LocalFileRanges::~LocalFileRanges() {
    ::close(static_cast<int>(handle_));
}

bool LocalFileRanges::ReadAt(uint64_t offset, size_t length, uint8_t* out,
                             std::string& what) const {
    size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the shared file position alone, so threads can
        // read through one descriptor at once.
        ssize_t n = ::pread(static_cast<int>(handle_), out + done, length - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            what = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            // For 20 bytes from offset 90 of a 100-byte file, the first read gives 10 and the next
            // 0: the file ends at byte 100, before byte 110.
            what = "the file ends at byte " + std::to_string(offset + done) + ", before byte " +
                   std::to_string(offset + length);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace webserviceslib
}  // namespace kaldo
