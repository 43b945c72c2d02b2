// Tests of the training step: the hand-worked example to the bit, momentum
// carried between calls, rate and momentum 0, targets, indices and counts
// against the exact model, the fatal sums, and learning exclusive-or.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "net/net.h"

using namespace xt;

namespace {
// 0.9 as the trainer stores it.
constexpr Real48 Momentum{{0x80, 0x66, 0x66, 0x66, 0x66, 0x66}};

// One input 1; one hidden neuron with weight 0 and bias 0; one output neuron
// with weight 1 and bias -1/2. Every value of a training step is dyadic.
void WorkedExample(Net& net) {
  std::memset(&net, 0, sizeof net);
  net.inputCount = net.neuronCount = net.layerCount = net.outputCount = 1;
  net.inputs[1] = ToReal48(1);
  net.outputs[1].weight[1] = ToReal48(1);
  net.outputs[1].bias = ToReal48(-0.5);
}

TEST(Train, WorkedExampleToTheBit) {
  // The momentum meets steps of 0 only, so it cannot show.
  for (const double momentum : {0.0, 0.9}) {
    SCOPED_TRACE(testing::Message() << "momentum " << momentum);
    static Net net, expected;
    WorkedExample(net);
    std::memcpy(&expected, &net, sizeof net);
    Neuron& hidden = expected.hidden[1][1];
    Neuron& output = expected.outputs[1];
    hidden.output = ToReal48(0.5);  // the forward pass; both sums are 0
    output.delta = ToReal48(0.25);  // (1 - 0) / 2 * (1 - 1/2)
    hidden.delta = ToReal48(0.0625);  // 1/4 * (S = 1 * 1/4)
    hidden.step[1] = ToReal48(0.0625);
    hidden.weight[1] = ToReal48(0.0625);
    hidden.biasStep = ToReal48(0.0625);
    hidden.bias = ToReal48(0.0625);
    output.step[1] = ToReal48(0.125);  // 1/4 * hidden output 1/2
    output.weight[1] = ToReal48(1.125);
    output.biasStep = ToReal48(0.25);
    output.bias = ToReal48(-0.25);

    Train(net, 1, ToReal48(1), ToReal48(1), ToReal48(momentum));
    EXPECT_EQ(RecordDiff(net, expected), "");
  }
}

TEST(Train, MomentumCarriesIntoTheNextCall) {
  static Net net, expected;
  WorkedExample(net);
  Train(net, 1, ToReal48(1), ToReal48(1), Momentum);
  for (int call = 2; call <= 4; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    std::memcpy(&expected, &net, sizeof net);
    ModelTrain(expected, 1, ToReal48(1), ToReal48(0.5), Momentum);
    Train(net, 1, ToReal48(1), ToReal48(0.5), Momentum);
    ASSERT_EQ(RecordDiff(net, expected), "");
  }
}

TEST(Train, ErrorTermsAreFormedInTheirOrder) {
  // Values found by search at which another grouping of the same slope
  // factor rounds the stored error term differently.
  static Net net, expected;
  const Ext one(1);

  // The trained output at sum 1: ((t - o) / (e + 1)) * (1 - 1 / (e + 1)).
  std::memset(&net, 0, sizeof net);
  net.layerCount = net.outputCount = 1;
  net.outputs[1].bias = ToReal48(1);
  const Real48 target = ToReal48(0xf.7f6acebc3p-3);
  std::memcpy(&expected, &net, sizeof net);
  ModelTrain(expected, 1, target, ToReal48(1), Momentum);
  {
    const Ext e = RefExp(-one), d = Wide(target) - one, g = one / (e + one);
    const Real48 stored = expected.outputs[1].delta;
    ASSERT_NE(Hex(stored), Hex(Round48(d / (e + one) * (e / (e + one)))));
    ASSERT_NE(Hex(stored), Hex(Round48(d * ((one - one / (e + one)) / (e + one)))));
    ASSERT_NE(Hex(stored), Hex(Round48(d * (g * (one - g)))));
  }
  Train(net, 1, target, ToReal48(1), Momentum);
  EXPECT_EQ(Hex(net.outputs[1].delta), Hex(expected.outputs[1].delta));

  // A hidden neuron at sum 1/2 under an output error of 1/4, valid on
  // entry: (g * (1 - g)) * S with S = w / 4.
  std::memset(&net, 0, sizeof net);
  net.neuronCount = net.layerCount = net.outputCount = 1;
  net.hidden[1][1].sum = ToReal48(0.5);
  net.hidden[1][1].output = ToReal48(0.625);
  const Real48 w = ToReal48(0xa.284ef5b1p-3);
  net.outputs[1].weight[1] = w;
  net.valid = true;
  std::memcpy(&expected, &net, sizeof net);
  ModelTrain(expected, 1, ToReal48(1), ToReal48(1), Momentum);
  {
    const Ext g = one / (RefExp(-Wide(ToReal48(0.5))) + one), s = Wide(w) * Wide(ToReal48(0.25));
    const Real48 stored = expected.hidden[1][1].delta;
    ASSERT_EQ(Hex(expected.outputs[1].delta), Hex(ToReal48(0.25)));
    ASSERT_NE(Hex(stored), Hex(Round48(g * ((one - g) * s))));
    ASSERT_NE(Hex(stored), Hex(Round48((g - g * g) * s)));
  }
  Train(net, 1, ToReal48(1), ToReal48(1), Momentum);
  EXPECT_EQ(Hex(net.hidden[1][1].delta), Hex(expected.hidden[1][1].delta));
}

// Calls f(before, after, weights) for every neuron in use of two records of
// one shape.
template <class F>
void InUse(const Net& before, const Net& after, F f) {
  for (std::uint32_t l = 1; l <= before.layerCount; ++l)
    for (std::uint32_t n = 1; n <= before.neuronCount; ++n)
      f(before.hidden[n][l], after.hidden[n][l], l == 1 ? before.inputCount : before.neuronCount);
  for (std::uint32_t o = 1; o <= before.outputCount; ++o)
    f(before.outputs[o], after.outputs[o], before.neuronCount);
}

// With an error term of 0 a step is only the momentum times the old one.
void ExpectDecayed(const Neuron& before, const Neuron& after, std::uint32_t weights) {
  EXPECT_EQ(Hex(after.delta), Hex(Real48{}));
  for (std::uint32_t k = 1; k <= weights; ++k)
    EXPECT_EQ(Hex(after.step[k]), Hex(Round48(Wide(Momentum) * Wide(before.step[k])))) << "step " << k;
  EXPECT_EQ(Hex(after.biasStep), Hex(Round48(Wide(Momentum) * Wide(before.biasStep))));
}

enum class Target { Zero, One, Output };

struct TrainCase {
  const char* what;
  std::uint16_t inputs, neurons, layers, outputs, index;
  Target target;
  double rate, momentum;
  void (*prepare)(Net&);  // after steps of their own are given
  void (*check)(const Net& before, const Net& after);
};

const TrainCase trainCases[] = {
    {"the trainer's shape", 2, 3, 2, 1, 1, Target::One, 0.75, 0.9, nullptr, nullptr},
    {"momentum 0", 2, 3, 2, 1, 1, Target::Zero, 1, 0, nullptr,
     [](const Net& before, const Net& after) {
       InUse(before, after, [](const Neuron&, const Neuron& a, std::uint32_t) {
         EXPECT_EQ(Hex(a.biasStep), Hex(a.delta));
       });
     }},
    {"rate 0", 2, 3, 2, 1, 1, Target::One, 0, 0.9, nullptr,
     [](const Net& before, const Net& after) {
       InUse(before, after, [](const Neuron& b, const Neuron& a, std::uint32_t weights) {
         EXPECT_EQ(std::memcmp(a.weight.at, b.weight.at, 6 * weights), 0);
         EXPECT_EQ(Hex(a.bias), Hex(b.bias));
         EXPECT_NE(Hex(a.biasStep), Hex(b.biasStep));
       });
     }},
    {"target equal to the output", 2, 3, 2, 1, 1, Target::Output, 0.5, 0.9, nullptr,
     [](const Net& before, const Net& after) { InUse(before, after, ExpectDecayed); }},
    {"index above outputCount", 2, 3, 2, 1, 3, Target::One, 0.5, 0.9, nullptr,
     [](const Net& before, const Net& after) {
       InUse(before, after, ExpectDecayed);
       EXPECT_NE(Hex(after.outputs[3].delta), Hex(before.outputs[3].delta));
     }},
    {"outputCount 0", 2, 3, 2, 0, 1, Target::One, 0.5, 0.9, nullptr,
     [](const Net& before, const Net& after) { InUse(before, after, ExpectDecayed); }},
    {"inputCount 0", 0, 3, 2, 1, 1, Target::One, 0.5, 0.9, nullptr, nullptr},
    {"neuronCount 0", 2, 0, 2, 1, 1, Target::One, 0.5, 0.9, nullptr, nullptr},
    {"outputCount 2, the other output decays", 2, 3, 2, 2, 1, Target::One, 0.5, 0.9,
     [](Net& net) { net.outputs[2].delta = ToReal48(0.3); },
     [](const Net& before, const Net& after) { ExpectDecayed(before.outputs[2], after.outputs[2], 3); }},
    {"valid on entry: the stored sums are used", 2, 3, 2, 1, 1, Target::One, 0.5, 0.9,
     [](Net& net) {
       Propagate(net);
       // Values no forward pass of these weights gives.
       net.outputs[1].sum = net.outputs[1].output = ToReal48(0.25);
       net.hidden[2][2].sum = ToReal48(-1.5);
       net.hidden[1][2].output = ToReal48(0.125);
     },
     [](const Net& before, const Net& after) {
       EXPECT_EQ(Hex(after.outputs[1].sum), Hex(before.outputs[1].sum));
       EXPECT_EQ(Hex(after.hidden[2][2].sum), Hex(before.hidden[2][2].sum));
       EXPECT_EQ(Hex(after.hidden[1][2].output), Hex(before.hidden[1][2].output));
     }},
    {"four layers", 5, 4, 4, 3, 2, Target::Zero, 0.5, 0.9, nullptr, nullptr},
    {"the largest shape", 16, 16, 4, 8, 8, Target::One, 0.25, 0.9, nullptr, nullptr},
};

// Steps in use from the generator, as earlier calls would have left them.
void RandomSteps(Net& net) {
  const auto fill = [](Neuron& neuron, std::uint32_t weights) {
    for (std::uint32_t k = 1; k <= weights; ++k) neuron.step[k] = ToReal48((Random(2001) - 1000) / 4000.0);
    neuron.biasStep = ToReal48((Random(2001) - 1000) / 4000.0);
  };
  for (std::uint32_t l = 1; l <= net.layerCount; ++l)
    for (std::uint32_t n = 1; n <= net.neuronCount; ++n)
      fill(net.hidden[n][l], l == 1 ? net.inputCount : net.neuronCount);
  for (std::uint32_t o = 1; o <= net.outputCount; ++o) fill(net.outputs[o], net.neuronCount);
}

TEST(Train, MatchesTheExactModelAndWritesOnlyWhatItOwns) {
  static Net net, before, expected;
  for (const TrainCase& c : trainCases)
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
      RandomNet(net, c.inputs, c.neurons, c.layers, c.outputs, seed);
      RandomSteps(net);
      if (c.index > c.outputs)  // a neuron outside the shape, left by an earlier one
        net.outputs[c.index].sum = net.outputs[c.index].output = ToReal48(0.75);
      if (c.prepare) c.prepare(net);
      const Real48 target = c.target == Target::Output ? GetOutput(net, c.index)
                            : c.target == Target::One  ? ToReal48(1)
                                                       : Real48{};
      std::memcpy(&before, &net, sizeof net);
      std::memcpy(&expected, &net, sizeof net);

      ModelTrain(expected, c.index, target, ToReal48(c.rate), ToReal48(c.momentum));
      Train(net, c.index, target, ToReal48(c.rate), ToReal48(c.momentum));
      ASSERT_EQ(RecordDiff(net, expected), "");
      EXPECT_FALSE(net.valid);
      if (c.check) c.check(before, net);
      if (testing::Test::HasFailure()) return;
    }
}

constexpr double Largest = 0x1.fffffffffep126;  // 2^127 - 2^87, the largest stored real

TEST(TrainDeathTest, LargeTrainedSumsAndOverflowingStoresAreFatal) {
  const struct {
    double sum, target, rate;
    int code;
  } cases[] = {
      {12000, 0, 1, 205},  {-12000, 0, 1, 205},
      {30000, 0, 1, 207},  {-30000, 0, 1, 207},
      {0, Largest, 16, 205},  // the bias becomes 16 * (largest / 4)
  };
  static Net net;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sum " << c.sum << ", target " << c.target);
    // No hidden neurons: the output's sum is its bias, and the forward pass
    // passes it to no exponential.
    std::memset(&net, 0, sizeof net);
    net.layerCount = net.outputCount = 1;
    net.outputs[1].bias = ToReal48(c.sum);
    ASSERT_EQ(Hex(GetOutput(net, 1)), Hex(ToReal48(c.sum)));
    EXPECT_EXIT(
        {
          dup2(2, 1);
          Train(net, 1, ToReal48(c.target), ToReal48(c.rate), Momentum);
        },
        testing::ExitedWithCode(c.code), FatalReport(c.code));
  }
}

TEST(Train, LearnsExclusiveOr) {
  // A constant rate of 1/2 and momentum 0.9, the four pairs in turn, from
  // a generator state that converges.
  static Net net;
  SetRandomState(1);
  InitNet(net, 2, 3, 2, 1);
  const Real48 bit[] = {Real48{}, ToReal48(1)};
  const auto target = [&](int a, int b) { return bit[a != b]; };
  for (int epoch = 0; epoch < 5000; ++epoch)
    for (int pair = 0; pair < 4; ++pair) {
      SetInput(net, 1, bit[pair >> 1]);
      SetInput(net, 2, bit[pair & 1]);
      Train(net, 1, target(pair >> 1, pair & 1), ToReal48(0.5), Momentum);
    }
  for (int pair = 0; pair < 4; ++pair) {
    SetInput(net, 1, bit[pair >> 1]);
    SetInput(net, 2, bit[pair & 1]);
    const Extended error = Widen(GetOutput(net, 1)) - Widen(target(pair >> 1, pair & 1));
    EXPECT_LT(ToDouble(Abs(error)), 0.01) << "pair " << (pair >> 1) << (pair & 1);
  }
}
}  // namespace
