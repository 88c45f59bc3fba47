/*
 * Ties error reports to logging and exceptions. A host function marks the report that a
 * KerrException owns, and Check turns that mark into a thrown KaldoLog::Exception, while the Log
 * overloads all go through Send, which also keeps the latest line and message in the context.
 */
#include "kerrexception.h"

struct Kerr_ErrorReport {
    bool failed = false;
    std::string message;
};

extern "C" void kerr_ReportError(Kerr_ErrorReport* report, const char* message) {
    if (report == nullptr || report->failed) return;
    report->failed = true;
    report->message = message != nullptr ? message : "";
}

extern "C" int kerr_HasError(const Kerr_ErrorReport* report) {
    return report != nullptr && report->failed ? 1 : 0;
}

KerrException::KerrException(const char* file, const char* function)
    : report_(new Kerr_ErrorReport) {
    // The base is built by its default constructor, so the names are assigned here.
    file_ = file != nullptr ? file : "";
    function_ = function != nullptr ? function : "";
}

KerrException::KerrException() : report_(new Kerr_ErrorReport) {}

KerrException::~KerrException() {
    delete report_;
}

void KerrException::Send(int32_t line, const std::string& message) {
    ++reports_;
    line_ = line;
    message_ = message;
    KaldoLog::Emit(KaldoLog::Report{file_, function_, line, message});
}

void KerrException::Log(int32_t line, const KaldoLog::Exception& exception) {
    Send(line, exception.Message());
}

void KerrException::Log(int32_t line, const char* text) {
    Send(line, text != nullptr ? text : "");
}

void KerrException::Log(int32_t line) {
    Send(line, "unknown failure");
}

void KerrException::Check(int32_t line) {
    if (!report_->failed) return;
    // The message is moved out and the mark cleared before the throw, so the same context can
    // record and check the next failure.
    std::string message = std::move(report_->message);
    report_->failed = false;
    report_->message.clear();
    throw KaldoLog::Exception(std::move(message), file_, function_, line);
}

Kerr_ErrorReport* KerrException::ErrorReport() {
    return report_;
}
