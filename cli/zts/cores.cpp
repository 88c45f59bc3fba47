#include "cores.h"

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace zts_cli {

unsigned UsableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned WorkerThreads(unsigned requested) {
    const unsigned cores = UsableCores();
    return requested == 0 ? cores : std::max(1u, std::min(requested, cores));
}

}  // namespace zts_cli
