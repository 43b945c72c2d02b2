// The learning curve of a run: one point per report line, collected beside
// the training loop by a console wrapper, and written out as an SVG picture
// or as CSV for other plotting tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "trainer/trainer.h"

// What one report line shows, with the state it came from.
struct CurvePoint {
  std::int32_t iteration;  // passes before the reporting one
  std::uint8_t target;     // 0 or 1
  long double error;       // |output - target|, the value the line prints
  long double rate;        // the stored rate when the line is written, widened
};

using LearningCurve = std::vector<CurvePoint>;

// The point of the report line just written: the network's outputs are
// still those of the line's forward pass, and the rate not yet decayed.
CurvePoint CurvePointOf(const Trainer& t);

// A console that passes everything on to another one and, at each line end,
// appends the line's point to curve. Reserve curve beforehand (one point per
// 100 passes) to keep allocation out of the loop.
template <class Console>
struct CurveConsole {
  Console& inner;
  const Trainer& trainer;
  LearningCurve& curve;
  void Write(const char* text, std::size_t length) { inner.Write(text, length); }
  void LineEnd() {
    curve.push_back(CurvePointOf(trainer));
    inner.LineEnd();
  }
};

// The picture, 800 x 500: errors on a logarithmic axis against the pass
// number (exact zeros on a floor row labelled 0), their rolling median over
// 50 lines, and the rate on a linear right axis. Return false when writing
// failed.
bool WriteLearningCurveSvg(std::FILE* out, std::span<const CurvePoint> curve, const char* title);
bool WriteLearningCurveSvg(const char* path, std::span<const CurvePoint> curve, const char* title);

// "iteration,target,error,rate" and one row per point; the error as the
// report line prints it, the rate with 17 significant digits (it is a stored
// real, so that reads back exactly as a double).
bool WriteLearningCurveCsv(std::FILE* out, std::span<const CurvePoint> curve);
bool WriteLearningCurveCsv(const char* path, std::span<const CurvePoint> curve);

// The number of lines the rolling median spans.
inline constexpr std::size_t MedianWindow = 50;
