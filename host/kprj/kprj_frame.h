// Inner helpers of the projection package: the frame of its C functions (a failure becomes a
// record in the caller's error report, never an exception), the per-thread test injection,
// and owners of host-heap blocks while an answer is being built.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "kerrexception.h"
#include "kmsc_heap.h"
#include "ktxt.h"

namespace kprj {
namespace detail {

/// A failure of a package function; the frame records its text after the function's name.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Injection { None, Before, After };

/// Takes the injection pending for function on the calling thread (kprj_TestInjectFailure).
Injection TakeInjection(const char* function);

/// Notes a call of a freeing function for the test trace (kprj_TestTraceFrees), if it is on.
void NoteFree(const char* function, const void* record);

/// Records "<function>: <reason>" into report.
void RecordFailure(Kerr_ErrorReport* report, const char* function, const char* reason);

/// Runs work for the C function `function`: answers its result, or `failed` after recording
/// the failure it threw. Honours a pending test injection.
template <class Result, class Work>
Result Guarded(const char* function, Kerr_ErrorReport* report, Result failed,
               Work&& work) noexcept {
    Injection injection = TakeInjection(function);
    if (injection == Injection::Before) {
        RecordFailure(report, function, "injected failure");
        return failed;
    }
    Result result = failed;
    try {
        result = work();
    } catch (const std::bad_alloc&) {
        RecordFailure(report, function, "out of memory");
        return failed;
    } catch (const std::exception& e) {
        RecordFailure(report, function, e.what());
        return failed;
    } catch (...) {
        RecordFailure(report, function, "unknown failure");
        return failed;
    }
    if (injection == Injection::After) RecordFailure(report, function, "injected failure");
    return result;
}

template <class Work>
void GuardedVoid(const char* function, Kerr_ErrorReport* report, Work&& work) noexcept {
    Guarded(function, report, 0, [&] {
        work();
        return 1;
    });
}

struct HeapFree {
    void operator()(void* block) const { kmsc_HeapFree(block); }
};

/// A host-heap block owned until it is handed out with release().
template <class T>
using HeapPtr = std::unique_ptr<T, HeapFree>;

/// A host-heap copy of a text; throws std::bad_alloc when the heap gives none.
HeapPtr<kchar> DuplicateText(const std::u16string& text);
/// A host-heap copy of a zero-terminated text, null for null.
HeapPtr<kchar> DuplicateText(const kchar* text);
/// A zero-filled host-heap block of count T; throws std::bad_alloc when the heap gives none.
template <class T>
HeapPtr<T> HeapAllocate(size_t count = 1) {
    void* block = kmsc_HeapCalloc(count, sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return HeapPtr<T>(static_cast<T*>(block));
}

/// UTF-8 of a wide text, for messages.
std::string Narrow(const kchar* text);

}  // namespace detail
}  // namespace kprj
