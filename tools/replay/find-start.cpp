// --find-start: the report lines read out of what a terminal showed; on all
// cores (oneTBB), every candidate's first line estimated in doubles, the few
// near the given one computed by the trainer's own start-up and forward pass
// and compared as text, those that match replayed by the trainer's loop over
// every given line; and the answers printed in a fixed order.
#include "tools/replay/find-start.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/common/cli.h"
#include "tools/common/parallel-runs.h"
#include "tools/common/progress.h"
#include "tools/common/start-times.h"

namespace xt {

namespace {

constexpr std::string_view Label{ReportLabel, sizeof ReportLabel - 1};
constexpr std::uint64_t AllStates = std::uint64_t{1} << 32;
// Candidates per block: large enough that a block's set-up is noise, small
// enough that the cores stay busy to the end and progress moves smoothly.
constexpr std::uint32_t Grain = 1 << 14;

// The draws of a run's start: InitNet's 25 weights, then the first pair.
constexpr int WeightDraws = 25;
constexpr int FirstDraws = WeightDraws + 2;

// The generator's step k + 1 times over as one step, state * m + c, so
// that a candidate's draws do not wait on each other.
struct DrawJumps {
  std::uint32_t multiplier[FirstDraws];
  std::uint32_t increment[FirstDraws];
};
constexpr DrawJumps MakeDrawJumps() {
  constexpr std::uint32_t m = 134775813, c = 1;
  DrawJumps j{};
  std::uint32_t mk = m, ck = c;
  for (int k = 0; k < FirstDraws; ++k) {
    j.multiplier[k] = mk;
    j.increment[k] = ck;
    mk *= m;
    ck = ck * m + c;
  }
  return j;
}
constexpr DrawJumps FirstDrawJumps = MakeDrawJumps();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), IsDigit);
}

// A report number as FormatError writes it: "0" or digits without a leading
// zero, a point and 10 decimals; or the scientific form from 10^36 on.
bool IsReportNumber(std::string_view n) {
  if (n.size() == 26 && n[0] == ' ' && IsDigit(n[1]) && n[1] != '0' && n[2] == '.' && n.substr(20, 2) == "E+")
    return AllDigits(n.substr(3, 17), 17) && AllDigits(n.substr(22), 4);
  const std::size_t point = n.find('.');
  if (point == std::string_view::npos || point == 0 || (n[0] == '0' && point > 1)) return false;
  return AllDigits(n.substr(0, point), point) && AllDigits(n.substr(point + 1), 10);
}

// Whether a number's text may still grow: no point yet, or fewer than 10
// decimals after it (a terminal wrapped the line).
bool IsIncomplete(std::string_view n) {
  const std::size_t point = n.find('.');
  return point == std::string_view::npos || n.size() - point - 1 < 10;
}

bool IsContinuation(std::string_view piece) {
  return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return IsDigit(c) || c == '.'; });
}

// A line as the terminal showed it: without its line end, only what
// follows a bare carriage return, no trailing blanks.
std::string_view Shown(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t cr = line.rfind('\r');
  if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The filter of a first line: a candidate whose error lies farther than
// tolerance from the line's value cannot print it (FormatError is off by at
// most half of 10^-10 plus one unit of its 18th digit), so only the few
// nearby ones are formatted and compared as text.
struct FirstLine {
  std::string_view number;  // as the line shows it, after the label
  long double value;
  long double tolerance;
};

FirstLine FirstLineOf(const std::string& line) {
  FirstLine f{std::string_view(line).substr(Label.size()), 0, 0};
  f.value = std::strtold(line.c_str() + Label.size(), nullptr);
  f.tolerance = f.value < 1e30L ? 2e-10L + f.value * 1e-15L : __builtin_infl();
  return f;
}

bool WritesFirstLine(Trainer& t, const RandomWeights& weights, std::uint32_t seed, const FirstLine& f) {
  const Extended error = FirstReportError(t, weights, seed);
  const long double off = AsLongDouble(error) - f.value;
  if ((off < 0 ? -off : off) > f.tolerance) return false;
  char number[ReportNumberMax];
  return std::string_view(number, FormatError(error, number)) == f.number;
}

// A console that holds each line up against the next given one.
class ComparingConsole {
 public:
  explicit ComparingConsole(std::span<const std::string> lines) : lines_(lines) {}
  void Write(const char* text, std::size_t length) {
    const std::size_t n = std::min(length, sizeof line_ - length_);
    std::memcpy(line_ + length_, text, n);
    length_ += n;
  }
  void LineEnd() {
    if (std::string_view(line_, length_) == lines_[matched_]) ++matched_;
    else differs_ = true;
    length_ = 0;
  }
  bool Done() const { return differs_ || matched_ == lines_.size(); }
  bool AllMatched() const { return !differs_ && matched_ == lines_.size(); }

 private:
  std::span<const std::string> lines_;
  std::size_t matched_ = 0;
  bool differs_ = false;
  char line_[sizeof ReportLabel + ReportNumberMax];
  std::size_t length_ = 0;
};

// A runtime error in a candidate's run ends that candidate, not the search:
// the fatal flush, which runs before the report, unwinds it instead.
struct CandidateFailed {};
thread_local bool inSearch = false;
void UnwindCandidate() {
  if (inSearch) throw CandidateFailed{};
}

std::uint64_t Candidates(const SearchSpace& space) { return space.anySeed ? AllStates : StartTimesPerDay; }

std::uint32_t CandidateSeed(const SearchSpace& space, std::uint64_t i) {
  const auto index = static_cast<std::uint32_t>((space.from + i) % Candidates(space));
  if (space.anySeed) return index;
  return SeedOfStartTime(StartTimeAt(index));
}

// The order of the answers: the time of day, or the state for --any-seed.
std::uint64_t AnswerKey(const SearchSpace& space, std::uint32_t seed) {
  TimeOfDay time{};
  if (!space.anySeed && StartTimeOfSeed(seed, time)) return StartTimeIndex(time);
  return seed;
}

bool ReadInput(const char* path, std::string& text, std::string& message) {
  const bool standardInput = std::strcmp(path, "-") == 0;
  std::FILE* file = standardInput ? stdin : std::fopen(path, "rb");
  if (!file) {
    message = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  if (!standardInput) std::fclose(file);
  if (failed) message = "cannot read " + Quoted(path) + ": " + std::strerror(error);
  return !failed;
}

// The search, with a progress line drawn from this thread while another
// one waits for the workers, when standard error is a terminal.
std::vector<std::uint32_t> SearchWithProgress(std::span<const std::string> lines, const SearchSpace& space,
                                              unsigned threads) {
  Progress progress{};
  StartProgress(progress, "xor-replay", space.anySeed ? "states" : "start times", CandidateCount(space));
  if (!progress.active) return FindStarts(lines, space, threads);
  std::atomic<std::uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::vector<std::uint32_t> answers;
  std::thread search([&] {
    answers = FindStarts(lines, space, threads, &done);
    const std::lock_guard lock(mutex);
    finished = true;
    ended.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; }))
      UpdateProgress(progress, done.load(std::memory_order_relaxed));
  }
  search.join();
  EndProgress(progress);
  return answers;
}

}  // namespace

bool ParseWindow(std::string_view text, std::uint32_t& from, std::uint32_t& to) {
  return ParseTimeRange(text, from, to);
}

bool ReadReportLines(std::string_view text, std::vector<std::string>& lines, std::size_t& errorLine,
                     std::string& message) {
  lines.clear();
  errorLine = 0;
  std::size_t number = 0;       // of the line being read, from 1
  std::size_t openedAt = 0;     // where the last report line began
  auto complete = [&] {
    if (lines.empty() || IsReportNumber(std::string_view(lines.back()).substr(Label.size()))) return true;
    errorLine = openedAt;
    message = Quoted(lines.back().c_str()) + " is not a report line: expected \"Fehler:\", digits, a point and 10 decimals";
    return false;
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Shown(text.substr(at, end - at));
    at = end + 1;
    ++number;
    const std::size_t label = line.find(Label);
    if (label != std::string_view::npos) {
      if (!complete()) return false;
      lines.emplace_back(line.substr(label));
      openedAt = number;
    } else if (!lines.empty() && IsIncomplete(std::string_view(lines.back()).substr(Label.size())) &&
               IsContinuation(line)) {
      lines.back() += line;
    }
  }
  if (!complete()) return false;
  if (lines.empty()) {
    message = "no report line (\"Fehler:\" and a number) found";
    return false;
  }
  return true;
}

SearchSpace SearchSpaceOf(const FindStartOptions& o) {
  if (o.anySeed) return SearchSpace{true, 0, static_cast<std::uint32_t>(AllStates - 1)};
  if (o.haveWindow) return SearchSpace{false, o.windowFrom, o.windowTo};
  return SearchSpace{false, 0, StartTimesPerDay - 1};
}

std::uint64_t CandidateCount(const SearchSpace& space) {
  if (space.from <= space.to) return std::uint64_t{space.to} - space.from + 1;
  return Candidates(space) - space.from + space.to + 1;
}

RandomWeights MakeRandomWeights() {
  RandomWeights w;
  for (std::uint16_t r = 0; r < 2000; ++r) w.value[r] = WeightOfDraw(r);
  return w;
}

void StartTrainerFrom(Trainer& t, const RandomWeights& weights) {
  using S = TrainerShape;
  Net& net = t.net;
  net.inputCount = S::inputs;
  net.neuronCount = S::neurons;
  net.layerCount = S::layers;
  net.outputCount = S::outputs;
  net.valid = false;
  for (std::uint32_t k = 1; k <= S::inputs; ++k) net.inputs[k] = Real48{};
  // InitNet's draw order: each hidden neuron up through the layers, its
  // weights before its bias; the output neurons last.
  const auto draw = [&](Neuron& neuron, std::uint16_t count) {
    for (std::uint32_t k = 1; k <= count; ++k) {
      neuron.weight[k] = weights.value[Random(2000)];
      neuron.step[k] = Real48{};
    }
    neuron.bias = weights.value[Random(2000)];
    neuron.biasStep = Real48{};
  };
  for (std::uint32_t n = 1; n <= S::neurons; ++n)
    for (std::uint32_t l = 1; l <= S::layers; ++l) draw(net.hidden[n][l], l == 1 ? S::inputs : S::neurons);
  for (std::uint32_t o = 1; o <= S::outputs; ++o) draw(net.outputs[o], S::neurons);
  t.rate = IntToReal48(1);
}

Extended FirstReportError(Trainer& t, const RandomWeights& weights, std::uint32_t seed) {
  SetRandomState(seed);
  StartTrainerFrom(t, weights);
  DrawPair(t);
  return ReportError(t);
}

WeightDoubles WeightsAsDoubles(const RandomWeights& weights) {
  WeightDoubles w;
  for (std::size_t r = 0; r < 2000; ++r) w.value[r] = StoredDouble(weights.value[r]);
  return w;
}

double EstimateFirstReportError(const WeightDoubles& weights, std::uint32_t seed) {
  const auto& jump = FirstDrawJumps;
  const auto state = [&](int k) { return jump.multiplier[k] * seed + jump.increment[k]; };
  double w[WeightDraws];
  for (int k = 0; k < WeightDraws; ++k)
    w[k] = weights.value[(static_cast<std::uint64_t>(state(k)) * 2000) >> 32];
  const double a = static_cast<double>(state(WeightDraws) >> 31);
  const double b = static_cast<double>(state(WeightDraws + 1) >> 31);
  const auto logistic = [](double sum) { return 1 / (std::exp(-sum) + 1); };
  // InitNet's order: hidden neuron n's layer 1 (2 weights, bias) at 7n, its
  // layer 2 (3 weights, bias) at 7n + 3; the output neuron at 21.
  double h1[3], h2[3];
  for (int n = 0; n < 3; ++n) h1[n] = logistic(w[7 * n] * a + w[7 * n + 1] * b + w[7 * n + 2]);
  for (int n = 0; n < 3; ++n) {
    const double* v = w + 7 * n + 3;
    h2[n] = logistic(v[0] * h1[0] + v[1] * h1[1] + v[2] * h1[2] + v[3]);
  }
  const double output = w[21] * h2[0] + w[22] * h2[1] + w[23] * h2[2] + w[24];
  return std::fabs(output - (a != b ? 1.0 : 0.0));
}

bool RunWritesLines(std::uint32_t seed, std::span<const std::string> lines) {
  Trainer t{};  // zero-filled, as the trainer's start-up has it
  SetRandomState(seed);
  StartTrainer(t);
  ComparingConsole console(lines);
  RunTrainer(t, console, [&] { return console.Done(); });
  return console.AllMatched();
}

std::vector<std::uint32_t> FindStarts(std::span<const std::string> lines, const SearchSpace& space,
                                      unsigned threads, std::atomic<std::uint64_t>* done) {
  SetupArithmetic();
  const RandomWeights weights = MakeRandomWeights();
  const WeightDoubles quick = WeightsAsDoubles(weights);
  assert(!lines.empty());
  const FirstLine first = FirstLineOf(lines.front());
  const double nearby = static_cast<double>(first.tolerance) + EstimateBound;
  const auto value = static_cast<double>(first.value);
  std::vector<std::uint32_t> found;
  SetFatalFlush(UnwindCandidate);
  ParallelRunsOptions runner;
  runner.threads = threads;
  runner.blockSize = Grain;
  RunInAnyOrder<std::vector<std::uint32_t>>(
      0, CandidateCount(space), runner,
      [&](std::vector<std::uint32_t>& local, std::uint64_t begin, std::uint64_t n, const StopFlag&) {
        // The generator state is each thread's own (the runner sets up the control word).
        inSearch = true;
        Trainer t{};
        for (std::uint64_t i = begin; i != begin + n; ++i) {
          const std::uint32_t seed = CandidateSeed(space, i);
          if (!(std::fabs(EstimateFirstReportError(quick, seed) - value) <= nearby)) continue;
          try {
            if (WritesFirstLine(t, weights, seed, first) && (lines.size() == 1 || RunWritesLines(seed, lines)))
              local.push_back(seed);
          } catch (const CandidateFailed&) {
          }
        }
        inSearch = false;
        if (done) done->fetch_add(n, std::memory_order_relaxed);
        return true;
      },
      [&](const std::vector<std::uint32_t>& local) {
        found.insert(found.end(), local.begin(), local.end());
        return true;
      });
  SetFatalFlush(nullptr);
  std::sort(found.begin(), found.end(),
            [&](std::uint32_t a, std::uint32_t b) { return AnswerKey(space, a) < AnswerKey(space, b); });
  return found;
}

int RunFindStart(const FindStartOptions& options) {
  const bool standardInput = std::strcmp(options.path, "-") == 0;
  const std::string name = standardInput ? "standard input" : options.path;
  std::string text, message;
  if (!ReadInput(options.path, text, message)) {
    std::fprintf(stderr, "xor-replay: %s\n", message.c_str());
    return 2;
  }
  std::vector<std::string> lines;
  std::size_t errorLine = 0;
  if (!ReadReportLines(text, lines, errorLine, message)) {
    if (errorLine > 0) std::fprintf(stderr, "xor-replay: %s:%zu: %s\n", name.c_str(), errorLine, message.c_str());
    else std::fprintf(stderr, "xor-replay: %s: %s\n", name.c_str(), message.c_str());
    return 2;
  }

  const SearchSpace space = SearchSpaceOf(options);
  const std::vector<std::uint32_t> answers = SearchWithProgress(lines, space, options.threads);
  const char* what = space.anySeed ? "generator state" : "start time";
  if (answers.empty()) {
    std::fprintf(stderr, "xor-replay: no %s gives these lines\n", what);
    return 1;
  }
  for (const std::uint32_t seed : answers) {
    TimeOfDay time{};
    if (StartTimeOfSeed(seed, time)) std::printf("%s 0x%08X\n", FormatStartTime(time).c_str(), unsigned{seed});
    else std::printf("0x%08X\n", unsigned{seed});
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "xor-replay: write error: %s\n", std::strerror(errno));
    return 1;
  }
  if (isatty(STDERR_FILENO) == 1) {
    const bool one = answers.size() == 1;
    std::fprintf(stderr, "xor-replay: %zu %s%s give%s the %zu line%s read%s\n", answers.size(), what,
                 one ? "" : "s", one ? "s" : "", lines.size(), lines.size() == 1 ? "" : "s",
                 one ? "" : "; more lines would narrow them down");
  }
  return 0;
}

}  // namespace xt
