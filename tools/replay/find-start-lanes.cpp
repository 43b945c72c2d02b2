// Candidates' runs in lanes: each report line formatted as the trainer
// writes it and compared with the next given one; a lane is decided once a
// line differs, a runtime error ends it, or the pass of its last line
// ends.
#include "tools/replay/find-start-lanes.h"

#include <algorithm>
#include <cstring>

#include "tools/replay/find-start.h"
#include "trainer/trainer.h"

namespace xt {

namespace {

struct Matching {
  std::span<const std::string> lines;
  std::size_t matched[MaxLanes] = {};
  bool differs[MaxLanes] = {};
  std::uint64_t lastPass[MaxLanes] = {}; // the pass that wrote the last line
};

void Compare(void *context, int lane, std::int32_t iteration,
             std::uint8_t target, double output) {
  Matching &m = *static_cast<Matching *>(context);
  if (m.differs[lane] || m.matched[lane] == m.lines.size())
    return;
  const Extended d = ToExtended(output) - Widen(BitToReal48(target));
  char line[sizeof ReportLabel + ReportNumberMax];
  std::memcpy(line, ReportLabel, sizeof ReportLabel - 1);
  const std::size_t n =
      sizeof ReportLabel - 1 +
      FormatError(d < ToExtended(0) ? -d : d, line + sizeof ReportLabel - 1);
  if (std::string_view(line, n) != m.lines[m.matched[lane]]) {
    m.differs[lane] = true;
    return;
  }
  if (++m.matched[lane] == m.lines.size())
    m.lastPass[lane] = static_cast<std::uint64_t>(iteration) + 1;
}

struct OneRun {
  std::uint32_t seed;
  std::span<const std::string> lines;
  bool writes = false;
};

int chosenLanes = 0; // 0: the processor's best

} // namespace

int FindStartLanes() { return chosenLanes ? chosenLanes : BestLaneCount(); }
void SetFindStartLanes(int lanes) { chosenLanes = lanes; }

void AddRunsWritingLines(std::span<const std::uint32_t> seeds,
                         std::span<const std::string> lines, int lanes,
                         RuntimeGuard guard,
                         std::vector<std::uint32_t> &found) {
  if (lanes == 1) {
    for (const std::uint32_t seed : seeds) {
      OneRun r{seed, lines};
      if (guard(
              [](void *c) {
                OneRun &x = *static_cast<OneRun *>(c);
                x.writes = RunWritesLines(x.seed, x.lines);
              },
              &r) &&
          r.writes)
        found.push_back(seed);
    }
    return;
  }
  const LaneLoop loop{RateDecay, Momentum};
  thread_local LaneRuns runs;
  for (std::size_t at = 0; at < seeds.size();
       at += static_cast<std::size_t>(lanes)) {
    const int count = static_cast<int>(
        std::min(seeds.size() - at, static_cast<std::size_t>(lanes)));
    StartLaneRuns(runs, lanes, seeds.data() + at, count);
    Matching m{lines};
    const LaneReport report{Compare, &m};
    // A stretch of ReportPeriod passes starts with a report pass: each lane
    // is decided at the end of the stretch in which its last line comes.
    for (bool open = true; open;) {
      RunLanePasses(runs, ReportPeriod, loop, guard, &report);
      open = false;
      for (int lane = 0; lane < count; ++lane) {
        const bool decided = m.differs[lane] ||
                             m.matched[lane] == lines.size() ||
                             !runs.running[lane];
        if (decided)
          runs.running[lane] = false; // no more passes of its own
        else
          open = true;
      }
    }
    for (int lane = 0; lane < count; ++lane) {
      const bool faultFirst =
          runs.faultPass[lane] != 0 && runs.faultPass[lane] <= m.lastPass[lane];
      if (!m.differs[lane] && m.matched[lane] == lines.size() && !faultFirst)
        found.push_back(seeds[at + static_cast<std::size_t>(lane)]);
    }
  }
}

} // namespace xt
