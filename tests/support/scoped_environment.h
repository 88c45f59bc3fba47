// Sets or clears an environment variable for one scope and restores it at the end.
#pragma once

#include <cstdlib>
#include <string>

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
        const char* value = std::getenv(name_.c_str());
        hadValue_ = value != nullptr;
        if (hadValue_) saved_ = value;
    }
    void Set(const char* value) {
#if defined(_WIN32)
        _putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
        if (value != nullptr) {
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
#endif
    }

    std::string name_;
    std::string saved_;
    bool hadValue_ = false;
};

}  // namespace zts_test
