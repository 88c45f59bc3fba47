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
}  // namespace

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
    return ktxt::tnarrow(text != nullptr ? text : u"");
}

}  // namespace detail
}  // namespace kprj

extern "C" void kprj_TestInjectFailure(const char* function, int32_t afterWork) {
    kprj::detail::g_pending.function = function != nullptr ? function : "";
    kprj::detail::g_pending.afterWork = afterWork != 0;
}
