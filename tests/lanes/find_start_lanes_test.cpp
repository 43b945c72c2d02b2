// The start-time search's exact checks of whole runs in lanes: for every
// lane count, the same number of lines written as one run at a time gives
// (the run that wrote the lines; one whose last line differs; others whose
// first line already does), with the progress reaching its total.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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

}  // namespace
