// xor-survey's parts: what it surveys (a range of start times or generator
// states, sliced into shards), one run as the trainer makes it with the
// errors and the moment it learnt, the CSV that records the runs (its header
// names the settings, so that resuming and merging can check them), and the
// tally behind the summary and the picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/exit-signals.h"
#include "tools/common/start-times.h"
#include "tools/survey/survey-ends.h"
#include "trainer/trainer.h"

namespace xt {

inline constexpr std::uint64_t SurveyDefaultPasses = 20000;
// The tally keeps one count per 100 passes: 10^6 of them at most.
inline constexpr std::uint64_t SurveyMaxPasses = 100'000'000;
inline constexpr double SurveyDefaultThreshold = 0.1;
// How often a run's four errors are checked for the moment it learnt.
inline constexpr std::uint64_t CheckPeriod = 100;

// The inputs of the four errors, in the CSV's order.
inline constexpr std::uint8_t PairBits[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

// The runs: start-time indices (StartTimeAt) or generator states, first to
// last inclusive.
struct SurveyRange {
  bool seeds = false;
  std::uint64_t first = 0;
  std::uint64_t last = StartTimesPerDay - 1;
  std::uint64_t Count() const { return last - first + 1; }
};

// The CSV's format: 2 has the end column; 1, the files written before it,
// is still read (by --resume, which keeps its format, and by merge).
inline constexpr std::uint8_t SurveyFormat = 2;

struct SurveySettings {
  SurveyRange range;
  std::uint64_t passes = SurveyDefaultPasses;  // 1 to SurveyMaxPasses
  double threshold = SurveyDefaultThreshold;   // 0 to 1
  std::uint64_t shard = 1, shards = 1;         // the shard-th of shards slices, 1 <= shard <= shards <= runs
  std::uint8_t format = SurveyFormat;          // of the CSV's header and rows
};

// The shard's part of the range (the whole range for 1/1): slice k of n
// runs from first + floor(runs (k-1) / n) to first + floor(runs k / n) - 1.
SurveyRange ShardSlice(const SurveySettings& s);
// The generator state a run of the range starts from, and its start time
// (false in seeds mode when no start time gives that state).
std::uint32_t SeedAt(const SurveyRange& r, std::uint64_t index);
bool StartTimeAtIndex(const SurveyRange& r, std::uint64_t index, TimeOfDay& time);

// One run's outcome.
struct RunOutcome {
  Extended errors[4];            // |output - target| for PairBits, after the last pass
  bool learnt;                   // all four below the threshold after the last pass
  std::uint64_t passesToLearn;   // first multiple of CheckPeriod with all four below; 0: never
  std::uint64_t faultPass;       // the pass whose runtime error ended the run; 0: none
};

// Runs work, in which a runtime error ends only the work, not the program:
// false after one (its report is not written). RunError first calls the
// fatal flush, which on this thread, inside this call, throws past the
// report; at a call the x87 stack is empty, so nothing is left on it.
bool GuardRuntimeErrors(void (*work)(void*), void* context);
template <class Work>
bool GuardRuntimeErrors(Work&& work) {
  return GuardRuntimeErrors([](void* w) { (*static_cast<Work*>(w))(); }, &work);
}

// Whether all four errors of net are below threshold, on a copy of it
// (the errors are written to errors when not null).
bool AllBelow(const Net& net, Extended threshold, Extended* errors);

// Runs index of the range for settings.passes passes, with the trainer's own
// start-up and loop, on t (zero-filled here first). A runtime error ends the
// run, not the program: its pass is noted and the errors are not formed.
// With stop, the run gives up once it is seen (looked at every 100 passes),
// setting *stopped; the outcome is then incomplete.
RunOutcome SurveyRun(Trainer& t, const SurveySettings& settings, std::uint64_t index,
                     const StopFlag* stop = nullptr, bool* stopped = nullptr);

// The CSV: header lines (comments naming the settings and the columns'
// meaning, then the column names) and one row per run.
std::string SurveyHeader(const SurveySettings& s);
std::string SurveyRow(const SurveySettings& s, std::uint64_t index, const RunOutcome& o);
// Reads settings back from a header's text; false when it is not one this
// program writes.
bool ParseSurveyHeader(const std::string& header, SurveySettings& s);

// What the summary and the picture need of a row.
struct RowFacts {
  std::uint64_t index;
  bool learnt;
  std::uint64_t passesToLearn;  // 0: never
  bool fault;
  RunEnd end;  // Other after a fault
};
RowFacts FactsOf(const SurveySettings& s, std::uint64_t index, const RunOutcome& o);
// Checks a CSV row (without its line feed) as the row of index and reads
// its facts; false when it is not.
// A row is also checked against itself: its errors in the report's form,
// learnt as they and the threshold say, passes_to_learn a multiple of 100
// within the passes, the fields empty exactly where they must be; problem,
// when given, then tells what is wrong ("learnt is 1 but ...").
bool ParseSurveyRow(const std::string& row, const SurveySettings& s, std::uint64_t index, RowFacts& facts,
                    std::string* problem = nullptr);

// Counts of the rows: constant in their number.
struct SurveyTally {
  std::uint64_t runs = 0, learnt = 0, faults = 0, reached = 0;
  std::vector<std::uint64_t> byCheck;     // runs that first had all four below at check k (k * CheckPeriod passes)
  std::uint64_t cellRuns[24 * 60] = {}, cellLearnt[24 * 60] = {};  // per minute of the day
  std::uint64_t ends[RunEndCount] = {};  // the runs without a fault, by how they ended
};
void StartTally(SurveyTally& t, const SurveySettings& s);
void CountRow(SurveyTally& t, const SurveyRange& r, const RowFacts& f);
// The summary for standard output.
std::string SurveySummary(const SurveyTally& t, const SurveySettings& s);
// Passes to learn at percentile p (nearest rank), of the runs that reached it.
std::uint64_t PassesPercentile(const SurveyTally& t, double p);

// The picture: the share of each minute's start times that learnt on a 24 x
// 60 grid with its colour scale, and the histogram of passes to learn.
bool WriteSurveySvg(std::FILE* out, const SurveyTally& t, const SurveySettings& s);

// A threshold as the header and summary write it: the shortest text that reads back as it.
std::string ThresholdText(double t);
// A range's text: "00:00:00.00..23:59:59.99" or "0x00000000..0x0000FFFF".
std::string RangeText(const SurveyRange& r);
// Parses a range of start times (ParseTimeRange: "A..B" or "A-B", partial
// times, past midnight when B is earlier) or of seeds ("A..B" or "A-B",
// numbers, A not above B); false when malformed.
bool ParseRange(std::string_view text, bool seeds, SurveyRange& r);

}  // namespace xt
