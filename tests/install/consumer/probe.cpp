// Sets up a 2-3-3-1 network from a fixed generator state, trains it on the
// four bit pairs a few times, and prints every output in hex.
#include "probe.h"

#include "net/net.h"

void WriteProbe(std::FILE* out) {
  SetupArithmetic();
  SetRandomState(0x2A);
  static Net net;
  net = Net{};
  InitNet(net, 2, 3, 2, 1);
  for (int round = 0; round < 5; ++round) {
    for (int pair = 0; pair < 4; ++pair) {
      SetInput(net, 1, IntToReal48(pair >> 1));
      SetInput(net, 2, IntToReal48(pair & 1));
      std::fprintf(out, "%La\n", Widen(GetOutput(net, 1)));
      Train(net, 1, IntToReal48((pair >> 1) ^ (pair & 1)), IntToReal48(1), IntToReal48(0));
    }
  }
}
