// Regular-file reading on Windows: the attributes first, then CreateFileW (the reparse point
// itself when links are not followed), then the type of what was opened (GetFileType: a pipe
// or a console is not a disk file). New files with CREATE_NEW.
#include "localfile.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kaldo {
namespace webserviceslib {

namespace {

LocalFileRead Failure(DWORD error) {
    LocalFileRead answer;
    answer.result = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                        ? LocalFileRead::Result::NotFound
                        : LocalFileRead::Result::Failed;
    answer.what = std::system_category().message(static_cast<int>(error));
    return answer;
}

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

  private:
    HANDLE h_;
};

/// Sets the modification time of an open file to now, as finely as the clock tells.
void SetModifiedNow(HANDLE file) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    SetFileTime(file, nullptr, nullptr, &now);
}

/// Opens the regular file at path for reading (and for setting its times with
/// `writeAttributes`): its attributes are looked at first (a reparse point is NotAFile when
/// links are not followed, and is then opened itself, not its target), and what was opened
/// must be a disk file. The handle with the file's size in the answer, or
/// INVALID_HANDLE_VALUE with the answer saying why not.
HANDLE OpenRegular(const std::string& path, bool followLinks, bool writeAttributes,
                   LocalFileRead& answer) {
    answer = LocalFileRead();
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        answer = Failure(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    if (!followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        answer.result = LocalFileRead::Result::NotAFile;
        answer.what = "a symbolic link";
        return INVALID_HANDLE_VALUE;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        answer.result = LocalFileRead::Result::Folder;
        answer.what = "a folder";
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = GENERIC_READ | (writeAttributes ? FILE_WRITE_ATTRIBUTES : 0);
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle file(CreateFileW(wide.c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        answer = Failure(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!followLinks && (!GetFileInformationByHandle(file.get(), &info) ||
                         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        // What was opened may not be what was looked at.
        answer.result = LocalFileRead::Result::NotAFile;
        answer.what = "a symbolic link";
        return INVALID_HANDLE_VALUE;
    }
    DWORD type = GetFileType(file.get());
    if (type != FILE_TYPE_DISK) {
        answer.result = LocalFileRead::Result::NotAFile;
        answer.what = type == FILE_TYPE_PIPE ? "a named pipe" : "a device";
        return INVALID_HANDLE_VALUE;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) {
        answer = Failure(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    answer.size = static_cast<uint64_t>(size.QuadPart);
    return file.release();
}

}  // namespace

LocalFileRead ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
                              const LocalFileOptions& options) {
    LocalFileRead answer;
    Handle file(OpenRegular(path, options.followLinks, options.touch, answer));
    if (file.get() == INVALID_HANDLE_VALUE) return answer;
    if (answer.size > maxBytes) {
        answer.result = LocalFileRead::Result::TooLarge;
        return answer;
    }
    out.resize(static_cast<size_t>(answer.size));
    size_t done = 0;
    while (done < out.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(file.get(), out.data() + done, chunk, &n, nullptr)) {
            return Failure(GetLastError());
        }
        if (n == 0) break;
        done += n;
    }
    if (done != out.size()) {
        answer.result = LocalFileRead::Result::Failed;
        answer.what = "it ends after " + std::to_string(done) + " of its " +
                      std::to_string(out.size()) + " bytes";
        return answer;
    }
    if (options.touch) SetModifiedNow(file.get());
    answer.result = LocalFileRead::Result::Read;
    return answer;
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    // CREATE_NEW fails for any name that exists, a symbolic link included.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        ok = WriteFile(file, bytes.data() + done, chunk, &n, nullptr) && n > 0;
        done += n;
    }
    if (ok) SetModifiedNow(file);
    ok = CloseHandle(file) && ok;
    if (!ok) DeleteFileW(wide.c_str());
    return ok;
}

std::unique_ptr<LocalFileRanges> LocalFileRanges::Open(const std::string& path,
                                                       LocalFileRead& answer) {
    HANDLE file = OpenRegular(path, true, false, answer);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    answer.result = LocalFileRead::Result::Read;
    return std::unique_ptr<LocalFileRanges>(
        new LocalFileRanges(reinterpret_cast<intptr_t>(file), answer.size));
}

LocalFileRanges::~LocalFileRanges() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool LocalFileRanges::ReadAt(uint64_t offset, size_t length, uint8_t* out,
                             std::string& what) const {
    size_t done = 0;
    while (done < length) {
        // An OVERLAPPED offset on a handle opened for synchronous reads: a read at a position
        // that leaves the handle's own position to no one.
        OVERLAPPED at = {};
        uint64_t from = offset + done;
        at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, chunk, &n, &at)) {
            DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF)
                n = 0;
            else {
                what = std::system_category().message(static_cast<int>(error));
                return false;
            }
        }
        if (n == 0) {
            what = "the file ends at byte " + std::to_string(from) + ", before byte " +
                   std::to_string(offset + length);
            return false;
        }
        done += n;
    }
    return true;
}

bool ProcessIsEnding() {
    // The loader's own answer: true from the moment ExitProcess has stopped the other threads.
    using Query = unsigned char(WINAPI*)();
    static const Query query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query != nullptr && query() != 0;
}

unsigned UsableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace webserviceslib
}  // namespace kaldo
