// The learning curve of a run: the numbers of its report lines, collected or
// streamed beside the training loop by a console wrapper, and written out as
// an SVG picture or as CSV for other plotting tools.
#pragma once

#include <cstdio>
#include <span>
#include <vector>

#include "trainer/trainer.h"

namespace xt {

using LearningCurve = std::vector<ReportRecord>;

// The lines the rolling median of the picture spans.
inline constexpr std::size_t MedianWindow = 50;

// The picture, 800 x 500: errors on a logarithmic axis against the pass
// number (exact zeros on a floor row labelled 0), their rolling median over
// the last MedianWindow lines, and the rate on a linear right axis. Returns
// false when writing failed.
bool WriteLearningCurveSvg(std::FILE* out, std::span<const ReportRecord> curve, const char* title);

// CSV: the header "iteration,target,error,rate", then one row per line: the
// error as the report line prints it, the rate with 17 significant digits
// (a stored real, so it reads back exactly as a double).
void WriteCurveCsvHeader(std::FILE* out);
void WriteCurveCsvRow(std::FILE* out, const ReportRecord& r);
bool WriteLearningCurveCsv(std::FILE* out, std::span<const ReportRecord> curve);

// A console that passes the text on to another one and hands each report's
// numbers to curve (when not null; reserve it beforehand, one record per 100
// passes, to keep allocation out of the loop) and as a row to csv (when not
// null).
template <class Console>
struct CurveConsole {
  Console& inner;
  LearningCurve* curve;
  std::FILE* csv;
  void Write(const char* text, std::size_t length) { inner.Write(text, length); }
  void LineEnd() { inner.LineEnd(); }
  void Observe(const ReportRecord& r) {
    if (curve) curve->push_back(r);
    if (csv) WriteCurveCsvRow(csv, r);
    if constexpr (ReportObserver<Console>) inner.Observe(r);
  }
};

}  // namespace xt
