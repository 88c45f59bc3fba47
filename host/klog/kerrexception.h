// The error context of the host's toolkit.
//
// An operation makes one KerrException on entry, named after its source file and itself. Host
// functions that can fail take the context's error report (ErrorReport()) as their last
// argument and record a failure there instead of throwing; the caller then calls Check(line),
// which raises the recorded failure as a KaldoLog::Exception. Log(...) sends a report with the
// context's file and function names and the given line to the log sink at once.
#pragma once

#include <cstdint>
#include <string>

#include "kaldolog.h"

/// The error-report argument of host C functions. Null is allowed: a function given null
/// records nothing.
typedef struct Kerr_ErrorReport Kerr_ErrorReport;

extern "C" {
/// Records a failure into an error report (null allowed). A second failure before the check
/// keeps the first message, which names the original cause.
void kerr_ReportError(Kerr_ErrorReport* report, const char* message);
/// Nonzero when the report holds a failure.
int kerr_HasError(const Kerr_ErrorReport* report);
}

class KerrException : public KaldoLog::UnthrownException {
  public:
    /// A context for an operation: the source file (__FILE__) and the operation's name.
    KerrException(const char* file, const char* function);
    /// A context that only passes its error report to a freeing call; it reports nothing.
    KerrException();
    ~KerrException() override;

    KerrException(const KerrException&) = delete;
    KerrException& operator=(const KerrException&) = delete;

    /// Reports an exception, with its message.
    void Log(int32_t line, const KaldoLog::Exception& exception);
    /// Reports a text.
    void Log(int32_t line, const char* text);
    /// Reports a failure of unknown kind.
    void Log(int32_t line);

    /// Raises the failure recorded in the error report, if any, as a KaldoLog::Exception that
    /// names this context and the line; returns normally otherwise. The report is cleared.
    void Check(int32_t line);

    /// The error-report argument for host functions.
    Kerr_ErrorReport* ErrorReport();

    /// The number of reports this context has sent.
    int ReportCount() const { return reports_; }

  private:
    void Send(int32_t line, const std::string& message);

    Kerr_ErrorReport* report_;
    int reports_ = 0;
};
