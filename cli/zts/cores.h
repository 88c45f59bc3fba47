// The processors this process may run on.
#pragma once

namespace zts_cli {

/// The processors of the process's affinity mask (what `taskset` or a container allows), or
/// the machine's where the system has no such mask; at least 1.
unsigned UsableCores();

/// The threads to start for `requested` (0: as many as there are usable cores): never more
/// than the usable cores, at least 1.
unsigned WorkerThreads(unsigned requested);

}  // namespace zts_cli
