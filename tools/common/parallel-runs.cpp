// The runner's thread count: oneTBB's own default, which follows the
// process's CPU affinity (taskset, a scheduler's allocation); one thread
// where there is no oneTBB.
#include "tools/common/parallel-runs.h"

#if XOR_HAVE_TBB
#include <tbb/info.h>
#endif

namespace xt {

unsigned ParallelRunsThreads(const ParallelRunsOptions& options) {
#if XOR_HAVE_TBB
  if (options.threads > 0) return options.threads;
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<unsigned>(n) : 1;
#else
  (void)options;
  return 1;
#endif
}

}  // namespace xt
