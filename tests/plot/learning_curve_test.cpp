// The learning curve: records collected beside real runs, written as CSV,
// read back as the report lines; the SVG rendered by a real renderer to a
// non-blank 800 x 500 picture with every series on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/reference.h"
#include "tests/support/trainer_model.h"
#include "tests/support/x87.h"
#include "tools/common/learning_curve.h"

using namespace xt;

namespace {

// Keeps the report lines as text.
struct TextConsole {
  std::vector<std::string> lines{std::string()};
  void Write(const char* text, std::size_t length) { lines.back().append(text, length); }
  void LineEnd() { lines.emplace_back(); }
};

struct TracedRun {
  LearningCurve curve;
  std::vector<std::string> lines;  // without the label
};

// A run of the real loop from a generator state, its counter starting at
// firstIteration, with the records collected beside the text.
TracedRun RunPasses(std::uint32_t state, std::int64_t passes, std::int32_t firstIteration = 0) {
  static Trainer t;
  StartRun(t, FromState{state});
  t.iteration = firstIteration;
  TracedRun run;
  run.curve.reserve(static_cast<std::size_t>(passes / ReportPeriod + 1));
  TextConsole text;
  CurveConsole<TextConsole> console{text, &run.curve, nullptr, nullptr};
  std::int64_t done = 0;
  RunTrainer(t, console, [&] { return ++done >= passes; });
  text.lines.pop_back();
  for (const std::string& line : text.lines) {
    EXPECT_EQ(line.rfind(ReportLabel, 0), 0u) << line;
    run.lines.push_back(line.substr(sizeof ReportLabel - 1));
  }
  return run;
}

// Writes through write into a new file at path; whether all of it got there.
template <class Write>
bool WriteFile(const std::string& path, Write&& write) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  const bool written = write(out);
  return std::fclose(out) == 0 && written;
}

bool WriteSvg(const std::string& path, const LearningCurve& curve, const char* title) {
  return WriteFile(path, [&](std::FILE* out) { return WriteLearningCurveSvg(out, curve, title); });
}

TEST(CurveCsv, ReadsBackAsTheReportLines) {
  const struct Case {
    const char* name;
    std::uint32_t state;
    std::int64_t passes;
    std::int32_t firstIteration;
  } cases[] = {
      // Learns to exact zeros, which the CSV carries like any error.
      {"seed-1", 1, 100001, 0},
      // Across the counter's wrap: 2147483600, then -2147483600 after 96.
      {"wrap", 0x12345678, 1500, 2147483000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TracedRun run = RunPasses(c.state, c.passes, c.firstIteration);
    ASSERT_EQ(run.lines.size(), run.curve.size());
    const std::string path = TempPath(std::string(c.name) + ".csv");
    ASSERT_TRUE(WriteFile(path, [&](std::FILE* out) { return WriteLearningCurveCsv(out, run.curve); }));
    const std::vector<std::string> rows = ReadLines(path);
    std::remove(path.c_str());

    ASSERT_EQ(rows.size(), run.lines.size() + 1);
    EXPECT_EQ(rows[0], "iteration,target,error,rate");
    std::int64_t iteration = c.firstIteration;
    for (std::size_t k = 0; k < run.lines.size(); ++k, iteration += ReportPeriod) {
      if (iteration > INT32_MAX) iteration = -2147483600;
      const std::vector<std::string> f = SplitCsvRow(rows[k + 1]);
      ASSERT_EQ(f.size(), 4u) << rows[k + 1];
      EXPECT_EQ(f[0], std::to_string(iteration));
      EXPECT_EQ(f[1], std::to_string(run.curve[k].target));
      EXPECT_TRUE(f[1] == "0" || f[1] == "1") << rows[k + 1];
      EXPECT_EQ(f[2], run.lines[k]) << "line " << k << " error " << Hex(ToX87(run.curve[k].error));
      EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), StoredDouble(run.curve[k].rate))
          << rows[k + 1] << " rate " << Hex(run.curve[k].rate);
    }
    if (c.passes == 100001) {
      // The last row's rate, after 100000 decays, by the exact model.
      const std::vector<std::string> f = SplitCsvRow(rows.back());
      EXPECT_EQ(f[3], "0.36787760175684525");
      EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), ModelRate(100000)) << Hex(ModelRate(100000));
    }
  }
}

ReportRecord Point(std::int32_t iteration, int target, long double error, long double rate) {
  return ReportRecord{iteration, static_cast<std::uint8_t>(target), FromX87(error), ld::Narrow(rate)};
}

TEST(CurveSvg, RendersEveryKindOfRun) {
  LearningCurve wrap, huge, zeros, single, dense;
  for (std::int32_t k = -3; k <= 3; ++k) {
    const std::int32_t iteration = k < 0 ? 2147483600 + 100 * (k + 1) : -2147483600 + 100 * k;
    wrap.push_back(Point(iteration, k & 1, 0.25L, 0.5L));
    huge.push_back(Point(100 * (k + 3), k & 1, 1e40L * (k + 4), 0.5L));
    zeros.push_back(Point(100 * (k + 3), k & 1, 0, 0.5L));
  }
  single.push_back(Point(500, 1, 0.5L, 0.5L));
  // As many lines as ten million passes give, errors spread over decades.
  std::uint32_t lcg = 1;
  for (std::int32_t k = 0; k < 100000; ++k) {
    lcg = lcg * 1664525u + 1013904223u;
    dense.push_back(Point(100 * k, static_cast<int>(lcg >> 31), std::pow(10.0L, -12.0L * (lcg % 1000) / 1000), 0.3L));
  }
  const struct Case {
    const char* name;
    LearningCurve curve;
    bool points;
  } cases[] = {
      {"seed-0x12345678", RunPasses(0x12345678, 100000).curve, true},
      {"seed-1", RunPasses(1, 100000).curve, true},
      {"dense", dense, true},
      {"counter-wrap", wrap, true},
      {"huge-errors", huge, true},
      {"only-zeros", zeros, true},
      {"one-line", single, false},
      {"no-lines", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = TempPath(c.name) + ".svg";
    ASSERT_TRUE(WriteSvg(svg, c.curve, "seed 0x12345678 & <more>"));
    const Content content = RenderCurve(svg);
    std::remove(svg.c_str());
    if (c.points) {
      EXPECT_GT(content.blue + content.orange, 0u);
      EXPECT_GT(content.green, 0u) << "rate line";
    }
  }
}

// The picture is thinned to its resolution: as many lines as 10^8 passes
// give, spread over every decade and the zero row, stay under 1 MB and
// still render every series.
TEST(CurveSvg, StaysSmallAtAnyLength) {
  LearningCurve curve;
  curve.reserve(1'000'000);
  std::uint32_t lcg = 7;
  long double rate = 1;
  for (std::int64_t k = 0; k < 1'000'000; ++k) {
    lcg = lcg * 1664525u + 1013904223u;
    const long double error = lcg % 97 == 0 ? 0 : std::pow(10.0L, -24.0L * (lcg % 100000) / 100000);
    // The counter wraps as in a run of more than 2^31 passes.
    const auto iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(k * 100 + 2147000000));
    curve.push_back(Point(iteration, static_cast<int>(lcg >> 31), error, rate));
    rate *= 0.9999L;
  }
  const std::string svg = TempPath("thinned.svg");
  ASSERT_TRUE(WriteFile(svg, [&](std::FILE* out) { return WriteLearningCurveSvg(out, curve, "10^8 passes"); }));
  std::FILE* f = std::fopen(svg.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  EXPECT_LT(size, 1'000'000);
  const Content content = RenderCurve(svg);
  std::remove(svg.c_str());
  EXPECT_GT(content.blue, 0u);
  EXPECT_GT(content.orange, 0u);
  EXPECT_GT(content.green, 0u);
}

TEST(CurveSvg, ZeroErrorsLieOnTheFloorBelowTheRest) {
  LearningCurve curve;
  for (std::int32_t k = 0; k < 200; ++k)
    curve.push_back(k % 2 ? Point(100 * k, 1, 0, 0.5L) : Point(100 * k, 0, 1e-9L * (k + 1), 0.5L));
  const std::string svg = TempPath("zero-floor.svg");
  ASSERT_TRUE(WriteSvg(svg, curve, "zeros"));
  const Content content = RenderCurve(svg);
  std::remove(svg.c_str());
  ASSERT_GT(content.orange, 0u) << "the zero errors were dropped";
  ASSERT_GT(content.blue, 0u);
  EXPECT_GT(content.highestOrange, content.lowestBlue);
}

}  // namespace
