#include "filehandlecache.h"
// Implementation to follow.
