// Scratch folders for tests: a folder of its own per test, removed at its end.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ktxt.h"

namespace zts_test {

/// A folder of its own for one test, removed at its end.
class ScratchDir {
  public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A random part keeps test programs that run at the same time (several builds on
        // one machine) out of each other's folders.
        static const std::string run = std::to_string(std::random_device()());
        std::string name = std::string("zts-test-") + (info ? info->name() : "test") + "-" + run +
                           "-" + std::to_string(++counter);
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }
    /// The path of relative (written with '/') under the folder in the system's separators,
    /// as the libraries' messages write a path they joined.
    std::string PathOf(const std::string& relative) const {
        return (path_ / relative).make_preferred().string();
    }
    /// The folder's "file:" URL, with '/' separators and three slashes before a drive letter.
    std::string FileUrl() const {
        std::string generic = path_.generic_string();
        return "file://" + (generic.front() == '/' ? generic : "/" + generic);
    }

    /// Writes a file under the folder (making its folders) and answers its path.
    std::string Write(const std::string& relative, const std::string& content) const {
        std::filesystem::path p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string Write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
        return Write(relative, std::string(bytes.begin(), bytes.end()));
    }

  private:
    std::filesystem::path path_;
};

/// A UTF-8 path in the system's separators, as the libraries' messages write a path.
inline std::string Native(const std::string& path) {
    return std::filesystem::u8path(path).make_preferred().u8string();
}

/// A UTF-8 path as a descriptor in another folder names it: absolute (on Windows with its
/// drive, which a path from the root lacks), with '/' separators, so it needs no JSON escape.
inline std::string AbsoluteForDescriptor(const std::string& path) {
    return std::filesystem::absolute(std::filesystem::u8path(path)).generic_u8string();
}

/// A UTF-8 path as the wide text the host's functions take.
inline std::u16string Wide(const std::string& s) {
    return ktxt::twiden(s);
}

}  // namespace zts_test
