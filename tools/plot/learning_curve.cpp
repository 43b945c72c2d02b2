// Collecting a learning-curve point from the trainer, the CSV writer, and
// writing either form to a named file.
#include <cstdio>

#include "tools/plot/learning_curve.h"

CurvePoint CurvePointOf(const Trainer& t) {
  const long double difference = Widen(t.net.outputs[1].output) - Widen(Target(t));
  return CurvePoint{t.iteration, static_cast<std::uint8_t>(t.inputA == t.inputB ? 0 : 1),
                    difference < 0 ? -difference : difference, Widen(t.rate)};
}

bool WriteLearningCurveCsv(std::FILE* out, std::span<const CurvePoint> curve) {
  std::fputs("iteration,target,error,rate\n", out);
  for (const CurvePoint& p : curve) {
    char number[ReportNumberMax];
    const std::size_t length = FormatError(p.error, number);
    std::fprintf(out, "%d,%u,%.*s,%.17Lg\n", p.iteration, unsigned{p.target},
                 static_cast<int>(length), number, p.rate);
  }
  return std::fflush(out) == 0 && !std::ferror(out);
}

namespace {
// Opens path, writes through write, and reports whether all of it got there.
template <class Write>
bool WriteFile(const char* path, Write&& write) {
  std::FILE* out = std::fopen(path, "w");
  if (!out) return false;
  const bool written = write(out);
  return std::fclose(out) == 0 && written;
}
}  // namespace

bool WriteLearningCurveCsv(const char* path, std::span<const CurvePoint> curve) {
  return WriteFile(path, [&](std::FILE* out) { return WriteLearningCurveCsv(out, curve); });
}

bool WriteLearningCurveSvg(const char* path, std::span<const CurvePoint> curve, const char* title) {
  return WriteFile(path, [&](std::FILE* out) { return WriteLearningCurveSvg(out, curve, title); });
}
