// The runner's thread count: oneTBB's own default, which follows the
// process's CPU affinity (taskset, a scheduler's allocation); one thread
// where there is no oneTBB; and the tools' --threads value.
#include "tools/common/parallel-runs.h"

#include "tools/common/cli.h"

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

bool ParseThreadCount(const char* value, unsigned& threads, std::string& error) {
  std::uint64_t n = 0;
  if (!ParseUnsigned(value, MaxRunThreads, n) || n == 0) {
    error = "invalid --threads " + Quoted(value) + ": expected a number from 1 to " + std::to_string(MaxRunThreads);
    return false;
  }
  threads = static_cast<unsigned>(n);
  return true;
}

}  // namespace xt
