// The runner over a numbered range of independent runs on every core: a work
// queue of blocks (oneTBB's pipeline), each block run on whichever thread is
// free, and the blocks' results handed back one at a time, in the order of
// the range or as they finish, with a bounded number in flight, so that a
// tool can stream its output while memory stays constant in the size of the
// range. A target without oneTBB (riscv64, which this Debian release does
// not carry) runs the blocks one after another on the calling thread.
#pragma once

#if XOR_HAVE_TBB
#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "numeric/numeric.h"
#include "tools/common/exit-signals.h"

namespace xt {

struct ParallelRunsOptions {
  unsigned threads = 0;           // 0: every core the process may use
  std::uint32_t blockSize = 64;   // runs per block, at least 1
  // Set from outside (a signal handler, say): no further block starts,
  // blocks under way give up between runs, and nothing more is delivered.
  const StopFlag* stop = nullptr;
};

// The most threads a tool's --threads asks for. More than the cores the
// process may use are allowed (they share them), and run as asked. The
// manual pages take it from this line (cmake/Install.cmake reads it).
inline constexpr unsigned MaxRunThreads = 1024;

// The threads a ParallelRunsOptions runs on.
unsigned ParallelRunsThreads(const ParallelRunsOptions& options);

// --threads N of every tool: 1 to MaxRunThreads; false with the line
// "invalid --threads 'x': expected a number from 1 to 1024".
bool ParseThreadCount(const char* value, unsigned& threads, std::string& error);

namespace parallel_runs_detail {
template <class Block, class Run, class Deliver>
bool RunBlocks(std::uint64_t first, std::uint64_t count, const ParallelRunsOptions& options,
               [[maybe_unused]] bool inOrder, Run&& run, Deliver&& deliver) {
  static const StopFlag never{0};
  const StopFlag& stop = options.stop ? *options.stop : never;
  const std::uint64_t blockSize = std::max<std::uint32_t>(options.blockSize, 1);
#if !XOR_HAVE_TBB
  for (std::uint64_t next = 0; next < count;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const std::uint64_t n = std::min(blockSize, count - next);
    Block block{};
    if (!run(block, first + next, n, stop) || stop.load(std::memory_order_relaxed) || !deliver(block)) return false;
    next += n;
  }
  return true;
#else
  const tbb::filter_mode delivery = inOrder ? tbb::filter_mode::serial_in_order : tbb::filter_mode::serial_out_of_order;
  const unsigned threads = ParallelRunsThreads(options);
  std::uint64_t next = 0;
  std::atomic<bool> complete{true};
  struct Piece {
    std::unique_ptr<Block> block;
    bool finished;
  };
  // The library caps its workers at the cores unless told otherwise, with a
  // warning of its own: the count asked for is granted instead.
  tbb::global_control workers(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_pipeline(
        // A few blocks per thread keep every core busy while one waits its turn.
        std::size_t{4} * threads,
        tbb::make_filter<void, std::pair<std::uint64_t, std::uint64_t>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::pair<std::uint64_t, std::uint64_t> {
              if (next >= count || stop.load(std::memory_order_relaxed) || !complete.load()) {
                fc.stop();
                return {};
              }
              const std::uint64_t n = std::min(blockSize, count - next);
              const std::pair<std::uint64_t, std::uint64_t> piece{first + next, n};
              next += n;
              return piece;
            }) &
            tbb::make_filter<std::pair<std::uint64_t, std::uint64_t>, Piece>(
                tbb::filter_mode::parallel,
                [&](std::pair<std::uint64_t, std::uint64_t> piece) {
                  SetupArithmetic();
                  Piece p{std::make_unique<Block>(), false};
                  p.finished = run(*p.block, piece.first, piece.second, stop);
                  return p;
                }) &
            tbb::make_filter<Piece, void>(delivery, [&](Piece p) {
              if (!complete.load()) return;
              if (!p.finished || stop.load(std::memory_order_relaxed) || !deliver(*p.block)) complete.store(false);
            }));
  });
  return complete.load() && next >= count;
#endif
}
}  // namespace parallel_runs_detail

// Runs the indices first .. first + count - 1 in blocks. For each block a
// fresh Block is filled by run(block, firstIndex, n, stop) on a worker
// thread, whose arithmetic is set up first (the x87 control word is per
// thread); run gives up early, returning false, once *stop is true. Then
// deliver(block) is called in the order of the range, never two at once;
// returning false ends the whole run early. Returns whether every block was
// delivered.
template <class Block, class Run, class Deliver>
bool RunInOrder(std::uint64_t first, std::uint64_t count, const ParallelRunsOptions& options, Run&& run,
                Deliver&& deliver) {
  return parallel_runs_detail::RunBlocks<Block>(first, count, options, true, std::forward<Run>(run),
                                                std::forward<Deliver>(deliver));
}

// RunInOrder, but each block is delivered as soon as it is done, for a
// caller that puts its few results in order itself: a slow block (a search
// candidate replayed at length) then holds up no other.
template <class Block, class Run, class Deliver>
bool RunInAnyOrder(std::uint64_t first, std::uint64_t count, const ParallelRunsOptions& options, Run&& run,
                   Deliver&& deliver) {
  return parallel_runs_detail::RunBlocks<Block>(first, count, options, false, std::forward<Run>(run),
                                                std::forward<Deliver>(deliver));
}

}  // namespace xt
