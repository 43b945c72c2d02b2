// The learning curve's CSV form.
#include <cstdio>

#include "tools/common/learning_curve.h"

namespace xt {

void WriteCurveCsvHeader(std::FILE* out) { std::fputs("iteration,target,error,rate\n", out); }

void WriteCurveCsvRow(std::FILE* out, const ReportRecord& r) {
  char number[ReportNumberMax];
  const std::size_t length = FormatError(r.error, number);
  // The rate is exactly a double: its digits are those of the stored value.
  std::fprintf(out, "%d,%u,%.*s,%.17g\n", r.iteration, unsigned{r.target},
               static_cast<int>(length), number, StoredDouble(r.rate));
}

bool WriteLearningCurveCsv(std::FILE* out, std::span<const ReportRecord> curve) {
  WriteCurveCsvHeader(out);
  for (const ReportRecord& r : curve) WriteCurveCsvRow(out, r);
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace xt
