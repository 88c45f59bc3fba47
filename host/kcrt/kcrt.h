// C run-time pieces that the host's toolkit provides where the platform's run-time lacks them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
// The Windows C run-time declares _fpreset in <float.h>.
#include <float.h>
#else
/// Resets the floating-point environment (rounding mode, exception flags, masks) to its
/// default, as the Windows C run-time's _fpreset does.
void _fpreset(void);
#endif

#ifdef __cplusplus
}
#endif
