#include "kprj_frame.h"

#include <cstring>

#include "kprj.h"

namespace kprj {
namespace detail {

namespace {
// One pending injection per thread, so that tests running side by side do not meet.
struct PendingInjection {
    std::string function;
    bool afterWork = false;
};
thread_local PendingInjection g_pending;

// The freeing calls noted for a test, and the text last handed out.
struct FreeTrace {
    bool on = false;
    std::string noted;
    std::string taken;
};
thread_local FreeTrace g_frees;
}  // namespace

void NoteFree(const char* function, const void* record) {
    if (!g_frees.on) return;
    if (!g_frees.noted.empty()) g_frees.noted += ' ';
    g_frees.noted += function;
    if (record == nullptr) g_frees.noted += "(null)";
}

Injection TakeInjection(const char* function) {
    if (g_pending.function.empty() || function == nullptr || g_pending.function != function) {
        return Injection::None;
    }
    g_pending.function.clear();
    return g_pending.afterWork ? Injection::After : Injection::Before;
}

void RecordFailure(Kerr_ErrorReport* report, const char* function, const char* reason) {
    std::string message = function != nullptr ? function : "";
    message += ": ";
    message += reason != nullptr ? reason : "";
    kerr_ReportError(report, message.c_str());
}

HeapPtr<kchar> DuplicateText(const std::u16string& text) {
    HeapPtr<kchar> copy(kstr_Duplicate(text.c_str()));
    if (!copy) throw std::bad_alloc();
    return copy;
}

HeapPtr<kchar> DuplicateText(const kchar* text) {
    if (text == nullptr) return HeapPtr<kchar>();
    HeapPtr<kchar> copy(kstr_Duplicate(text));
    if (!copy) throw std::bad_alloc();
    return copy;
}

std::string Narrow(const kchar* text) {
    return ktxt::tnarrow(text);
}

}  // namespace detail
}  // namespace kprj

extern "C" void kprj_TestInjectFailure(const char* function, int32_t afterWork) {
    kprj::detail::g_pending.function = function != nullptr ? function : "";
    kprj::detail::g_pending.afterWork = afterWork != 0;
}

extern "C" void kprj_TestTraceFrees(int32_t on) {
    kprj::detail::g_frees.on = on != 0;
    kprj::detail::g_frees.noted.clear();
}

extern "C" const char* kprj_TestTakeFreeTrace(void) {
    kprj::detail::FreeTrace& trace = kprj::detail::g_frees;
    trace.taken.swap(trace.noted);
    trace.noted.clear();
    return trace.taken.c_str();
}
