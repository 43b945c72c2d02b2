// The lanes pass: many independent runs of the trainer's 2-3-3-1 loop at
// once, one per lane of a vector, each giving bit for bit the run the
// trainer gives from the same generator state: its report outputs, its
// record, and the pass of a runtime error that ends it. For the tools that
// run many trainers (the survey, the start-time search); the trainer itself
// runs one run on the single-run passes.
//
// Each pass is formed for every lane at once in double arithmetic, each
// stored value within a derived bound of the extended form's
// (lanes-budget.h). A lane with any value in doubt takes that pass again
// from its state before it, on the exact single-run path (the network
// unit's own Train), then rejoins; so does a lane whose pass may end in a
// runtime error, which then ends that run only.
#pragma once

#include <cstdint>

#include "net/net.h"
#include "numeric/numeric.h"

namespace xt {

inline constexpr int MaxLanes = 8;

namespace lanes {
// The network's seven neurons in the order of their layers (three of
// hidden layer 1, three of layer 2, the output neuron), each with four
// slots: up to three weights, then the bias.
inline constexpr int Neurons = 7, Slots = 4, Values = Neurons * Slots;
inline constexpr int BiasSlot = 3;
}  // namespace lanes

// The quick values that the exact form decided, by kind.
enum LaneFix { FixSum, FixTerm, FixStep, FixLogistic, FixHiddenTerm, FixOutputTerm, LaneFixKinds };
struct Fixes {
  std::uint64_t at[LaneFixKinds] = {};
};

// One stored value per slot and lane, as the double of the same value.
struct LaneValues {
  alignas(64) double at[lanes::Values][MaxLanes];
};

// The trainer's fixed values that the lanes' loop takes (the trainer owns them).
struct LaneLoop {
  Extended rateDecay;
  Real48 momentum;
};

// Runs work(context) so that a runtime error ends only the work: false
// after one. The caller's own guard (the survey's, say).
using RuntimeGuard = bool (*)(void (*work)(void*), void* context);

// Up to MaxLanes runs side by side, all at the same pass. Copyable.
struct LaneRuns {
  int lanes = 0;           // L: 2, 4 or 8
  int count = 0;           // runs in the first count lanes; the others idle
  std::uint64_t done = 0;  // passes taken
  Real48 rate{};
  double rateValue = 0;
  std::int32_t iteration = 0;
  int current = 0;  // which of the two buffers holds the weights and steps
  LaneValues weight[2], step[2];
  // The last pass's sums, outputs (the output neuron's is its sum) and
  // error terms, per neuron.
  alignas(64) double sum[lanes::Neurons][MaxLanes];
  alignas(64) double output[lanes::Neurons][MaxLanes];
  alignas(64) double delta[lanes::Neurons][MaxLanes];
  alignas(64) std::int64_t random[MaxLanes];  // each lane's generator state
  // The last pair, each 0 or 1: whole lanes, stored as the pass forms them.
  alignas(64) std::int64_t inputA[MaxLanes], inputB[MaxLanes];
  bool running[MaxLanes];             // false once a runtime error ended it (or never used)
  std::uint64_t faultPass[MaxLanes];  // the pass whose runtime error ended it; 0: none
  std::uint64_t fallbacks = 0;        // lane passes taken again on the exact path
  Fixes fixes;                        // quick values formed the exact way instead
};

// A report pass's output for each running lane, as stored (exactly a
// double): the very GetOutput(net, 1) of the trainer's pass, with the
// pass's iteration (before its count) and its pair's target.
struct LaneReport {
  void (*report)(void* context, int lane, std::int32_t iteration, std::uint8_t target, double output);
  void* context;
};

// The lane counts built, and the one that runs fastest on this processor.
inline constexpr int LaneCounts[] = {2, 4, 8};
int BestLaneCount();

// Starts count runs (1 .. lanes) on lanes lanes, each from a generator
// state as it stands right after seeding: the trainer's start-up (InitNet
// from that state, rate 1). The calling thread's generator state is kept.
void StartLaneRuns(LaneRuns& runs, int lanes, const std::uint32_t* states, int count);

// Takes n passes of every running lane; report (may be null) hears each
// report pass. A runtime error ends its lane's run in that pass.
void RunLanePasses(LaneRuns& runs, std::uint64_t n, const LaneLoop& loop, RuntimeGuard guard,
                   const LaneReport* report = nullptr);

// The record of a lane's run as the trainer's run holds it after the same
// passes (valid false, the last pair as its inputs), for a running lane.
void LaneNet(const LaneRuns& runs, int lane, Net& net);

// The output GetOutput(copy, 1) gives for the inputs (a, b) on a copy of
// each running lane's record, exactly; faults[lane] true where that forward
// pass ends in a runtime error (outputs[lane] is then 0). Lanes not running
// give 0, no fault.
void LaneOutputs(LaneRuns& runs, std::uint8_t a, std::uint8_t b, RuntimeGuard guard, double* outputs, bool* faults);

// Chooses the pass's form for tests: the lane counts run on forms built
// for wider vectors where the processor has them; false where it lacks one.
enum class LaneForm { Portable, Avx2, Avx512 };
bool SetLaneForm(LaneForm form);
LaneForm LaneFormInUse();

}  // namespace xt
