// What a test of the Windows build leaves out under Wine, and why: the test says so when it
// is skipped.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
/// Skips the rest of the test in the Windows build, giving the reason.
#define ZTS_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define ZTS_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
