// Sets up a 2-3-3-1 network from a fixed generator state, trains it on the
// four bit pairs a few times, and prints every output in hex (a stored
// value is exactly a double). The consumer
// has a Random of its own, as any program may: the unit's names stay in xt.
#include "probe.h"

#include "net/net.h"

namespace {
struct Random {
  int unused;
};
}  // namespace

void WriteProbe(std::FILE* out) {
  [[maybe_unused]] Random own{0};
  xt::SetupArithmetic();
  xt::SetRandomState(0x2A);
  static xt::Net net;
  net = xt::Net{};
  xt::InitNet(net, 2, 3, 2, 1);
  for (int round = 0; round < 5; ++round) {
    for (int pair = 0; pair < 4; ++pair) {
      xt::SetInput(net, 1, xt::IntToReal48(pair >> 1));
      xt::SetInput(net, 2, xt::IntToReal48(pair & 1));
      std::fprintf(out, "%a\n", xt::StoredDouble(xt::GetOutput(net, 1)));
      xt::Train(net, 1, xt::IntToReal48((pair >> 1) ^ (pair & 1)), xt::IntToReal48(1), xt::IntToReal48(0));
    }
  }
}
