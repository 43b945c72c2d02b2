// Records for the network unit's tests: scribbled so that any stray write
// shows, or set up by InitNet from a known generator state; and the pattern
// of the fatal report. The exact model they are checked against is the
// shared one (tests/support/net_model.h).
#pragma once

#include <cstdint>
#include <string>

#include "net/net.h"
#include "tests/support/net_model.h"

using namespace xt;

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
