// The start-time search's check of whole runs in lanes: for every lane
// count, the same candidates kept as one run at a time keeps (the run that
// wrote the lines; not one whose later line differs, nor one whose first
// line already does), in any number of candidates per set of lanes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/replay/find-start-lanes.h"
#include "tools/replay/find-start.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {

struct Lines {
  std::vector<std::string> lines;
  void Write(const char* s, std::size_t n) {
    if (lines.empty() || atEnd) lines.emplace_back();
    atEnd = false;
    lines.back().append(s, n);
  }
  void LineEnd() { atEnd = true; }
  bool atEnd = true;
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

bool NoGuardNeeded(void (*work)(void*), void* context) {
  work(context);
  return true;
}

TEST(FindStartLanes, KeepTheRunsOneAtATimeKeeps) {
  SetupArithmetic();
  const std::uint32_t seed = 0x00C0FFEE;
  std::vector<std::string> lines = LinesOf(seed, 7);
  ASSERT_EQ(lines.size(), 7u);
  std::vector<std::string> changed = lines;
  changed.back().back() = changed.back().back() == '0' ? '1' : '0';
  std::vector<std::uint32_t> seeds = {1, 2, seed, 3, 4, 5, 6, 7, 8, seed, 9};
  for (const auto* given : {&lines, &changed}) {
    std::vector<std::uint32_t> expected;
    AddRunsWritingLines(seeds, *given, 1, NoGuardNeeded, expected);
    EXPECT_EQ(expected.size(), given == &lines ? 2u : 0u);
    for (const int lanes : LaneCounts) {
      std::vector<std::uint32_t> found;
      AddRunsWritingLines(seeds, *given, lanes, NoGuardNeeded, found);
      EXPECT_EQ(found, expected) << lanes << " lanes";
    }
  }
}

}  // namespace
