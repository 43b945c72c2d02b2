// The network unit on its own, as a program of yours would use it: builds
// the trainer's 2-3-3-1 network from a start time, trains it on random bit
// pairs toward their exclusive-or the way xor-trainer does, and prints the
// report line of pass 2000 (the 2001st). Build it against the installed
// unit with the CMakeLists.txt beside it.
#include <cstdint>
#include <cstdio>

#include "net/net.h"

int main() {
  using namespace xt;
  static Net net;  // zero-filled, as the trainer's record is
  SetupArithmetic();  // 80-bit precision, rounding to nearest
  StartNetUnit(TimeOfDay{.hours = 9, .minutes = 15, .seconds = 42, .hundredths = 17});  // seeds the generator
  InitNet(net, 2, 3, 2, 1);  // 2 inputs, 2 hidden layers of 3 neurons, 1 output

  // The trainer's constants: the rate starts at 1 and shrinks by the
  // extended value nearest 0.99999 each pass; the momentum is 0.9 as stored.
  Real48 rate = IntToReal48(1);
  constexpr Extended decay = ExtendedConstant(0xFFFF583A53B8E4B8, -1);
  const Real48 momentum = Narrow(ToExtended(0.9));

  for (std::int32_t iteration = 0; iteration <= 2000; ++iteration) {
    const int a = Random(2), b = Random(2);
    SetInput(net, 1, IntToReal48(a));
    SetInput(net, 2, IntToReal48(b));
    const Real48 target = IntToReal48(a ^ b);
    if (iteration == 2000) {
      // |output - target| in extended precision; printed through a double,
      // which gives the trainer's 10 decimals but at a rare tie.
      const Extended error = Abs(Widen(GetOutput(net, 1)) - Widen(target));
      std::printf("Fehler:%.10f\n", ToDouble(error));
    }
    rate = Narrow(Widen(rate) * decay);
    Train(net, 1, target, rate, momentum);
  }
  return 0;
}
