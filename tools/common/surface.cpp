// The output surface: the grid of outputs from the network unit, and its
// picture as SVG, each panel a square of coloured cells (one per grid
// point, centred on it), the 0.5 contour by marching squares with linear
// interpolation along the cells' edges, and the corners' marks and labels.
#include "tools/common/surface.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "net/task.h"
#include "tools/common/svg.h"
#include "trainer/trainer.h"

namespace xt {

// Evaluates the network over the unit square in equal steps, input 1 running along each row and
// input 2 from row to row. SetInput changes the network it is given, so the work is done on a copy
// and the caller's net keeps its inputs.
SurfacePanel SurfaceOf(const Net& net, std::uint64_t pass) {
  SurfacePanel panel;
  panel.pass = pass;
  panel.outputs.resize(SurfacePoints * SurfacePoints);
  Net copy = net;
  const double step = 1.0 / static_cast<double>(SurfaceSteps);  // exact: a power of two
  for (std::size_t j = 0; j < SurfacePoints; ++j) {
    for (std::size_t i = 0; i < SurfacePoints; ++i) {
      SetInput(copy, 1, Narrow(ToExtended(static_cast<double>(i) * step)));
      SetInput(copy, 2, Narrow(ToExtended(static_cast<double>(j) * step)));
      // Row-major order: j picks the row. WriteCells and WriteContour read the grid with this same
      // index formula, so the two must change together.
      panel.outputs[j * SurfacePoints + i] = GetOutput(copy, 1);
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& c = SurfaceCorners[k];
    // The corners are grid points themselves, so their errors come from outputs already computed.
    // Corner (1,0) is index SurfaceSteps, the last point of the first row; (0,1) is SurfaceSteps *
    // SurfacePoints, the first point of the last row.
    const std::size_t at = (c[1] ? SurfaceSteps : 0) * SurfacePoints + (c[0] ? SurfaceSteps : 0);
    panel.errors[k] = PairError(Widen(panel.outputs[at]), BitToReal48(c[2]));
  }
  return panel;
}

namespace {

using svg::Label;
using svg::Line;

// SVG's y grows downwards, so the edge where input 2 is 0 has the larger y, and heights are
// subtracted from it.
constexpr double Bottom = SurfaceTop + SurfaceSide;
constexpr double ScaleWidth = 18;
constexpr char ColorAxis[] = "#404040";
constexpr char ColorContour[] = "#000000";
constexpr char Font[] = "DejaVu Sans, Verdana, sans-serif";

// A diverging scale: blue below 0.5, near white at it, red above; t from
// -1 (the scale's low end) to 1 (its high end).
std::string ScaleColor(double t) {
  // Each row is a position on the scale, then red, green and blue. Positions must rise strictly:
  // the search relies on the order and the interpolation divides by their differences.
  static constexpr double stops[][4] = {{-1, 33, 102, 172}, {-0.5, 103, 169, 207}, {-0.15, 209, 229, 240},
                                        {0, 247, 247, 247}, {0.15, 253, 219, 199}, {0.5, 239, 138, 98},
                                        {1, 178, 24, 43}};
  // Keeps f within 0 to 1, so that each channel stays within two hex digits and the text fits its
  // 8 bytes.
  t = std::clamp(t, -1.0, 1.0);
  // Finds the segment holding t, stopping at the last but one row so that i + 1 stays valid. For t
  // = 0.3 it is the one from 0.15 to 0.5, f is about 0.43 and the colour comes out as #f7b89c.
  std::size_t i = 0;
  while (i + 2 < std::size(stops) && t > stops[i + 1][0]) ++i;
  const double f = (t - stops[i][0]) / (stops[i + 1][0] - stops[i][0]);
  int rgb[3];
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<int>(std::lround(stops[i][c + 1] + f * (stops[i + 1][c + 1] - stops[i][c + 1])));
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

// The scale spans 0.5 - half to 0.5 + half: at least 0 to 1, widened in
// quarters to every output shown, so that pictures of runs compare.
struct Scale {
  // low and high are the smallest and largest outputs seen, half is the distance from 0.5 to
  // either end of the scale, and step is the spacing of its tick labels.
  double low, high, half, step;
  // Maps the scale onto ScaleColor's -1 to 1: with half = 0.5, an output of 0.75 gives 0.5.
  double T(double v) const { return (v - 0.5) / half; }
};

Scale ScaleOf(std::span<const SurfacePanel> panels) {
  Scale s{0.5, 0.5, 0.5, 0.25};
  // Lets the first output replace the initial 0.5; otherwise a surface lying wholly above 0.5
  // would report 0.5 as its lowest output.
  bool any = false;
  for (const SurfacePanel& p : panels)
    for (const Real48& r : p.outputs) {
      const double v = StoredDouble(r);
      s.low = any ? std::min(s.low, v) : v;
      s.high = any ? std::max(s.high, v) : v;
      any = true;
    }
  // The farthest any output lies from 0.5, on either side. A highest output of 1.3 gives 0.8, so
  // half grows to 1 and the scale runs from -0.5 to 1.5. The step then doubles as needed to leave
  // at most 12 intervals.
  const double reach = std::max(s.high - 0.5, 0.5 - s.low);
  while (s.half < reach) s.half += 0.25;
  while (s.half / s.step > 6) s.step *= 2;
  return s;
}

// A number for a label, with a real minus sign.
std::string Number(double v, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, std::fabs(v));
  // The sign is dropped when every printed digit is zero: -0.00001 under "%.4f" reads 0.0000, not
  // minus zero.
  return (v < 0 && std::string(text).find_first_not_of("0.") != std::string::npos ? "\u2212" : "") +
         std::string(text);
}

std::string PassText(std::uint64_t pass) {
  if (pass == 0) return "before the first pass";
  return "after " + std::to_string(pass) + (pass == 1 ? " pass" : " passes");
}

// Cells are centred on grid points, so those on the border would stick out by half a cell; they
// are clipped to the panel's square.
void WriteCells(std::FILE* out, const SurfacePanel& p, const Scale& s, double left) {
  const double cell = SurfaceSide / static_cast<double>(SurfaceSteps);
  // Without crispEdges, antialiasing could show thin seams between adjoining rectangles.
  std::fputs("<g shape-rendering=\"crispEdges\">\n", out);
  for (std::size_t j = 0; j < SurfacePoints; ++j) {
    const double yc = Bottom - cell * static_cast<double>(j);
    const double y0 = std::max(SurfaceTop, yc - cell / 2), y1 = std::min(Bottom, yc + cell / 2);
    // Runs of one colour along the row as one rectangle.
    std::size_t i = 0;
    // Colours are compared as finished text, so outputs that differ but round to one colour merge.
    // end is one past the run and at least i + 1, so the loop always advances.
    while (i < SurfacePoints) {
      const std::string color = ScaleColor(s.T(StoredDouble(p.outputs[j * SurfacePoints + i])));
      std::size_t end = i + 1;
      while (end < SurfacePoints && ScaleColor(s.T(StoredDouble(p.outputs[j * SurfacePoints + end]))) == color) ++end;
      // A run covering points 3 to 5 (end = 6) spans 2.5 to 5.5 cells from the left edge.
      const double x0 = std::max(left, left + cell * (static_cast<double>(i) - 0.5));
      const double x1 = std::min(left + SurfaceSide, left + cell * (static_cast<double>(end - 1) + 0.5));
      std::fprintf(out, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n", x0, y0, x1 - x0,
                   y1 - y0, color.c_str());
      i = end;
    }
  }
  std::fputs("</g>\n", out);
}

// The 0.5 contour: in each cell, the points where the output crosses 0.5
// along its edges, joined; a saddle is resolved by the cell's mean.
void WriteContour(std::FILE* out, const SurfacePanel& p, double left) {
  const double cell = SurfaceSide / static_cast<double>(SurfaceSteps);
  // Shifted by 0.5, so that the contour lies where the sign changes.
  auto f = [&](std::size_t i, std::size_t j) { return StoredDouble(p.outputs[j * SurfacePoints + i]) - 0.5; };
  // All segments go into the d attribute of this one path, left open here and closed after the
  // loops.
  std::fprintf(out, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"2\" stroke-linecap=\"round\" d=\"", ColorContour);
  // Walks the squares between grid points, not the points: each square also reads row j + 1 and
  // column i + 1.
  for (std::size_t j = 0; j < SurfaceSteps; ++j) {
    for (std::size_t i = 0; i < SurfaceSteps; ++i) {
      // Corners counter-clockwise from the lower left, in grid units.
      const double gx[4] = {0, 1, 1, 0}, gy[4] = {0, 0, 1, 1};
      const double v[4] = {f(i, j), f(i + 1, j), f(i + 1, j + 1), f(i, j + 1)};
      double px[4], py[4];  // the crossing on edge e, from corner e to corner e + 1
      bool crosses[4];
      int count = 0;
      for (int e = 0; e < 4; ++e) {
        const int a = e, b = (e + 1) % 4;
        // An output of exactly 0.5 counts as below. With every corner on one side or the other,
        // going round the square changes side an even number of times, so count is 0, 2 or 4. The
        // ends of a crossed edge also differ, so the division below is never by zero.
        crosses[e] = (v[a] > 0) != (v[b] > 0);
        if (!crosses[e]) continue;
        ++count;
        // The fraction of the way from a to b where the line through both values reaches zero: 0.1
        // and -0.3 give 0.25.
        const double t = v[a] / (v[a] - v[b]);
        px[e] = left + cell * (static_cast<double>(i) + gx[a] + t * (gx[b] - gx[a]));
        py[e] = Bottom - cell * (static_cast<double>(j) + gy[a] + t * (gy[b] - gy[a]));
      }
      // px and py are set only for crossed edges, so a and b must be such edges.
      auto segment = [&](int a, int b) { std::fprintf(out, "M%.2f %.2fL%.2f %.2f", px[a], py[a], px[b], py[b]); };
      if (count == 2) {
        int ends[2], n = 0;
        for (int e = 0; e < 4; ++e)
          if (crosses[e]) ends[n++] = e;
        segment(ends[0], ends[1]);
      } else if (count == 4) {
        // In a saddle, opposite corners share a side. The sum has the sign of the mean, which
        // stands for the centre. Values 0.4, -0.1, 0.3, -0.2 sum to 0.4, so the centre joins
        // corners 0 and 2, and the contour cuts off corners 1 and 3.
        const bool centreLikeFirst = ((v[0] + v[1] + v[2] + v[3]) > 0) == (v[0] > 0);
        if (centreLikeFirst) {
          segment(0, 1);  // around corner 1
          segment(2, 3);  // around corner 3
        } else {
          // The centre sides with corners 1 and 3, so corners 0 and 2 are cut off instead.
          segment(3, 0);
          segment(1, 2);
        }
      }
    }
  }
  std::fputs("\"/>\n", out);
}

void WriteCorners(std::FILE* out, const SurfacePanel& p, const Scale& s, double left) {
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& c = SurfaceCorners[k];
    const double x = c[0] ? left + SurfaceSide : left, y = c[1] ? SurfaceTop : Bottom;
    // Filled with the colour of the target, not of the output, so a mark that stands out from the
    // cells around it shows an error.
    std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"6\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1.5\"/>\n", x, y,
                 ScaleColor(s.T(c[2])).c_str(), ColorAxis);
    char name[32], error[ReportNumberMax + 8];
    std::snprintf(name, sizeof name, "(%u,%u) target %u", unsigned{c[0]}, unsigned{c[1]}, unsigned{c[2]});
    char number[ReportNumberMax];
    // The returned length bounds the print below, so number need not be null-terminated.
    const std::size_t length = FormatError(p.errors[k], number);
    std::snprintf(error, sizeof error, "error %.*s", static_cast<int>(length), number);
    // Labels extend inwards from their corner, keeping clear of the neighbouring panel.
    const char* anchor = c[0] ? "end" : "start";
    const double first = c[1] ? SurfaceTop - 24 : Bottom + 20;
    Label(out, x, first, anchor, name);
    Label(out, x, first + 14, anchor, error);
  }
}

// Later SVG elements cover earlier ones, so the cells come first, the contour and frame over them,
// and the corner marks last.
void WritePanel(std::FILE* out, const SurfacePanel& p, const Scale& s, double left) {
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"14\" font-weight=\"bold\">%s</text>\n",
               left + SurfaceSide / 2, SurfaceTop - 50, PassText(p.pass).c_str());
  WriteCells(out, p, s, left);
  WriteContour(out, p, left);
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n", left,
               SurfaceTop, SurfaceSide, SurfaceSide, ColorAxis);
  // Ticks at a quarter, a half and three quarters only; the corner labels mark the ends.
  for (int q = 1; q < 4; ++q) {
    const double d = SurfaceSide * q / 4;
    Line(out, left + d, Bottom, left + d, Bottom + 4, ColorAxis, 1);
    Line(out, left - 4, Bottom - d, left, Bottom - d, ColorAxis, 1);
  }
  Label(out, left + SurfaceSide / 2, Bottom + 58, "middle", "input 1");
  std::fprintf(out, "<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">input 2</text>\n",
               left - 10, SurfaceTop + SurfaceSide / 2);
  WriteCorners(out, p, s, left);
}

void WriteScale(std::FILE* out, const Scale& s, double x) {
  // The gradient runs from y = 1 to y = 0, bottom to top, so offset 0 is the low end. The bar
  // refers to it by this id.
  std::fputs("<defs><linearGradient id=\"surface-scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">", out);
  for (int i = 0; i <= 16; ++i)
    std::fprintf(out, "<stop offset=\"%.4f\" stop-color=\"%s\"/>", i / 16.0, ScaleColor(i / 8.0 - 1).c_str());
  std::fputs("</linearGradient></defs>\n", out);
  std::fprintf(out,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"url(#surface-scale)\" stroke=\"%s\"/>\n",
               x, SurfaceTop, ScaleWidth, SurfaceSide, ColorAxis);
  // The height of an output on the bar, the low end at Bottom: with half = 0.5, 0.75 lies three
  // quarters of the way up.
  auto y = [&](double v) { return Bottom - SurfaceSide * (v - (0.5 - s.half)) / (2 * s.half); };
  // Counts intervals, so the loop below includes its end: the default scale has 4 intervals and 5
  // labels, from 0 to 1.
  const int ticks = static_cast<int>(std::lround(2 * s.half / s.step));
  for (int k = 0; k <= ticks; ++k) {
    const double v = 0.5 - s.half + k * s.step;
    Line(out, x + ScaleWidth, y(v), x + ScaleWidth + 4, y(v), ColorAxis, 1);
    Label(out, x + ScaleWidth + 7, y(v) + 4, "start", Number(v, "%g").c_str());
  }
  Line(out, x - 3, y(0.5), x + ScaleWidth + 3, y(0.5), ColorContour, 2);
  Label(out, x + ScaleWidth / 2, SurfaceTop - 10, "middle", "output");
  // The extremes actually seen, which may span less than the bar.
  Label(out, x, Bottom + 20, "start", ("seen: " + Number(s.low, "%.4f")).c_str());
  Label(out, x, Bottom + 34, "start", ("to " + Number(s.high, "%.4f")).c_str());
}

}  // namespace

bool WriteSurfaceSvg(std::FILE* out, std::span<const SurfacePanel> panels, const char* title) {
  // An empty list still gets the width of one panel, where the "no pass reached" message goes.
  const std::size_t n = std::max<std::size_t>(panels.size(), 1);
  const double scaleX = SurfaceLeft(n) - SurfacePanelGap + 40;
  const int width = static_cast<int>(scaleX + 110), height = static_cast<int>(Bottom + 76);
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
               "font-family=\"%s\" font-size=\"12\" fill=\"#202020\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               width, height, width, height, Font);
  std::fprintf(out, "<text x=\"%.1f\" y=\"28\" text-anchor=\"middle\" font-size=\"17\" font-weight=\"bold\">",
               width / 2.0);
  // The title is the caller's text; a bare & or < in it would break the XML.
  svg::WriteEscaped(out, title);
  std::fputs("</text>\n", out);
  Label(out, width / 2.0, 48, "middle", "the network's output over its two inputs; the black line is where it crosses 0.5");
  // One scale for all panels, so that a colour means the same output in each.
  const Scale s = ScaleOf(panels);
  for (std::size_t k = 0; k < panels.size(); ++k) WritePanel(out, panels[k], s, SurfaceLeft(k));
  if (panels.empty()) Label(out, SurfaceLeft(0) + SurfaceSide / 2, SurfaceTop + SurfaceSide / 2, "middle", "no pass reached");
  WriteScale(out, s, scaleX);
  std::fputs("</svg>\n", out);
  // The writes above go unchecked: ferror reports any that failed, and the flush brings out errors
  // still hidden by buffering. The stream stays open for the caller.
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace xt
