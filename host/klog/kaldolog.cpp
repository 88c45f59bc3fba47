/*
 * Hands reports to a single sink shared by the whole program, which SetSink swaps and Emit calls,
 * both under the same mutex. Emit first makes a printable copy of the report; while the sink is
 * empty, that copy goes through FormatReport to standard error.
 */
#include "kaldolog.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "ktxt.h"

namespace KaldoLog {

Exception::Exception(std::string message, std::string file, std::string function, int32_t line)
    : message_(std::move(message)),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line) {}

Exception::~Exception() = default;

UnthrownException::UnthrownException() = default;
UnthrownException::~UnthrownException() = default;

namespace {
std::mutex& SinkMutex() {
    // Built at first use, so a static initialiser elsewhere can already report.
    static std::mutex m;
    return m;
}
Sink& CurrentSink() {
    static Sink sink;
    return sink;
}
}  // namespace

std::string FormatReport(const Report& report) {
    std::string text = report.file + ":" + std::to_string(report.line) + ": " + report.function;
    if (!report.message.empty()) text += ": " + report.message;
    return text;
}

Sink SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

void Emit(const Report& report) {
    // Every report is printable UTF-8 on one line, whatever text it quotes.
    const Report printable{ktxt::tprintable(report.file), ktxt::tprintable(report.function),
                           report.line, ktxt::tprintable(report.message)};
    // Held while the sink runs, and the mutex is not recursive, so a sink must not call Emit or
    // SetSink itself.
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (CurrentSink()) {
        CurrentSink()(printable);
    } else {
        std::fprintf(stderr, "%s\n", FormatReport(printable).c_str());
    }
}

}  // namespace KaldoLog
