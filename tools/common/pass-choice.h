// The tools' choice of training pass: the diagnostic switch XOR_TRAINER_PASS
// (extended or vector) read at start-up, and the name of the pass in use,
// so that a user can compare the two passes on one processor. The trainer
// itself reads no such switch.
#pragma once

namespace xt {

inline constexpr const char* PassVariable = "XOR_TRAINER_PASS";

// Applies XOR_TRAINER_PASS (unset or empty: the processor's own choice).
// False after one line on standard error, naming the tool, where the value
// is neither pass or asks for the vector pass on a processor without it.
bool ApplyPassChoice(const char* tool);

// "vector" or "extended": the pass the 2-3-3-1 network takes now.
const char* PassInUse();
// One line for --version: the pass in use and why.
const char* PassLine();

}  // namespace xt
