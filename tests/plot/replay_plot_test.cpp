// xor-replay's --csv, --plot and --quiet as a user runs them: the CSV holds
// the numbers of the report lines (against the exact model), --quiet only
// silences standard output, the picture renders with its title, and bad
// names or values give one line and the GNU exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/reference.h"
#include "tests/support/run_tool.h"
#include "tests/support/trainer_model.h"

namespace {

ToolRun Replay(const std::vector<std::string>& args) { return RunTool(XOR_REPLAY, args); }

std::string ReadFile(const std::string& path) {
  std::string text;
  for (const std::string& line : ReadLines(path)) text += line + "\n";
  return text;
}

TEST(ReplayPlot, CsvHoldsTheReportLinesNumbersWithOrWithoutThem) {
  constexpr int Lines = 25;
  const std::vector<ModelLine> model = ModelRun(ModelSeed(10, 20, 30, 40), Lines);
  const std::string passes = std::to_string(100 * Lines);
  const ToolRun plain = Replay({"--clock", "10:20:30.40", "--passes", passes});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;

  const std::string loud = TempPath("loud.csv"), quiet = TempPath("quiet.csv");
  const ToolRun withCsv = Replay({"--clock", "10:20:30.40", "--passes", passes, "--csv", loud});
  const ToolRun quietCsv = Replay({"--quiet", "--csv=" + quiet, "--seed", "0x1E280A14", "--passes", passes});
  EXPECT_EQ(withCsv.exitCode, 0) << withCsv.err;
  EXPECT_EQ(withCsv.out, plain.out);
  EXPECT_EQ(quietCsv.exitCode, 0) << quietCsv.err;
  EXPECT_EQ(quietCsv.out, "");
  EXPECT_EQ(quietCsv.err, "");

  const std::vector<std::string> rows = ReadLines(loud);
  EXPECT_EQ(ReadFile(quiet), ReadFile(loud));
  std::remove(loud.c_str());
  std::remove(quiet.c_str());
  ASSERT_EQ(rows.size(), model.size() + 1);
  EXPECT_EQ(rows[0], "iteration,target,error,rate");
  for (std::size_t k = 0; k < model.size(); ++k) {
    const std::vector<std::string> f = SplitCsvRow(rows[k + 1]);
    ASSERT_EQ(f.size(), 4u) << rows[k + 1];
    EXPECT_EQ(f[0], std::to_string(100 * k));
    EXPECT_TRUE(f[1] == "0" || f[1] == "1") << rows[k + 1];
    EXPECT_EQ("Fehler:" + f[2], model[k].text);
    const long double rate = ModelRate(static_cast<int>(100 * k));
    EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), rate) << rows[k + 1] << " model " << Hex(rate);
  }
}

TEST(ReplayPlot, PlotRendersTheRunUnderItsTitle) {
  const std::string svg = TempPath("replay.svg");
  const ToolRun run = Replay({"--clock", "10:20:30.40", "--plot", svg, "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(ReadFile(svg).find(">xor-replay --clock 10:20:30.40, 100000 passes<"), std::string::npos);
  const Content content = RenderCurve(svg);
  std::remove(svg.c_str());
  EXPECT_GT(content.blue, 0u);
  EXPECT_GT(content.orange, 0u);
  EXPECT_GT(content.green, 0u);

  const ToolRun seeded = Replay({"--seed", "7", "--passes", "300", "--plot", svg});
  EXPECT_EQ(seeded.exitCode, 0) << seeded.err;
  EXPECT_EQ(std::count(seeded.out.begin(), seeded.out.end(), '\n'), 3);
  EXPECT_NE(ReadFile(svg).find(">xor-replay --seed 0x00000007, 300 passes<"), std::string::npos);
  std::remove(svg.c_str());
}

TEST(ReplayPlot, BadNamesAndValuesGiveOneLine) {
  const std::string svg = TempPath("never.svg");
  const struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"--seed", "1", "--plot"}, 2},
      {{"--seed", "1", "--plot="}, 2},
      {{"--seed", "1", "--csv", ""}, 2},
      {{"--seed", "1", "--plot", svg, "--plot", svg}, 2},
      {{"--seed", "1", "--quiet", "--quiet"}, 2},
      {{"--seed", "1", "--quiet=yes"}, 2},
      {{"--seed", "1", "--plot", svg, "--passes", "100000001"}, 2},
      {{"--seed", "1", "--csv", "/nonexistent-dir/run.csv"}, 1},
      {{"--seed", "1", "--plot", "/nonexistent-dir/run.svg"}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " '" + a + "'";
    const ToolRun run = Replay(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err.rfind("xor-replay: ", 0), 0u) << shown << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << ": " << run.err;
  }
  EXPECT_TRUE(ReadLines(svg).empty()) << "a refused run wrote its picture";
}

}  // namespace
