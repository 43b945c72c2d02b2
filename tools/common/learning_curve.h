// The learning curve of a run: the numbers of its report lines, collected or
// streamed beside the training loop by a console wrapper, and written out as
// an SVG picture or as CSV for other plotting tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "trainer/trainer.h"

namespace xt {

using LearningCurve = std::vector<ReportRecord>;

// The lines the rolling median of the picture spans.
inline constexpr std::size_t MedianWindow = 50;

// What the picture keeps of a run, at the picture's resolution and in
// memory that does not grow with the run: the first SketchExactLines lines
// whole; beyond them, per column of a fine grid across the passes (which
// halves its resolution whenever the run outgrows it), which cells of a
// fine logarithmic grid the errors of each target fall in. The median and
// the rate keep, per column, their first, lowest, highest and last point.
inline constexpr std::size_t SketchColumns = 1024;
inline constexpr std::size_t SketchExactLines = 4096;

struct SketchPoint {
  std::int64_t pass;  // counted on across the counter's wrap
  long double value;
};

// A series' first, lowest, highest and last point in one column.
struct SketchColumn {
  bool used;
  SketchPoint first, low, high, last;
};

struct SketchDot {
  std::int64_t pass;
  long double error;
  std::uint8_t target;
};

struct CurveSketch {
  CurveSketch();
  // Takes the next report line's numbers.
  void Add(const ReportRecord& r);

  std::uint64_t lines = 0;
  std::int64_t firstPass = 0, lastPass = 0;
  std::int64_t wraps = 0;  // 2^32 per wrap of the counter so far
  std::int32_t lastIteration = 0;
  long double lowError = 0, highError = 0;  // among the errors above 0
  bool zeros = false;                       // an error of exactly 0 seen
  // The last MedianWindow errors, oldest overwritten first.
  long double window[MedianWindow] = {};
  std::size_t windowCount = 0, windowNext = 0;
  // Passes per column; columns start at firstPass.
  std::int64_t columnPasses = ReportPeriod;
  std::vector<SketchColumn> median, rate;
  std::vector<SketchDot> exact;        // while lines <= SketchExactLines
  std::vector<std::uint64_t> cells;    // after: bits per column and target

  private:
  void Coarsen();
  void MarkCell(std::size_t column, std::uint8_t target, long double error);
};

// Cells of the error grid: exact zero, then 64 per decade from 10^-39 to
// 10^39 (every error a stored real can give lies within).
inline constexpr int CellsPerDecade = 64, LowestDecade = -39, HighestDecade = 39;
inline constexpr std::size_t ErrorCells = 1 + std::size_t{CellsPerDecade} * (HighestDecade - LowestDecade);
inline constexpr std::size_t CellWords = (ErrorCells + 63) / 64;

// The picture, 800 x 500: errors on a logarithmic axis against the pass
// number (exact zeros on a floor row labelled 0), their rolling median over
// the last MedianWindow lines, and the rate on a linear right axis; under
// about 1 MB at any length. Returns false when writing failed.
bool WriteLearningCurveSvg(std::FILE* out, const CurveSketch& sketch, const char* title);
bool WriteLearningCurveSvg(std::FILE* out, std::span<const ReportRecord> curve, const char* title);

// CSV: the header "iteration,target,error,rate", then one row per line: the
// error as the report line prints it, the rate with 17 significant digits
// (a stored real, so it reads back exactly as a double).
void WriteCurveCsvHeader(std::FILE* out);
void WriteCurveCsvRow(std::FILE* out, const ReportRecord& r);
bool WriteLearningCurveCsv(std::FILE* out, std::span<const ReportRecord> curve);

// A console that passes the text on to another one and hands each report's
// numbers to curve (when not null; reserve it beforehand, one record per 100
// passes, to keep allocation out of the loop), to sketch (when not null) and
// as a row to csv (when not null).
template <class Console>
struct CurveConsole {
  Console& inner;
  LearningCurve* curve;
  std::FILE* csv;
  CurveSketch* sketch = nullptr;
  void Write(const char* text, std::size_t length) { inner.Write(text, length); }
  void LineEnd() { inner.LineEnd(); }
  void Observe(const ReportRecord& r) {
    if (curve) curve->push_back(r);
    if (sketch) sketch->Add(r);
    if (csv) WriteCurveCsvRow(csv, r);
    if constexpr (ReportObserver<Console>) inner.Observe(r);
  }
};

}  // namespace xt
