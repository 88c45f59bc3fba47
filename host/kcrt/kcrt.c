/*
 * Provides _fpreset off Windows by installing the C library's default floating-point environment.
 */
#include "kcrt.h"

#if !defined(_WIN32)
#include <fenv.h>

void _fpreset(void) {
    fesetenv(FE_DFL_ENV);
}
#endif
