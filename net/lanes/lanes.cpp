// The lanes pass's driver: the runs' start-up, the passes with each lane
// in doubt taken again on the exact single-run path (the network unit's own
// GetOutput and Train on the lane's record, under the caller's guard
// against runtime errors), the record of a lane, and the choice of form.
#include "net/lanes/lanes.h"

#include "net/formulas.h"
#include "net/lanes/lanes-forms.h"
#include "net/shape.h"
#include "net/task.h"
#include "numeric/simd/cpu.h"

namespace xt {

namespace {

using lanes::FormTable;
using lanes::Neurons;
using lanes::Slots;

// The wider forms are built on x86-64 alone (VectorCodeBuilt), each taken
// where the processor has what its unit is compiled for (AVX2 and FMA;
// AVX-512 F, DQ and VL, and FMA), as VectorIsa names it; ProcessorHas is
// false elsewhere.
bool Has(LaneForm f) {
  return f == LaneForm::Portable || ProcessorHas(f == LaneForm::Avx512 ? VectorIsa::Avx512 : VectorIsa::Avx2);
}
const FormTable* TableOf(LaneForm f) {
  if constexpr (VectorCodeBuilt) {
    if (f == LaneForm::Avx512) return &lanes::avx512Form;
    if (f == LaneForm::Avx2) return &lanes::avx2Form;
  }
  return &lanes::portableForm;
}
LaneForm form = Has(LaneForm::Avx512) ? LaneForm::Avx512 : Has(LaneForm::Avx2) ? LaneForm::Avx2 : LaneForm::Portable;
const FormTable* table = TableOf(form);

int IndexOf(int laneCount) { return laneCount == 2 ? 0 : laneCount == 4 ? 1 : 2; }

Neuron& NeuronOf(Net& net, int n) {
  if (n < 3) return net.hidden[static_cast<std::uint32_t>(n + 1)][1];
  if (n < 6) return net.hidden[static_cast<std::uint32_t>(n - 2)][2];
  return net.outputs[1];
}
int WeightsOf(int n) { return n < 3 ? 2 : 3; }

// The weights and steps of buffer, lane, into a record of the trainer's shape.
void Unpack(const LaneRuns& r, int buffer, int lane, Net& net) {
  net = Net{};
  net.inputCount = XorShape::inputs;
  net.neuronCount = XorShape::neurons;
  net.layerCount = XorShape::layers;
  net.outputCount = XorShape::outputs;
  const LaneValues& w = r.weight[buffer];
  const LaneValues& s = r.step[buffer];
  for (int n = 0; n < Neurons; ++n) {
    Neuron& neuron = NeuronOf(net, n);
    for (int k = 0; k < WeightsOf(n); ++k) {
      StoreDouble(neuron.weight[static_cast<std::uint32_t>(k + 1)], w.at[n * Slots + k][lane]);
      StoreDouble(neuron.step[static_cast<std::uint32_t>(k + 1)], s.at[n * Slots + k][lane]);
    }
    StoreDouble(neuron.bias, w.at[n * Slots + lanes::BiasSlot][lane]);
    StoreDouble(neuron.biasStep, s.at[n * Slots + lanes::BiasSlot][lane]);
  }
}

// A record's weights and steps into buffer, lane, and its sums, outputs
// and error terms into the pass's record.
void Pack(LaneRuns& r, int buffer, int lane, Net& net) {
  LaneValues& w = r.weight[buffer];
  LaneValues& s = r.step[buffer];
  for (int n = 0; n < Neurons; ++n) {
    Neuron& neuron = NeuronOf(net, n);
    for (int k = 0; k < WeightsOf(n); ++k) {
      w.at[n * Slots + k][lane] = StoredDouble(neuron.weight[static_cast<std::uint32_t>(k + 1)]);
      s.at[n * Slots + k][lane] = StoredDouble(neuron.step[static_cast<std::uint32_t>(k + 1)]);
    }
    w.at[n * Slots + lanes::BiasSlot][lane] = StoredDouble(neuron.bias);
    s.at[n * Slots + lanes::BiasSlot][lane] = StoredDouble(neuron.biasStep);
    r.sum[n][lane] = StoredDouble(neuron.sum);
    r.output[n][lane] = StoredDouble(neuron.output);
    r.delta[n][lane] = StoredDouble(neuron.delta);
  }
}

// A lane's pass on the exact path: the trainer's own steps on the lane's
// record, from the generator state before the pass.
struct ExactPass {
  LaneRuns* runs;
  int lane;
  std::uint32_t state;
  const Real48* momentum;
  bool reports;
  bool reported = false;
  double output = 0;
  std::uint8_t a = 0, b = 0;
};
void RunExactPass(void* context) {
  ExactPass& e = *static_cast<ExactPass*>(context);
  LaneRuns& r = *e.runs;
  Net net;
  Unpack(r, r.current, e.lane, net);
  SetRandomState(e.state);
  const auto a = e.a = static_cast<std::uint8_t>(Random(2));
  const auto b = e.b = static_cast<std::uint8_t>(Random(2));
  SetInput(net, 1, BitToReal48(a));
  SetInput(net, 2, BitToReal48(b));
  if (e.reports) {
    e.output = StoredDouble(GetOutput(net, 1));
    e.reported = true;
  }
  Train(net, 1, BitToReal48(a != b), r.rate, *e.momentum);
  Pack(r, 1 - r.current, e.lane, net);
  r.random[e.lane] = GetRandomState();
  r.inputA[e.lane] = a;
  r.inputB[e.lane] = b;
}

struct ExactOutput {
  const LaneRuns* runs;
  int lane;
  std::uint8_t a, b;
  double output = 0;
};
void RunExactOutput(void* context) {
  ExactOutput& e = *static_cast<ExactOutput*>(context);
  Net net;
  Unpack(*e.runs, e.runs->current, e.lane, net);
  SetInput(net, 1, BitToReal48(e.a));
  SetInput(net, 2, BitToReal48(e.b));
  e.output = StoredDouble(GetOutput(net, 1));
}

}  // namespace

namespace lanes {
// The single-run passes' own formulas (net/formulas.h) on the stored
// operands, narrowed; the output neuron is linear, its output its sum.
double ExactSum(double a, double b) { return NarrowValue(SumOf(ToExtended(a), ToExtended(b))); }
double ExactTerm(double s, double w, double x) {
  return NarrowValue(SumOf(ToExtended(s), TermOf(ToExtended(w), ToExtended(x))));
}
double ExactStep(double momentum, double step, double d, double x) {
  return NarrowValue(NewStep(ToExtended(momentum), ToExtended(step), ToExtended(d), ToExtended(x)));
}
double ExactLogistic(double sum) { return NarrowValue(Logistic(sum)); }
double ExactHiddenTerm(double sum, double s) { return NarrowValue(HiddenErrorTerm(Logistic(sum), ToExtended(s))); }
double ExactOutputTerm(double sum, double target) {
  return NarrowValue(OutputErrorTerm(sum, ToExtended(sum), ToExtended(target)));
}
}  // namespace lanes

bool SetLaneForm(LaneForm f) {
  if (!Has(f)) return false;
  table = TableOf(f);
  form = f;
  return true;
}
LaneForm LaneFormInUse() { return form; }

int BestLaneCount() { return form == LaneForm::Avx512 ? 8 : 4; }

void StartLaneRuns(LaneRuns& runs, int laneCount, const std::uint32_t* states, int count) {
  runs = LaneRuns{};
  runs.lanes = laneCount;
  runs.count = count;
  const std::uint32_t kept = GetRandomState();
  for (int lane = 0; lane < count; ++lane) {
    SetRandomState(states[lane]);
    Net net{};
    InitNet(net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs);
    Pack(runs, 0, lane, net);
    runs.random[lane] = GetRandomState();
    runs.running[lane] = true;
  }
  SetRandomState(kept);
  runs.rate = BitToReal48(1);  // 1, as StartTrainer sets it
  runs.rateValue = 1;
}

void RunLanePasses(LaneRuns& runs, std::uint64_t n, const LaneLoop& loop, RuntimeGuard guard,
                   const LaneReport* report) {
  const int index = IndexOf(runs.lanes);
  const double momentum = StoredDouble(loop.momentum);
  const std::uint32_t kept = GetRandomState();
  alignas(64) std::int64_t doubt[MaxLanes];
  for (std::uint64_t pass = 0; pass < n; ++pass) {
    std::uint32_t before[MaxLanes];
    for (int lane = 0; lane < runs.count; ++lane) before[lane] = static_cast<std::uint32_t>(runs.random[lane]);
    const std::int32_t iteration = runs.iteration;
    const bool reports = iteration % ReportPeriod == 0;
    runs.rateValue = NarrowInto(runs.rate, ToExtended(runs.rateValue) * loop.rateDecay);
    runs.iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(iteration) + 1u);
    table->pass[index](runs, runs.rateValue, momentum, doubt);
    for (int lane = 0; lane < runs.count; ++lane) {
      if (!runs.running[lane]) continue;
      if (doubt[lane] == 0) {
        if (reports && report)
          report->report(report->context, lane, iteration,
                         static_cast<std::uint8_t>(runs.inputA[lane] ^ runs.inputB[lane]), runs.sum[6][lane]);
        continue;
      }
      ++runs.fallbacks;
      ExactPass e{&runs, lane, before[lane], &loop.momentum, reports};
      const bool finished = guard(RunExactPass, &e);
      if (e.reported && report)
        report->report(report->context, lane, iteration, static_cast<std::uint8_t>(e.a ^ e.b), e.output);
      if (!finished) {
        runs.running[lane] = false;
        runs.faultPass[lane] = runs.done + 1;
      }
    }
    runs.current = 1 - runs.current;
    ++runs.done;
  }
  SetRandomState(kept);
}

void LaneNet(const LaneRuns& runs, int lane, Net& net) {
  Unpack(runs, runs.current, lane, net);
  for (int n = 0; n < Neurons; ++n) {
    Neuron& neuron = NeuronOf(net, n);
    StoreDouble(neuron.sum, runs.sum[n][lane]);
    StoreDouble(neuron.output, runs.output[n][lane]);
    StoreDouble(neuron.delta, runs.delta[n][lane]);
  }
  net.inputs[1] = BitToReal48(runs.inputA[lane]);
  net.inputs[2] = BitToReal48(runs.inputB[lane]);
}

void LaneOutputs(LaneRuns& runs, std::uint8_t a, std::uint8_t b, RuntimeGuard guard, double* outputs, bool* faults) {
  alignas(64) std::int64_t doubt[MaxLanes];
  alignas(64) double quick[MaxLanes];
  table->outputs[IndexOf(runs.lanes)](runs, a, b, quick, doubt);
  for (int lane = 0; lane < runs.lanes; ++lane) {
    outputs[lane] = 0;
    faults[lane] = false;
    if (lane >= runs.count || !runs.running[lane]) continue;
    if (doubt[lane] == 0) {
      outputs[lane] = quick[lane];
      continue;
    }
    ExactOutput e{&runs, lane, a, b};
    if (guard(RunExactOutput, &e))
      outputs[lane] = e.output;
    else
      faults[lane] = true;
  }
}

}  // namespace xt
