// The runner's thread count: oneTBB's own default, which follows the
// process's CPU affinity (taskset, a scheduler's allocation).
#include "tools/common/parallel-runs.h"

#include <tbb/info.h>

namespace xt {

unsigned ParallelRunsThreads(const ParallelRunsOptions& options) {
  if (options.threads > 0) return options.threads;
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace xt
