// A survey's rows are the runs xor-replay makes: the same report lines from
// the same start, and the four errors, the learnt flag and the passes to
// learn as an independent forward pass (the exact model) finds them on the
// records of those runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/net_model.h"
#include "tests/support/run_tool.h"
#include "tests/support/trainer_model.h"
#include "tools/common/start-times.h"
#include "tools/survey/survey.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {

// Collects the report lines as xor-replay prints them.
struct TextConsole {
  std::string text;
  void Write(const char* s, std::size_t n) { text.append(s, n); }
  void LineEnd() { text += '\n'; }
};

// The four errors of the record by the exact model, on a copy.
std::vector<long double> ModelErrors(const Net& net) {
  std::vector<long double> errors;
  for (const auto& [a, b] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}}) {
    Net copy = net;
    copy.inputs[1] = ToReal48(a);
    copy.inputs[2] = ToReal48(b);
    copy.valid = false;
    ModelPropagate(copy);
    errors.push_back(Abs(Wide(copy.outputs[1].output) - Ext(a != b ? 1.0L : 0.0L)).value);
  }
  return errors;
}

bool AllBelow(const std::vector<long double>& errors, long double threshold) {
  for (const long double e : errors)
    if (!(e < threshold)) return false;
  return true;
}

// The row a survey should write for a run from seed (start time text, or
// empty), replayed here with the trainer's pass, checked by the model.
struct Expected {
  std::string row, lines;
};
Expected ExpectedRow(const std::string& startTime, std::uint32_t seed, std::uint64_t passes, long double threshold) {
  SetupArithmetic();
  Trainer t{};
  SetRandomState(seed);
  StartTrainer(t);
  TextConsole console;
  std::uint64_t learntAt = 0;
  for (std::uint64_t p = 1; p <= passes; ++p) {
    TrainingPass(t, console);
    if (p % 100 == 0 && learntAt == 0 && AllBelow(ModelErrors(t.net), threshold)) learntAt = p;
  }
  const std::vector<long double> errors = ModelErrors(t.net);
  char seedText[16];
  std::snprintf(seedText, sizeof seedText, "0x%08X", seed);
  std::string row = startTime + "," + seedText;
  double written[4];
  for (std::size_t k = 0; k < 4; ++k) {
    row.append(",").append(ReferenceFormat(errors[k]));
    written[k] = std::stod(ReferenceFormat(errors[k]));
  }
  row += AllBelow(errors, threshold) ? ",1," : ",0,";
  if (learntAt) row += std::to_string(learntAt);
  return {row + ",," + EndCode(EndOf(AllBelow(errors, threshold), written, static_cast<double>(threshold))),
          console.text};
}

// The CSV's rows after its header.
std::vector<std::string> Rows(const std::string& path) {
  std::vector<std::string> rows;
  bool body = false;
  for (const std::string& line : ReadLines(path)) {
    if (body) rows.push_back(line);
    body = body || line.rfind("start_time,", 0) == 0;
  }
  return rows;
}

TEST(SurveyRows, AreTheReplayedRunsAsTheModelSeesThem) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t first, count;
    bool seeds;
    double threshold;  // as --threshold reads it
  };
  // Start times that learn within the passes and some that do not; seeds at
  // both ends of the state (the top ones no start time gives); a strict threshold.
  const Case cases[] = {
      {{"--times", "10:20:30.43..10:20:30.48"}, 3723043, 6, false, 0.1},
      {{"--seeds", "4294967294..0xFFFFFFFF", "--threshold", "0.001"}, 4294967294, 2, true, 0.001},
      {{"--seeds", "0..1"}, 0, 2, true, 0.1},
  };
  constexpr std::uint64_t Passes = 3000;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    const std::string csv = TempPath("rows.csv");
    for (const char* a : {"--passes", "3000", "--csv"}) args.push_back(a);
    args.push_back(csv);
    const ToolRun run = RunTool(XOR_SURVEY, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> rows = Rows(csv);
    std::remove(csv.c_str());
    ASSERT_EQ(rows.size(), c.count) << c.args[1];
    for (std::uint64_t i = 0; i < c.count; ++i) {
      const std::uint64_t index = c.first + i;
      TimeOfDay time{};
      std::uint32_t seed = static_cast<std::uint32_t>(index);
      std::string startTime;
      if (!c.seeds) {
        time = StartTimeAt(static_cast<std::uint32_t>(index));
        seed = ModelSeed(time.hours, time.minutes, time.seconds, time.hundredths);
        startTime = FormatStartTime(time);
      } else if (StartTimeOfSeed(seed, time)) {
        startTime = FormatStartTime(time);  // states 0 and 1 are 00:00:00.00 and 00:01:00.00
      }
      const Expected expected = ExpectedRow(startTime, seed, Passes, c.threshold);
      EXPECT_EQ(rows[i], expected.row) << "run " << index;
      const ToolRun replay = c.seeds ? RunTool(XOR_REPLAY, {"--seed", std::to_string(seed), "--passes", "3000"})
                                     : RunTool(XOR_REPLAY, {"--clock", startTime, "--passes", "3000"});
      EXPECT_EQ(replay.out, expected.lines) << "run " << index;
    }
  }
}

}  // namespace

namespace {

// A runtime error inside a survey's run ends the run, not the program, and
// leaves the arithmetic as it was: the next run is unharmed.
TEST(SurveyRows, RuntimeErrorEndsOnlyTheGuardedWork) {
  SetupArithmetic();
  volatile double huge = 0x1p200;
  Real48 stored{};
  int reached = 0;
  EXPECT_FALSE(GuardRuntimeErrors([&] {
    stored = Narrow(ToExtended(huge));  // beyond the stored range: runtime error 205
    reached = 1;
  }));
  EXPECT_EQ(reached, 0);
  EXPECT_TRUE(GuardRuntimeErrors([&] { stored = Narrow(ToExtended(0.5)); }));
  EXPECT_EQ(StoredDouble(stored), 0.5);
  // A survey's run afterwards is the run the model makes (state 7 is 00:07:00.00).
  SurveySettings s;
  s.range = SurveyRange{true, 7, 7};
  s.passes = 300;
  Trainer t{};
  const RunOutcome o = SurveyRun(t, s, 7);
  EXPECT_EQ(o.faultPass, 0u);
  EXPECT_EQ(SurveyRow(s, 7, o), ExpectedRow("00:07:00.00", 7, 300, 0.1).row + "\n");
}

}  // namespace

namespace {

// Shards cover the range in order without overlap, their sizes differ by at
// most one, and each header reads back as the settings that wrote it; also
// for the whole 2^32 states, where runs * k needs more than 64 bits.
TEST(SurveyRows, ShardsTileTheRangeAndHeadersReadBack) {
  const SurveyRange ranges[] = {{false, 0, StartTimesPerDay - 1}, {true, 0, 0xFFFFFFFF}, {true, 5, 11}};
  for (const SurveyRange& range : ranges) {
    for (const std::uint64_t shards : {1u, 3u, 7u}) {
      std::uint64_t next = range.first, smallest = ~std::uint64_t{0}, largest = 0;
      for (std::uint64_t k = 1; k <= shards; ++k) {
        SurveySettings s;
        s.range = range;
        s.passes = 1234;
        s.threshold = 0.05;
        s.shard = k;
        s.shards = shards;
        const SurveyRange slice = ShardSlice(s);
        EXPECT_EQ(slice.first, next) << RangeText(range) << " " << k << "/" << shards;
        next = slice.last + 1;
        smallest = std::min(smallest, slice.Count());
        largest = std::max(largest, slice.Count());
        SurveySettings back;
        ASSERT_TRUE(ParseSurveyHeader(SurveyHeader(s), back)) << SurveyHeader(s);
        EXPECT_EQ(SurveyHeader(back), SurveyHeader(s));
        EXPECT_EQ(back.shard, k);
        EXPECT_EQ(back.threshold, 0.05);
      }
      EXPECT_EQ(next, range.last + 1);
      EXPECT_LE(largest - smallest, 1u);
    }
  }
}

}  // namespace
