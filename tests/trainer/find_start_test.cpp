// The search for a run's start time: its quick start-up against the
// trainer's own, the reading of report lines as terminals and copies hold
// them, and the search's answers against runs of the exact model.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/trainer_model.h"
#include "tools/common/cli.h"
#include "tools/common/start-times.h"
#include "tools/replay/find-start.h"

using namespace xt;

namespace {

// Checks the start-time search from its parts up to its answers. The set-up tests hold the
// looked-up weights, the quick start and the estimated first error against the trainer's own
// computation. The reading tests feed terminal text and clock windows to the parsers. The search
// tests let the exact model write lines for a known seed and require FindStarts to return that
// seed, or nothing once the lines are damaged. Tests that run the trainer's arithmetic directly
// call SetupArithmetic before anything else.
constexpr std::uint32_t Multiplier = 134775813;

// The generator state whose next draw below 2000 is r: the least state
// after the step that maps to r, stepped back.
std::uint32_t StateBeforeDraw(std::uint16_t r) {
  // Rounds r * 2^32 / 2000 up, the least state whose scaled draw is r. For r = 1 this is 2147484,
  // and 2147484 * 2000 just passes 2^32.
  const std::uint64_t after = ((std::uint64_t{r} << 32) + 1999) / 2000;
  std::uint32_t inverse = Multiplier;  // Newton's iteration doubles the correct low bits
  // An odd number is its own inverse modulo 8, so the start has 3 correct bits; the rounds give 6,
  // 12, 24 and then more than the 32 needed.
  for (int i = 0; i < 5; ++i) inverse *= 2 - Multiplier * inverse;
  // Takes off the increment before undoing the multiplication. For r = 0 the subtraction wraps to
  // 0xFFFFFFFF, which is right modulo 2^32.
  return (static_cast<std::uint32_t>(after) - 1) * inverse;
}

struct ErrorConsole {
  // Stays -1 until a report is observed. The errors are absolute values, so it cannot pass for
  // one.
  Extended error = ToExtended(-1);
  void Write(const char*, std::size_t) {}
  void LineEnd() {}
  void Observe(const ReportRecord& r) { error = r.error; }
};

std::vector<std::string> ModelLines(std::uint32_t seed, int count) {
  std::vector<std::string> lines;
  for (const ModelLine& line : ModelRun(seed, count)) lines.push_back(line.text);
  return lines;
}

std::uint32_t SeedAt(const char* clock) {
  TimeOfDay time{};
  // A clock that fails to parse is recorded as a failure, but the helper still returns a seed from
  // the time as it stands.
  EXPECT_TRUE(ParseClock(clock, time)) << clock;
  return SeedOfStartTime(time);
}

SearchSpace Window(const char* from, const char* to) {
  std::uint32_t a = 0, b = 0;
  EXPECT_TRUE(ParseWindow(std::string(from) + "-" + to, a, b));
  // With false the bounds are indices of start times; with true, as in the last test, they are
  // generator states. Both ends belong to the space.
  return SearchSpace{false, a, b};
}

// Two start times whose runs begin with the same line, 0.3936927633, and
// part at the second.
const char* const Earlier = "01:10:41.12";
const char* const Later = "01:11:25.41";

TEST(FindStartSetUp, LooksUpEveryWeightAsInitNetComputesIt) {
  SetupArithmetic();
  const RandomWeights weights = MakeRandomWeights();
  for (std::uint16_t r = 0; r < 2000; ++r) {
    const std::uint32_t state = StateBeforeDraw(r);
    SetRandomState(state);
    // Proves the derived state before the weight check relies on it.
    ASSERT_EQ(Random(2000), r) << std::hex << state;
    static Trainer t;
    // Random has advanced the generator, so the state is set again; the first weight of the first
    // neuron then takes draw r.
    SetRandomState(state);
    StartTrainer(t);
    const Real48 computed = t.net.hidden[1][1].weight[1];
    // Compares bytes, so two encodings of an equal value would still count as different.
    EXPECT_EQ(std::memcmp(&computed, &weights.value[r], sizeof computed), 0) << "draw " << r;
  }
}

TEST(FindStartSetUp, GivesTheTrainersRecordStateAndFirstError) {
  SetupArithmetic();
  const RandomWeights weights = MakeRandomWeights();
  std::vector<std::uint32_t> seeds{0, 1, 0xFFFFFFFF, 0x80000000, SeedAt("10:20:30.40"), SeedAt(Later)};
  // A fixed seed keeps the candidates the same from run to run, so a failure can be repeated.
  std::mt19937 random(15);
  for (int i = 0; i < 3000; ++i) seeds.push_back(static_cast<std::uint32_t>(random()));
  static Trainer reused;  // keeps whatever the candidate before left in it
  for (const std::uint32_t seed : seeds) {
    static Trainer real, quick;
    // The static trainers still hold the previous seed's data. Clearing both lets the comparison
    // cover whole records, padding included.
    std::memset(&real, 0, sizeof real);
    std::memset(&quick, 0, sizeof quick);
    SetRandomState(seed);
    StartTrainer(real);
    const std::uint32_t realState = GetRandomState();
    SetRandomState(seed);
    StartTrainerFrom(quick, weights);
    // The quick start must use up as many draws as the real one, or the inputs drawn next would
    // differ.
    EXPECT_EQ(GetRandomState(), realState) << std::hex << seed;
    ASSERT_EQ(std::memcmp(&real, &quick, sizeof real), 0) << std::hex << seed;

    ErrorConsole console;
    // Runs after the record comparison because the pass changes the trainer.
    TrainingPass(real, console);
    const Extended quickError = FirstReportError(reused, weights, seed);
    // Significand and sign with exponent are compared as bits, which also tells +0 from -0.
    ASSERT_EQ(Significand(console.error), Significand(quickError)) << std::hex << seed;
    ASSERT_EQ(SignExponent(console.error), SignExponent(quickError)) << std::hex << seed;
  }
}

TEST(FindStartSetUp, EstimatesTheFirstErrorWithinItsBound) {
  SetupArithmetic();
  const RandomWeights weights = MakeRandomWeights();
  const WeightDoubles quick = WeightsAsDoubles(weights);
  static Trainer t;
  // The day's first start times and states spread over all 2^32.
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t i = 0; i < 100000; ++i) seeds.push_back(SeedOfStartTime(StartTimeAt(i)));
  std::mt19937 random(40);
  for (int i = 0; i < 100000; ++i) seeds.push_back(static_cast<std::uint32_t>(random()));
  long double worst = 0;
  std::uint32_t worstSeed = 0;
  for (const std::uint32_t seed : seeds) {
    const long double exact = AsLongDouble(FirstReportError(t, weights, seed));
    // The estimate is widened before subtracting, so the difference is not rounded to double
    // first.
    const long double off = std::fabs(static_cast<long double>(EstimateFirstReportError(quick, seed)) - exact);
    // The comma keeps both assignments under the condition; the seed is kept so that the message
    // can name the worst case.
    if (off > worst) worst = off, worstSeed = seed;
  }
  // A hundredth of the bound the search allows, so that a fault in the
  // draws or the order, which moves the estimate by far more, shows here.
  EXPECT_LT(worst, EstimateBound / 100) << std::hex << "seed 0x" << worstSeed << std::dec << ": " << worst;
}

struct ReadCase {
  const char* name;
  std::string text;
  std::vector<std::vector<std::string>> runs;  // empty: refused
  // Looked at when the text is refused: 0 if it holds no report line, otherwise the refused line
  // counted from 1.
  std::size_t errorLine = 0;
};

TEST(FindStartReading, TakesTheLinesAsTerminalsAndCopiesHoldThem) {
  using Runs = std::vector<std::vector<std::string>>;
  const std::vector<ReadCase> cases{
      {"CR LF, a prompt before and after, the echoed key",
       "$ xor-trainer\r\nFehler:1.3097390445\r\nFehler:0.5953914262\r\n$ x",
       Runs{{"Fehler:1.3097390445", "Fehler:0.5953914262"}}},
      {"LF, blank lines and ^C", "\nFehler:0.3425120930\n\n   \nFehler:0.0000000000\n^C\n",
       Runs{{"Fehler:0.3425120930", "Fehler:0.0000000000"}}},
      {"CR-only line ends (tr '\\n' '\\r')", "$ xor-trainer\rFehler:1.3097390445\r\rFehler:0.5953914262\r\r$ x",
       Runs{{"Fehler:1.3097390445", "Fehler:0.5953914262"}}},
      {"colours anywhere on the line (tmux capture-pane -e)",
       "\x1b[1;32m$\x1b[0m xor-trainer\nFehler:\x1b[31m0.5953914262\x1b[0m\n\x1b[7mFehler:0.3\x1b[m425120930\x1b[K\n",
       Runs{{"Fehler:0.5953914262", "Fehler:0.3425120930"}}},
      {"a title, a charset and a mode switch", "\x1b]0;user@host: ~\x07\x1b(BFehler:0.5953914262\x1b[?2004h\n",
       Runs{{"Fehler:0.5953914262"}}},
      {"wrapped at 10 columns", "Fehler:0.5\r\n953914262\r\nFehler:12.\r\n3456789012\r\n$ ",
       Runs{{"Fehler:0.5953914262", "Fehler:12.3456789012"}}},
      {"wrapped before the point", "Fehler:\n12\n.3456789\n012\n", Runs{{"Fehler:12.3456789012"}}},
      {"a typescript's control codes and trailing blanks", "\x1b[?2004l\rFehler:0.5953914262   \r\n",
       Runs{{"Fehler:0.5953914262"}}},
      {"digits after a complete line are not joined", "Fehler:0.5953914262\n12\n", Runs{{"Fehler:0.5953914262"}}},
      {"the scientific form", "Fehler: 1.00000000000000000E+0036\n", Runs{{"Fehler: 1.00000000000000000E+0036"}}},
      {"two runs, a prompt between",
       "Fehler:1.3097390445\r\nFehler:0.5953914262\r\n$ xor-trainer\r\nFehler:0.3425120930\r\n$ ",
       Runs{{"Fehler:1.3097390445", "Fehler:0.5953914262"}, {"Fehler:0.3425120930"}}},
      {"three runs, ^C and a prompt with colours between",
       "Fehler:0.1000000000\n^C\nFehler:0.2000000000\n\x1b[32m$\x1b[0m \nFehler:0.3000000000\n",
       Runs{{"Fehler:0.1000000000"}, {"Fehler:0.2000000000"}, {"Fehler:0.3000000000"}}},
      {"no report line", "$ ls\nnotes.txt\n", {}, 0},
      {"empty", "", {}, 0},
      {"too few decimals", "Fehler:0.1\nFehler:0.59539142\n", {}, 1},
      {"too many decimals", "Fehler:0.5953914262\nFehler:0.1\r\n\r\nFehler:0.59539142621\r\n", {}, 2},
      {"a stray character", "Fehler:0.5953914262\nFehler:0.5953914262x\n", {}, 2},
      {"a leading zero", "Fehler:00.5953914262\n", {}, 1},
      {"no integer part", "Fehler:.5953914262\n", {}, 1},
      {"a decimal comma", "Fehler:0,5953914262\n", {}, 1},
      {"no number", "Fehler:\n$ x\n", {}, 1},
      {"a bad line in the second run", "Fehler:0.1000000000\n$ x\nFehler:0.2000000000\nFehler:0.2\n", {}, 4},
      {"a bad line with CR-only ends", "Fehler:0.1000000000\rFehler:0.2\r", {}, 2},
  };
  for (const ReadCase& c : cases) {
    std::vector<ReportStretch> runs;
    std::size_t errorLine = 99;
    std::string message;
    const bool read = ReadReportRuns(c.text, runs, errorLine, message);
    EXPECT_EQ(read, !c.runs.empty()) << c.name << ": " << message;
    if (read) {
      Runs lines;
      for (const ReportStretch& run : runs) {
        lines.push_back(run.lines);
        EXPECT_EQ(run.inputLines.size(), run.lines.size()) << c.name;
      }
      EXPECT_EQ(lines, c.runs) << c.name;
    } else {
      EXPECT_EQ(errorLine, c.errorLine) << c.name << ": " << message;
      EXPECT_FALSE(message.empty()) << c.name;
    }
  }
}

TEST(FindStartReading, NamesEachLinesPlaceInTheInput) {
  std::vector<ReportStretch> runs;
  std::size_t errorLine = 0;
  std::string message;
  ASSERT_TRUE(ReadReportRuns("$ xor-trainer\nFehler:0.5\n953914262\n\nFehler:0.1000000000\n$ xor-trainer\n"
                             "Fehler:0.2000000000\n^C\n",
                             runs, errorLine, message))
      << message;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].inputLines, (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(runs[1].inputLines, std::vector<std::size_t>{7});
}

TEST(FindStartReading, ShowsControlBytesOfABadLineEscapedAndWhole) {
  // A NUL must neither cut the quoted line short nor reach the terminal.
  std::vector<ReportStretch> runs;
  std::size_t errorLine = 0;
  std::string message;
  const std::string text("Fehler:0.1000000000\nFehler:0.59\0" "39\x07" "14262\n", 41);
  ASSERT_FALSE(ReadReportRuns(text, runs, errorLine, message));
  EXPECT_EQ(errorLine, 2u);
  EXPECT_EQ(message.find('\0'), std::string::npos);
  EXPECT_NE(message.find("'Fehler:0.59\\x0039\\x0714262'"), std::string::npos) << message;
}

TEST(FindStartReading, ReadsWindowsOfTheDay) {
  struct WindowCase {
    const char* text;
    bool valid;
    const char* from;
    const char* to;
  };
  // A bound without seconds or hundredths starts at its first instant and ends at its last: 10:30
  // as an end means 10:30:59.99. A start later than the end is valid and runs past midnight.
  const WindowCase cases[]{
      {"10:15-10:30", true, "10:15:00.00", "10:30:59.99"},
      {"10:15:30-10:15:31", true, "10:15:30.00", "10:15:31.99"},
      {"23:59:59.99-00:00:00.00", true, "23:59:59.99", "00:00:00.00"},
      {"10:15", false, "", ""},
      {"10:15-", false, "", ""},
      {"10:15-24:00", false, "", ""},
      {"10:15-10:30:5", false, "", ""},
      {"10:15 10:30", false, "", ""},
  };
  for (const WindowCase& c : cases) {
    std::uint32_t from = 0, to = 0;
    ASSERT_EQ(ParseWindow(c.text, from, to), c.valid) << c.text;
    // The bounds of a refused window are not examined.
    if (!c.valid) continue;
    // Turned back into clock text, so a failure shows times instead of indices.
    EXPECT_EQ(FormatStartTime(StartTimeAt(from)), c.from) << c.text;
    EXPECT_EQ(FormatStartTime(StartTimeAt(to)), c.to) << c.text;
  }
}

TEST(FindStartSearch, OneLineGivesEveryStartTimeThatWritesItAndMoreLinesNarrowThem) {
  const std::uint32_t earlier = SeedAt(Earlier), later = SeedAt(Later);
  const std::vector<std::string> lines = ModelLines(later, 3);
  // The shared first line is the premise of the test; without it, two answers could not be
  // expected below.
  ASSERT_EQ(ModelLines(earlier, 1)[0], lines[0]);
  // A view of the first line in lines, which has to outlive it.
  const std::span<const std::string> first(lines.data(), 1);
  const SearchSpace day{false, 0, StartTimesPerDay - 1};
  // Comparing vectors also fixes the order of the answers, the earlier start first.
  const std::vector<std::uint32_t> both{earlier, later};
  EXPECT_EQ(FindStarts(first, day, 0), both);
  EXPECT_EQ(FindStarts(first, Window("01:10", "01:11"), 0), both);
  // The window opens at 01:11:00.00, after the earlier start at 01:10:41.12, so one answer is
  // left.
  EXPECT_EQ(FindStarts(first, Window("01:11", "01:20"), 0), std::vector<std::uint32_t>{later});
  // Round midnight, the window ends at the earlier one.
  EXPECT_EQ(FindStarts(first, Window("23:00", Earlier), 0), std::vector<std::uint32_t>{earlier});
  // Both starts lie in this window; the second line is what rules out the earlier one.
  EXPECT_EQ(FindStarts(lines, Window("01:10", "01:11"), 0), std::vector<std::uint32_t>{later});
}

TEST(FindStartSearch, AnswersDoNotDependOnTheThreads) {
  // Runs from the window's two ends and from within it: each task of the
  // search sees a different share of the candidates with each thread count.
  const SearchSpace window = Window("13:00:00.00", "13:09:59.99");
  std::vector<std::string> lines;
  std::vector<std::uint32_t> expected;
  // The last, the first and an inner candidate: a share cut one short at either end would lose one
  // of them.
  for (const std::uint32_t index : {StartTimeIndex({13, 9, 59, 99}), StartTimeIndex({13, 0, 0, 0}),
                                    StartTimeIndex({13, 4, 12, 7})})
    expected.push_back(SeedOfStartTime(StartTimeAt(index)));
  for (const std::uint32_t seed : expected) {
    const std::vector<std::string> run = ModelLines(seed, 2);
    const std::vector<std::uint32_t> one = FindStarts(run, window, 1);
    // The single-threaded answer is checked against the known seed first, so the comparisons below
    // cannot agree on a wrong result.
    EXPECT_EQ(one, std::vector<std::uint32_t>{seed}) << std::hex << seed;
    for (const unsigned threads : {2u, 7u, 0u}) EXPECT_EQ(FindStarts(run, window, threads), one) << threads;
  }
}

TEST(FindStartSearch, AGapOrAnAlteredDigitGivesNoAnswer) {
  const std::uint32_t seed = SeedAt("10:20:30.40");
  const SearchSpace window = Window("10:20", "10:21");
  std::vector<std::string> lines = ModelLines(seed, 12);
  EXPECT_EQ(FindStarts(lines, window, 0), std::vector<std::uint32_t>{seed});
  std::vector<std::string> gap = lines;
  gap.erase(gap.begin() + 5);
  EXPECT_TRUE(FindStarts(gap, window, 0).empty());
  std::vector<std::string> altered = lines;
  altered.back().back() = altered.back().back() == '9' ? '8' : static_cast<char>(altered.back().back() + 1);
  EXPECT_TRUE(FindStarts(altered, window, 0).empty());
  EXPECT_TRUE(RunWritesLines(seed, lines));
  EXPECT_FALSE(RunWritesLines(seed, gap));
  // How far a run goes with the lines: up to the one before the first that differs.
  EXPECT_EQ(LinesWritten(seed, gap), 5u);
  EXPECT_EQ(LinesWritten(seed, altered), 11u);
  const std::vector<std::uint32_t> seeds{SeedAt("10:20:30.41"), seed};
  std::atomic<std::uint64_t> done{0};
  EXPECT_EQ(LinesWrittenBy(seeds, altered, 0, &done), (std::vector<std::size_t>{0, 11}));
  // Runs that part early count as done: the progress ends at its total.
  EXPECT_EQ(done.load(), CheckPasses(2, altered.size()));
}

// count report lines of the run from seed, from line first (from 0) on, as
// the trainer's loop writes them.
std::vector<std::string> TrainerLines(std::uint32_t seed, std::size_t first, std::size_t count) {
  struct Collecting {
    std::vector<std::string> lines;
    std::string line;
    void Write(const char* text, std::size_t n) { line.append(text, n); }
    void LineEnd() { lines.push_back(std::exchange(line, {})); }
  } console;
  static Trainer t;
  StartRun(t, FromState{seed});
  RunTrainer(t, console, [&] { return console.lines.size() == first + count; });
  return std::vector<std::string>(console.lines.begin() + static_cast<std::ptrdiff_t>(first), console.lines.end());
}

TEST(FindStartMiddle, PlacesAStretchFromTheMiddleAtItsPass) {
  const std::uint32_t seed = SeedAt("10:20:30.40");
  const SearchSpace window = Window("10:20:30.35", "10:20:30.44");
  // Lines 300 to 323: the first from pass 30001.
  const std::vector<std::string> stretch = TrainerLines(seed, 300, 24);
  ASSERT_NE(FindStarts(stretch, window, 0), std::vector<std::uint32_t>{seed});
  std::atomic<std::uint64_t> done{0};
  const MiddleSearch m = FindInMiddle(stretch, window, 31000, 0, &done);
  ASSERT_EQ(m.found.size(), 1u);
  EXPECT_EQ(m.found[0].seed, seed);
  EXPECT_EQ(m.found[0].pass, 30001u);
  EXPECT_EQ(m.found[0].lines, 24u);
  EXPECT_EQ(done.load(), MiddlePasses(window, 31000));

  // A stretch whose first line lies beyond within is not looked for.
  EXPECT_TRUE(FindInMiddle(stretch, window, 30000, 0).found.empty());
  // Nor is one the runs of the window do not write.
  EXPECT_TRUE(FindInMiddle(stretch, Window("10:20:30.45", "10:20:30.50"), 31000, 0).found.empty());

  // A wrong line: the longest part from the first line on, and where it stands.
  std::vector<std::string> altered = stretch;
  altered[17] = altered[16] == "Fehler:0.0000000000" ? "Fehler:0.5000000000" : "Fehler:0.0000000000";
  const MiddleSearch partial = FindInMiddle(altered, window, 31000, 3);
  EXPECT_TRUE(partial.found.empty());
  EXPECT_EQ(partial.bestLines, 17u);
  ASSERT_EQ(partial.best.size(), 1u);
  EXPECT_EQ(partial.best[0].seed, seed);
  EXPECT_EQ(partial.best[0].pass, 30001u);
}

TEST(FindStartSearch, AnySeedWalksStatesThatNoStartTimeGives) {
  // 0xFFFF0000 is no start time (its seconds would be 255); its run's lines lead back to it.
  const std::uint32_t seed = 0xFFFF0000;
  TimeOfDay time{};
  // Makes sure that the seed lies outside the start times, so that finding it depends on walking
  // states.
  ASSERT_FALSE(StartTimeOfSeed(seed, time));
  const std::vector<std::string> lines = ModelLines(seed, 2);
  // Round 2^32: the space runs from 0xFFFE0000 to 0x0000FFFF.
  EXPECT_EQ(FindStarts(lines, SearchSpace{true, 0xFFFE0000, 0x0000FFFF}, 0), std::vector<std::uint32_t>{seed});
  // 0x20000 states up to 0xFFFFFFFF and 0x10000 from 0 on, both ends included.
  EXPECT_EQ(CandidateCount(SearchSpace{true, 0xFFFE0000, 0x0000FFFF}), 0x30000u);
  FindStartOptions all;
  all.anySeed = true;
  // The full count is 2^32, which needs 64 bits; in 32 bits it would wrap to 0.
  EXPECT_EQ(CandidateCount(SearchSpaceOf(all)), std::uint64_t{1} << 32);
  // Default options search the start times of the whole day.
  EXPECT_EQ(CandidateCount(SearchSpaceOf(FindStartOptions{})), StartTimesPerDay);
}

}  // namespace
