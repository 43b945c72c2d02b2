// An exact, slow model of the network unit's arithmetic for its tests:
// extended precision as 64-bit MPFR numbers rounded to nearest, the 6-byte
// real's widening and narrowing done on integer bits, and the forward pass
// and training step written out once more on top of them. It shares no
// arithmetic with the code under test, only the record's declaration.
#pragma once

#include <mpfr.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "net/net.h"

// One extended value; every operation rounds to 64 bits, ties to even.
class Ext {
 public:
  Ext();
  Ext(long n);  // exact
  Ext(const Ext& other);
  Ext& operator=(const Ext& other);
  ~Ext();

  friend Ext operator+(const Ext& a, const Ext& b);
  friend Ext operator-(const Ext& a, const Ext& b);
  friend Ext operator*(const Ext& a, const Ext& b);
  friend Ext operator/(const Ext& a, const Ext& b);
  friend Ext operator-(const Ext& a);

  mpfr_t v;
};

// Exact widening of the stored bytes.
Ext Wide(Real48 r);
// The four narrowing rules; aborts the test binary on overflow, which no
// modelled case reaches.
Real48 Round48(const Ext& x);
// The stored real nearest to a double by the narrowing rule (exact for
// every dyadic value the tests write by hand).
Real48 ToReal48(double d);
// 2^(|x| log2 e) with the product and the power each rounded to extended,
// the reciprocal for negative x.
Ext ExpModel(const Ext& x);

// The forward pass and the training step, on the same record layout.
void ModelPropagate(Net& net);
void ModelTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum);

// The six bytes in hex with the decimal value, for failure messages.
std::string Hex(Real48 r);
void PrintTo(const Real48& r, std::ostream* os);

// Every field in which two records differ, one line each with both values
// in hex; empty when they agree byte for byte.
std::string RecordDiff(const Net& actual, const Net& expected);

// Fills the whole record with a byte pattern that differs from field to
// field, so that any write shows; valid is left true.
void Scribble(Net& net);

// Scribbles the record, then InitNet from the given generator state and
// inputs in use from the same generator: what lies outside the network in
// use stays scribbled.
void RandomNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount, std::uint16_t layerCount,
               std::uint16_t outputCount, std::uint32_t state);

// The pattern of the fatal report; death tests route standard output to
// standard error to match it.
std::string FatalReport(int code);
