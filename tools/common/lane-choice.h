// The tools' choice of lane count for the lanes pass (net/lanes): the
// diagnostic switch XOR_SURVEY_LANES (1: one run at a time, on the
// single-run pass), read once at start-up, so that users and the benchmark
// can compare. The trainer itself reads no such switch.
#pragma once

namespace xt {

inline constexpr const char* LanesVariable = "XOR_SURVEY_LANES";

// The lane count for this process: XOR_SURVEY_LANES (1, 2, 4 or 8), or
// unset or empty, the best for the processor. 0 after one line on
// standard error, naming the tool, for any other value.
int SurveyLaneCount(const char* tool);

}  // namespace xt
