// The search from the middle of a run: where a capture has lost a run's first
// lines, every start time of a window is replayed by the trainer's loop, on
// every core, and each report line it writes is held up against the stretch
// read (a string matcher that never looks back, so that a stretch that
// repeats itself is found at its first place too).
#include <algorithm>
#include <utility>
#include <vector>

#include "tools/common/parallel-runs.h"
#include "tools/replay/find-start.h"

namespace xt {

namespace {

// For each prefix of lines, the length of its longest proper prefix that is
// also its suffix (Knuth-Morris-Pratt), so that a partial match that fails
// goes on from the longest one still standing.
std::vector<std::size_t> Fallbacks(std::span<const std::string> lines) {
  std::vector<std::size_t> back(lines.size(), 0);
  for (std::size_t i = 1, k = 0; i < lines.size(); ++i) {
    while (k > 0 && lines[i] != lines[k]) k = back[k - 1];
    if (lines[i] == lines[k]) ++k;
    back[i] = k;
  }
  return back;
}

// Where a report line's pass lies: line index (from 0) comes from pass
// 100 * index + 1.
std::uint64_t PassOfLine(std::uint64_t index) { return index * 100 + 1; }

// A console that places the stretch in the lines of one run: the longest
// part of it, from its first line, that stands in the run at a pass up to
// within, and the first place where all of it stands.
class PlacingConsole {
 public:
  // cppcheck-suppress uninitMemberVar ; line_ (a LineBuffer) holds length characters, each written before it is read
  PlacingConsole(std::span<const std::string> lines, const std::vector<std::size_t>& back, std::uint64_t within)
      : lines_(lines), back_(back), within_(within) {}
  void Write(const char* text, std::size_t length) { line_.Write(text, length); }
  void LineEnd() {
    const std::string_view line = line_.Take();
    if (matched_ == lines_.size()) matched_ = back_[matched_ - 1];  // all of it, but too late
    while (matched_ > 0 && line != lines_[matched_]) matched_ = back_[matched_ - 1];
    if (line == lines_[matched_]) ++matched_;
    ++seen_;
    if (matched_ > best_ && StartPass() <= within_) {
      best_ = matched_;
      bestPass_ = StartPass();
    }
  }
  // Once the stretch stands, or no part of it can still begin within.
  bool Done(std::uint64_t passes) const {
    return best_ == lines_.size() || (passes >= within_ && (matched_ == 0 || StartPass() > within_));
  }
  std::size_t Best() const { return best_; }
  std::uint64_t BestPass() const { return bestPass_; }

 private:
  // The pass of the first line of the part under way.
  std::uint64_t StartPass() const { return PassOfLine(seen_ - matched_); }

  std::span<const std::string> lines_;
  const std::vector<std::size_t>& back_;
  std::uint64_t within_;
  std::uint64_t seen_ = 0;     // report lines so far
  std::size_t matched_ = 0;    // of the stretch, up to the last line seen
  std::size_t best_ = 0;
  std::uint64_t bestPass_ = 0;
  find_start_detail::LineBuffer line_;
};

// Passes between two counts of the progress.
constexpr std::uint64_t CountedPasses = 1 << 15;

Placement PlaceInRun(std::uint32_t seed, std::span<const std::string> lines, const std::vector<std::size_t>& back,
                     std::uint64_t within, std::atomic<std::uint64_t>* done) {
  static thread_local Trainer t;
  PlacingConsole console(lines, back, within);
  std::uint64_t passes = 0, counted = 0;
  ReplayCandidate([&] {
    StartRun(t, FromState{seed});
    RunTrainer(t, console, [&] {
      ++passes;
      if (passes % CountedPasses == 0 && passes <= within && done) {
        done->fetch_add(CountedPasses, std::memory_order_relaxed);
        counted += CountedPasses;
      }
      return console.Done(passes);
    });
  });
  // A run found early, or ended by a runtime error, is spared the rest.
  if (done) done->fetch_add(within - counted, std::memory_order_relaxed);
  return Placement{seed, console.BestPass(), console.Best()};
}

}  // namespace

MiddleSearch FindInMiddle(std::span<const std::string> lines, const SearchSpace& window, std::uint64_t within,
                          unsigned threads, std::atomic<std::uint64_t>* done) {
  const std::vector<std::size_t> back = Fallbacks(lines);
  // Only the runs that write a part of the stretch are kept.
  std::vector<std::pair<std::uint64_t, Placement>> placed;
  const CandidateErrors errors;
  ParallelRunsOptions runner;
  runner.threads = threads;
  runner.blockSize = 1;  // each candidate a long replay
  struct Placed {
    std::uint64_t index;
    Placement where;
  };
  RunInAnyOrder<Placed>(
      0, CandidateCount(window), runner,
      [&](Placed& p, std::uint64_t index, std::uint64_t, const StopFlag&) {
        p = Placed{index, PlaceInRun(CandidateSeed(window, index), lines, back, within, done)};
        return true;
      },
      [&](const Placed& p) {
        if (p.where.lines > 0) placed.emplace_back(p.index, p.where);
        return true;
      });
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  MiddleSearch result;
  for (const auto& [index, p] : placed) {
    if (p.lines == lines.size()) result.found.push_back(p);
    result.bestLines = std::max(result.bestLines, p.lines);
  }
  if (result.found.empty() && result.bestLines > 0)
    for (const auto& [index, p] : placed)
      if (p.lines == result.bestLines) result.best.push_back(p);
  return result;
}

}  // namespace xt
