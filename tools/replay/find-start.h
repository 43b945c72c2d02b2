// Finding a run's start time from the report lines a person saw: reading
// the lines as a terminal's scrollback, `script`, `tmux capture-pane` or a
// copy and paste hold them; the search over the start times of a day (or
// every generator state) on every core, with the trainer's own code; and
// xor-replay's --find-start command around them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trainer/trainer.h"

namespace xt {

// The settings of --find-start and its companions.
struct FindStartOptions {
  const char* path = nullptr;  // the lines; "-" for standard input
  bool anySeed = false;        // every generator state, not only the day's start times
  bool haveWindow = false;     // --between given
  std::uint32_t windowFrom = 0;  // start-time indices, both included;
  std::uint32_t windowTo = 0;    // from > to runs past midnight
  unsigned threads = 0;        // 0: every core
};

// --between FROM-TO (or FROM..TO), each end HH:MM[:SS[.CC]]: an end without
// seconds or hundredths takes the first of them for FROM and the last for
// TO; the tools' one grammar for spans of start times (ParseTimeRange).
bool ParseWindow(std::string_view text, std::uint32_t& from, std::uint32_t& to);

// Reads the report lines out of text: lines that hold "Fehler:", the text
// before the label (a prompt, a terminal's control codes) ignored, CR LF or
// LF, and after a bare CR only what follows it, as a terminal shows it. A
// line that is only digits or a point continues a report line whose number
// is not yet complete (a narrow terminal wrapped it). Every other line is
// ignored. Each line comes back as the trainer writes it, "Fehler:" and the
// number. False with a message for a number not in the report's form
// (errorLine its line, from 1) or when no report line is there (errorLine 0).
bool ReadReportLines(std::string_view text, std::vector<std::string>& lines, std::size_t& errorLine,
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

// Whether the run from seed writes lines as its first report lines, replayed
// by the trainer's loop; a run that ends in a runtime error first does not.
bool RunWritesLines(std::uint32_t seed, std::span<const std::string> lines);

// The generator states (as after seeding) whose runs write lines (at least
// one): the first of them checked for every candidate (estimate, then the
// exact check near it), the survivors replayed over all of them. In the
// order of the day for start times, of the state for --any-seed, whatever
// the number of threads (0: every core). done, if given, counts the
// candidates checked, for a progress line on another thread.
std::vector<std::uint32_t> FindStarts(std::span<const std::string> lines, const SearchSpace& space,
                                      unsigned threads, std::atomic<std::uint64_t>* done = nullptr);

// The --find-start command: reads the lines, searches, prints each answer as
// "HH:MM:SS.CC 0xSEED" (a state that no start time gives as "0xSEED" alone);
// returns the exit code (0 answers, 1 none, 2 bad input).
int RunFindStart(const FindStartOptions& options);

}  // namespace xt
