#include "webserviceslib.h"
// Implementation to follow.
