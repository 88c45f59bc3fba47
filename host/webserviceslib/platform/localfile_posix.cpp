// Regular-file reading on POSIX systems: stat (lstat when links are not followed), then open
// with O_NONBLOCK (a named pipe without a writer opens at once instead of waiting) and
// O_NOFOLLOW, then fstat of what was opened. New files with O_EXCL and O_NOFOLLOW.
#include "localfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kaldo {
namespace webserviceslib {

namespace {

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
    LocalFileRead answer;
    answer.result = error == ENOENT || error == ENOTDIR ? LocalFileRead::Result::NotFound
                                                        : LocalFileRead::Result::Failed;
    answer.what = std::strerror(error);
    return answer;
}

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

/// Sets the modification time of an open file to now, as finely as the clock tells (the file
/// system's own clock may be too coarse to order files written one after another).
void SetModifiedNow(int fd) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[1]);
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    ::futimens(fd, times);
}

/// Opens the regular file at path for reading: its type is looked at (lstat when links are not
/// followed, a link then being NotAFile), it is opened without waiting for a writer, and the
/// type of what was opened is looked at again. The descriptor with the file's size in the
/// answer, or -1 with the answer saying why not.
int OpenRegular(const std::string& path, bool followLinks, LocalFileRead& answer) {
    answer = LocalFileRead();
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        answer = Failure(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        answer.result = LocalFileRead::Result::NotAFile;
        answer.what = "a symbolic link";
        return -1;
    }
    if (!Classify(st, answer)) return -1;

    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!followLinks) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ELOOP && !followLinks) {
        answer.result = LocalFileRead::Result::NotAFile;
        answer.what = "a symbolic link";
        return -1;
    }
    if (fd < 0) {
        answer = Failure(errno);
        return -1;
    }
    // What was opened may not be what was looked at: look again.
    if (::fstat(fd, &st) != 0 || !Classify(st, answer)) {
        if (answer.result == LocalFileRead::Result::Failed) answer = Failure(errno);
        ::close(fd);
        return -1;
    }
    answer.size = static_cast<uint64_t>(st.st_size);
    return fd;
}

}  // namespace

LocalFileRead ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
                              const LocalFileOptions& options) {
    LocalFileRead answer;
    Descriptor fd(OpenRegular(path, options.followLinks, answer));
    if (fd.get() < 0) return answer;
    if (answer.size > maxBytes) {
        answer.result = LocalFileRead::Result::TooLarge;
        return answer;
    }

    out.resize(static_cast<size_t>(answer.size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != out.size()) {
        answer.result = LocalFileRead::Result::Failed;
        answer.what = "it ends after " + std::to_string(done) + " of its " +
                      std::to_string(out.size()) + " bytes";
        return answer;
    }
    if (options.touch) SetModifiedNow(fd.get());
    answer.result = LocalFileRead::Result::Read;
    return answer;
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (ok) SetModifiedNow(fd);
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::unique_ptr<LocalFileRanges> LocalFileRanges::Open(const std::string& path,
                                                       LocalFileRead& answer) {
    const int fd = OpenRegular(path, true, answer);
    if (fd < 0) return nullptr;
    answer.result = LocalFileRead::Result::Read;
    return std::unique_ptr<LocalFileRanges>(new LocalFileRanges(fd, answer.size));
}

LocalFileRanges::~LocalFileRanges() {
    ::close(static_cast<int>(handle_));
}

bool LocalFileRanges::ReadAt(uint64_t offset, size_t length, uint8_t* out,
                             std::string& what) const {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(static_cast<int>(handle_), out + done, length - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            what = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            what = "the file ends at byte " + std::to_string(offset + done) + ", before byte " +
                   std::to_string(offset + length);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ProcessIsEnding() {
    // Exit handlers run while the other threads still run: they can be stopped and waited for.
    return false;
}

unsigned UsableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace webserviceslib
}  // namespace kaldo
