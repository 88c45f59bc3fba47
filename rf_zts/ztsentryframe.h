// The frame of every exported function that can fail: an error context named after the
// source file and the export, the function's work inside a handler that catches everything,
// each clause resetting the floating-point state before it reports, and one exit.
//
//   int32_t ztsSomething(...) {
//       int32_t result = -1;
//       ZTS_ENTRY_FRAME("ztsSomething", [&](KerrException& err) {
//           ...work, checks with err.Check(__LINE__)...
//           result = 0;
//       });
//       return result;
//   }
//
// The line passed to the handler is the line of the ZTS_ENTRY_FRAME invocation, the same for
// its three clauses.
#pragma once

#include <cstdint>
#include <exception>

#include "kcrt.h"
#include "kerrexception.h"

namespace zts {

template <class Work>
void RunInEntryFrame(const char* file, const char* function, int32_t line, Work&& work) noexcept {
    KerrException err(file, function);
    try {
        work(err);
    } catch (const KaldoLog::Exception& e) {
        _fpreset();
        err.Log(line, e);
    } catch (const std::exception& e) {
        _fpreset();
        err.Log(line, e.what());
    } catch (...) {
        _fpreset();
        err.Log(line);
    }
}

}  // namespace zts

#define ZTS_ENTRY_FRAME(function, work) ::zts::RunInEntryFrame(__FILE__, function, __LINE__, work)

// Every exported entry point is declared with ZTS_EXPORT; everything else stays hidden.
#if defined(_WIN32)
#define ZTS_EXPORT extern "C" __declspec(dllexport)
#else
#define ZTS_EXPORT extern "C" __attribute__((visibility("default")))
#endif
