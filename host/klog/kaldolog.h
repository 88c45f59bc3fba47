// The host's logging: its exception type and the sink that receives every report.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace KaldoLog {

/// One report: where it was made and what it says.
struct Report {
    std::string file;      ///< source file of the operation that reported
    std::string function;  ///< operation (for entry points, the export name)
    int32_t line = 0;      ///< source line of the report
    std::string message;   ///< what went wrong; may be empty for a bare report
};

/// The host's exception. It carries a message and the place where it was raised.
class Exception : public std::exception {
  public:
    explicit Exception(std::string message, std::string file = std::string(),
                       std::string function = std::string(), int32_t line = 0);
    ~Exception() override;

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }
    const std::string& File() const { return file_; }
    const std::string& Function() const { return function_; }
    int32_t Line() const { return line_; }

  protected:
    Exception() = default;
    std::string message_;
    std::string file_;
    std::string function_;
    int32_t line_ = 0;
};

/// An exception object that is used as a context and reported without being thrown.
class UnthrownException : public virtual Exception {
  public:
    UnthrownException();
    ~UnthrownException() override;
};

using Sink = std::function<void(const Report&)>;

/// Installs the sink that receives every report and answers the one it replaces. An empty sink
/// restores the default, which writes one line per report to standard error.
Sink SetSink(Sink sink);

/// Hands one report to the installed sink. Safe from several threads; the sink is called under
/// a lock, so a sink needs no locking of its own.
void Emit(const Report& report);

/// The default form of a report as one line: "file:line: function: message".
std::string FormatReport(const Report& report);

}  // namespace KaldoLog
