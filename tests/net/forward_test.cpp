// Tests of the forward pass and the output access: hand-checked activations
// and sums, the rounding after every term, the lazy protocol of valid, the
// counts of 0, agreement with the exact model on whole records, and the
// fatal sums.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "net/net.h"

using namespace xt;

namespace {
// One hidden neuron with no inputs, so its sum is its bias, feeding one
// output neuron that copies it (weight 1, bias 0).
void SingleHidden(Net& net, Real48 bias) {
  std::memset(&net, 0, sizeof net);
  net.neuronCount = 1;
  net.layerCount = 1;
  net.outputCount = 1;
  net.hidden[1][1].bias = bias;
  net.outputs[1].weight[1] = ToReal48(1);
}

TEST(Propagate, HiddenOutputIsTheLogisticOfTheSum) {
  // 41 ln 2 = 28.4186..., -128 ln 2 = -88.7228..., 16384 ln 2 = 11356.5234...
  const struct {
    double sum, output;
  } cases[] = {
      {0, 0.5},
      {28.42, 1},
      {28.41, 1 - 0x1p-40},  // e^-s just over half a unit of 1 - 2^-40: rounds down
      {1000, 1},
      {11356.52, 1},
      {-88.73, 0},
      {-1000, 0},
      {-11356.52, 0},
  };
  static Net net;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sum " << c.sum);
    SingleHidden(net, ToReal48(c.sum));
    Propagate(net);
    EXPECT_EQ(Hex(net.hidden[1][1].sum), Hex(ToReal48(c.sum)));
    EXPECT_EQ(Hex(net.hidden[1][1].output), Hex(ToReal48(c.output)));
    EXPECT_EQ(Hex(net.outputs[1].output), Hex(ToReal48(c.output)));
    EXPECT_TRUE(net.valid);
  }
  // Just above -128 ln 2 the output is still a stored real, not 0.
  SingleHidden(net, ToReal48(-88.72));
  Propagate(net);
  EXPECT_NE(net.hidden[1][1].output.bytes[0], 0);
  EXPECT_LT(StoredDouble(net.hidden[1][1].output), 0x1p-127);
}

TEST(Propagate, LogisticIsFormedAsWritten) {
  // A sum, found by search, at which e^s / (e^s + 1) rounds to another
  // stored output than 1 / (e^-s + 1).
  const Real48 sum = ToReal48(0xa.f224997adp-4);
  const Ext p = RefExp(Wide(sum));
  const Real48 expected = Round48(Ext(1) / (RefExp(-Wide(sum)) + Ext(1)));
  ASSERT_NE(Hex(expected), Hex(Round48(p / (p + Ext(1)))));

  static Net net;
  SingleHidden(net, sum);
  Propagate(net);
  EXPECT_EQ(Hex(net.hidden[1][1].output), Hex(expected));
}

TEST(Propagate, SumIsRoundedAfterEveryTerm) {
  // Accumulating without rounding would give each sum a different value.
  const struct {
    const char* what;
    std::vector<double> inputs, weights;
    double bias, sum;
  } cases[] = {
      // 1 + 2^-41 rounds back to 1 twice; unrounded, 1 + 2^-40 would
      // round up to 1 + 2^-39.
      {"small terms after a large one", {1, 1, 1}, {1, 0x1p-41, 0x1p-41}, 0, 1},
      // The same terms the other way round do reach the tie.
      {"small terms first", {1, 1, 1}, {0x1p-41, 0x1p-41, 1}, 0, 1 + 0x1p-39},
      {"the bias adds to the rounded sum", {1, 1}, {1, 0x1p-41}, 0x1p-41, 1},
      // The product is kept extended: 1 + 2^-20 + 2^-39 + 2^-59 survives
      // the cancellation with -1, where a stored product would lose 2^-59.
      {"the product is not rounded", {-1, 1 + 0x1p-20}, {1, 1 + 0x1p-39}, 0, 0x1p-20 + 0x1p-39 + 0x1p-59},
  };
  static Net net;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&net, 0, sizeof net);
    net.inputCount = static_cast<std::uint16_t>(c.inputs.size());
    net.neuronCount = 1;
    net.layerCount = 1;
    for (std::uint32_t k = 1; k <= c.inputs.size(); ++k) {
      net.inputs[k] = ToReal48(c.inputs[k - 1]);
      net.hidden[1][1].weight[k] = ToReal48(c.weights[k - 1]);
    }
    net.hidden[1][1].bias = ToReal48(c.bias);
    Propagate(net);
    EXPECT_EQ(Hex(net.hidden[1][1].sum), Hex(ToReal48(c.sum)));
  }
}

TEST(Propagate, MatchesTheExactModelAndWritesOnlySumsAndOutputs) {
  const struct {
    std::uint16_t inputs, neurons, layers, outputs;
  } shapes[] = {{2, 3, 2, 1}, {0, 3, 2, 1}, {2, 0, 2, 1}, {2, 3, 2, 0}, {1, 1, 1, 1}, {16, 16, 4, 8}, {5, 7, 3, 4}};
  static Net net, expected;
  for (const auto& s : shapes)
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(testing::Message() << "shape " << s.inputs << "-" << s.neurons << "x" << s.layers << "-"
                                      << s.outputs << " seed " << seed);
      RandomNet(net, s.inputs, s.neurons, s.layers, s.outputs, seed);
      std::memcpy(&expected, &net, sizeof net);
      ModelPropagate(expected);
      Propagate(net);
      ASSERT_EQ(RecordDiff(net, expected), "");
    }
}

TEST(Propagate, OutputNeuronCopiesItsSumBitForBit) {
  static Net net;
  RandomNet(net, 2, 3, 2, 4, 99);
  Propagate(net);
  for (std::uint32_t o = 1; o <= 4; ++o) EXPECT_EQ(Hex(net.outputs[o].output), Hex(net.outputs[o].sum)) << o;
}

TEST(Propagate, CountsOfZero) {
  static Net net, before;
  // No inputs: each layer-1 sum is the bias alone.
  RandomNet(net, 0, 3, 2, 1, 5);
  Propagate(net);
  for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(Hex(net.hidden[n][1].sum), Hex(net.hidden[n][1].bias)) << n;

  // No hidden neurons: no hidden neuron is written, outputs are their biases.
  RandomNet(net, 2, 0, 2, 3, 6);
  std::memcpy(&before, &net, sizeof net);
  Propagate(net);
  for (std::uint32_t o = 1; o <= 3; ++o) {
    EXPECT_EQ(Hex(net.outputs[o].sum), Hex(net.outputs[o].bias)) << o;
    EXPECT_EQ(Hex(net.outputs[o].output), Hex(net.outputs[o].bias)) << o;
  }
  EXPECT_EQ(std::memcmp(&net.hidden, &before.hidden, sizeof net.hidden), 0);

  // No output neurons: the hidden layers still run and the pass is valid.
  RandomNet(net, 2, 3, 2, 0, 7);
  net.valid = false;
  std::memcpy(&before, &net, sizeof net);
  Propagate(net);
  EXPECT_TRUE(net.valid);
  EXPECT_NE(std::memcmp(&net.hidden[3][2].sum, &before.hidden[3][2].sum, 6), 0);
  EXPECT_EQ(std::memcmp(&net.outputs, &before.outputs, sizeof net.outputs), 0);
}

TEST(GetOutput, RunsThePassOnlyWhenStale) {
  static Net net;
  RandomNet(net, 2, 3, 2, 2, 11);
  ASSERT_FALSE(net.valid);
  const Real48 first = GetOutput(net, 2);
  EXPECT_TRUE(net.valid);

  // A stored value that no pass would produce shows that none ran.
  const Real48 marker = ToReal48(-4321);
  net.outputs[2].output = marker;
  EXPECT_EQ(Hex(GetOutput(net, 2)), Hex(marker));
  EXPECT_EQ(Hex(GetOutput(net, 2)), Hex(marker));

  net.valid = false;
  EXPECT_EQ(Hex(GetOutput(net, 2)), Hex(first));
}

TEST(GetOutput, IndexAboveOutputCountReturnsTheStoredValue) {
  static Net net;
  RandomNet(net, 2, 3, 2, 1, 12);
  net.outputs[5].output = ToReal48(0.375);  // left by an earlier, larger shape
  EXPECT_EQ(Hex(GetOutput(net, 5)), Hex(ToReal48(0.375)));
  EXPECT_TRUE(net.valid);
}

constexpr double Largest = 0x1.fffffffffep126;  // 2^127 - 2^87, the largest stored real

TEST(PropagateDeathTest, LargeHiddenSumsAndOverflowingSumsAreFatal) {
  const struct {
    const char* what;
    void (*build)(Net&);
    int code;
  } cases[] = {
      {"hidden sum 11356.53", [](Net& net) { SingleHidden(net, ToReal48(11356.53)); }, 205},
      {"hidden sum -11356.53", [](Net& net) { SingleHidden(net, ToReal48(-11356.53)); }, 205},
      {"hidden sum 22713.05", [](Net& net) { SingleHidden(net, ToReal48(22713.05)); }, 207},
      {"hidden sum -22713.05", [](Net& net) { SingleHidden(net, ToReal48(-22713.05)); }, 207},
      {"hidden sum beyond the stored range",
       [](Net& net) {
         SingleHidden(net, ToReal48(0));
         net.inputCount = 2;
         for (std::uint32_t k = 1; k <= 2; ++k) {
           net.inputs[k] = ToReal48(1);
           net.hidden[1][1].weight[k] = ToReal48(Largest);
         }
       },
       205},
      {"first neuron's logistic, before the second neuron's sum beyond the range",
       [](Net& net) {
         SingleHidden(net, ToReal48(22713.05));
         net.neuronCount = 2;
         net.inputCount = 2;
         for (std::uint32_t k = 1; k <= 2; ++k) {
           net.inputs[k] = ToReal48(1);
           net.hidden[2][1].weight[k] = ToReal48(Largest);
         }
       },
       207},
      {"output sum beyond the stored range",
       [](Net& net) {
         SingleHidden(net, ToReal48(100));  // hidden output 1
         net.outputs[1].weight[1] = ToReal48(Largest);
         net.outputs[1].bias = ToReal48(Largest);
       },
       205},
  };
  static Net net;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.build(net);
    EXPECT_EXIT(
        {
          dup2(2, 1);
          Propagate(net);
        },
        testing::ExitedWithCode(c.code), FatalReport(c.code));
  }
}
}  // namespace
