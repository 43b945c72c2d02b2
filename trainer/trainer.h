// The exclusive-or training loop, its start-up and its report line. One
// loop and one start-up for every front end: it writes through a console,
// asks a key test when to stop, and takes the generator as the caller's
// seeding left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "net/fast-pass.h"
#include "net/net.h"
#include "net/shape.h"
#include "net/task.h"

namespace xt {

// The trainer's variables, zero-filled before start-up.
struct Trainer {
  Net net;
  std::uint8_t inputA;
  std::uint8_t inputB;
  Real48 rate;
  std::int32_t iteration;
};

// The extended value nearest to 0.99999, 0xF.FFF583A53B8E4B8p-4; never narrowed.
#ifdef XOR_NATIVE_EXTENDED
inline constexpr Extended RateDecay = 0.99999L;
#else
inline constexpr Extended RateDecay = ExtendedConstant(0xFFFF583A53B8E4B8, -1);
#endif
// 0.9 as stored (bytes 80 66 66 66 66 66).
inline constexpr Real48 Momentum{{0x80, 0x66, 0x66, 0x66, 0x66, 0x66}};
inline constexpr char ReportLabel[] = "Fehler:";

// Longest report number: blank, 18 digits, point, "E+dddd", with room to spare.
inline constexpr std::size_t ReportNumberMax = 64;
// Writes a non-negative error with 10 decimals (scientific from 10^36) into
// out, which holds ReportNumberMax characters; returns the length.
std::size_t FormatError(Extended error, char* out);

// Builds the 2-3-3-1 network from the seeded generator and sets the rate to 1.
void StartTrainer(Trainer& t);

// Where a run's generator state comes from, for StartRun: the network
// unit's start-up step seeding it from the time of day, the clock read at
// that step...
template <class ReadClock>
struct FromClock {
  ReadClock readClock;
  void operator()() const { StartNetUnit(readClock()); }
};
template <class ReadClock>
FromClock(ReadClock) -> FromClock<ReadClock>;
// ...or the state set as it stands right after seeding, to replay a run.
struct FromState {
  std::uint32_t state;
  void operator()() const { SetRandomState(state); }
};

// The console of a run that opens none.
struct NoConsoleToOpen {
  void operator()() const {}
};

// A run's start-up, its order written here once for every front end: the
// trainer's variables zero-filled, the arithmetic set to 80-bit precision
// and rounding to nearest, openConsole(), the generator seeded by seed(),
// then the trainer's first statements (StartTrainer).
template <class Seed, class OpenConsole = NoConsoleToOpen>
void StartRun(Trainer& t, Seed seed, OpenConsole openConsole = {}) {
  t = Trainer{};
  SetupArithmetic();
  openConsole();
  seed();
  StartTrainer(t);
}

// The target of the current pair: 0 when the bits agree, 1 when they differ.
inline Real48 Target(const Trainer& t) { return BitToReal48(t.inputA != t.inputB); }

// One decay of the rate: the stored rate times the extended factor, narrowed once.
[[gnu::always_inline]] inline Real48 DecayRate(Real48 rate) { return Narrow(Widen(rate) * RateDecay); }
// The same from the stored rate as a double, value, into rate; returns the
// new stored value as a double.
[[gnu::always_inline]] inline double DecayRateInto(Real48& rate, double value) {
  return NarrowInto(rate, ToExtended(value) * RateDecay);
}

// What a report line shows, for consoles that also collect the numbers.
struct ReportRecord {
  std::int32_t iteration;  // passes before this one
  std::uint8_t target;     // 0 or 1
  Extended error;          // as formatted on the line
  Real48 rate;             // the rate of the last training step (1 before the first)
};

// A console that has Observe(const ReportRecord&) is handed each report's
// numbers once its line is written; others only get the text.
template <class Console>
concept ReportObserver = requires(Console& c, const ReportRecord& r) { c.Observe(r); };

// A pass's first step: the pair's two draws, inputA first, given to the
// network as its inputs.
[[gnu::always_inline]] inline void DrawPair(Trainer& t) {
  t.inputA = static_cast<std::uint8_t>(Random(2));
  t.inputB = static_cast<std::uint8_t>(Random(2));
  SetInput(t.net, 1, BitToReal48(t.inputA));
  SetInput(t.net, 2, BitToReal48(t.inputB));
}

// The error a report line shows for the current pair, |output - target| in
// extended precision, from the output as stored.
[[gnu::always_inline]] inline Extended ErrorOf(const Trainer& t, Extended output) {
  return PairError(output, Target(t));
}
// The same, running the forward pass, since the inputs are fresh.
[[gnu::always_inline]] inline Extended ReportError(Trainer& t) { return ErrorOf(t, Widen(GetOutput(t.net, 1))); }

// A report line once its label is out: the error's number and the line's
// end; a console that observes also gets the numbers, with the pass's
// iteration and the rate before its decay.
template <class Console>
void EndReport(Console& console, const Trainer& t, Extended error, std::int32_t iteration, const Real48& rate) {
  char number[ReportNumberMax];
  console.Write(number, FormatError(error, number));
  console.LineEnd();
  if constexpr (ReportObserver<Console>)
    console.Observe(ReportRecord{iteration, static_cast<std::uint8_t>(t.inputA != t.inputB), error, rate});
}

// One training pass; every 100th pass first writes its report line.
// Console needs Write(const char*, std::size_t) and LineEnd().
template <class Console>
void TrainingPass(Trainer& t, Console& console) {
  DrawPair(t);
  // Signed remainder: after the wrap the negative multiples of 100 report.
  if (t.iteration % ReportPeriod == 0) {
    // The label goes out before GetOutput, so a fatal error there still shows it.
    console.Write(ReportLabel, sizeof ReportLabel - 1);
    EndReport(console, t, ReportError(t), t.iteration, t.rate);
  }
  t.rate = DecayRate(t.rate);
  // Two's complement wrap from 2147483647 to -2147483648, without signed overflow.
  t.iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.iteration) + 1u);
  Train(t.net, 1, Target(t), t.rate, Momentum);
}

// The trainer's passes as one run of training steps (FastTrainSteps):
// before each, the key test after the pass before it, then the pass's own
// steps but the training one. A report pass's label goes out here too; its
// step reports the output of its forward pass, the very GetOutput of
// TrainingPass, and Report ends the line. Ends once the key test answers
// true.
template <class Console, class KeyTest>
struct RunOfPasses {
  Trainer& t;
  Console& console;
  std::remove_reference_t<KeyTest>& keyWaiting;
  double rate = StoredDouble(t.rate);  // t.rate as a double, kept from one pass to the next
  // The report pass's iteration and rate before its decay, for its line.
  std::int32_t reportIteration = 0;
  Real48 reportRate{};
  bool first = true;

  static bool Next(void* context, TrainingStep& step) {
    auto& q = *static_cast<RunOfPasses*>(context);
    if (!q.first && q.keyWaiting()) return false;
    q.first = false;
    Trainer& t = q.t;
    DrawPair(t);
    step.reports = t.iteration % ReportPeriod == 0;
    if (step.reports) [[unlikely]] {
      // Before the forward pass, so a fatal error there still shows it.
      q.console.Write(ReportLabel, sizeof ReportLabel - 1);
      q.reportIteration = t.iteration;
      q.reportRate = t.rate;
    }
    q.rate = DecayRateInto(t.rate, q.rate);
    t.iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.iteration) + 1u);
    // Field by field: a braced temporary went through the stack twice.
    const bool differ = t.inputA != t.inputB;
    step.target = BitToReal48(differ);
    step.rate = t.rate;
    step.targetValue = differ ? 1.0 : 0.0;
    step.rateValue = q.rate;
    return true;
  }
  static void Report(void* context, double output) {
    auto& q = *static_cast<RunOfPasses*>(context);
    EndReport(q.console, q.t, ErrorOf(q.t, ToExtended(output)), q.reportIteration, q.reportRate);
  }
};

// Runs passes until keyWaiting() answers true after a pass. For the
// trainer's shape they go to the training pass as one run of steps, which
// keeps the weights and steps widened from one to the next: the same
// passes, bit for bit. The run stores them only as it ends, or where an
// extended stage or a runtime error needs them, so the key test may see
// older weights and steps in the record.
template <class Console, class KeyTest>
void RunTrainer(Trainer& t, Console& console, KeyTest&& keyWaiting) {
  if (IsXorShape(t.net)) {
    using Run = RunOfPasses<Console, KeyTest>;
    Run run{t, console, keyWaiting};
    FastTrainSteps(t.net, Momentum, StepSource{&Run::Next, &run, &Run::Report});
    return;
  }
  do
    TrainingPass(t, console);
  while (!keyWaiting());
}

}  // namespace xt
