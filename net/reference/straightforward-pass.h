// The straightforward pass that every pass of the unit is held to, bit for
// bit: the forward pass, the training step and the trainer's pass as plain
// loops over the record, every value widened from its six bytes and narrowed
// back by the exact references' integer rule (tests/support/reference.h).
// A library of its own, for the tests and the benchmark.
//
// The second of two models kept on purpose (the first, exact and slow, is
// tests/support/net_model.h): plain loops over the record in the machine's
// extended arithmetic, fast enough for the tests' long runs. It trusts the
// production exponential Exp (checked against MPFR in tests/numeric) and
// the machine's rounding: the x87's wherever long double is the 80-bit
// format (the software build on x86-64 too), else Extended, the software
// type, itself held to the x87 bit for bit on x86-64 and to MPFR everywhere.
// Its widening and narrowing are the reference's integer rule, and no other
// production code is called.
#pragma once

#include <cstdint>

#include "net/net.h"

namespace xt::straightforward {

// The stored value as a long double (for the records' fixtures), and
// narrowed back from a long double (aborting beyond the range, which the
// fixtures stay far from); Bit(b) is b stored.
long double Value(Real48 r);
Real48 N(long double v);
Real48 Bit(int b);

void RefPropagate(Net& net);
void RefTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum);

// The loop's pass written out from its rules, on the straightforward pass.
struct RefTrainer {
  Net net;
  std::uint8_t inputA, inputB;
  Real48 rate;
  std::int32_t iteration;
};
// One training pass, with the error it reports every 100th pass in
// reported.
void RefTrainingPass(RefTrainer& t, long double& reported);

}  // namespace xt::straightforward
