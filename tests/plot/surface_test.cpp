// xor-replay's --surface and --surface-at as a user runs them: the corners
// of each panel give the errors of xor-survey's row for the same run and
// pass, the rendered colours and the 0.5 contour lie where the network's
// outputs put them, the stops for the panels leave the report lines as they
// were, and bad lists give one line, exit 2 and no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/run_tool.h"
#include "tools/common/surface.h"
#include "tools/replay/replay.h"

namespace {

using namespace xt;

// The errors the picture writes beside its corners, panel after panel.
std::vector<std::string> CornerErrors(const std::string& svg) {
  std::vector<std::string> errors;
  const std::string text = ReadText(svg);
  const std::string label = ">error ";
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at)) {
    at += label.size();
    errors.push_back(text.substr(at, text.find('<', at) - at));
  }
  return errors;
}

// The four errors of xor-survey's row for one seed.
std::vector<std::string> SurveyErrors(unsigned seed, std::uint64_t passes) {
  const std::string csv = TempPath("surface-survey.csv");
  const std::string range = std::to_string(seed) + ".." + std::to_string(seed);
  const ToolRun run = RunTool(XOR_SURVEY, {"--seeds", range, "--passes", std::to_string(passes), "--csv", csv});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = ReadLines(csv);
  std::remove(csv.c_str());
  if (lines.empty() || lines.back().rfind("start_time", 0) == 0) return {};
  const std::vector<std::string> f = SplitCsvRow(lines.back());
  return {f[2], f[3], f[4], f[5]};
}

TEST(Surface, CornersGiveTheSurveysErrorsOfTheSameRunAndPass) {
  const struct Case {
    unsigned seed;
    std::vector<std::uint64_t> passes;
  } cases[] = {
      {1, {20000}},            // learnt
      {7, {20000}},            // not learnt
      {0, {0, 2000, 30000}},   // the start, the turn, a stuck end
  };
  for (const Case& c : cases) {
    std::string at;
    for (const std::uint64_t p : c.passes) {
      if (!at.empty()) at += ',';
      at += std::to_string(p);
    }
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " at " + at);
    const std::string svg = TempPath("corners.svg");
    std::vector<std::string> args = {"--seed", std::to_string(c.seed), "--passes", std::to_string(c.passes.back()),
                                     "--quiet", "--surface", svg};
    if (c.passes.size() > 1) args.insert(args.end(), {"--surface-at", at});
    const ToolRun run = RunTool(XOR_REPLAY, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> shown = CornerErrors(svg);
    const Rendered picture = RenderSvg(svg);
    std::remove(svg.c_str());
    EXPECT_EQ(picture.width, static_cast<std::uint32_t>(SurfaceLeft(c.passes.size()) - SurfacePanelGap + 150));
    ASSERT_EQ(shown.size(), 4 * c.passes.size());
    for (std::size_t k = 0; k < c.passes.size(); ++k) {
      if (c.passes[k] == 0) continue;  // a survey runs at least one pass
      const std::vector<std::string> row = SurveyErrors(c.seed, c.passes[k]);
      const auto first = shown.begin() + static_cast<std::ptrdiff_t>(4 * k);
      EXPECT_EQ(std::vector<std::string>(first, first + 4), row)
          << "after " << c.passes[k] << " passes";
    }
  }
}

struct Pixel {
  int r, g, b;
};
Pixel At(const Rendered& p, double x, double y) {
  const auto ix = static_cast<std::size_t>(x), iy = static_cast<std::size_t>(y);
  const std::uint8_t* q = &p.rgb[3 * (iy * p.width + ix)];
  return {q[0], q[1], q[2]};
}
bool Dark(const Pixel& p) { return p.r < 90 && p.g < 90 && p.b < 90; }

// The network of a run after passes, as the trainer leaves it.
Net RunNet(unsigned seed, std::uint64_t passes) {
  static Trainer t;
  StartRun(t, FromState{seed});
  std::uint64_t done = 0;
  QuietConsole console;
  RunTrainer(t, console, [&] { return ++done >= passes; });
  return t.net;
}

double OutputAt(const Net& net, std::size_t i, std::size_t j) {
  Net copy = net;
  SetInput(copy, 1, Narrow(ToExtended(static_cast<double>(i) / SurfaceSteps)));
  SetInput(copy, 2, Narrow(ToExtended(static_cast<double>(j) / SurfaceSteps)));
  return StoredDouble(GetOutput(copy, 1));
}

// At grid points well away from 0.5 the colour tells the side (red above,
// blue below); where two neighbouring points straddle 0.5 the black
// contour crosses the row between them.
TEST(Surface, ColoursAndContourLieOnTheirSideOfOneHalf) {
  const struct Case {
    unsigned seed;
    std::uint64_t passes;
  } cases[] = {{0, 2000}, {7, 20000}, {1, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.passes) + " passes");
    const std::string svg = TempPath("sides.svg");
    const ToolRun run = RunTool(XOR_REPLAY, {"--seed", std::to_string(c.seed), "--passes", std::to_string(c.passes),
                                             "--quiet", "--surface", svg});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Rendered picture = RenderSvg(svg);
    std::remove(svg.c_str());
    ASSERT_FALSE(picture.rgb.empty());
    const Net net = RunNet(c.seed, c.passes);
    const double cell = SurfaceSide / SurfaceSteps;
    auto x = [&](std::size_t i) { return SurfaceLeft(0) + cell * static_cast<double>(i); };
    auto y = [&](std::size_t j) { return SurfaceTop + SurfaceSide - cell * static_cast<double>(j); };
    int above = 0, below = 0, crossings = 0;
    for (std::size_t j = 4; j <= SurfaceSteps - 4; j += 4) {
      std::vector<double> row(SurfacePoints);
      for (std::size_t i = 0; i < SurfacePoints; ++i) row[i] = OutputAt(net, i, j);
      for (std::size_t i = 4; i <= SurfaceSteps - 4; i += 2) {
        // Clear of the contour: the neighbours are on the same side.
        const bool clear = (row[i - 1] > 0.5) == (row[i] > 0.5) && (row[i + 1] > 0.5) == (row[i] > 0.5) &&
                           std::abs(row[i] - 0.5) > 0.1;
        if (!clear) continue;
        const Pixel p = At(picture, x(i), y(j));
        if (row[i] > 0.5) {
          ++above;
          EXPECT_GT(p.r, p.b + 4) << "output " << row[i] << " at (" << i << "/64, " << j << "/64)";
        } else {
          ++below;
          EXPECT_GT(p.b, p.r + 4) << "output " << row[i] << " at (" << i << "/64, " << j << "/64)";
        }
      }
      for (std::size_t i = 1; i + 2 < SurfacePoints; ++i) {
        if ((row[i] > 0.5) == (row[i + 1] > 0.5)) continue;
        ++crossings;
        bool found = false;
        for (double px = x(i) - 2; px <= x(i + 1) + 2; px += 1)
          for (double dy = -1; dy <= 1; ++dy) found = found || Dark(At(picture, px, y(j) + dy));
        EXPECT_TRUE(found) << "no contour between " << i << "/64 and " << i + 1 << "/64 at input 2 = " << j
                           << "/64: " << row[i] << ", " << row[i + 1];
      }
    }
    EXPECT_GT(above, 0);
    EXPECT_GT(below, 0);
    if (c.seed == 0) {
      EXPECT_GT(crossings, 0);
    }
  }
}

// The run stops at each pass of a panel and goes on: its lines are those
// of the run without panels.
TEST(Surface, PanelsLeaveTheReportLinesAsTheyWere) {
  const ToolRun plain = RunTool(XOR_REPLAY, {"--seed", "0", "--passes", "3000"});
  const std::string svg = TempPath("lines.svg");
  const ToolRun drawn =
      RunTool(XOR_REPLAY, {"--seed", "0", "--passes", "3000", "--surface", svg, "--surface-at", "1,100,101,2999"});
  std::remove(svg.c_str());
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
  EXPECT_EQ(drawn.out, plain.out);
}

TEST(Surface, BadListsGiveOneLineExitTwoAndNoFile) {
  const std::string svg = TempPath("never-surface.svg");
  const std::string plot = TempPath("never-plot.svg");
  const std::vector<std::string> run = {"--seed", "1", "--passes", "5000", "--surface", svg};
  const struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--surface-at", "5001"}, "beyond"},
      {{"--surface-at", "100,100"}, "twice"},
      {{"--surface-at", "200,100"}, "ascending"},
      {{"--surface-at", ""}, "expected passes"},
      {{"--surface-at", "100,"}, "expected passes"},
      {{"--surface-at", ",100"}, "expected passes"},
      {{"--surface-at", "1x"}, "expected passes"},
      {{"--surface-at", "1,2,3,4,5,6,7,8,9"}, "at most 8"},
      {{"--surface-at", "1", "--surface-at", "2"}, "more than once"},
      {{"--plot", svg}, "same file"},
      {{"--csv", svg}, "same file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = run;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : args) shown += " '" + a + "'";
    const ToolRun r = RunTool(XOR_REPLAY, args);
    EXPECT_EQ(r.exitCode, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err.rfind("xor-replay: ", 0), 0u) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
  }
  const ToolRun alone = RunTool(XOR_REPLAY, {"--seed", "1", "--surface-at", "5", "--plot", plot});
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.err, "xor-replay: --surface-at goes with --surface\n");
  EXPECT_TRUE(ReadLines(svg).empty()) << "a refused run wrote its surface";
  EXPECT_TRUE(ReadLines(plot).empty()) << "a refused run wrote its curve";
}

}  // namespace
