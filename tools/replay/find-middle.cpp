// The search from the middle of a run: where a capture has lost a run's first
// lines, every start time of a window is replayed, on every core, as many
// at once as the lanes pass has lanes (or by the trainer's loop, one at a
// time), and each report line a run writes is held up against the stretch
// read (a string matcher that never looks back, so that a stretch that
// repeats itself is found at its first place too).
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/common/parallel-runs.h"
#include "tools/replay/find-start-lanes.h"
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

// Places the stretch in the report lines of one run, seen one by one: the
// longest part of it, from its first line, that stands in the run at a
// pass up to within, and the first place where all of it stands.
class StretchMatcher {
 public:
  StretchMatcher(std::span<const std::string> lines, const std::vector<std::size_t>& back, std::uint64_t within)
      : lines_(lines), back_(&back), within_(within) {}
  void See(std::string_view line) {
    const std::vector<std::size_t>& back = *back_;
    if (matched_ == lines_.size()) matched_ = back[matched_ - 1];  // all of it, but too late
    while (matched_ > 0 && line != lines_[matched_]) matched_ = back[matched_ - 1];
    if (line == lines_[matched_]) ++matched_;
    ++seen_;
    if (matched_ > best_ && StartPass() <= within_) {
      best_ = matched_;
      bestPass_ = StartPass();
    }
  }
  // Once the stretch stands, or no part of it can still begin within. Only
  // a report line changes the answer, and none after this can change it.
  bool Done(std::uint64_t passes) const {
    return best_ == lines_.size() || (passes >= within_ && (matched_ == 0 || StartPass() > within_));
  }
  std::size_t Best() const { return best_; }
  std::uint64_t BestPass() const { return bestPass_; }

 private:
  // The pass of the first line of the part under way.
  std::uint64_t StartPass() const { return PassOfLine(seen_ - matched_); }

  std::span<const std::string> lines_;
  const std::vector<std::size_t>* back_;
  std::uint64_t within_;
  std::uint64_t seen_ = 0;     // report lines so far
  std::size_t matched_ = 0;    // of the stretch, up to the last line seen
  std::size_t best_ = 0;
  std::uint64_t bestPass_ = 0;
};

// The matcher as a console of the trainer's loop.
class PlacingConsole {
 public:
  // cppcheck-suppress uninitMemberVar ; line_ (a LineBuffer) holds length characters, each written before it is read
  PlacingConsole(std::span<const std::string> lines, const std::vector<std::size_t>& back, std::uint64_t within)
      : matcher_(lines, back, within) {}
  void Write(const char* text, std::size_t length) { line_.Write(text, length); }
  void LineEnd() { matcher_.See(line_.Take()); }
  const StretchMatcher& Matcher() const { return matcher_; }

 private:
  StretchMatcher matcher_;
  find_start_detail::LineBuffer line_;
};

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
      return console.Matcher().Done(passes);
    });
  });
  // A run found early, or ended by a runtime error, is spared the rest.
  if (done) done->fetch_add(within - counted, std::memory_order_relaxed);
  return Placement{seed, console.Matcher().BestPass(), console.Matcher().Best()};
}

// A lane's report line, to its matcher (context: the lanes' matchers).
void SeeLaneLine(void* context, int lane, std::int32_t, std::uint8_t target, double output) {
  char line[LaneLineMax];
  const std::size_t n = FormatLaneLine(target, output, line);
  static_cast<StretchMatcher*>(context)[lane].See(std::string_view(line, n));
}

// PlaceInRun for each of seeds (at most lanes of them) at once into
// placed: the lanes take ReportPeriod passes at a time (each stretch of
// them opening with a report pass), and a lane stops once its matcher is
// done or a runtime error has ended its run. done counts each run's passes
// up to within as they come (CountedPasses at a time at least), and the
// rest as the run stops.
void PlaceInLanes(std::span<const std::uint32_t> seeds, std::span<const std::string> lines,
                  const std::vector<std::size_t>& back, std::uint64_t within, int lanes, Placement* placed,
                  std::atomic<std::uint64_t>* done) {
  const LaneLoop loop{RateDecay, Momentum};
  thread_local LaneRuns runs;
  const int count = static_cast<int>(seeds.size());
  StartLaneRuns(runs, lanes, seeds.data(), count);
  std::vector<StretchMatcher> matchers(seeds.size(), StretchMatcher(lines, back, within));
  const LaneReport report{SeeLaneLine, matchers.data()};
  std::uint64_t counted[MaxLanes] = {}, uncounted = 0;  // uncounted: not yet added to done
  bool stopped[MaxLanes] = {};
  for (bool open = true; open;) {
    RunLanePasses(runs, ReportPeriod, loop, find_start_detail::ReplayCandidate, &report);
    open = false;
    for (int lane = 0; lane < count; ++lane) {
      const auto k = static_cast<std::size_t>(lane);
      if (stopped[k]) continue;
      const bool stops = !runs.running[lane] || matchers[k].Done(runs.done);
      const std::uint64_t upTo = stops ? within : std::min(runs.done, within);
      uncounted += upTo - counted[k];
      counted[k] = upTo;
      if (stops) {
        stopped[k] = true;
        runs.running[lane] = false;  // no more passes of its own
      } else {
        open = true;
      }
    }
    if (done && (uncounted >= CountedPasses || !open)) {
      done->fetch_add(uncounted, std::memory_order_relaxed);
      uncounted = 0;
    }
  }
  for (int lane = 0; lane < count; ++lane) {
    const auto k = static_cast<std::size_t>(lane);
    placed[k] = Placement{seeds[k], matchers[k].BestPass(), matchers[k].Best()};
  }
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
  if (const int lanes = FindStartLanes(); lanes > 1) {
    // A set of lanes per block.
    runner.blockSize = static_cast<std::uint32_t>(lanes);
    struct PlacedSet {
      std::uint64_t index, count;
      Placement where[MaxLanes];
    };
    RunInAnyOrder<PlacedSet>(
        0, CandidateCount(window), runner,
        [&](PlacedSet& p, std::uint64_t index, std::uint64_t n, const StopFlag&) {
          std::uint32_t seeds[MaxLanes];
          for (std::uint64_t k = 0; k < n; ++k) seeds[k] = CandidateSeed(window, index + k);
          p.index = index;
          p.count = n;
          PlaceInLanes(std::span(seeds, n), lines, back, within, lanes, p.where, done);
          return true;
        },
        [&](const PlacedSet& p) {
          for (std::uint64_t k = 0; k < p.count; ++k)
            if (p.where[k].lines > 0) placed.emplace_back(p.index + k, p.where[k]);
          return true;
        });
  } else {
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
  }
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
