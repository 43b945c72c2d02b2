// The start-time search's exact checks of whole runs in lanes: for every
// lane count, the same number of lines written as one run at a time gives
// (the run that wrote the lines; one whose last line differs; others whose
// first line already does), with the progress reaching its total; and the
// search from the middle in lanes placing every stretch where one run at a
// time places it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "tools/common/start-times.h"
#include "tools/replay/find-start-lanes.h"
#include "tools/replay/find-start.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool atEnd = true;
  void Write(const char *s, std::size_t n) {
    if (atEnd) lines.emplace_back();
    atEnd = false;
    lines.back().append(s, n);
  }
  void LineEnd() { atEnd = true; }
};

// The first count report lines of the run from seed.
std::vector<std::string> LinesOf(std::uint32_t seed, std::size_t count) {
  Trainer t{};
  SetRandomState(seed);
  StartTrainer(t);
  Lines console;
  RunTrainer(t, console, [&] { return console.lines.size() >= count && console.atEnd; });
  return console.lines;
}

TEST(FindStartLanes, WriteAsManyLinesAsOneRunAtATime) {
  SetupArithmetic();
  const std::uint32_t seed = 0x00C0FFEE;
  const std::vector<std::string> lines = LinesOf(seed, 7);
  ASSERT_EQ(lines.size(), 7u);
  std::vector<std::string> changed = lines;
  changed.back().back() = changed.back().back() == '0' ? '1' : '0';
  const std::vector<std::uint32_t> seeds = {1, 2, seed, 3, 4, 5, 6, 7, 8, seed, 9};
  const std::vector<std::string> *const givens[] = {&lines, &changed};
  for (const std::vector<std::string> *given : givens) {
    std::vector<std::size_t> expected;
    for (const std::uint32_t s : seeds) expected.push_back(LinesWritten(s, *given));
    EXPECT_EQ(expected[2], given == &lines ? 7u : 6u);
    const CandidateErrors errors;
    for (const int lanes : LaneCounts) {
      std::vector<std::size_t> written(seeds.size());
      std::atomic<std::uint64_t> done{0};
      for (std::size_t at = 0; at < seeds.size(); at += static_cast<std::size_t>(lanes)) {
        const std::size_t n = std::min(seeds.size() - at, static_cast<std::size_t>(lanes));
        LinesWrittenInLanes(std::span(seeds).subspan(at, n), *given, lanes, find_start_detail::ReplayCandidate,
                            written.data() + at, &done);
      }
      EXPECT_EQ(written, expected) << lanes << " lanes";
      EXPECT_EQ(done.load(), CheckPasses(seeds.size(), given->size())) << lanes << " lanes";
    }
  }
}

std::vector<std::tuple<std::uint32_t, std::uint64_t, std::size_t>> Places(const std::vector<Placement> &places) {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::size_t>> out;
  for (const Placement &p : places) out.emplace_back(p.seed, p.pass, p.lines);
  return out;
}

// Eleven start times (blocks of every lane count, the last one partial),
// the stretch from pass 30001 of the sixth: found, at within's edge too
// (its match then runs past within), not looked for beyond it; with a line
// altered, the longest part; a stretch no run writes.
TEST(FindStartLanes, PlaceAStretchFromTheMiddleAsOneRunAtATime) {
  SetupArithmetic();
  const std::uint32_t first = StartTimeIndex({10, 20, 30, 35});
  const SearchSpace window{false, first, first + 10};
  const std::vector<std::string> run = LinesOf(CandidateSeed(window, 5), 324);
  ASSERT_EQ(run.size(), 324u);
  const std::vector<std::string> stretch(run.begin() + 300, run.end());
  std::vector<std::string> altered = stretch;
  altered[17] = altered[17] == "Fehler:0.0000000000" ? "Fehler:0.5000000000" : "Fehler:0.0000000000";
  const std::vector<std::string> nowhere{"Fehler:0.1234567891", stretch[0]};
  struct Case {
    const std::vector<std::string> *lines;
    std::uint64_t within;
    std::size_t found, bestLines;
  };
  const Case cases[] = {
      {&stretch, 31000, 1, 24}, {&stretch, 30001, 1, 24}, {&stretch, 30000, 0, 0},
      {&altered, 31000, 0, 17}, {&nowhere, 31000, 0, 0},
  };
  for (const Case &c : cases) {
    SetFindStartLanes(1);
    const MiddleSearch single = FindInMiddle(*c.lines, window, c.within, 0);
    EXPECT_EQ(single.found.size(), c.found) << c.within;
    EXPECT_EQ(single.bestLines, c.bestLines) << c.within;
    for (const int lanes : LaneCounts) {
      SetFindStartLanes(lanes);
      std::atomic<std::uint64_t> done{0};
      const MiddleSearch m = FindInMiddle(*c.lines, window, c.within, 0, &done);
      EXPECT_EQ(Places(m.found), Places(single.found)) << lanes << " lanes, within " << c.within;
      EXPECT_EQ(m.bestLines, single.bestLines) << lanes << " lanes, within " << c.within;
      EXPECT_EQ(Places(m.best), Places(single.best)) << lanes << " lanes, within " << c.within;
      EXPECT_EQ(done.load(), MiddlePasses(window, c.within)) << lanes << " lanes, within " << c.within;
    }
  }
  SetFindStartLanes(0);
}

}  // namespace
