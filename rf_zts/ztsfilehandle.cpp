// ZTSFileHandle: binding, the coverage's questions, layer naming and block reads.
#include "ztsfilehandle.h"
