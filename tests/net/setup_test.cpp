// Tests of the network record and its set-up: the layout, the zero record,
// InitNet's draws in their order and what it leaves alone, and SetInput.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "fixture.h"
#include "net/net.h"

using namespace xt;

namespace {
TEST(NetRecord, FieldsLieInTheirOrder) {
  EXPECT_EQ(sizeof(Neuron), 222u);
  EXPECT_EQ(offsetof(Neuron, weight), 0u);
  EXPECT_EQ(offsetof(Neuron, step), 96u);
  EXPECT_EQ(offsetof(Neuron, output), 192u);
  EXPECT_EQ(offsetof(Neuron, sum), 198u);
  EXPECT_EQ(offsetof(Neuron, bias), 204u);
  EXPECT_EQ(offsetof(Neuron, biasStep), 210u);
  EXPECT_EQ(offsetof(Neuron, delta), 216u);

  EXPECT_EQ(offsetof(Net, inputs), 0u);
  EXPECT_EQ(offsetof(Net, hidden), 96u);
  EXPECT_EQ(offsetof(Net, outputs), 96u + 16 * 4 * 222);
  EXPECT_EQ(offsetof(Net, inputCount), 16080u);
  EXPECT_EQ(offsetof(Net, neuronCount), 16082u);
  EXPECT_EQ(offsetof(Net, layerCount), 16084u);
  EXPECT_EQ(offsetof(Net, outputCount), 16086u);
  EXPECT_EQ(offsetof(Net, valid), 16088u);

  // hidden[neuron][layer]: the layers of one neuron lie together, from 1.
  static Net net;
  const auto at = [&](const void* p) {
    return static_cast<const char*>(p) - reinterpret_cast<const char*>(&net);
  };
  EXPECT_EQ(at(&net.inputs[1]), 0);
  EXPECT_EQ(at(&net.hidden[1][1]), 96);
  EXPECT_EQ(at(&net.hidden[1][2]), 96 + 222);
  EXPECT_EQ(at(&net.hidden[2][1]), 96 + 4 * 222);
  EXPECT_EQ(at(&net.outputs[1].weight[2]), 96 + 64 * 222 + 6);
}

TEST(NetRecord, ZeroRecordHasNoShapeAndStaleOutputs) {
  static Net net;  // zero-filled, as the program's record starts
  EXPECT_EQ(net.inputCount, 0);
  EXPECT_EQ(net.neuronCount, 0);
  EXPECT_EQ(net.layerCount, 0);
  EXPECT_EQ(net.outputCount, 0);
  EXPECT_FALSE(net.valid);
  EXPECT_EQ(StoredDouble(net.hidden[3][2].bias), 0.0);
}

struct Shape {
  std::uint16_t inputs, neurons, layers, outputs;
};

TEST(InitNet, DrawsEveryWeightInOrderAndWritesNothingElse) {
  const Shape shapes[] = {
      {2, 3, 2, 1}, {1, 1, 1, 1}, {0, 3, 2, 1}, {2, 0, 2, 1}, {2, 3, 2, 0},
      {0, 0, 1, 0}, {3, 2, 4, 2}, {16, 16, 4, 8},
  };
  const std::uint32_t states[] = {0, 0xDEADBEEF, 7720u << 16 | 2580u};
  for (const Shape s : shapes)
    for (const std::uint32_t start : states) {
      SCOPED_TRACE(testing::Message() << "shape " << s.inputs << "-" << s.neurons << "x" << s.layers << "-"
                                      << s.outputs << " from state 0x" << std::hex << start);
      static Net net;
      Scribble(net);
      // What InitNet must leave: the scribbled record with the model's set-up.
      static Net expected;
      std::memcpy(&expected, &net, sizeof net);
      std::uint32_t state = start;
      ModelInitNet(expected, s.inputs, s.neurons, s.layers, s.outputs, state);

      SetRandomState(start);
      InitNet(net, s.inputs, s.neurons, s.layers, s.outputs);
      EXPECT_EQ(RecordDiff(net, expected), "");

      // The number of draws, counted from the formula rather than the loops.
      const unsigned draws = s.neurons * (s.inputs + 1u) + (s.layers - 1u) * s.neurons * (s.neurons + 1u) +
                             s.outputs * (s.neurons + 1u);
      std::uint32_t counted = start;
      for (unsigned i = 0; i < draws; ++i) counted = counted * RandomMultiplier + RandomIncrement;
      EXPECT_EQ(GetRandomState(), counted) << draws << " draws";
      EXPECT_EQ(GetRandomState(), state);
    }
}

TEST(InitNet, FirstDrawFromStateZeroIsMinusOne) {
  static Net net;
  SetRandomState(0);
  InitNet(net, 0, 0, 1, 1);  // one draw: the output neuron's bias
  EXPECT_EQ(GetRandomState(), 1u);
  EXPECT_EQ(Hex(net.outputs[1].bias), Hex(Real48{{0x81, 0, 0, 0, 0, 0x80}}));
}

TEST(SetInput, SameValueStillMarksStaleAndRerunsThePass) {
  static Net net;
  SetRandomState(12345);
  InitNet(net, 1, 1, 1, 1);
  SetInput(net, 1, ToReal48(0.5));
  const Real48 computed = GetOutput(net, 1);
  ASSERT_TRUE(net.valid);

  net.outputs[1].output = ToReal48(12345);  // shows whether a pass runs
  SetInput(net, 1, ToReal48(0.5));
  EXPECT_FALSE(net.valid);
  EXPECT_EQ(Hex(GetOutput(net, 1)), Hex(computed));
}

TEST(SetInput, IndexAboveInputCountIsStoredButNotRead) {
  static Net net;
  SetRandomState(777);
  InitNet(net, 2, 2, 1, 1);
  SetInput(net, 1, ToReal48(1));
  SetInput(net, 2, ToReal48(-0.75));
  net.hidden[1][1].weight[3] = ToReal48(1);  // would change the sum if read
  net.hidden[2][1].weight[3] = ToReal48(1);
  Propagate(net);
  Net before;
  std::memcpy(&before, &net, sizeof net);

  SetInput(net, 3, ToReal48(100));
  EXPECT_EQ(Hex(net.inputs[3]), Hex(ToReal48(100)));
  EXPECT_FALSE(net.valid);
  Propagate(net);
  before.inputs[3] = ToReal48(100);
  EXPECT_EQ(RecordDiff(net, before), "");
}
}  // namespace

// What no operation checks, debug builds assert: an index of 0, one beyond
// the limits, counts beyond them and a layer count of 0. Release builds
// keep to the contract's letter and check nothing.
TEST(ContractDeathTest, DebugBuildsAssertWhatTheRecordDoesNotCheck) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build: the preconditions are the caller's alone";
#else
  static Net net;
  auto shaped = [](std::uint16_t i, std::uint16_t n, std::uint16_t l, std::uint16_t o) {
    net = Net{};
    net.inputCount = i;
    net.neuronCount = n;
    net.layerCount = l;
    net.outputCount = o;
  };
  const Real48 one = Narrow(ToExtended(1));
  shaped(2, 3, 2, 1);
  EXPECT_DEATH(SetInput(net, 0, one), "Assertion");
  EXPECT_DEATH(SetInput(net, MaxInputs + 1, one), "Assertion");
  EXPECT_DEATH((void)GetOutput(net, 0), "Assertion");
  EXPECT_DEATH(Train(net, MaxOutputs + 1, one, one, one), "Assertion");
  EXPECT_DEATH(InitNet(net, 2, MaxNeurons + 1, 1, 1), "Assertion");
  EXPECT_DEATH(InitNet(net, 2, 3, 0, 1), "Assertion");
  shaped(2, 3, 0, 1);
  EXPECT_DEATH(Propagate(net), "Assertion");
  shaped(2, 3, MaxLayers + 1, 1);
  EXPECT_DEATH(Train(net, 1, one, one, one), "Assertion");
#endif
}
