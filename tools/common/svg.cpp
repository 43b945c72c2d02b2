// The learning-curve picture: a small SVG writer that lays out the axes,
// ticks, legend and the three series (error points, their rolling median,
// the learning rate) on an 800 x 500 canvas.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/common/learning_curve.h"
#include "tools/common/svg.h"

namespace xt {

namespace svg {

void WriteEscaped(std::FILE* out, const char* text) {
  for (const char* c = text; *c; ++c) {
    switch (*c) {
      case '&': std::fputs("&amp;", out); break;
      case '<': std::fputs("&lt;", out); break;
      case '>': std::fputs("&gt;", out); break;
      case '"': std::fputs("&quot;", out); break;
      default: std::fputc(*c, out);
    }
  }
}

void Line(std::FILE* out, double x1, double y1, double x2, double y2, const char* color,
          double width) {
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
               "stroke-width=\"%.1f\"/>\n",
               x1, y1, x2, y2, color, width);
}

// A label in the axis font; anchor is start, middle or end.
void Label(std::FILE* out, double x, double y, const char* anchor, const char* text) {
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">%s</text>\n", x, y, anchor,
               text);
}

}  // namespace svg

namespace {

using svg::Label;
using svg::Line;
using svg::WriteEscaped;

constexpr int Width = 800;
constexpr int Height = 500;
// The plot area.
constexpr double Left = 80, Right = 720, Top = 64, Bottom = 430;
// With exact zeros present: the zero row sits this far above the bottom, the
// lowest decade this far above the bottom, with an axis break between.
constexpr double ZeroRowLift = 8, ZeroBandLift = 34;
// Room between the frame's sides and the first and last pass.
constexpr double PassMargin = 8;
// The widest span of decades shown; smaller errors sit on the lowest one.
constexpr int MaxDecades = 24;

constexpr char ColorTarget0[] = "#1f6fb4";
constexpr char ColorTarget1[] = "#e8740c";
constexpr char ColorMedian[] = "#202020";
constexpr char ColorRate[] = "#2a9d3a";
constexpr char ColorGrid[] = "#e4e4e4";
constexpr char ColorAxis[] = "#404040";
constexpr char Font[] = "DejaVu Sans, Verdana, sans-serif";

// 10^k as an extended value.
long double Decade(int k) { return std::pow(10.0L, static_cast<long double>(k)); }

// The k with 10^k <= v < 10^(k+1), for v > 0.
int DecadeBelow(long double v) {
  int k = static_cast<int>(std::floor(std::log10(v)));
  while (Decade(k) > v) --k;
  while (Decade(k + 1) <= v) ++k;
  return k;
}

// A round step of 1, 2 or 5 times a power of ten, near span / ticks.
std::int64_t NiceStep(std::int64_t span, int ticks, std::int64_t least) {
  const double raw = static_cast<double>(span) / ticks;
  std::int64_t step = 1;
  while (static_cast<double>(step) * 10 <= raw) step *= 10;
  const double f = raw / static_cast<double>(step);
  step *= f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return std::max(step, least);
}

// Pass numbers as short labels (40k, 1.5M, 2G) where every tick, a multiple
// of step, fits in four digits and a decimal of the unit.
struct PassUnit {
  std::int64_t scale;
  const char* suffix;
};

PassUnit ChoosePassUnit(std::int64_t step, std::int64_t largest) {
  constexpr PassUnit units[] = {{1'000'000'000, "G"}, {1'000'000, "M"}, {1'000, "k"}};
  for (const PassUnit& u : units)
    if (step % (u.scale / 10) == 0 && largest >= u.scale && largest / u.scale < 10'000) return u;
  return PassUnit{1, ""};
}

void PassLabel(std::int64_t n, PassUnit unit, char* out, std::size_t size) {
  if (unit.scale == 1 || n % unit.scale == 0)
    std::snprintf(out, size, "%lld%s", static_cast<long long>(n / unit.scale), n ? unit.suffix : "");
  else
    std::snprintf(out, size, "%.1f%s",
                  static_cast<double>(n / (unit.scale / 10)) / 10, unit.suffix);
}

// A point's place in its column's series.
void Include(SketchColumn& c, const SketchPoint& p) {
  if (!c.used) {
    c = SketchColumn{true, p, p, p, p};
    return;
  }
  if (p.value < c.low.value) c.low = p;
  if (p.value > c.high.value) c.high = p;
  c.last = p;
}

// Two neighbouring columns as one, a before b.
SketchColumn Merge(const SketchColumn& a, const SketchColumn& b) {
  if (!a.used) return b;
  if (!b.used) return a;
  SketchColumn m = a;
  m.last = b.last;
  if (b.low.value < m.low.value) m.low = b.low;
  if (b.high.value > m.high.value) m.high = b.high;
  return m;
}

// The error grid's cell of an error, and the error a cell stands for.
std::size_t ErrorCell(long double error) {
  if (error == 0) return 0;
  const long double k = (std::log10(error) - LowestDecade) * CellsPerDecade;
  const long double last = static_cast<long double>(ErrorCells - 2);
  return 1 + static_cast<std::size_t>(std::clamp(std::floor(k), 0.0L, last));
}
long double CellError(std::size_t cell) {
  if (cell == 0) return 0;
  return std::pow(10.0L, LowestDecade + (static_cast<long double>(cell - 1) + 0.5L) / CellsPerDecade);
}

// Where values land on the canvas.
struct Axes {
  std::int64_t passFirst, passLast, passStep;
  int decadeLow, decadeHigh;
  bool zeroRow;
  // The passes span the frame less a margin at each end, so that a point
  // at either end of the run shows whole inside it.
  double X(std::int64_t pass) const {
    return Left + PassMargin +
           (Right - Left - 2 * PassMargin) * static_cast<double>(pass - passFirst) /
               static_cast<double>(passLast - passFirst);
  }
  double DecadesBottom() const { return zeroRow ? Bottom - ZeroBandLift : Bottom; }
  double YDecade(double k) const {
    return DecadesBottom() - (DecadesBottom() - Top) * (k - decadeLow) / (decadeHigh - decadeLow);
  }
  double YError(long double e) const {
    if (e == 0) return Bottom - ZeroRowLift;
    const double k = static_cast<double>(std::log10(e));
    return YDecade(std::clamp(k, double(decadeLow), double(decadeHigh)));
  }
  double YRate(long double r) const {
    return Bottom - (Bottom - Top) * std::clamp(static_cast<double>(r), 0.0, 1.0);
  }
};

Axes LayOut(const CurveSketch& sketch) {
  Axes a{};
  a.zeroRow = sketch.zeros;
  const long double low = sketch.lowError, high = sketch.highError;
  if (high == 0) {
    // Nothing but zeros (or nothing): the span the report number resolves.
    a.decadeLow = -10;
    a.decadeHigh = 0;
  } else {
    a.decadeHigh = DecadeBelow(high);
    if (Decade(a.decadeHigh) < high) ++a.decadeHigh;
    a.decadeLow = std::max(DecadeBelow(low), a.decadeHigh - MaxDecades);
    if (a.decadeLow == a.decadeHigh) --a.decadeLow;
  }
  const std::int64_t first = sketch.firstPass;
  const std::int64_t last = sketch.lastPass;
  a.passStep = NiceStep(std::max<std::int64_t>(last - first, ReportPeriod), 6, ReportPeriod);
  a.passFirst = first - ((first % a.passStep) + a.passStep) % a.passStep;
  a.passLast = a.passFirst + (last - a.passFirst + a.passStep - 1) / a.passStep * a.passStep;
  if (a.passLast <= first) a.passLast = a.passFirst + a.passStep;
  return a;
}

void WriteGrid(std::FILE* out, const Axes& a) {
  // Pass ticks and their grid lines.
  const PassUnit unit =
      ChoosePassUnit(a.passStep, std::max(a.passLast, -a.passFirst));
  for (std::int64_t pass = a.passFirst; pass <= a.passLast; pass += a.passStep) {
    const double x = a.X(pass);
    Line(out, x, Top, x, Bottom, ColorGrid, 1);
    Line(out, x, Bottom, x, Bottom + 6, ColorAxis, 1);
    char label[32];
    PassLabel(pass, unit, label, sizeof label);
    Label(out, x, Bottom + 21, "middle", label);
  }
  // Decade ticks, labelled at most about nine times; 2..9 between when few.
  const int span = a.decadeHigh - a.decadeLow;
  const int every = (span + 8) / 9;
  for (int k = a.decadeLow; k <= a.decadeHigh; ++k) {
    const double y = a.YDecade(k);
    const bool labelled = k % every == 0;
    Line(out, Left, y, Right, y, ColorGrid, 1);
    Line(out, Left - (labelled ? 6 : 3), y, Left, y, ColorAxis, 1);
    if (labelled) {
      if (k == 0 || k == 1) {
        Label(out, Left - 10, y + 4, "end", k == 0 ? "1" : "10");
      } else {
        std::fprintf(out,
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">10<tspan dy=\"-6\" "
                     "font-size=\"9\">%s%d</tspan></text>\n",
                     Left - 10, y + 4, k < 0 ? "\u2212" : "", k < 0 ? -k : k);
      }
    }
    if (span <= 6 && k < a.decadeHigh) {
      for (int m = 2; m <= 9; ++m) {
        const double ym = a.YDecade(k + std::log10(double(m)));
        Line(out, Left - 3, ym, Left, ym, ColorAxis, 1);
      }
    }
  }
  if (a.zeroRow) {
    const double y = Bottom - ZeroRowLift;
    Line(out, Left, y, Right, y, ColorGrid, 1);
    Line(out, Left - 6, y, Left, y, ColorAxis, 1);
    Label(out, Left - 10, y + 4, "end", "0");
  }
  // Rate ticks on the right.
  for (int i = 0; i <= 5; ++i) {
    const double y = a.YRate(i / 5.0L);
    Line(out, Right, y, Right + 6, y, ColorRate, 1);
    char label[8];
    std::snprintf(label, sizeof label, "%.1f", i / 5.0);
    Label(out, Right + 10, y + 4, "start", label);
  }
}

void WriteFrame(std::FILE* out, const Axes& a) {
  std::fprintf(out,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
               "stroke=\"%s\" stroke-width=\"1\"/>\n",
               Left, Top, Right - Left, Bottom - Top, ColorAxis);
  Line(out, Right, Top, Right, Bottom, ColorRate, 1.5);
  if (a.zeroRow) {
    // An axis break between the zero row and the lowest decade.
    const double y = Bottom - (ZeroRowLift + ZeroBandLift) / 2;
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"6\" fill=\"white\"/>\n",
                 Left - 4, y - 3);
    Line(out, Left - 6, y + 1, Left + 6, y - 5, ColorAxis, 1);
    Line(out, Left - 6, y + 5, Left + 6, y - 1, ColorAxis, 1);
  }
}

void WriteAxisTitles(std::FILE* out, const char* title) {
  std::fprintf(out, "<text x=\"%d\" y=\"26\" text-anchor=\"middle\" font-size=\"17\" "
                    "font-weight=\"bold\">", Width / 2);
  WriteEscaped(out, title);
  std::fputs("</text>\n", out);
  Label(out, (Left + Right) / 2, Bottom + 44, "middle", "pass");
  std::fprintf(out,
               "<text transform=\"translate(22 %.1f) rotate(-90)\" text-anchor=\"middle\">"
               "error |output \u2212 target| (log scale)</text>\n",
               (Top + Bottom) / 2);
  std::fprintf(out,
               "<text transform=\"translate(%.1f %.1f) rotate(90)\" text-anchor=\"middle\" "
               "fill=\"%s\">learning rate</text>\n",
               Right + 52, (Top + Bottom) / 2, ColorRate);
}

void WriteLegend(std::FILE* out) {
  struct Entry {
    const char* color;
    bool dot;
    const char* text;
  };
  char median[40];
  std::snprintf(median, sizeof median, "median of last %zu lines", MedianWindow);
  const Entry entries[] = {{ColorTarget0, true, "error, target 0"},
                           {ColorTarget1, true, "error, target 1"},
                           {ColorMedian, false, median},
                           {ColorRate, false, "learning rate"}};
  // Centred above the plot; text widths estimated at 6.5 px a character.
  auto advance = [](const Entry& e) { return 25 + 6.5 * double(std::strlen(e.text)) + 24; };
  double x = Width / 2.0;
  for (const Entry& e : entries) x -= advance(e) / 2;
  const double y = 47;
  for (const Entry& e : entries) {
    if (e.dot)
      std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", x + 9, y - 4,
                   e.color);
    else
      Line(out, x, y - 4, x + 18, y - 4, e.color, 2.5);
    Label(out, x + 25, y, "start", e.text);
    x += advance(e);
  }
}

// Dots shrink as lines crowd.
double DotSize(std::uint64_t lines) { return lines <= 1500 ? 4.4 : lines <= 6000 ? 3 : 2; }

// Appends a dot at whole pixels, relative to the one before: the dots of a
// long run stay a few bytes each.
struct DotPath {
  std::FILE* out;
  bool any = false;
  long x = 0, y = 0;
  void Add(long nx, long ny) {
    if (!any) std::fprintf(out, "M%ld %ldh0", nx, ny);
    else std::fprintf(out, "m%ld%s%ldh0", nx - x, ny - y < 0 ? "" : " ", ny - y);
    any = true;
    x = nx;
    y = ny;
  }
};

// Points as zero-length round-capped strokes, one path per target. Kept
// lines are drawn where they are; after thinning, each column's cells, as
// one dot for each dot-sized square that any of them falls in.
void WritePoints(std::FILE* out, const CurveSketch& sketch, const Axes& a) {
  const double size = DotSize(sketch.lines);
  const auto across = static_cast<std::size_t>(Width / size) + 1, down = static_cast<std::size_t>(Height / size) + 1;
  std::vector<bool> covered;
  for (std::uint8_t target = 0; target <= 1; ++target) {
    std::fprintf(out,
                 "<path fill=\"none\" stroke=\"%s\" stroke-opacity=\"0.6\" stroke-width=\"%.1f\" "
                 "stroke-linecap=\"round\" d=\"",
                 target ? ColorTarget1 : ColorTarget0, size);
    if (sketch.cells.empty()) {
      for (const SketchDot& d : sketch.exact)
        if (d.target == target) std::fprintf(out, "M%.1f %.1fh0", a.X(d.pass), a.YError(d.error));
    } else {
      covered.assign(across * down, false);
      DotPath path{out};
      for (std::size_t column = 0; column < SketchColumns; ++column) {
        const SketchColumn& c = sketch.median[column];
        if (!c.used) continue;
        const double x = a.X(c.first.pass + (c.last.pass - c.first.pass) / 2);
        const std::uint64_t* bits = &sketch.cells[(column * 2 + target) * CellWords];
        for (std::size_t cell = 0; cell < ErrorCells; ++cell) {
          if ((bits[cell / 64] >> (cell % 64) & 1) == 0) continue;
          const double y = a.YError(CellError(cell));
          const auto ix = static_cast<std::size_t>(x / size), iy = static_cast<std::size_t>(y / size);
          if (covered[iy * across + ix]) continue;
          covered[iy * across + ix] = true;
          // At the square's centre: the dots then tile without gaps.
          path.Add(std::lround((static_cast<double>(ix) + 0.5) * size), std::lround((static_cast<double>(iy) + 0.5) * size));
        }
      }
    }
    std::fputs("\"/>\n", out);
  }
}

// A series as one polyline path through each column's points in pass order,
// a point repeated by its column (first and lowest, say) written once.
template <class Y>
void WriteSeries(std::FILE* out, const std::vector<SketchColumn>& columns, const Axes& a, const char* color,
                 double width, Y&& y) {
  std::fprintf(out,
               "<path fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\" "
               "stroke-linejoin=\"round\" d=\"",
               color, width);
  bool any = false;
  SketchPoint previous{};
  for (const SketchColumn& c : columns) {
    if (!c.used) continue;
    const bool lowFirst = c.low.pass <= c.high.pass;
    const SketchPoint points[] = {c.first, lowFirst ? c.low : c.high, lowFirst ? c.high : c.low, c.last};
    for (const SketchPoint& p : points) {
      if (any && p.pass == previous.pass && p.value == previous.value) continue;
      std::fprintf(out, "%c%.1f %.1f", any ? 'L' : 'M', a.X(p.pass), y(p.value));
      any = true;
      previous = p;
    }
  }
  std::fputs("\"/>\n", out);
}

}  // namespace

CurveSketch::CurveSketch() : median(SketchColumns), rate(SketchColumns) { exact.reserve(SketchExactLines); }

void CurveSketch::Add(const ReportRecord& r) {
  if (lines > 0 && r.iteration < lastIteration) wraps += std::int64_t{1} << 32;
  lastIteration = r.iteration;
  const std::int64_t pass = wraps + r.iteration;
  if (lines == 0) firstPass = pass;
  lastPass = pass;
  ++lines;
  const long double error = AsLongDouble(r.error);
  if (error == 0) {
    zeros = true;
  } else {
    lowError = lowError == 0 ? error : std::min(lowError, error);
    highError = std::max(highError, error);
  }
  // The median of the last MedianWindow errors; of an even count the lower
  // middle one, so that it is always a reported error.
  window[windowNext] = error;
  windowNext = (windowNext + 1) % MedianWindow;
  windowCount = std::min(windowCount + 1, MedianWindow);
  long double sorted[MedianWindow];
  std::copy(window, window + windowCount, sorted);
  long double* middle = sorted + (windowCount - 1) / 2;
  std::nth_element(sorted, middle, sorted + windowCount);

  while (static_cast<std::uint64_t>(pass - firstPass) / static_cast<std::uint64_t>(columnPasses) >= SketchColumns)
    Coarsen();
  const auto column = static_cast<std::size_t>((pass - firstPass) / columnPasses);
  Include(median[column], SketchPoint{pass, *middle});
  Include(rate[column], SketchPoint{pass, StoredDouble(r.rate)});

  if (cells.empty()) {
    if (exact.size() < SketchExactLines) {
      exact.push_back(SketchDot{pass, error, r.target});
      return;
    }
    // Too many lines to keep: from now on the grid, with the kept ones in it.
    cells.assign(SketchColumns * 2 * CellWords, 0);
    for (const SketchDot& d : exact)
      MarkCell(static_cast<std::size_t>((d.pass - firstPass) / columnPasses), d.target, d.error);
    exact = {};
  }
  MarkCell(column, r.target, error);
}

void CurveSketch::MarkCell(std::size_t column, std::uint8_t target, long double error) {
  const std::size_t cell = ErrorCell(error);
  cells[(column * 2 + target) * CellWords + cell / 64] |= std::uint64_t{1} << (cell % 64);
}

// Halves the columns' resolution: column i takes columns 2i and 2i + 1.
void CurveSketch::Coarsen() {
  for (std::size_t i = 0; i < SketchColumns / 2; ++i) {
    median[i] = Merge(median[2 * i], median[2 * i + 1]);
    rate[i] = Merge(rate[2 * i], rate[2 * i + 1]);
  }
  for (std::size_t i = SketchColumns / 2; i < SketchColumns; ++i) median[i] = rate[i] = SketchColumn{};
  if (!cells.empty()) {
    const std::size_t stride = 2 * CellWords;  // one column's two targets
    for (std::size_t i = 0; i < SketchColumns / 2; ++i)
      for (std::size_t w = 0; w < stride; ++w)
        cells[i * stride + w] = cells[2 * i * stride + w] | cells[(2 * i + 1) * stride + w];
    std::fill(cells.begin() + static_cast<std::ptrdiff_t>(SketchColumns / 2 * stride), cells.end(), 0);
  }
  columnPasses *= 2;
}

bool WriteLearningCurveSvg(std::FILE* out, const CurveSketch& sketch, const char* title) {
  const Axes a = LayOut(sketch);

  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\" font-family=\"%s\" font-size=\"12\" fill=\"#202020\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               Width, Height, Width, Height, Font);
  WriteAxisTitles(out, title);
  WriteLegend(out);
  WriteGrid(out, a);
  WritePoints(out, sketch, a);
  WriteSeries(out, sketch.median, a, ColorMedian, sketch.lines <= 1500 ? 2 : 1.2,
              [&](long double e) { return a.YError(e); });
  WriteSeries(out, sketch.rate, a, ColorRate, 2, [&](long double r) { return a.YRate(r); });
  WriteFrame(out, a);
  if (sketch.lines == 0) Label(out, (Left + Right) / 2, (Top + Bottom) / 2, "middle", "no report lines");
  std::fputs("</svg>\n", out);
  return std::fflush(out) == 0 && !std::ferror(out);
}

bool WriteLearningCurveSvg(std::FILE* out, std::span<const ReportRecord> curve, const char* title) {
  CurveSketch sketch;
  for (const ReportRecord& r : curve) sketch.Add(r);
  return WriteLearningCurveSvg(out, sketch, title);
}

}  // namespace xt
