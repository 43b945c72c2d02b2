// The survey's picture, 900 x 890: the day as 24 hours x 60 minutes whose
// cells are coloured by the share of that minute's start times that learnt
// (on a fixed scale from 0 to 100%, drawn beside it, so that the chance
// spread of a few runs per cell does not look like a pattern), with a note
// of the runs it cannot place (generator states that no start time gives),
// below it a bar of how the runs ended, and last the histogram of the passes
// runs took to learn.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/survey/survey.h"

namespace xt {

namespace {

// Positions and sizes are in SVG user units, which match pixels here because the viewBox has the
// same size as the picture.
constexpr int Width = 900, Height = 890;
// With these values the grid spans 70 to 790 across and 84 to 468 down. A new cell size moves
// GridRight and GridBottom, and the histogram's right edge with them, but the colour scale, the
// ends bar and the histogram's top and bottom are fixed numbers that must be moved by hand.
constexpr double GridLeft = 70, GridTop = 84, CellWidth = 12, CellHeight = 16;
constexpr double GridRight = GridLeft + 60 * CellWidth, GridBottom = GridTop + 24 * CellHeight;
constexpr double ScaleLeft = 812, ScaleWidth = 16;
constexpr double EndsTop = 536, EndsHeight = 20;
constexpr double HistLeft = GridLeft, HistRight = GridRight, HistTop = 680, HistBottom = 830;
constexpr char ColorEmpty[] = "#d8d8d8";
constexpr char ColorAxis[] = "#404040";
constexpr char ColorBar[] = "#3b6fb0";
constexpr char ColorGrid[] = "#e4e4e4";
constexpr char Font[] = "DejaVu Sans, Verdana, sans-serif";

// A perceptually even scale from dark violet (0) to yellow (1).
std::string ScaleColor(double v) {
  // Red, green and blue at the values 0, 0.25, 0.5, 0.75 and 1; colours between two neighbours are
  // mixed linearly, channel by channel.
  static constexpr double stops[5][3] = {
      {68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
  // Clamping keeps the index inside the table for a value outside 0 to 1. For example 0.5 becomes
  // 2, so i = 2 and f = 0, which gives the third colour, #21918c.
  v = std::clamp(v, 0.0, 1.0) * 4;
  // The cap at 3 makes a value of 1 come out as i = 3 and f = 1, the last colour, where i = 4
  // would read stops[5] beyond the table.
  const int i = std::min(static_cast<int>(v), 3);
  const double f = v - i;
  // Room for exactly "#rrggbb" and the terminating zero.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround(stops[i][0] + f * (stops[i + 1][0] - stops[i][0]))),
                static_cast<int>(std::lround(stops[i][1] + f * (stops[i + 1][1] - stops[i][1]))),
                static_cast<int>(std::lround(stops[i][2] + f * (stops[i + 1][2] - stops[i][2]))));
  return text;
}

// A step of 1, 2 or 5 times a power of ten near span / ticks, at least least.
double RoundStep(double span, int ticks, double least) {
  // The caller must pass a least above zero, or the loop below would not end. For span 100, ticks
  // 6 and least 1, raw is 16.67, step grows to 10, f is 1.67, and the result is 20.
  const double raw = span / ticks;
  double step = least;
  while (step * 10 <= raw) step *= 10;
  // When raw is smaller than least, f is below 1 and the result is least itself.
  const double f = raw / step;
  return step * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10);
}

// Both text and extra enter the markup as they stand, so text must hold no & or <, and extra has
// to begin with a space to stand apart from the attribute before it.
void Text(std::FILE* out, double x, double y, const char* anchor, const std::string& text, const char* extra = "") {
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"%s>%s</text>\n", x, y, anchor, extra, text.c_str());
}

void Rule(std::FILE* out, double x1, double y1, double x2, double y2, const char* color) {
  std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1\"/>\n", x1,
               y1, x2, y2, color);
}

void WriteGrid(std::FILE* out, const SurveyTally& t) {
  constexpr double low = 0, high = 1;
  bool empty = false;
  std::uint64_t placed = 0;
  for (int h = 0; h < 24; ++h) {
    for (int m = 0; m < 60; ++m) {
      // Cells are numbered by minute of the day, so 13:05 is cell 13 * 60 + 5 = 785.
      const std::size_t c = static_cast<std::size_t>(h * 60 + m);
      std::string color = ColorEmpty;
      placed += t.cellRuns[c];
      // A cell without runs has no share to compute. It keeps the grey of ColorEmpty, which sets
      // it apart from the dark violet of a minute whose runs all failed to learn.
      if (t.cellRuns[c]) {
        const double share = static_cast<double>(t.cellLearnt[c]) / static_cast<double>(t.cellRuns[c]);
        color = ScaleColor((share - low) / (high - low));
      } else {
        empty = true;
      }
      std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n",
                   GridLeft + m * CellWidth, GridTop + h * CellHeight, CellWidth, CellHeight, color.c_str());
    }
  }
  // SVG paints in document order, so the frame comes after the cells to lie on top of their edges.
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n",
               GridLeft, GridTop, GridRight - GridLeft, GridBottom - GridTop, ColorAxis);
  for (int h = 0; h < 24; ++h) {
    char label[8];
    std::snprintf(label, sizeof label, "%02d", h);
    // The y of a text is its baseline; the extra 4 brings the digits to about the middle of the
    // row.
    Text(out, GridLeft - 6, GridTop + (h + 0.5) * CellHeight + 4, "end", label);
  }
  for (int m = 0; m < 60; m += 5) {
    const double x = GridLeft + (m + 0.5) * CellWidth;
    Rule(out, x, GridBottom, x, GridBottom + 4, ColorAxis);
    char label[8];
    std::snprintf(label, sizeof label, "%02d", m);
    Text(out, x, GridBottom + 17, "middle", label);
  }
  Text(out, (GridLeft + GridRight) / 2, GridBottom + 36, "middle", "minute of the start time");
  // The sum over all cells falls short of the total when some runs belong to no cell; with every
  // run placed the note is left out.
  if (placed < t.runs) {
    const std::uint64_t rest = t.runs - placed;
    char note[200];
    std::snprintf(note, sizeof note,
                  "the grid places %llu of the %llu runs; the other %llu start from generator states that no start "
                  "time gives",
                  static_cast<unsigned long long>(placed), static_cast<unsigned long long>(t.runs),
                  static_cast<unsigned long long>(rest));
    Text(out, (GridLeft + GridRight) / 2, GridTop - 12, "middle", note, " font-style=\"italic\" font-size=\"11\"");
  }
  // The text has no x or y and so sits at the origin, which is moved to the middle of the axis
  // first and then turned; in the other order the offset would be rotated as well.
  std::fprintf(out, "<text transform=\"translate(26 %.1f) rotate(-90)\" text-anchor=\"middle\">hour of the start time</text>\n",
               (GridTop + GridBottom) / 2);

  // The scale: a gradient from low (bottom) to high (top), ticked in percent.
  std::fputs("<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">", out);
  // Stops at every eighth include the five table colours, at i = 0, 2, 4, 6 and 8, so the linear
  // blend between stops follows the same course as ScaleColor and the scale matches the cells.
  for (int i = 0; i <= 8; ++i)
    std::fprintf(out, "<stop offset=\"%.3f\" stop-color=\"%s\"/>", i / 8.0, ScaleColor(i / 8.0).c_str());
  std::fputs("</linearGradient></defs>\n", out);
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"url(#scale)\" stroke=\"%s\"/>\n",
               ScaleLeft, GridTop, ScaleWidth, GridBottom - GridTop, ColorAxis);
  // The step is chosen in percent so that the least of 1 means one percent. From 0 to 100 with 6
  // ticks it is 20, or 0.2 as a share.
  const double step = RoundStep((high - low) * 100, 6, 1) / 100;
  // The 1e-9 allows for rounding in the repeated addition, which could otherwise drop the tick at
  // 100%.
  for (double v = std::ceil(low / step - 1e-9) * step; v <= high + 1e-9; v += step) {
    const double y = GridBottom - (GridBottom - GridTop) * (v - low) / (high - low);
    Rule(out, ScaleLeft + ScaleWidth, y, ScaleLeft + ScaleWidth + 4, y, ColorAxis);
    char label[16];
    std::snprintf(label, sizeof label, "%ld%%", std::lround(v * 100));
    Text(out, ScaleLeft + ScaleWidth + 7, y + 4, "start", label);
  }
  std::fprintf(out, "<text transform=\"translate(%.1f %.1f) rotate(90)\" text-anchor=\"middle\">share of the minute's start times that learnt</text>\n",
               ScaleLeft + ScaleWidth + 52, (GridTop + GridBottom) / 2);
  // The grey key appears just when the grid has a grey cell to explain.
  if (empty) {
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"12\" fill=\"%s\" stroke=\"%s\"/>\n",
                 ScaleLeft, GridBottom + 10, ScaleWidth, ColorEmpty, ColorAxis);
    Text(out, ScaleLeft + ScaleWidth + 7, GridBottom + 20, "start", "no runs");
  }
}

// The runs' ends as one bar of shares, in the order of the kinds, with a
// legend of those that occur (runtime errors last).
void WriteEnds(std::FILE* out, const SurveyTally& t) {
  // Indexed by the kind's number, with the runtime error's colour last. A new RunEnd kind needs
  // its colour at the matching place: a list that is too short still compiles and leaves null
  // pointers at its end.
  static constexpr const char* colors[RunEndCount + 1] = {"#2a9d3a", "#e8740c", "#7b3fa0", "#a77cc7", "#f3a65a", "#1f6fb4",
                                                          "#4f92cc", "#7fb2dc", "#aed0ea", "#b0b0b0", "#202020"};
  Text(out, (GridLeft + GridRight) / 2, EndsTop - 8, "middle", "how the runs ended", " font-weight=\"bold\"");
  // The grey base shows through wherever the counts drawn over it add up to less than t.runs.
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", GridLeft, EndsTop,
               GridRight - GridLeft, EndsHeight, ColorEmpty);
  double x = GridLeft;
  int entry = 0;
  for (std::size_t k = 0; k <= RunEndCount; ++k) {
    // The index one past the last kind stands for the faults, which are kept outside t.ends.
    const std::uint64_t n = k < RunEndCount ? t.ends[k] : t.faults;
    if (n == 0 || t.runs == 0) continue;
    const double share = static_cast<double>(n) / static_cast<double>(t.runs);
    const double width = (GridRight - GridLeft) * share;
    std::fprintf(out, "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"/>\n", x, EndsTop, width,
                 EndsHeight, colors[k]);
    x += width;
    // The legend fills two columns row by row. The entry with index 3 goes to x = 460 and y = 588;
    // with all eleven entries the last row is at 644, just above the histogram's title at 656.
    const double lx = entry % 2 ? GridLeft + 390 : GridLeft, ly = EndsTop + EndsHeight + 18 + 14.0 * (entry / 2);
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"10\" height=\"10\" fill=\"%s\"/>\n", lx, ly - 9, colors[k]);
    char label[128];
    std::snprintf(label, sizeof label, "%s: %llu (%.2f%%)", k < RunEndCount ? EndName(static_cast<RunEnd>(k)) : "runtime error",
                  static_cast<unsigned long long>(n), 100 * share);
    Text(out, lx + 14, ly, "start", label, " font-size=\"11\"");
    // Counts drawn entries, not kinds, so that a kind that did not occur leaves no gap in the
    // legend.
    ++entry;
  }
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n", GridLeft,
               EndsTop, GridRight - GridLeft, EndsHeight, ColorAxis);
}

// A tick's count short enough for the margin left of the histogram: a
// day's bars reach millions, which written out would run into the axis's
// title ("1.5M", "500k").
std::string CountLabel(double n) {
  char label[32];
  // A count is shortened just when nothing is lost: 1500000 gives "1.5M" and 1250000 gives
  // "1250k", while 12500 stays as it is. The exact comparisons hold because the tick counts are
  // whole numbers.
  if (n >= 1e6 && std::fmod(n, 1e5) == 0)
    std::snprintf(label, sizeof label, std::fmod(n, 1e6) == 0 ? "%.0fM" : "%.1fM", n / 1e6);
  else if (n >= 1e4 && std::fmod(n, 1e3) == 0)
    std::snprintf(label, sizeof label, "%.0fk", n / 1e3);
  else
    std::snprintf(label, sizeof label, "%.0f", n);
  return label;
}

void WriteHistogram(std::FILE* out, const SurveyTally& t, const SurveySettings& s) {
  const std::uint64_t checks = s.passes / CheckPeriod;  // the last check that can count
  char title[200];
  // The period of 100 is spelled out in this text, so it has to change together with CheckPeriod.
  std::snprintf(title, sizeof title,
                "passes to learn of the %llu runs that reached it: all four errors below %g at a check, "
                "every 100 passes",
                static_cast<unsigned long long>(t.reached), s.threshold);
  Text(out, (HistLeft + HistRight) / 2, HistTop - 24, "middle", title, " font-weight=\"bold\"");
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n",
               HistLeft, HistTop, HistRight - HistLeft, HistBottom - HistTop, ColorAxis);
  // With fewer passes than one check period there is nothing to plot, and perBar would be 0 and
  // divide by zero below. The title and the empty frame remain.
  if (checks == 0) return;
  // Bars of whole multiples of the check period, at most 60 of them.
  const std::uint64_t perBar = (checks + 59) / 60;
  const std::uint64_t bars = (checks + perBar - 1) / perBar;
  std::vector<std::uint64_t> counts(bars, 0);
  // Checks count from 1, so t.byCheck must reach index checks. With 17 checks to a bar, checks 1
  // to 17 go to bar 0 and check 18 to bar 1.
  for (std::uint64_t k = 1; k <= checks; ++k) counts[(k - 1) / perBar] += t.byCheck[k];
  // At least 1, so that countTop is above zero and y can divide by it when no run reached the
  // threshold.
  const std::uint64_t most = std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
  const double countStep = RoundStep(static_cast<double>(most), 4, 1);
  // The axis ends on a whole step at or above the tallest bar: for 130 the step is 50 and the top
  // is 150.
  const double countTop = std::ceil(static_cast<double>(most) / countStep) * countStep;
  // SVG's y grows downwards, so a larger count gives a smaller y.
  auto y = [&](double n) { return HistBottom - (HistBottom - HistTop) * n / countTop; };
  // The axis ends where the last bar ends, which can lie beyond s.passes when the checks do not
  // fill that bar.
  const double passTop = static_cast<double>(bars * perBar * CheckPeriod);
  auto x = [&](double pass) { return HistLeft + (HistRight - HistLeft) * pass / passTop; };
  // The grid lines are written before the bars so that the bars cover them. The slack of 0.5 is
  // safe from adding a tick, as the steps are whole numbers.
  for (double n = 0; n <= countTop + 0.5; n += countStep) {
    Rule(out, HistLeft, y(n), HistRight, y(n), ColorGrid);
    Rule(out, HistLeft - 4, y(n), HistLeft, y(n), ColorAxis);
    Text(out, HistLeft - 7, y(n) + 4, "end", CountLabel(n));
  }
  for (std::uint64_t b = 0; b < bars; ++b) {
    if (!counts[b]) continue;
    // A bar reaches from the end of the previous bar's last check to the pass of its own last
    // check.
    const double x0 = x(static_cast<double>(b * perBar * CheckPeriod)), x1 = x(static_cast<double>((b + 1) * perBar * CheckPeriod));
    // Half a unit is taken off each side, which leaves a gap of 1 between neighbours.
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", x0 + 0.5,
                 y(static_cast<double>(counts[b])), std::max(x1 - x0 - 1, 0.5),
                 HistBottom - y(static_cast<double>(counts[b])), ColorBar);
  }
  // The least of one check period keeps the pass ticks on multiples of it when the runs are short.
  const double passStep = RoundStep(passTop, 8, static_cast<double>(CheckPeriod));
  for (double p = 0; p <= passTop + 0.5; p += passStep) {
    Rule(out, x(p), HistBottom, x(p), HistBottom + 4, ColorAxis);
    char label[32];
    std::snprintf(label, sizeof label, "%.0f", p);
    Text(out, x(p), HistBottom + 17, "middle", label);
  }
  Text(out, (HistLeft + HistRight) / 2, HistBottom + 36, "middle", "passes");
  std::fprintf(out, "<text transform=\"translate(26 %.1f) rotate(-90)\" text-anchor=\"middle\">runs</text>\n",
               (HistTop + HistBottom) / 2);
}

}  // namespace

// Writes the whole picture to a stream that the caller has opened and still has to close. The
// font, size and text colour set on the svg element are inherited by each text that does not
// override them.
bool WriteSurveySvg(std::FILE* out, const SurveyTally& t, const SurveySettings& s) {
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
               "font-family=\"%s\" font-size=\"12\" fill=\"#202020\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               Width, Height, Width, Height, Font);
  const SurveyRange slice = ShardSlice(s);
  char title[200];
  std::snprintf(title, sizeof title, "xor-survey: %s %s, %llu %s each, threshold %g",
                slice.seeds ? "seeds" : "start times", RangeText(slice).c_str(),
                static_cast<unsigned long long>(s.passes), s.passes == 1 ? "pass" : "passes", s.threshold);
  Text(out, Width / 2.0, 28, "middle", title, " font-size=\"17\" font-weight=\"bold\"");
  char subtitle[200];
  // This counts t.learnt, judged after the last pass, whereas the histogram's title counts
  // t.reached, judged at the checks, so the two numbers may differ.
  std::snprintf(subtitle, sizeof subtitle, "%llu runs, %llu learnt (%.2f%%): all four errors below %g after the last pass",
                static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.learnt),
                t.runs ? 100.0 * static_cast<double>(t.learnt) / static_cast<double>(t.runs) : 0.0, s.threshold);
  Text(out, Width / 2.0, 52, "middle", subtitle);
  WriteGrid(out, t);
  WriteEnds(out, t);
  WriteHistogram(out, t, s);
  std::fputs("</svg>\n", out);
  // The stream's error flag stays set once a write fails, so one test at the end covers the writes
  // above. Data still in the buffer can fail later, when the caller flushes or closes the stream.
  return !std::ferror(out);
}

}  // namespace xt
