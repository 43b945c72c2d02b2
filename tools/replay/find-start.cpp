// --find-start: the report lines read out of what a terminal showed, run by
// run; on all cores (oneTBB), every candidate's first line estimated in
// doubles, the few near the given one computed by the trainer's own
// start-up and forward pass and compared as text, those that match replayed
// by the trainer's loop over every given line (the search from the middle
// is find-middle.cpp's); the answers printed in a fixed order, or in one
// line why none fits.
#include "tools/replay/find-start.h"

#include <termios.h>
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
#include "tools/replay/find-start-lanes.h"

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
  constexpr std::uint32_t m = RandomMultiplier, c = RandomIncrement;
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

constexpr char Escape = '\x1b';
bool Within(char c, char low, char high) { return c >= low && c <= high; }

// The end of the escape sequence that starts at text[at] (an ESC): a
// control sequence (ESC [, parameters, intermediates, a final byte), a
// string (ESC ], P, X, ^ or _ up to BEL or ESC \), or ESC, intermediates
// and a final byte. A sequence cut off by the line's end ends there.
std::size_t EscapeEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i == text.size()) return i;
  const char kind = text[i++];
  if (kind == '[') {
    while (i < text.size() && Within(text[i], 0x20, 0x3F)) ++i;
    return i < text.size() && Within(text[i], 0x40, 0x7E) ? i + 1 : i;
  }
  if (std::string_view("]PX^_").find(kind) != std::string_view::npos) {
    for (; i < text.size(); ++i) {
      if (text[i] == '\a') return i + 1;
      if (text[i] == Escape && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return i;
  }
  if (!Within(kind, 0x20, 0x2F)) return Within(kind, 0x30, 0x7E) ? i : i - 1;
  while (i < text.size() && Within(text[i], 0x20, 0x2F)) ++i;
  return i < text.size() && Within(text[i], 0x30, 0x7E) ? i + 1 : i;
}

// A line without its escape sequences: a capture with colours (tmux
// capture-pane -e) or a typescript's mode switches show the same text.
std::string WithoutEscapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t escape = line.find(Escape, at);
    out.append(line.substr(at, escape == std::string_view::npos ? std::string_view::npos : escape - at));
    if (escape == std::string_view::npos) break;
    at = EscapeEnd(line, escape);
  }
  return out;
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
  // cppcheck-suppress uninitMemberVar ; line_ (a LineBuffer) holds length characters, each written before it is read
  explicit ComparingConsole(std::span<const std::string> lines) : lines_(lines) {}
  void Write(const char* text, std::size_t length) { line_.Write(text, length); }
  void LineEnd() {
    if (line_.Take() == lines_[matched_]) ++matched_;
    else differs_ = true;
  }
  bool Done() const { return differs_ || matched_ == lines_.size(); }
  std::size_t Matched() const { return matched_; }

 private:
  std::span<const std::string> lines_;
  std::size_t matched_ = 0;
  bool differs_ = false;
  find_start_detail::LineBuffer line_;
};

// A runtime error in a candidate's run ends that candidate, not the search:
// the fatal flush, which runs before the report, unwinds it instead.
struct CandidateFailed {};
thread_local bool inCandidate = false;
void UnwindCandidate() {
  if (inCandidate) throw CandidateFailed{};
}

// LinesWritten, with done (if given) counting its passes and in the end the
// passes a run that parted early was spared.
std::size_t CompareRun(std::uint32_t seed, std::span<const std::string> lines, std::atomic<std::uint64_t>* done) {
  static thread_local Trainer t;
  ComparingConsole console(lines);
  std::uint64_t passes = 0, counted = 0;
  ReplayCandidate([&] {
    StartRun(t, FromState{seed});
    RunTrainer(t, console, [&] {
      if (++passes % CountedPasses == 0 && done) {
        done->fetch_add(CountedPasses, std::memory_order_relaxed);
        counted += CountedPasses;
      }
      return console.Done();
    });
  });
  if (done) done->fetch_add(CheckPasses(1, lines.size()) - std::min(counted, CheckPasses(1, lines.size())),
                            std::memory_order_relaxed);
  return console.Matched();
}

std::uint64_t Candidates(const SearchSpace& space) { return space.anySeed ? AllStates : StartTimesPerDay; }

// The order of the answers: the time of day, or the state for --any-seed.
std::uint64_t AnswerKey(const SearchSpace& space, std::uint32_t seed) {
  TimeOfDay time{};
  if (!space.anySeed && StartTimeOfSeed(seed, time)) return StartTimeIndex(time);
  return seed;
}

// The most input --find-start reads: far beyond any terminal's capture, and
// a bound on the memory a wrong file (a device, an image) can take.
constexpr std::size_t MaxInputBytes = std::size_t{64} << 20;

// A text read from a terminal: the prompt says how to end it, and one
// Ctrl-D does, also after a last line without its line end (the terminal
// then hands that line over without one, which no line read otherwise
// lacks).
std::string TooLongMessage(const std::string& name) {
  return name + " holds more than " + std::to_string(MaxInputBytes >> 20) + " MiB, the most --find-start reads";
}

bool ReadTerminal(std::string& text, std::string& message) {
  termios mode{};
  const bool lines = tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
  std::fputs("xor-replay: paste the run's lines, then press Ctrl-D to end them\n", stderr);
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      message = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > MaxInputBytes - text.size()) {
      message = TooLongMessage("standard input");
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    if (lines && chunk[n - 1] != '\n' && chunk[n - 1] != static_cast<char>(mode.c_cc[VEOL]) &&
        chunk[n - 1] != static_cast<char>(mode.c_cc[VEOL2])) {
      std::fputc('\n', stderr);  // the answers then begin a line of their own
      return true;
    }
  }
}

bool ReadInput(const char* path, std::string& text, std::string& message) {
  const bool standardInput = std::strcmp(path, "-") == 0;
  if (standardInput && isatty(STDIN_FILENO) == 1) return ReadTerminal(text, message);
  std::FILE* file = standardInput ? stdin : std::fopen(path, "rb");
  if (!file) {
    message = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  char chunk[1 << 16];
  bool tooLong = false;
  for (std::size_t n; !tooLong && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    tooLong = n > MaxInputBytes - text.size();
    if (!tooLong) text.append(chunk, n);
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  if (!standardInput) std::fclose(file);
  if (failed) message = "cannot read " + Quoted(path) + ": " + std::strerror(error);
  else if (tooLong) message = TooLongMessage(standardInput ? "standard input" : Quoted(path));
  return !failed && !tooLong;
}

// work(done) run on another thread while this one draws a progress line of
// done out of total units, when standard error is a terminal; what says
// what is being done ("xor-replay: exact checks").
template <class Result, class Work>
Result WithProgress(const char* what, const char* unit, std::uint64_t total, Work&& work) {
  Progress progress{};
  StartProgress(progress, what, unit, total);
  if (!progress.active) return work(nullptr);
  std::atomic<std::uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  Result result{};
  std::thread worker([&] {
    result = work(&done);
    const std::lock_guard lock(mutex);
    finished = true;
    ended.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; }))
      UpdateProgress(progress, done.load(std::memory_order_relaxed));
  }
  worker.join();
  EndProgress(progress);
  return result;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "line 5 (input line 9)" or "lines 1 to 4 (input lines 3 to 6)": lines
// first to last (from 1) of a stretch.
std::string LinesText(const ReportStretch& run, std::size_t first, std::size_t last) {
  if (first == last)
    return "line " + std::to_string(first) + " (input line " + std::to_string(run.inputLines[first - 1]) + ")";
  return "lines " + std::to_string(first) + " to " + std::to_string(last) + " (input lines " +
         std::to_string(run.inputLines[first - 1]) + " to " + std::to_string(run.inputLines[last - 1]) + ")";
}

// A few answers of a list, joined: "A", "A and B", "A, B and 5 more".
template <class Text>
std::string Some(std::size_t count, Text&& text) {
  constexpr std::size_t Shown = 3;
  std::string out;
  const std::size_t shown = std::min(count, Shown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && count == shown ? " and " : ", ";
    out += text(i);
  }
  if (count > shown) out += " and " + std::to_string(count - shown) + " more";
  return out;
}

bool AllZero(std::span<const std::string> lines) {
  return std::all_of(lines.begin(), lines.end(),
                     [](const std::string& line) { return std::string_view(line).substr(Label.size()) == "0.0000000000"; });
}

// One run of the text searched: its answers on standard output, or why
// none fits on standard error, each after prefix. True when it has one.
bool SearchRun(const FindStartOptions& options, const ReportStretch& run, const std::string& prefix) {
  const std::span<const std::string> lines = run.lines;
  const SearchSpace space = SearchSpaceOf(options);
  const char* what = space.anySeed ? "generator state" : "start time";
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "xor-replay: %sno %s gives these lines: %s\n", prefix.c_str(), what, why.c_str());
    return false;
  };
  if (AllZero(lines))
    return fail(std::string(lines.size() == 1 ? "the line read is" : "every line read is") +
                " 0.0000000000, which every run that learnt prints: such lines cannot tell runs apart (lines "
                "from before the run learnt can)");
  const std::vector<std::uint32_t> starts = WithProgress<std::vector<std::uint32_t>>(
      "xor-replay: first lines", space.anySeed ? "states" : "start times", CandidateCount(space),
      [&](std::atomic<std::uint64_t>* done) { return FirstLineStarts(lines.front(), space, options.threads, done); });
  std::vector<std::size_t> written(starts.size(), 1);
  if (lines.size() > 1 && !starts.empty())
    written = WithProgress<std::vector<std::size_t>>(
        "xor-replay: exact checks", "passes", CheckPasses(starts.size(), lines.size()),
        [&](std::atomic<std::uint64_t>* done) { return LinesWrittenBy(starts, lines, options.threads, done); });
  std::vector<std::uint32_t> answers;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (written[i] == lines.size()) answers.push_back(starts[i]);
  const bool fromMiddle = options.haveWindow && answers.empty() && (starts.empty() || options.haveWithin);
  MiddleSearch middle;
  if (fromMiddle) {
    middle = WithProgress<MiddleSearch>(
        "xor-replay: from the middle", "passes", MiddlePasses(space, options.within),
        [&](std::atomic<std::uint64_t>* done) {
          return FindInMiddle(lines, space, options.within, options.threads, done);
        });
    for (const Placement& p : middle.found)
      std::printf("%s%s pass %llu\n", prefix.c_str(), AnswerText(p.seed).c_str(),
                  static_cast<unsigned long long>(p.pass));
  } else {
    for (const std::uint32_t seed : answers) std::printf("%s%s\n", prefix.c_str(), AnswerText(seed).c_str());
  }
  const std::size_t found = fromMiddle ? middle.found.size() : answers.size();
  if (found > 0) {
    if (isatty(STDERR_FILENO) == 1) {
      std::fflush(stdout);
      std::fprintf(stderr, "xor-replay: %s%s %s the %s read%s\n", prefix.c_str(),
                   Plural(found, what, space.anySeed ? "generator states" : "start times").c_str(),
                   found == 1 ? "gives" : "give", Plural(lines.size(), "line", "lines").c_str(),
                   found == 1 ? "" : "; more lines would narrow them down");
    }
    return true;
  }
  std::fflush(stdout);
  if (fromMiddle && middle.bestLines == 0) {
    std::string window = "from " + FormatStartTime(StartTimeAt(space.from)) + " to " +
                         FormatStartTime(StartTimeAt(space.to));
    return fail(LinesText(run, 1, 1) + " is written by no run started " + window + " within " +
                std::to_string(options.within) + " passes; a wider --between" +
                (options.within < MaxWithin ? " or a larger --within may find it" : " may find it"));
  }
  if (fromMiddle) {
    const std::size_t k = middle.bestLines;
    return fail(LinesText(run, 1, k) + (k == 1 ? " fits " : " fit ") + Some(middle.best.size(), [&](std::size_t i) {
                  return AnswerText(middle.best[i].seed) + " from pass " + std::to_string(middle.best[i].pass);
                }) + ", but " + LinesText(run, k + 1, k + 1) + " fits none of them");
  }
  if (starts.empty()) {
    if (space.anySeed)
      return fail(LinesText(run, 1, 1) + " is no run's first line (the search from the middle of a run takes "
                                         "--between, not --any-seed)");
    return fail(LinesText(run, 1, 1) + " is no run's first line; if the run's first lines are gone, give the " +
                "start times it may have begun at with --between FROM-TO to search " +
                std::to_string(options.within) + " passes into each (--within P)");
  }
  const std::size_t k = *std::max_element(written.begin(), written.end());
  std::vector<std::uint32_t> best;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (written[i] == k) best.push_back(starts[i]);
  return fail(LinesText(run, 1, k) + (k == 1 ? " fits " : " fit ") +
              Some(best.size(), [&](std::size_t i) { return AnswerText(best[i]); }) + ", but " +
              LinesText(run, k + 1, k + 1) + " fits none of them");
}

}  // namespace

bool ParseWindow(std::string_view text, std::uint32_t& from, std::uint32_t& to) {
  return ParseTimeRange(text, from, to);
}

bool ReadReportRuns(std::string_view text, std::vector<ReportStretch>& runs, std::size_t& errorLine,
                    std::string& message) {
  runs.clear();
  errorLine = 0;
  ReportStretch run;
  bool parted = false;  // a line that is no report line came after run's last one
  const auto complete = [&] {
    if (run.lines.empty() || IsReportNumber(std::string_view(run.lines.back()).substr(Label.size()))) return true;
    errorLine = run.inputLines.back();
    message = Quoted(run.lines.back()) + " is not a report line: expected \"Fehler:\", digits, a point and 10 decimals";
    return false;
  };
  // A capture without any LF ends its lines in bare CRs.
  const char lineEnd = text.find('\n') == std::string_view::npos ? '\r' : '\n';
  std::size_t number = 0;  // of the line being read, from 1
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(lineEnd, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string plain = WithoutEscapes(text.substr(at, end - at));
    const std::string_view line = Shown(plain);
    at = end + 1;
    ++number;
    const std::size_t label = line.find(Label);
    if (label != std::string_view::npos) {
      if (!complete()) return false;
      if (parted) runs.push_back(std::exchange(run, {}));
      parted = false;
      run.lines.emplace_back(line.substr(label));
      run.inputLines.push_back(number);
    } else if (!run.lines.empty() && IsIncomplete(std::string_view(run.lines.back()).substr(Label.size())) &&
               IsContinuation(line)) {
      run.lines.back() += line;
    } else if (!line.empty() && !run.lines.empty()) {
      parted = true;
    }
  }
  if (!complete()) return false;
  if (!run.lines.empty()) runs.push_back(std::move(run));
  if (runs.empty()) {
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
  using S = XorShape;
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

namespace find_start_detail {
bool ReplayCandidate(void (*replay)(void*), void* context) {
  inCandidate = true;
  bool ended = true;
  try {
    replay(context);
  } catch (const CandidateFailed&) {
    ended = false;
  }
  inCandidate = false;
  return ended;
}
}  // namespace find_start_detail

CandidateErrors::CandidateErrors() { SetFatalFlush(UnwindCandidate); }
CandidateErrors::~CandidateErrors() { SetFatalFlush(nullptr); }

std::uint32_t CandidateSeed(const SearchSpace& space, std::uint64_t i) {
  const auto index = static_cast<std::uint32_t>((space.from + i) % Candidates(space));
  if (space.anySeed) return index;
  return SeedOfStartTime(StartTimeAt(index));
}

std::string AnswerText(std::uint32_t seed) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned{seed});
  TimeOfDay time{};
  return StartTimeOfSeed(seed, time) ? FormatStartTime(time) + " " + text : text;
}

std::size_t LinesWritten(std::uint32_t seed, std::span<const std::string> lines) {
  const CandidateErrors errors;
  return CompareRun(seed, lines, nullptr);
}

std::vector<std::uint32_t> FirstLineStarts(const std::string& line, const SearchSpace& space, unsigned threads,
                                           std::atomic<std::uint64_t>* done) {
  SetupArithmetic();
  const RandomWeights weights = MakeRandomWeights();
  const WeightDoubles quick = WeightsAsDoubles(weights);
  const FirstLine first = FirstLineOf(line);
  const double nearby = static_cast<double>(first.tolerance) + EstimateBound;
  const auto value = static_cast<double>(first.value);
  std::vector<std::uint32_t> found;
  const CandidateErrors errors;
  ParallelRunsOptions runner;
  runner.threads = threads;
  runner.blockSize = Grain;
  RunInAnyOrder<std::vector<std::uint32_t>>(
      0, CandidateCount(space), runner,
      [&](std::vector<std::uint32_t>& local, std::uint64_t begin, std::uint64_t n, const StopFlag&) {
        // The generator state is each thread's own (the runner sets up the control word).
        Trainer t{};
        for (std::uint64_t i = begin; i != begin + n; ++i) {
          const std::uint32_t seed = CandidateSeed(space, i);
          if (!(std::fabs(EstimateFirstReportError(quick, seed) - value) <= nearby)) continue;
          bool writes = false;
          ReplayCandidate([&] { writes = WritesFirstLine(t, weights, seed, first); });
          if (writes) local.push_back(seed);
        }
        if (done) done->fetch_add(n, std::memory_order_relaxed);
        return true;
      },
      [&](const std::vector<std::uint32_t>& local) {
        found.insert(found.end(), local.begin(), local.end());
        return true;
      });
  std::sort(found.begin(), found.end(),
            [&](std::uint32_t a, std::uint32_t b) { return AnswerKey(space, a) < AnswerKey(space, b); });
  return found;
}

std::vector<std::size_t> LinesWrittenBy(std::span<const std::uint32_t> seeds, std::span<const std::string> lines,
                                        unsigned threads, std::atomic<std::uint64_t>* done) {
  std::vector<std::size_t> written(seeds.size(), 0);
  const CandidateErrors errors;
  ParallelRunsOptions runner;
  runner.threads = threads;
  runner.blockSize = 1;  // a long replay each: one per block keeps every core busy
  struct Checked {
    std::uint64_t index;
    std::size_t lines;
  };
  if (const int lanes = FindStartLanes(); lanes > 1) {
    // A set of lanes per block.
    runner.blockSize = static_cast<std::uint32_t>(lanes);
    struct CheckedSet {
      std::uint64_t index, count;
      std::size_t lines[MaxLanes];
    };
    RunInAnyOrder<CheckedSet>(
        0, seeds.size(), runner,
        [&](CheckedSet& c, std::uint64_t index, std::uint64_t n, const StopFlag&) {
          c.index = index;
          c.count = n;
          LinesWrittenInLanes(seeds.subspan(index, n), lines, lanes, find_start_detail::ReplayCandidate, c.lines,
                              done);
          return true;
        },
        [&](const CheckedSet& c) {
          for (std::uint64_t k = 0; k < c.count; ++k) written[c.index + k] = c.lines[k];
          return true;
        });
    return written;
  }
  RunInAnyOrder<Checked>(
      0, seeds.size(), runner,
      [&](Checked& c, std::uint64_t index, std::uint64_t, const StopFlag&) {
        c = Checked{index, CompareRun(seeds[index], lines, done)};
        return true;
      },
      [&](const Checked& c) {
        written[c.index] = c.lines;
        return true;
      });
  return written;
}

std::vector<std::uint32_t> FindStarts(std::span<const std::string> lines, const SearchSpace& space,
                                      unsigned threads, std::atomic<std::uint64_t>* done) {
  assert(!lines.empty());
  std::vector<std::uint32_t> starts = FirstLineStarts(lines.front(), space, threads, done);
  if (lines.size() == 1) return starts;
  const std::vector<std::size_t> written = LinesWrittenBy(starts, lines, threads);
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (written[i] == lines.size()) found.push_back(starts[i]);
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
  std::vector<ReportStretch> runs;
  std::size_t errorLine = 0;
  if (!ReadReportRuns(text, runs, errorLine, message)) {
    if (errorLine > 0) std::fprintf(stderr, "xor-replay: %s:%zu: %s\n", name.c_str(), errorLine, message.c_str());
    else std::fprintf(stderr, "xor-replay: %s: %s\n", name.c_str(), message.c_str());
    return 2;
  }
  bool everyRun = true;
  for (const ReportStretch& run : runs) {
    const std::string prefix = runs.size() == 1 ? "" :
        "input lines " + std::to_string(run.inputLines.front()) + "-" + std::to_string(run.inputLines.back()) + ": ";
    everyRun = SearchRun(options, run, prefix) && everyRun;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "xor-replay: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return everyRun ? 0 : 1;
}

}  // namespace xt
