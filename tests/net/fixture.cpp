// Test records for the network unit and the fatal report's pattern.
#include "fixture.h"

#include <cstddef>

// Builds records whose unused bytes hold a known pattern, sets up the part in use on top of it,
// and forms the regular expression for a fatal exit message.
void Scribble(Net& net) {
  auto* bytes = reinterpret_cast<unsigned char*>(&net);
  for (std::size_t i = 0; i < sizeof net; ++i) bytes[i] = static_cast<unsigned char>(i * 151 + 7);
  net.valid = true;
}

void RandomNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount, std::uint16_t layerCount,
               std::uint16_t outputCount, std::uint32_t state) {
  Scribble(net);
  SetRandomState(state);
  InitNet(net, inputCount, neuronCount, layerCount, outputCount);
  // Inputs are multiples of 0.0025: a draw of 0 gives -2.5, 1000 gives 0.
  for (std::uint32_t k = 1; k <= inputCount; ++k) net.inputs[k] = ToReal48((Random(2001) - 1000) / 400.0);
}

std::string FatalReport(int code) {
  return "Runtime error " + std::to_string(code) + " at [0-9A-F]{4}:[0-9A-F]{4}\\.";
}
