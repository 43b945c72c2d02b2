// An exact, slow model of the network unit on its own record: the generator's
// draws, set-up, the forward pass and the training step written out once more
// in the models' extended arithmetic (reference.h). It shares only the
// record's declaration with the code under test, and calls none of it.
//
// One of two models kept on purpose. This one trusts nothing of the
// production code, not even the hardware's extended arithmetic: every
// operation is MPFR's, so it is too slow for long runs. The other, the
// straightforward pass of tests/net/pass_equivalence_test.cpp, runs on the
// hardware and is fast enough for millions of passes; it trusts the
// production exponential (Exp, itself checked against MPFR here) and the x87's
// rounding, nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "net/net.h"
#include "tests/support/reference.h"

using namespace xt;

// The generator: advances state and returns the draw below n.
std::uint16_t ModelRandom(std::uint32_t& state, std::uint16_t n);

// What InitNet writes, drawing from state: the shape, cleared inputs, fresh
// weights and biases neuron by neuron (layers inside), outputs last, with
// their steps 0, and valid false; nothing else.
void ModelInitNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount, std::uint16_t layerCount,
                  std::uint16_t outputCount, std::uint32_t& state);

// The forward pass and the training step.
void ModelPropagate(Net& net);
void ModelTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum);

// Every field in which two records differ, one line each with both values
// in hex; empty when they agree byte for byte.
std::string RecordDiff(const Net& actual, const Net& expected);
