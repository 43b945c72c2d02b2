// Exact references for the trainer's tests, sharing no code with what they
// check: the report number from the extended value's exact decimal expansion
// (GMP rationals), and the whole run (seed, set-up, passes, decaying rate) on
// the model of the network unit (net_model.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The characters after "Fehler:" for a non-negative extended error: 18
// significant digits rounded to nearest with ties to even, then half up at
// the tenth decimal, scientific from 10^36.
std::string ReferenceFormat(long double error);

struct ModelLine {
  std::string text;   // the whole line without its end, "Fehler:..."
  long double error;  // the value it shows
};

// The first `lines` report lines of a run whose generator holds `state`
// right after seeding.
std::vector<ModelLine> ModelRun(std::uint32_t state, int lines);

// The generator state right after seeding at a time of day.
std::uint32_t ModelSeed(unsigned hours, unsigned minutes, unsigned seconds, unsigned hundredths);

// The stored rate after n decays from 1, as an extended value.
long double ModelRate(int decays);
