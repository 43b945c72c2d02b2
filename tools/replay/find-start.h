// Finding a run's start time from the report lines a person saw: reading
// the lines as a terminal's scrollback, `script`, `tmux capture-pane` or a
// copy and paste hold them, several runs apart; the search over the start
// times of a day (or every generator state) on every core, with the
// trainer's own code, from a run's first line or from its middle; and
// xor-replay's --find-start command around them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "trainer/trainer.h"

namespace xt {

// How far into a run the search from the middle looks: the largest pass
// number a stretch's first line may have (--within).
inline constexpr std::uint64_t DefaultWithin = 1'000'000;
inline constexpr std::uint64_t MaxWithin = 100'000'000;

// Passes a replay runs between two counts of the search's progress.
inline constexpr std::uint64_t CountedPasses = 1 << 15;

// The settings of --find-start and its companions.
struct FindStartOptions {
  const char* path = nullptr;  // the lines; "-" for standard input
  bool anySeed = false;        // every generator state, not only the day's start times
  bool haveWindow = false;     // --between given
  std::uint32_t windowFrom = 0;  // start-time indices, both included;
  std::uint32_t windowTo = 0;    // from > to runs past midnight
  bool haveWithin = false;       // --within given: search from the middle whenever no run begins with the lines
  std::uint64_t within = DefaultWithin;
  unsigned threads = 0;        // 0: every core
};

// --between FROM-TO (or FROM..TO), each end HH:MM[:SS[.CC]]: an end without
// seconds or hundredths takes the first of them for FROM and the last for
// TO; the tools' one grammar for spans of start times (ParseTimeRange).
bool ParseWindow(std::string_view text, std::uint32_t& from, std::uint32_t& to);

// One run's report lines as read: each as the trainer writes it ("Fehler:"
// and the number) with the input line it began on (from 1).
struct ReportStretch {
  std::vector<std::string> lines;
  std::vector<std::size_t> inputLines;
};

// Reads the report lines out of text, as a terminal's scrollback, `script`,
// `tmux capture-pane` (with -e too) or a copy and paste hold them. Lines end
// in LF or CR LF, or in a bare CR where the text holds no LF at all (a
// capture put through tr '\n' '\r'); where it does, only what follows a
// bare CR is kept, as a terminal shows it. Escape sequences (colours, modes,
// titles) are dropped wherever they stand. A line that holds "Fehler:" is a
// report line, whatever stands before the label. A line that is only digits
// or a point continues a report line whose number is not yet complete (a
// narrow terminal wrapped it). Blank lines are skipped; any other line (a
// prompt, ^C) between two report lines ends one run and starts the next,
// so stretches come back in the order of the text. False with a message for
// a number not in the report's form (errorLine its line, from 1) or when no
// report line is there (errorLine 0); the message shows the line's control
// bytes escaped.
bool ReadReportRuns(std::string_view text, std::vector<ReportStretch>& runs, std::size_t& errorLine,
                    std::string& message);

// The candidates a search walks: the day's start times from index from to
// to, or the generator states from seed from to to (both included, round
// past midnight or past 2^32 - 1 when from > to).
struct SearchSpace {
  bool anySeed = false;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};
// The whole day, the window of the options, or every state.
SearchSpace SearchSpaceOf(const FindStartOptions& options);
std::uint64_t CandidateCount(const SearchSpace& space);

// The 2000 values of a random weight, as InitNet stores draw r: r / 1000 - 1.
struct RandomWeights {
  Real48 value[2000];
};
RandomWeights MakeRandomWeights();

// StartTrainer with the weights looked up instead of computed: the same
// draws in the same order, the same record and rate, in a fraction of the
// time (the search runs it once per candidate).
void StartTrainerFrom(Trainer& t, const RandomWeights& weights);

// The error of a run's first report line, from the generator state right
// after seeding: the start-up above, the first pair and one forward pass,
// on a record whose earlier contents do not matter.
Extended FirstReportError(Trainer& t, const RandomWeights& weights, std::uint32_t seed);

// A first estimate of FirstReportError in plain doubles, from the same 27
// draws (stepped ahead from the seed) and the same weights but without the
// stored reals' roundings. Every weight lies in -1 .. 1, every hidden
// output in 0 .. 1, every sum within 4, and each of the few dozen roundings
// moves a value by at most 2^-40 of 4 (4e-12); the logistic's slope is at
// most 1/4 and each layer adds at most four such terms, so the two differ
// by less than 1e-10 (the tests hold them to that). The search skips the
// exact check where the estimate lies farther than EstimateBound, a
// hundredfold margin, from the line's number.
struct WeightDoubles {
  double value[2000];
};
WeightDoubles WeightsAsDoubles(const RandomWeights& weights);
inline constexpr double EstimateBound = 1e-8;
double EstimateFirstReportError(const WeightDoubles& weights, std::uint32_t seed);

// The index-th candidate of space (from 0), as the generator state right
// after seeding.
std::uint32_t CandidateSeed(const SearchSpace& space, std::uint64_t index);
// "HH:MM:SS.CC 0xSEED", or "0xSEED" for a state that no start time gives.
std::string AnswerText(std::uint32_t seed);

// The searches' shared parts: a console's line as it is written, and a
// runtime error in a candidate's run that ends the candidate, not the
// program.
namespace find_start_detail {
struct LineBuffer {
  char text[sizeof ReportLabel + ReportNumberMax];
  std::size_t length = 0;
  void Write(const char* part, std::size_t n) {
    n = std::min(n, sizeof text - length);
    std::memcpy(text + length, part, n);
    length += n;
  }
  std::string_view Take() {
    const std::string_view line(text, length);
    length = 0;
    return line;
  }
};
// Runs replay(context) with a runtime error unwinding it; false when one did.
bool ReplayCandidate(void (*replay)(void*), void* context);
}  // namespace find_start_detail

// While one lives, the fatal flush of a runtime error inside ReplayCandidate
// unwinds the candidate's run instead of reporting it.
class CandidateErrors {
 public:
  CandidateErrors();
  ~CandidateErrors();
  CandidateErrors(const CandidateErrors&) = delete;
  CandidateErrors& operator=(const CandidateErrors&) = delete;
};
// Runs replay() (a candidate's run) on this thread; false when a runtime
// error ended it.
template <class Replay>
bool ReplayCandidate(Replay&& replay) {
  using Callable = std::remove_reference_t<Replay>;
  return find_start_detail::ReplayCandidate([](void* context) { (*static_cast<Callable*>(context))(); }, &replay);
}

// How many of lines, from the first on, the run from seed writes as its
// first report lines, replayed by the trainer's loop; a run stops being
// compared where it ends in a runtime error.
std::size_t LinesWritten(std::uint32_t seed, std::span<const std::string> lines);
inline bool RunWritesLines(std::uint32_t seed, std::span<const std::string> lines) {
  return LinesWritten(seed, lines) == lines.size();
}

// The generator states (as after seeding) whose runs write first as their
// first report line: every candidate estimated, the exact check near the
// line's value. In the order of the day for start times, of the state for
// --any-seed, whatever the number of threads (0: every core). done, if
// given, counts the candidates checked, for a progress line on another
// thread.
std::vector<std::uint32_t> FirstLineStarts(const std::string& first, const SearchSpace& space, unsigned threads,
                                           std::atomic<std::uint64_t>* done = nullptr);

// The exact checks: LinesWritten for each of seeds, on every core. done, if
// given, counts passes: a run that parts from the lines early counts the
// passes it was spared too, so that done reaches CheckPasses at the end.
std::vector<std::size_t> LinesWrittenBy(std::span<const std::uint32_t> seeds, std::span<const std::string> lines,
                                        unsigned threads, std::atomic<std::uint64_t>* done = nullptr);
inline std::uint64_t CheckPasses(std::size_t seeds, std::size_t lines) {
  return std::uint64_t{seeds} * ((lines - 1) * std::uint64_t{100} + 1);
}

// The generator states whose runs write lines (at least one) from their
// first report line on: FirstLineStarts, then the exact checks.
std::vector<std::uint32_t> FindStarts(std::span<const std::string> lines, const SearchSpace& space,
                                      unsigned threads, std::atomic<std::uint64_t>* done = nullptr);

// Where a stretch of lines stands in a run: the run's seed, the pass of the
// stretch's first line (from 1; report lines come from passes 1, 101,
// 201, ...) and how many of the lines, from the first, stand there.
struct Placement {
  std::uint32_t seed = 0;
  std::uint64_t pass = 0;
  std::size_t lines = 0;
};

// The search from the middle of a run: every start time of window replayed
// (FindStartLanes of them at a time) until its stretch is found or until no
// stretch can begin at pass within or before. found holds each run that
// writes all of lines consecutively, with the first pass it does so at;
// otherwise best holds the runs that write the most of them from their
// first one (bestLines, 0 when no run writes the first line), at the first
// pass they do. Both in the order of the window, whatever the threads and
// lanes. done, if given, counts passes, reaching MiddlePasses at the end.
struct MiddleSearch {
  std::vector<Placement> found;
  std::size_t bestLines = 0;
  std::vector<Placement> best;
};
MiddleSearch FindInMiddle(std::span<const std::string> lines, const SearchSpace& window, std::uint64_t within,
                          unsigned threads, std::atomic<std::uint64_t>* done = nullptr);
inline std::uint64_t MiddlePasses(const SearchSpace& window, std::uint64_t within) {
  return CandidateCount(window) * within;
}

// The --find-start command: reads the lines, searches each run of them,
// prints each answer as "HH:MM:SS.CC 0xSEED" (a state that no start time
// gives as "0xSEED" alone; from the middle with " pass N"), preceded by
// "input lines A-B: " when the text holds several runs; says on standard
// error in one line why nothing fits where a run has no answer. Returns the
// exit code (0 an answer for every run, 1 a run without one, 2 bad input).
int RunFindStart(const FindStartOptions& options);

}  // namespace xt
