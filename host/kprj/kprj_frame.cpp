/*
 * Keeps the per-thread state behind the package's test support, and supplies the helpers for
 * failure messages and text copies. A test arms an injection, which stays pending until the named
 * function takes it; a trace, once switched on, gathers the names of freeing calls until they are
 * taken.
 */
#include "kprj_frame.h"

#include <cstring>

#include "kprj.h"
#include "kthreadslot.h"

namespace kprj {
namespace detail {

namespace {
// One pending injection per thread, so that tests running side by side do not meet.
struct PendingInjection {
    std::string function;
    bool afterWork = false;
};
PendingInjection& Pending() {
    static boost::thread_specific_ptr<PendingInjection> slot;
    return kthread::ValueOfThisThread(slot);
}

// The freeing calls noted for a test, and the text last handed out.
struct FreeTrace {
    bool on = false;
    std::string noted;
    std::string taken;
};
FreeTrace& Frees() {
    static boost::thread_specific_ptr<FreeTrace> slot;
    return kthread::ValueOfThisThread(slot);
}
}  // namespace

// A projection freed and then a null map information are noted as "kprj_ProjectionFree
// kprj_MapInfoFree(null)".
void NoteFree(const char* function, const void* record) {
    FreeTrace& frees = Frees();
    if (!frees.on) return;
    if (!frees.noted.empty()) frees.noted += ' ';
    frees.noted += function;
    if (record == nullptr) frees.noted += "(null)";
}

Injection TakeInjection(const char* function) {
    PendingInjection& pending = Pending();
    // A call of another function leaves the injection pending. A match clears it before answering,
    // so it strikes once.
    if (pending.function.empty() || function == nullptr || pending.function != function) {
        return Injection::None;
    }
    pending.function.clear();
    return pending.afterWork ? Injection::After : Injection::Before;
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
    // Null in gives null out, so an empty result here is no failure; running out of memory throws
    // instead.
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
    kprj::detail::PendingInjection& pending = kprj::detail::Pending();
    pending.function = function != nullptr ? function : "";
    pending.afterWork = afterWork != 0;
}

extern "C" void kprj_TestTraceFrees(int32_t on) {
    kprj::detail::FreeTrace& frees = kprj::detail::Frees();
    frees.on = on != 0;
    frees.noted.clear();
}

extern "C" const char* kprj_TestTakeFreeTrace(void) {
    kprj::detail::FreeTrace& trace = kprj::detail::Frees();
    // The swap keeps the text in the thread's slot, so the returned pointer outlives this call;
    // the clear then drops the text handed out before.
    trace.taken.swap(trace.noted);
    trace.noted.clear();
    return trace.taken.c_str();
}
