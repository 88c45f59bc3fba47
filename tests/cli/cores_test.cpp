// The export's worker threads follow the process's affinity mask, not the machine's cores.
#include <gtest/gtest.h>

#include "cores.h"

#ifdef __linux__
#include <sched.h>

namespace {

/// Narrows the calling thread's affinity to its first allowed processor, and widens it back.
class OneProcessor {
  public:
    OneProcessor() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }
    int before() const { return CPU_COUNT(&saved_); }

  private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(WorkerThreads, NeverMoreThanTheAffinityMaskAllows) {
    const unsigned all = zts_cli::UsableCores();
    {
        OneProcessor narrowed;
        ASSERT_TRUE(narrowed.ok());
        EXPECT_EQ(static_cast<int>(all), narrowed.before());
        EXPECT_EQ(zts_cli::UsableCores(), 1u);
        for (unsigned requested : {0u, 1u, 8u, 256u}) {
            EXPECT_EQ(zts_cli::WorkerThreads(requested), 1u) << requested << " asked for";
        }
    }
    EXPECT_EQ(zts_cli::UsableCores(), all);
    EXPECT_EQ(zts_cli::WorkerThreads(0), all);
    EXPECT_EQ(zts_cli::WorkerThreads(1), 1u);
    EXPECT_EQ(zts_cli::WorkerThreads(all + 1), all);
}

}  // namespace
#endif
