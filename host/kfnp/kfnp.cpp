#include "kfnp.h"
// Implementation to follow.
