// The processors this process may run on: the web-services library's count, which its decoding
// threads are sized by too, so that the export's workers and the library agree.
#include "cores.h"

#include <algorithm>

#include "localfile.h"

namespace zts_cli {

unsigned UsableCores() {
    return kaldo::webserviceslib::UsableCores();
}

unsigned WorkerThreads(unsigned requested) {
    const unsigned cores = UsableCores();
    return requested == 0 ? cores : std::max(1u, std::min(requested, cores));
}

}  // namespace zts_cli
