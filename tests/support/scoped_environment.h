// Sets or clears an environment variable for one scope and restores it at the end.
#pragma once

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "ktxt.h"

namespace zts_test {

class ScopedEnvironment {
  public:
    /// Sets name to value for the scope.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        Save();
        Set(value.c_str());
    }
    /// Clears name for the scope.
    explicit ScopedEnvironment(const char* name) : name_(name) {
        Save();
        Set(nullptr);
    }
    ~ScopedEnvironment() { Set(hadValue_ ? saved_.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    void Save() {
#if defined(_WIN32)
        const wchar_t* value = _wgetenv(Wide(name_).c_str());
        hadValue_ = value != nullptr;
        if (hadValue_) saved_ = ktxt::tnarrow(std::u16string(value, value + std::wcslen(value)));
#else
        const char* value = std::getenv(name_.c_str());
        hadValue_ = value != nullptr;
        if (hadValue_) saved_ = value;
#endif
    }
    void Set(const char* value) {
#if defined(_WIN32)
        // The C run-time of Windows keeps no empty variables: "" removes the variable.
        _wputenv_s(Wide(name_).c_str(), value != nullptr ? Wide(value).c_str() : L"");
#else
        if (value != nullptr) {
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
#endif
    }
#if defined(_WIN32)
    static std::wstring Wide(const std::string& utf8) {
        const std::u16string text = ktxt::twiden(utf8);
        return std::wstring(text.begin(), text.end());
    }
#endif

    std::string name_;
    std::string saved_;
    bool hadValue_ = false;
};

}  // namespace zts_test
