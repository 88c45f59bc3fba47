// Per-thread values of the host's libraries.
//
// A thread_local object with a destructor is unsafe in a Windows DLL built with MinGW: its
// emulated thread-local storage frees a thread's block before the thread's destructors run.
// The libraries therefore keep such values in Boost thread-specific slots, which delete a
// thread's value when the thread ends, on every platform. A library that includes this header
// links Boost.Thread.
#pragma once

#include <boost/thread/tss.hpp>

namespace kthread {

/// The calling thread's value in slot, value-initialised at the thread's first use.
template <class T>
T& ValueOfThisThread(boost::thread_specific_ptr<T>& slot) {
    T* value = slot.get();
    if (value == nullptr) {
        value = new T();
        slot.reset(value);
    }
    return *value;
}

}  // namespace kthread
