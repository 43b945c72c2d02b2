// Lanes against single runs: for every lane count and form, each lane's
// report errors, record and runtime error (with its pass) are those of the
// trainer's own run from the same generator state, for seeds whose runs
// take the exact path (the counted fallbacks) and for runs that a
// runtime error ends; the others go on unharmed.
#include "net/lanes/lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "numeric/simd/cpu.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {

struct Fault {};
thread_local bool guarded = false;
void ThrowFault() {
  if (guarded) throw Fault{};
}
bool Guard(void (*work)(void *), void *context) {
  SetFatalFlush(ThrowFault);
  guarded = true;
  bool finished = true;
  try {
    work(context);
  } catch (const Fault &) {
    finished = false;
  }
  guarded = false;
  return finished;
}

const LaneLoop loop{RateDecay, Momentum};

// A report line's numbers: the error as the line shows it.
struct Report {
  std::int32_t iteration;
  std::uint8_t target;
  Extended error;
  bool operator==(const Report &o) const { return iteration == o.iteration && target == o.target && error == o.error; }
};
Report ReportOf(std::int32_t iteration, std::uint8_t target, double output) {
  const Extended d = ToExtended(output) - ToExtended(target);
  return Report{iteration, target, d < ToExtended(0) ? -d : d};
}

// What a run gives: its reports, its record and the pass a runtime error ended
// it in.
struct Outcome {
  std::vector<Report> reports;
  Net net{};
  std::uint64_t faultPass = 0;
};

struct Observer {
  std::vector<Report> *reports;
  void Write(const char *, std::size_t) {}
  void LineEnd() {}
  void Observe(const ReportRecord &r) { reports->push_back(Report{r.iteration, r.target, r.error}); }
};

// The trainer's run, pass by pass, its report lines observed.
using Change = void (*)(Net &);
Outcome SingleRun(std::uint32_t state, std::uint64_t passes, Change change) {
  SetupArithmetic();
  Outcome run;
  Trainer t{};
  SetRandomState(state);
  StartTrainer(t);
  if (change) change(t.net);
  struct Context {
    Trainer *t;
    Outcome *run;
    std::uint64_t passes, done = 0;
  } c{&t, &run, passes};
  const bool finished = Guard(
      [](void *p) {
        Context &x = *static_cast<Context *>(p);
        Observer console{&x.run->reports};
        while (x.done < x.passes) {
          ++x.done;
          TrainingPass(*x.t, console);
        }
      },
      &c);
  if (!finished) run.faultPass = c.done;
  run.net = t.net;
  return run;
}

// A change to a lane's record as to the single run's, through a record.
void ChangeLane(LaneRuns &runs, int lane, Change change);

struct Taken {
  std::uint64_t fallbacks = 0;
  Fixes fixes;
};
std::vector<Outcome> LaneRunsOf(int lanes, const std::vector<std::uint32_t> &states, std::uint64_t passes,
                                const std::vector<Change> &changes, Taken &taken) {
  LaneRuns runs;
  StartLaneRuns(runs, lanes, states.data(), static_cast<int>(states.size()));
  for (std::size_t lane = 0; lane < changes.size(); ++lane)
    if (changes[lane]) ChangeLane(runs, static_cast<int>(lane), changes[lane]);
  std::vector<Outcome> out(states.size());
  LaneReport report{[](void *c, int lane, std::int32_t iteration, std::uint8_t target, double output) {
                      (*static_cast<std::vector<Outcome> *>(c))[static_cast<std::size_t>(lane)].reports.push_back(
                          ReportOf(iteration, target, output));
                    },
                    &out};
  // In pieces, as the tools take them.
  for (std::uint64_t done = 0; done < passes;) {
    const std::uint64_t n = std::min<std::uint64_t>(passes - done, 137);
    RunLanePasses(runs, n, loop, Guard, &report);
    done += n;
  }
  for (std::size_t lane = 0; lane < states.size(); ++lane) {
    out[lane].faultPass = runs.faultPass[lane];
    if (runs.running[lane]) LaneNet(runs, static_cast<int>(lane), out[lane].net);
  }
  taken = Taken{runs.fallbacks, runs.fixes};
  return out;
}

// Through the lane's record: unpacked by LaneNet, changed, and started
// again from it with the lane's own generator state.
void ChangeLane(LaneRuns &runs, int lane, Change change) {
  Net net;
  LaneNet(runs, lane, net);
  change(net);
  // The weights' slots of the lane, as LaneRuns keeps them.
  auto put = [&](int n, Neuron &neuron, int weights) {
    for (int k = 0; k < weights; ++k)
      runs.weight[runs.current].at[n * lanes::Slots + k][lane] =
          StoredDouble(neuron.weight[static_cast<std::uint32_t>(k + 1)]);
    runs.weight[runs.current].at[n * lanes::Slots + lanes::BiasSlot][lane] = StoredDouble(neuron.bias);
  };
  for (int n = 0; n < 3; ++n) put(n, net.hidden[static_cast<std::uint32_t>(n + 1)][1], 2);
  for (int n = 0; n < 3; ++n) put(n + 3, net.hidden[static_cast<std::uint32_t>(n + 1)][2], 3);
  put(6, net.outputs[1], 3);
}

// The forms the lanes pass runs in, each a test parameter of its own so
// that one the processor lacks shows as skipped.
const LaneForm AllForms[] = {LaneForm::Portable, LaneForm::Avx2, LaneForm::Avx512};

const char *FormName(LaneForm f) {
  return f == LaneForm::Avx512 ? "Avx512" : f == LaneForm::Avx2 ? "Avx2" : "Portable";
}

// Why the form cannot run here, or nullptr where it can.
const char *Unavailable(LaneForm f) {
  if (f == LaneForm::Portable) return nullptr;
  if (!VectorCodeBuilt) return "the x86-64 lanes forms are not built for this architecture";
  const LaneForm kept = LaneFormInUse();
  const bool has = SetLaneForm(f);
  SetLaneForm(kept);
  if (has) return nullptr;
  return f == LaneForm::Avx512 ? "this processor lacks AVX-512 F, VL, DQ or BW" : "this processor lacks AVX2, FMA or BMI2";
}

void ExpectSame(const Outcome &lane, const Outcome &single, const std::string &what) {
  EXPECT_EQ(lane.faultPass, single.faultPass) << what;
  EXPECT_EQ(lane.reports.size(), single.reports.size()) << what;
  EXPECT_TRUE(lane.reports == single.reports) << what;
  if (!single.faultPass) {
    EXPECT_EQ(std::memcmp(&lane.net, &single.net, sizeof(Net)), 0) << what;
  }
}

class LanesTest : public ::testing::TestWithParam<int> {};

// A lane count in one form.
class LanesInFormTest : public ::testing::TestWithParam<std::tuple<int, LaneForm>> {
 protected:
  void SetUp() override {
    if (const char *why = Unavailable(std::get<1>(GetParam()))) GTEST_SKIP() << why;
  }
};

// Seeds whose runs reach every exact form of a quick value: every lane
// count and form must still take each (counted) and give the single runs'
// bits.
TEST_P(LanesInFormTest, LanesGiveTheSingleRuns) {
  const auto [lanes, f] = GetParam();
  // Not scaled under an emulator: the rare kinds need the whole length.
  const std::uint64_t passes = 3000;
  // 214's or 215's run is one whose sum of two stored values is undecided
  // (the rarest kind).
  std::vector<std::uint32_t> states = {214u, 215u};
  for (int i = 2; i < lanes; ++i) states.push_back(0x1234u * static_cast<std::uint32_t>(i) + 7u);
  std::vector<Outcome> singles;
  for (const std::uint32_t s : states) singles.push_back(SingleRun(s, passes, nullptr));
  const LaneForm kept = LaneFormInUse();
  ASSERT_TRUE(SetLaneForm(f));
  Taken taken;
  const std::vector<Outcome> got = LaneRunsOf(lanes, states, passes, {}, taken);
  SetLaneForm(kept);
  for (int kind = 0; kind < LaneFixKinds; ++kind) EXPECT_GT(taken.fixes.at[kind], 0u) << "kind " << kind;
  for (std::size_t i = 0; i < states.size(); ++i) ExpectSame(got[i], singles[i], "lane " + std::to_string(i));
}

// Fewer runs than lanes: the idle lanes change nothing, whatever they
// hold (values no stored real has, which the exact forms must never see:
// they would end the program with a runtime error).
TEST_P(LanesTest, FewerRunsThanLanes) {
  const int lanes = GetParam();
  const std::uint32_t state = 99u;
  LaneRuns runs;
  StartLaneRuns(runs, lanes, &state, 1);
  for (int buffer = 0; buffer < 2; ++buffer)
    for (int lane = 1; lane < lanes; ++lane)
      for (int slot = 0; slot < lanes::Values; ++slot) {
        runs.weight[buffer].at[slot][lane] = slot % 2 ? 0x1p200 : -0x1p300;
        runs.step[buffer].at[slot][lane] = slot % 3 ? 0x1.0000000001p-130 : 0x1p150;
      }
  std::vector<Report> reports;
  LaneReport report{[](void *c, int, std::int32_t iteration, std::uint8_t target, double output) {
                      static_cast<std::vector<Report> *>(c)->push_back(ReportOf(iteration, target, output));
                    },
                    &reports};
  RunLanePasses(runs, 700, loop, Guard, &report);
  Outcome got;
  got.reports = reports;
  LaneNet(runs, 0, got.net);
  ExpectSame(got, SingleRun(state, 700, nullptr), "one run");
}

// Runtime errors end only their lane's run, in the pass the single run
// meets them: a layer-1 sum beyond the exponential's range when the first
// input is 1 (205 in the forward pass), an output sum near the top of the
// range and one whose error term's exponential fails (207 in Train). An
// output sum beyond the quick exponential's range but not the extended
// one's takes whole passes on the exact path and goes on.
TEST_P(LanesTest, RuntimeErrorsEndOnlyTheirLane) {
  const int lanes = GetParam();
  const Change changes[] = {
      [](Net &n) {
        n.hidden[1][1].bias = Narrow(ToExtended(11000.0));
        n.hidden[1][1].weight[1] = Narrow(ToExtended(400.0));
      },
      [](Net &n) { n.outputs[1].bias = Narrow(ToExtended(0x1.Fp126)); },
      [](Net &n) { n.outputs[1].bias = Narrow(ToExtended(30000.0)); },
      [](Net &n) { n.outputs[1].bias = Narrow(ToExtended(600.0)); },
  };
  std::vector<std::uint32_t> states;
  std::vector<Change> laneChanges;
  for (int i = 0; i < lanes; ++i) {
    states.push_back(1000u + static_cast<std::uint32_t>(i));
    laneChanges.push_back(i % 2 == 1 ? changes[(i / 2) % 4] : i == 0 ? changes[3] : nullptr);
  }
  Taken taken;
  const std::vector<Outcome> got = LaneRunsOf(lanes, states, 500, laneChanges, taken);
  EXPECT_GT(taken.fallbacks, 0u);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const Outcome single = SingleRun(states[i], 500, laneChanges[i]);
    if (laneChanges[i] && laneChanges[i] != changes[3]) {
      EXPECT_GT(single.faultPass, 0u) << "lane " << i;
    }
    ExpectSame(got[i], single, "lane " + std::to_string(i));
  }
}

// The forward pass on a copy for each pair, as GetOutput on a copy gives it,
// and its runtime error where that pass fails.
TEST_P(LanesTest, OutputsOnACopy) {
  const int lanes = GetParam();
  std::vector<std::uint32_t> states;
  for (int i = 0; i < lanes; ++i) states.push_back(77u + static_cast<std::uint32_t>(i));
  LaneRuns runs;
  StartLaneRuns(runs, lanes, states.data(), lanes);
  RunLanePasses(runs, 1500, loop, Guard);
  ChangeLane(runs, 0, [](Net &n) { n.hidden[2][1].bias = Narrow(ToExtended(11500.0)); });
  for (std::uint8_t pair = 0; pair < 4; ++pair) {
    const auto a = static_cast<std::uint8_t>(pair >> 1), b = static_cast<std::uint8_t>(pair & 1);
    double outputs[MaxLanes];
    bool faults[MaxLanes];
    LaneOutputs(runs, a, b, Guard, outputs, faults);
    for (int lane = 0; lane < lanes; ++lane) {
      Net copy;
      LaneNet(runs, lane, copy);
      SetInput(copy, 1, BitToReal48(a));
      SetInput(copy, 2, BitToReal48(b));
      double expected = 0;
      struct C {
        Net *net;
        double *out;
      } c{&copy, &expected};
      const bool finished = Guard(
          [](void *p) {
            C &x = *static_cast<C *>(p);
            *x.out = StoredDouble(GetOutput(*x.net, 1));
          },
          &c);
      EXPECT_EQ(faults[lane], !finished) << "lane " << lane;
      EXPECT_EQ(outputs[lane], finished ? expected : 0.0) << "lane " << lane;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LaneCounts, LanesTest, ::testing::ValuesIn(LaneCounts));
INSTANTIATE_TEST_SUITE_P(LaneCounts, LanesInFormTest,
                         ::testing::Combine(::testing::ValuesIn(LaneCounts), ::testing::ValuesIn(AllForms)),
                         [](const ::testing::TestParamInfo<std::tuple<int, LaneForm>> &p) {
                           return std::to_string(std::get<0>(p.param)) + "Lanes" + FormName(std::get<1>(p.param));
                         });

}  // namespace
