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

namespace xt {

namespace {

constexpr int Width = 800;
constexpr int Height = 500;
// The plot area.
constexpr double Left = 80, Right = 720, Top = 64, Bottom = 430;
// With exact zeros present: the zero row sits this far above the bottom, the
// lowest decade this far above the bottom, with an axis break between.
constexpr double ZeroRowLift = 8, ZeroBandLift = 34;
// The widest span of decades shown; smaller errors sit on the lowest one.
constexpr int MaxDecades = 24;

constexpr char ColorTarget0[] = "#1f6fb4";
constexpr char ColorTarget1[] = "#e8740c";
constexpr char ColorMedian[] = "#202020";
constexpr char ColorRate[] = "#2a9d3a";
constexpr char ColorGrid[] = "#e4e4e4";
constexpr char ColorAxis[] = "#404040";
constexpr char Font[] = "DejaVu Sans, Verdana, sans-serif";

// A reported error as a long double, exactly: the x87's own type, or where
// long double is wider (a quad, or two doubles) built from the fields.
long double PlotValue(Extended e) {
#if defined(XOR_NATIVE_EXTENDED)
  return e;
#elif defined(XOR_LONG_DOUBLE_IS_EXTENDED)
  return ToLongDouble(e);
#else
  return std::ldexp(static_cast<long double>(Significand(e)), std::max(BiasedExponent(e), 1) - 16383 - 63);
#endif
}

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

// Pass numbers counted on across the counter's wrap from 2^31 - 1 to -2^31.
std::vector<std::int64_t> PassNumbers(std::span<const ReportRecord> curve) {
  std::vector<std::int64_t> passes;
  passes.reserve(curve.size());
  std::int64_t base = 0;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (i > 0 && curve[i].iteration < curve[i - 1].iteration) base += std::int64_t{1} << 32;
    passes.push_back(base + curve[i].iteration);
  }
  return passes;
}

// The median of the last MedianWindow errors up to each point; of an even
// count the lower middle one, so that it is always a reported error.
std::vector<long double> RollingMedian(std::span<const ReportRecord> curve) {
  std::vector<long double> medians;
  medians.reserve(curve.size());
  std::vector<long double> window;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const std::size_t first = i + 1 >= MedianWindow ? i + 1 - MedianWindow : 0;
    window.clear();
    for (std::size_t j = first; j <= i; ++j) window.push_back(PlotValue(curve[j].error));
    const auto middle = window.begin() + static_cast<std::ptrdiff_t>((window.size() - 1) / 2);
    std::nth_element(window.begin(), middle, window.end());
    medians.push_back(*middle);
  }
  return medians;
}

// Where values land on the canvas.
struct Axes {
  std::int64_t passFirst, passLast, passStep;
  int decadeLow, decadeHigh;
  bool zeroRow;
  double X(std::int64_t pass) const {
    return Left + (Right - Left) * static_cast<double>(pass - passFirst) /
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

Axes LayOut(std::span<const ReportRecord> curve, const std::vector<std::int64_t>& passes) {
  Axes a{};
  long double low = 0, high = 0;
  for (const ReportRecord& p : curve) {
    const long double error = PlotValue(p.error);
    if (error == 0) {
      a.zeroRow = true;
    } else {
      low = low == 0 ? error : std::min(low, error);
      high = std::max(high, error);
    }
  }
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
  const std::int64_t first = passes.empty() ? 0 : passes.front();
  const std::int64_t last = passes.empty() ? 0 : passes.back();
  a.passStep = NiceStep(std::max<std::int64_t>(last - first, ReportPeriod), 6, ReportPeriod);
  a.passFirst = first - ((first % a.passStep) + a.passStep) % a.passStep;
  a.passLast = a.passFirst + (last - a.passFirst + a.passStep - 1) / a.passStep * a.passStep;
  if (a.passLast <= first) a.passLast = a.passFirst + a.passStep;
  return a;
}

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
double DotSize(std::size_t lines) { return lines <= 1500 ? 4.4 : lines <= 6000 ? 3 : 2; }

// Points as zero-length round-capped strokes: one path per target keeps the
// file small for long runs.
void WritePoints(std::FILE* out, std::span<const ReportRecord> curve,
                 const std::vector<std::int64_t>& passes, const Axes& a) {
  const double size = DotSize(curve.size());
  for (std::uint8_t target = 0; target <= 1; ++target) {
    std::fprintf(out,
                 "<path fill=\"none\" stroke=\"%s\" stroke-opacity=\"0.6\" stroke-width=\"%.1f\" "
                 "stroke-linecap=\"round\" d=\"",
                 target ? ColorTarget1 : ColorTarget0, size);
    for (std::size_t i = 0; i < curve.size(); ++i)
      if (curve[i].target == target)
        std::fprintf(out, "M%.1f %.1fh0", a.X(passes[i]), a.YError(PlotValue(curve[i].error)));
    std::fputs("\"/>\n", out);
  }
}

// A series as one polyline path.
template <class Y>
void WriteSeries(std::FILE* out, const std::vector<std::int64_t>& passes, const Axes& a,
                 const char* color, double width, Y&& y) {
  std::fprintf(out,
               "<path fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\" "
               "stroke-linejoin=\"round\" d=\"",
               color, width);
  for (std::size_t i = 0; i < passes.size(); ++i)
    std::fprintf(out, "%c%.1f %.1f", i ? 'L' : 'M', a.X(passes[i]), y(i));
  std::fputs("\"/>\n", out);
}

}  // namespace

bool WriteLearningCurveSvg(std::FILE* out, std::span<const ReportRecord> curve, const char* title) {
  const std::vector<std::int64_t> passes = PassNumbers(curve);
  const std::vector<long double> medians = RollingMedian(curve);
  const Axes a = LayOut(curve, passes);

  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\" font-family=\"%s\" font-size=\"12\" fill=\"#202020\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               Width, Height, Width, Height, Font);
  WriteAxisTitles(out, title);
  WriteLegend(out);
  WriteGrid(out, a);
  WritePoints(out, curve, passes, a);
  WriteSeries(out, passes, a, ColorMedian, curve.size() <= 1500 ? 2 : 1.2, [&](std::size_t i) { return a.YError(medians[i]); });
  WriteSeries(out, passes, a, ColorRate, 2,
              [&](std::size_t i) { return a.YRate(StoredDouble(curve[i].rate)); });
  WriteFrame(out, a);
  if (curve.empty())
    Label(out, (Left + Right) / 2, (Top + Bottom) / 2, "middle", "no report lines");
  std::fputs("</svg>\n", out);
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace xt
