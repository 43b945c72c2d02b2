// Candidates' runs in lanes: each report line formatted as the trainer
// writes it and compared with the next given one; a lane is done once a
// line differs, a runtime error ends it, or its last line has come.
#include "tools/replay/find-start-lanes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/task.h"
#include "tools/replay/find-start.h"
#include "trainer/trainer.h"

namespace xt {

namespace {

int chosenLanes = 0;  // 0: the processor's best

struct Matching {
  std::span<const std::string> lines;
  std::size_t matched[MaxLanes] = {};
  bool differs[MaxLanes] = {};
};

void Compare(void *context, int lane, std::int32_t, std::uint8_t target, double output) {
  Matching &m = *static_cast<Matching *>(context);
  if (m.differs[lane] || m.matched[lane] == m.lines.size()) return;
  char line[LaneLineMax];
  const std::size_t n = FormatLaneLine(target, output, line);
  if (std::string_view(line, n) == m.lines[m.matched[lane]])
    ++m.matched[lane];
  else
    m.differs[lane] = true;
}

}  // namespace

std::size_t FormatLaneLine(std::uint8_t target, double output, char *line) {
  std::memcpy(line, ReportLabel, sizeof ReportLabel - 1);
  return sizeof ReportLabel - 1 +
         FormatError(PairError(ToExtended(output), BitToReal48(target)), line + sizeof ReportLabel - 1);
}

int FindStartLanes() { return chosenLanes ? chosenLanes : BestLaneCount(); }
void SetFindStartLanes(int lanes) { chosenLanes = lanes; }

void LinesWrittenInLanes(std::span<const std::uint32_t> seeds, std::span<const std::string> lines, int lanes,
                         RuntimeGuard guard, std::size_t *written, std::atomic<std::uint64_t> *done) {
  const LaneLoop loop{RateDecay, Momentum};
  thread_local LaneRuns runs;
  const int count = static_cast<int>(seeds.size());
  StartLaneRuns(runs, lanes, seeds.data(), count);
  Matching m{lines};
  const LaneReport report{Compare, &m};
  const std::uint64_t total = CheckPasses(seeds.size(), lines.size());
  std::uint64_t counted = 0;
  // A stretch of ReportPeriod passes starts with a report pass.
  for (bool open = true; open;) {
    int running = 0;
    for (int lane = 0; lane < count; ++lane) running += runs.running[lane];
    RunLanePasses(runs, ReportPeriod, loop, guard, &report);
    if (done) {
      const std::uint64_t n =
          std::min<std::uint64_t>(std::uint64_t{ReportPeriod} * static_cast<std::uint64_t>(running), total - counted);
      done->fetch_add(n, std::memory_order_relaxed);
      counted += n;
    }
    open = false;
    for (int lane = 0; lane < count; ++lane) {
      if (m.differs[lane] || m.matched[lane] == lines.size())
        runs.running[lane] = false;  // no more passes of its own
      else if (runs.running[lane])
        open = true;
    }
  }
  if (done) done->fetch_add(total - counted, std::memory_order_relaxed);
  for (int lane = 0; lane < count; ++lane) written[lane] = m.matched[lane];
}

}  // namespace xt
